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
