#include "control/TELQcontrol.h"
#include "core/Encoding.h"
#include "core/OperationLog.h"
#include "mock/ScriptedMessageBox.h"
#include "support/FileModes.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace telq;
using telq::test::readFile;
using telq::test::TempDir;

namespace {

std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

void touch(const std::string& path, std::time_t mtime) {
    telq::test::writeFile(path, "old\r\n");
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::string utf8(const std::string& cp932) {
    return enc::fromCp932(cp932);
}

} // namespace

TEST(OperationLogFormat, LineIsStampMessageAndNumberInCp932WithCrLf) {
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 7;
    t.tm_sec = 41;
    EXPECT_EQ(OperationLog::formatLine(t, "アプリ起動", 0),
              "[2024-03-05-09:07:41] Mes = " + enc::toCp932("アプリ起動") + " No = 0\r\n");
    EXPECT_EQ(OperationLog::formatLine(t, "a\r\nb", -6),
              "[2024-03-05-09:07:41] Mes = a\r\nb No = -6\r\n");
    EXPECT_EQ(OperationLog::fileNameFor(t), "TELQ-20240305.log");

    // Too long for a line: cut to 511 bytes on a character boundary, the ending kept.
    std::string line =
        OperationLog::formatLine(t,
                                 std::string(1, 'x') + std::string(300, 'z') +
                                     "録音録音録音録音録音録音録音録音録音録音録音録音録音録音録音"
                                     "録音録音録音録音録音録音録音録音録音録音録音録音録音録音録音"
                                     "録音録音録音録音録音録音録音録音録音録音録音録音録音録音",
                                 -1);
    EXPECT_LE(line.size(), 511u);
    EXPECT_GE(line.size(), 510u);
    EXPECT_EQ(line.substr(line.size() - 10), " No = -1\r\n");
    EXPECT_EQ(utf8(line).find("\xEF\xBF\xBD"), std::string::npos);
}

class OperationLogTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string folder = dir / "log";
    ManualClock clock{localTime(2024, 3, 5, 9, 7, 41)};
};

TEST_F(OperationLogTest, OpeningWritesTheFirstLinesAndAppendsOnTheSameDay) {
    {
        OperationLog log(clock);
        ASSERT_EQ(log.open(folder), OperationLog::OpenResult::Ok);
        log.write("x", 0);
    }
    clock.advance(60);
    OperationLog log(clock);
    ASSERT_EQ(log.open(folder), OperationLog::OpenResult::Ok);
    std::string text = utf8(readFile(folder + "/TELQ-20240305.log"));
    EXPECT_EQ(text, "[2024-03-05-09:07:41] Mes = ログファイル オープン No = 0\r\n"
                    "[2024-03-05-09:07:41] Mes = アプリ起動 No = 0\r\n"
                    "[2024-03-05-09:07:41] Mes = x No = 0\r\n"
                    "[2024-03-05-09:08:41] Mes = ログファイル オープン No = 0\r\n"
                    "[2024-03-05-09:08:41] Mes = アプリ起動 No = 0\r\n");
}

// The log names calls and folders: the owner's alone, or the group's to read where the settings
// say so. A day's file that is there already keeps its mode, whoever made it.
TEST_F(OperationLogTest, ADaysFileItCreatesHasTheRecordersModeAnOldOneKeepsItsOwn) {
    struct Case {
        const char* name;
        mode_t created;
        mode_t umask;
    } cases[] = {
        {"owner only under the usual umask", 0600, 022},
        {"the group reads under a umask that would forbid it", 0640, 077},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir here;
        const std::string logs = here / "log";
        test::FileModes modes(c.created, c.umask);
        {
            OperationLog log(clock);
            ASSERT_EQ(log.open(logs), OperationLog::OpenResult::Ok);
            EXPECT_EQ(test::modeOf(log.path()), static_cast<int>(c.created));
            OperationLog second(clock);
            ASSERT_TRUE(second.openToAppend(logs + "/TELQ-20240306.log"));
            second.write("from telq-host", 0);
            EXPECT_EQ(test::modeOf(second.path()), static_cast<int>(c.created));
        }
        ::chmod((logs + "/TELQ-20240305.log").c_str(), 0644);
        OperationLog again(clock);
        ASSERT_EQ(again.open(logs), OperationLog::OpenResult::Ok);
        EXPECT_EQ(test::modeOf(again.path()), 0644);
        EXPECT_NE(utf8(readFile(again.path())).find("アプリ起動"), std::string::npos);
    }
}

TEST_F(OperationLogTest, APlainFileCalledLogIsReplacedByTheFolder) {
    telq::test::writeFile(folder, "not a folder");
    OperationLog log(clock);
    ASSERT_EQ(log.open(folder), OperationLog::OpenResult::Ok);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(OperationLogTest, ALinkToAFolderIsAFolderADanglingLinkIsReplaced) {
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", folder);
    {
        OperationLog log(clock);
        ASSERT_EQ(log.open(folder), OperationLog::OpenResult::Ok);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(folder));
    EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere/TELQ-20240305.log"));

    std::filesystem::remove(folder);
    std::filesystem::create_symlink(dir / "gone", folder);
    OperationLog log(clock);
    ASSERT_EQ(log.open(folder), OperationLog::OpenResult::Ok);
    EXPECT_FALSE(std::filesystem::is_symlink(folder));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(OperationLogTest, FilesOf31DaysAndOlderArePurged) {
    std::filesystem::create_directories(folder);
    const std::time_t now = clock.now();
    const std::time_t day = 86400;
    touch(folder + "/TELQ-keep.log", now - 30 * day - 23 * 3600);
    touch(folder + "/TELQ-almost.log", now - 31 * day + 1); // a second short of 31 days
    touch(folder + "/TELQ-old.log", now - 31 * day);
    touch(folder + "/other.log", now - 400 * day);
    touch(folder + "/future.log", now + 40 * day);
    touch(folder + "/old.txt", now - 400 * day);
    std::filesystem::create_directories(folder + "/dir.log");
    touch(folder + "/TELQ-20240305.log", now - 400 * day); // today's file is never examined

    OperationLog log(clock);
    ASSERT_EQ(log.open(folder), OperationLog::OpenResult::Ok);
    EXPECT_TRUE(std::filesystem::exists(folder + "/TELQ-keep.log"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/TELQ-almost.log"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/TELQ-old.log"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/other.log"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/future.log"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/old.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/dir.log"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/TELQ-20240305.log"));

    std::string text = utf8(readFile(folder + "/TELQ-20240305.log"));
    EXPECT_NE(
        text.find("Mes = 過去ログファイルを削除しました。" + folder + "/TELQ-old.log No = 0\r\n"),
        std::string::npos);
    EXPECT_NE(
        text.find("Mes = 過去ログファイルを削除しました。" + folder + "/other.log No = 0\r\n"),
        std::string::npos);
    // Deletions stand between the two opening lines.
    EXPECT_LT(text.find("ログファイル オープン"), text.find("過去ログ"));
    EXPECT_LT(text.rfind("過去ログ"), text.find("アプリ起動"));
}

TEST_F(OperationLogTest, ARunPastMidnightKeepsWritingToTheStartDaysFile) {
    clock.set(localTime(2024, 3, 5, 23, 59, 30));
    OperationLog log(clock);
    ASSERT_EQ(log.open(folder), OperationLog::OpenResult::Ok);
    clock.advance(60);
    log.write("after midnight", 0);
    EXPECT_FALSE(std::filesystem::exists(folder + "/TELQ-20240306.log"));
    EXPECT_NE(readFile(folder + "/TELQ-20240305.log")
                  .find("[2024-03-06-00:00:30] Mes = after midnight No = 0\r\n"),
              std::string::npos);
}

TEST_F(OperationLogTest, LinesFromTwoThreadsNeverInterleave) {
    OperationLog log(clock);
    ASSERT_EQ(log.open(folder), OperationLog::OpenResult::Ok);
    auto writer = [&](char c) {
        for (int i = 0; i < 500; ++i)
            log.write(std::string(200, c), i);
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    std::string text = readFile(log.path());
    std::size_t lines = 0, pos = 0;
    while ((pos = text.find("\r\n", pos)) != std::string::npos) {
        ++lines;
        pos += 2;
    }
    EXPECT_EQ(lines, 1002u);
    for (char c : {'a', 'b'}) {
        std::string mixed = std::string(1, c) + (c == 'a' ? 'b' : 'a');
        EXPECT_EQ(text.find(mixed), std::string::npos);
    }
}

TEST_F(OperationLogTest, ControlObjectEndsTheProcessWhenTheLogCannotBeOpened) {
    std::filesystem::create_directories(folder + "/TELQ-20240305.log"); // a folder in its place
    ScriptedMessageBox boxes;
    int exitCode = -1;
    ControlEnv env{&boxes, &clock, folder, [&](int code) { exitCode = code; }};
    CTELQcontrol control(nullptr, env);
    EXPECT_EQ(exitCode, 0);
    ASSERT_EQ(boxes.shown().size(), 1u);
    EXPECT_EQ(boxes.shown()[0],
              "Failed to open log file for writing.\nApplication will be closed now.");
}

TEST_F(OperationLogTest, AnOldFileThatCannotBeOpenedEndsTheStart) {
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(folder + "/nowhere", folder + "/broken.log");
    ScriptedMessageBox boxes;
    int exitCode = -1;
    ControlEnv env{&boxes, &clock, folder, [&](int code) { exitCode = code; }};
    CTELQcontrol control(nullptr, env);
    EXPECT_EQ(exitCode, 0);
    ASSERT_EQ(boxes.shown().size(), 1u);
    EXPECT_EQ(boxes.shown()[0], "過去ログファイルの処理に失敗しました");
    EXPECT_EQ(utf8(readFile(folder + "/TELQ-20240305.log")),
              "[2024-03-05-09:07:41] Mes = ログファイル オープン No = 0\r\n"
              "[2024-03-05-09:07:41] Mes = 過去ログファイルの処理に失敗しました No = 0\r\n");
}
