#include "core/FileOps.h"
#include "support/TempDir.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>

using namespace telq;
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
