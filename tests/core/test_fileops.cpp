#include "core/FileMode.h"
#include "core/FileOps.h"
#include "core/IniFile.h"
#include "core/RiffWriter.h"
#include "support/FileModes.h"
#include "support/TempDir.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>

using namespace telq;
using telq::test::modeOf;
using telq::test::readFile;
using telq::test::TempDir;
using telq::test::writeFile;

TEST(FileOps, CopyReplacesTheTargetWholeAndLeavesNothingElse) {
    TempDir dir;
    writeFile(dir / "work.wav", std::string(100000, 'n'));
    writeFile(dir / "saved.wav", "old recording");
    ASSERT_EQ(fileops::copyReplacing(dir / "work.wav", dir / "saved.wav"), 0);
    EXPECT_EQ(readFile(dir / "saved.wav"), std::string(100000, 'n'));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

    // A failed copy never leaves a partial or temporary file behind.
    EXPECT_EQ(fileops::copyReplacing(dir / "work.wav", dir / "missing/saved.wav"), ENOENT);
    EXPECT_EQ(fileops::copyReplacing(dir / "absent.wav", dir / "saved.wav"), ENOENT);
    EXPECT_EQ(readFile(dir / "saved.wav"), std::string(100000, 'n'));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(FileOps, TheCopysSinkSeesEveryByteItWroteInOrder) {
    TempDir dir;
    std::string bytes(200000, '\0'); // more than one block of the copy
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 % 251);
    writeFile(dir / "work.wav", bytes);
    std::string seen;
    const fileops::ByteSink sink = [&](const unsigned char* data, std::size_t size) {
        seen.append(reinterpret_cast<const char*>(data), size);
    };
    ASSERT_EQ(fileops::copyReplacing(dir / "work.wav", dir / "saved.wav", sink), 0);
    EXPECT_EQ(seen, bytes);
    EXPECT_EQ(readFile(dir / "saved.wav"), bytes);
}

TEST(FileOps, ACopyOntoItselfIsRefusedAndTheFileStays) {
    TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir / "TELQ/rectmp");
    writeFile(dir / "TELQ/rectmp/call.wav", "call");
    fs::create_directory_symlink(dir / "TELQ/rectmp", dir / "link");
    for (const std::string& to : {dir / "TELQ/rectmp/call.wav", dir / "link/call.wav",
                                  dir / "TELQ/rectmp/../rectmp/call.wav"})
        EXPECT_EQ(fileops::copyReplacing(dir / "TELQ/rectmp/call.wav", to), EINVAL) << to;
    fs::create_hard_link(dir / "TELQ/rectmp/call.wav", dir / "hard.wav");
    EXPECT_EQ(fileops::copyReplacing(dir / "TELQ/rectmp/call.wav", dir / "hard.wav"), EINVAL);
    EXPECT_EQ(readFile(dir / "TELQ/rectmp/call.wav"), "call");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "TELQ/rectmp"), {}), 1);
}

TEST(FileOps, AFolderInsideAnotherIsFoundByWhatItIsNotByItsName) {
    TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir / "TELQ/rectmp/sub");
    fs::create_directories(dir / "TELQ/outbox");
    fs::create_directories(dir / "calls");
    fs::create_directory_symlink(dir / "TELQ/rectmp", dir / "calls/link");
    const std::string work = dir / "TELQ/rectmp";
    struct Case {
        std::string path;
        bool inside;
    };
    for (const Case& c : std::initializer_list<Case>{
             {work, true},
             {work + "/", true},
             {work + "/sub", true},
             {dir / "TELQ/outbox/../rectmp", true},
             {dir / "calls/link", true},
             {dir / "calls/link/sub", true},
             {dir / "TELQ", false},
             {dir / "TELQ/outbox", false},
             {dir / "calls", false},
             {dir / "TELQ/rectmpx", false},
             {"/", false},
         })
        EXPECT_EQ(fileops::isSameOrInside(c.path, work), c.inside) << c.path;
    EXPECT_FALSE(fileops::isSameOrInside(work, dir / "absent"));
}

TEST(FileOps, RenameNeverOverwrites) {
    TempDir dir;
    writeFile(dir / "a.wav", "a");
    writeFile(dir / "b.wav", "b");
    EXPECT_EQ(fileops::renameNoReplace(dir / "a.wav", dir / "b.wav"), EEXIST);
    EXPECT_EQ(readFile(dir / "b.wav"), "b");
    EXPECT_EQ(fileops::renameNoReplace(dir / "a.wav", dir / "c.wav"), 0);
    EXPECT_EQ(readFile(dir / "c.wav"), "a");
}

namespace {
int refuseEinval(const char*, const char*) {
    errno = EINVAL; // NFS and some FUSE file systems answer RENAME_NOREPLACE so
    return -1;
}
int refuseEperm(const char*, const char*) {
    errno = EPERM; // a file system without hard links
    return -1;
}
} // namespace

TEST(FileOps, RenameFallsBackWhereTheFileSystemRefusesAStepAndStillNeverOverwrites) {
    fileops::RenameCalls noReplaceRefused = fileops::RenameCalls::system();
    noReplaceRefused.renameNoReplace = refuseEinval;
    fileops::RenameCalls linksRefusedToo = noReplaceRefused;
    linksRefusedToo.link = refuseEperm;
    struct Case {
        const char* name;
        fileops::RenameCalls calls;
    } cases[] = {
        {"no-replace rename refused", noReplaceRefused},
        {"links refused too", linksRefusedToo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "a.wav", "a");
        writeFile(dir / "b.wav", "b");
        EXPECT_EQ(fileops::renameNoReplace(dir / "a.wav", dir / "b.wav", c.calls), EEXIST);
        EXPECT_EQ(readFile(dir / "a.wav"), "a");
        EXPECT_EQ(readFile(dir / "b.wav"), "b");
        EXPECT_EQ(fileops::renameNoReplace(dir / "a.wav", dir / "c.wav", c.calls), 0);
        EXPECT_EQ(readFile(dir / "c.wav"), "a");
        EXPECT_FALSE(std::filesystem::exists(dir / "a.wav"));
        EXPECT_EQ(fileops::renameNoReplace(dir / "a.wav", dir / "d.wav", c.calls), ENOENT);
    }
}

// Recordings, their records and the files beside them are personal: the owner's alone, or the
// group's to read where the settings say so; never what the umask, the source of a copy or the
// file replaced had.
TEST(FileModes, WhatTheRecorderWritesHasItsModeWhateverTheUmaskTheSourceOrTheOldFile) {
    struct Case {
        const char* name;
        mode_t created;
        mode_t umask;
    } cases[] = {
        {"owner only under the usual umask", 0600, 022},
        {"owner only with no umask", 0600, 0},
        {"the group reads under a umask that would forbid it", 0640, 077},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::FileModes modes(c.created, c.umask);
        writeFile(dir / "work.wav", std::string(5000, 'w'));
        ::chmod((dir / "work.wav").c_str(), 0644);
        writeFile(dir / "old.wav", "old");
        ::chmod((dir / "old.wav").c_str(), 0666);
        writeFile(dir / "old.json", "{}");
        ::chmod((dir / "old.json").c_str(), 0644);
        writeFile(dir / "old-work.wav", "old");
        ::chmod((dir / "old-work.wav").c_str(), 0644);

        ASSERT_EQ(fileops::copyReplacing(dir / "work.wav", dir / "saved.wav"), 0);
        ASSERT_EQ(fileops::copyReplacing(dir / "work.wav", dir / "old.wav"), 0);
        ASSERT_EQ(fileops::writeAtomically(dir / "call.json", "{}"), 0);
        ASSERT_EQ(fileops::writeAtomically(dir / "old.json", "{ }"), 0);
        for (const char* name : {"new-work.wav", "old-work.wav"}) {
            RiffWriter writer;
            ASSERT_EQ(writer.create(dir / name, WaveFormat{}), RiffWriter::CreateResult::Ok);
            ASSERT_EQ(writer.finish(), RiffWriter::FinishResult::Ok);
        }
        for (const char* name :
             {"saved.wav", "old.wav", "call.json", "old.json", "new-work.wav", "old-work.wav"})
            EXPECT_EQ(modeOf(dir / name), static_cast<int>(c.created)) << name;
        EXPECT_EQ(modeOf(dir / "work.wav"), 0644); // the source is left as it is
        EXPECT_EQ(readFile(dir / "old.wav"), std::string(5000, 'w'));
    }
}

// The settings file may name a share and its user: a new one is the owner's alone, whatever the
// recordings' mode; one that is there keeps the mode it was given.
TEST(FileModes, TheSettingsFileIsTheOwnersAndKeepsAModeGivenIt) {
    for (mode_t created : {0600u, 0640u}) {
        TempDir dir;
        test::FileModes modes(created, 022);
        IniFile ini;
        ini.setValue("RecFileInfo", "RecFileSaveLocation", "//server/calls");
        ASSERT_TRUE(ini.save(dir / "rec.ini"));
        EXPECT_EQ(modeOf(dir / "rec.ini"), 0600);
        ::chmod((dir / "rec.ini").c_str(), 0640);
        ASSERT_TRUE(ini.save(dir / "rec.ini"));
        EXPECT_EQ(modeOf(dir / "rec.ini"), 0640);
    }
}

TEST(FileModes, TheSettingReadsTheTwoModesAndTakesTheOwnersForAnythingElse) {
    struct Case {
        const char* ini;
        mode_t mode;
    } cases[] = {
        {"", 0600},
        {"[RecFileInfo]\r\nFileMode=0600\r\n", 0600},
        {"[RecFileInfo]\r\nFileMode=0640\r\n", 0640},
        {"[recfileinfo]\r\nfilemode = 640\r\n", 0640},
        {"[RecFileInfo]\r\nFileMode=0644\r\n", 0600},
        {"[RecFileInfo]\r\nFileMode=0660\r\n", 0600},
        {"[RecFileInfo]\r\nFileMode=416\r\n", 0600}, // 0640 in decimal is no mode
        {"[RecFileInfo]\r\nFileMode=\r\n", 0600},
        {"[Retention]\r\nFileMode=0640\r\n", 0600},
    };
    for (const Case& c : cases) {
        IniFile ini;
        ini.parse(c.ini);
        EXPECT_EQ(filemode::fromSettings(ini), c.mode) << c.ini;
    }
}
