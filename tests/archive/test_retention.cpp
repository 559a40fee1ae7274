// The retention rule on a folder of recordings with known ages (in their names and on the files),
// call records (protected or not), other PCs' recordings and files that are no recordings.
#include "archive/CallRecord.h"
#include "archive/Retention.h"
#include "recorder/RetentionRunner.h"
#include "support/SambaServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/time.h>

// libsmbclient keeps a few talloc blocks for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libtalloc.so\n";
}

namespace telq {
namespace {

namespace fs = std::filesystem;
using archive::Doomed;
using archive::RetentionReason;
using archive::RetentionRule;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::time_t kDay = 86400;

std::string stamp(std::time_t t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    char out[16];
    std::strftime(out, sizeof out, "%Y%m%d%H%M%S", &local);
    return out;
}

// A folder of recordings named as the recorder names them, `now` fixed for the test.
struct RecordingFolder {
    std::string path;
    std::time_t now = std::time(nullptr);

    // A recording started `ageSeconds` ago, of `bytes` (sparse), last written a minute after it
    // started; with a record when `record` says so.
    std::string add(const std::string& serial, std::time_t ageSeconds, std::uint64_t bytes = 4096,
                    std::optional<bool> protectedRecord = std::nullopt) {
        const std::time_t start = now - ageSeconds;
        const std::string s = stamp(start);
        const std::string number = serial == "xTELQ" ? "0" : serial;
        const std::string name = serial + "-" + s + "_" + s + "_" + number + "_201__STEREO_.wav";
        file(name, bytes, start + 60);
        if (protectedRecord) {
            archive::CallRecord r;
            r.file = name;
            r.serial = serial;
            r.isProtected = *protectedRecord;
            EXPECT_EQ(archive::writeCallRecord(path + "/" + archive::recordNameFor(name), r), 0);
        }
        return name;
    }
    void file(const std::string& name, std::uint64_t bytes, std::time_t mtime) {
        std::ofstream(path + "/" + name).put('R');
        fs::resize_file(path + "/" + name, bytes);
        const timeval times[2] = {{mtime, 0}, {mtime, 0}};
        ::utimes((path + "/" + name).c_str(), times);
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const fs::path& p : test::filesIn(path))
            out.insert(p.filename().string());
        return out;
    }
};

std::vector<std::string> namesOf(const std::vector<Doomed>& list) {
    std::vector<std::string> out;
    for (const Doomed& d : list)
        out.push_back(d.name);
    return out;
}

struct Logged {
    std::vector<std::string> lines;
    archive::RetentionLog log() {
        return [this](const std::string& text, int) { lines.push_back(text); };
    }
};

struct Retention : ::testing::Test {
    test::TempDir dir;
    RecordingFolder folder{dir / "save"};
    Retention() { fs::create_directories(folder.path); }

    archive::RetentionJob job(RetentionRule rule, bool dryRun) {
        archive::RetentionJob j;
        j.location = folder.path;
        j.iniPath = dir / "rec.ini";
        j.offLimits = {dir / "save/rectmp", dir / "outbox"};
        j.serialText = "12345";
        j.rule = rule;
        j.now = folder.now;
        j.dryRun = dryRun;
        return j;
    }
    // The dry run, then the run: both must name the same recordings.
    archive::RetentionOutcome dryRunThenRun(RetentionRule rule, Logged& logged) {
        const archive::RetentionOutcome dry = archive::runRetention(job(rule, true), logged.log());
        EXPECT_TRUE(logged.lines.empty()) << "a dry run logs nothing";
        EXPECT_TRUE(dry.deleted.empty());
        archive::RetentionOutcome run = archive::runRetention(job(rule, false), logged.log());
        EXPECT_EQ(namesOf(run.deleted), namesOf(dry.plan.deletions));
        return run;
    }
};

TEST_F(Retention, OldRecordingsGoWithTheirRecordsButNeverProtectedOthersOrStrangers) {
    struct Case {
        bool ownOnly;
        std::vector<std::string> deleted; // by their ages in days, oldest first
    };
    const Case cases[] = {{true, {"40", "30"}}, {false, {"45b", "45a", "40", "30"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ownOnly ? "OwnOnly=1" : "OwnOnly=0");
        fs::remove_all(folder.path);
        fs::create_directories(folder.path);
        std::map<std::string, std::string> rec;
        rec["40"] = folder.add("12345", 40 * kDay, 4096, false);
        rec["30"] = folder.add("12345", 30 * kDay + 60);
        rec["29"] = folder.add("12345", 29 * kDay, 4096, false);
        folder.file(rec["29"], 4096, folder.now - 100 * kDay); // its name tells its age
        rec["60p"] = folder.add("12345", 60 * kDay, 4096, true);
        rec["45b"] = folder.add("54321", 45 * kDay + 60, 4096, false); // another PC's
        rec["45a"] = folder.add("xTELQ", 45 * kDay);                   // recorded without adapter
        // A record that cannot be read might protect its call: the call stays.
        rec["50u"] = folder.add("12345", 50 * kDay);
        test::writeFile(folder.path + "/" + archive::recordNameFor(rec["50u"]),
                        "{\"protected\": tr");
        for (const char* stranger : {"notes.txt", "12345-20200101.wav", "12345-old__STEREO_.wav"})
            folder.file(stranger, 10, folder.now - 100 * kDay);

        const std::set<std::string> before = folder.names();
        Logged logged;
        const archive::RetentionOutcome run = dryRunThenRun({30, 0, c.ownOnly}, logged);
        EXPECT_TRUE(run.error.empty()) << run.error;
        std::vector<std::string> deleted;
        std::set<std::string> expected = before;
        for (const std::string& age : c.deleted) {
            deleted.push_back(rec[age]);
            expected.erase(rec[age]);
            expected.erase(archive::recordNameFor(rec[age]));
        }
        EXPECT_EQ(namesOf(run.deleted), deleted);
        EXPECT_EQ(run.plan.unreadable, std::vector<std::string>{rec["50u"]});
        EXPECT_EQ(folder.names(), expected);
        EXPECT_TRUE(fs::exists(folder.path + "/" + archive::recordNameFor(rec["60p"])));
        ASSERT_EQ(logged.lines.size(), deleted.size());
        for (std::size_t i = 0; i < deleted.size(); ++i) {
            EXPECT_NE(logged.lines[i].find(deleted[i]), std::string::npos) << logged.lines[i];
            EXPECT_NE(logged.lines[i].find("KeepDays=30"), std::string::npos) << logged.lines[i];
            EXPECT_NE(logged.lines[i].find("経過 " + c.deleted[i].substr(0, 2) + " 日"),
                      std::string::npos)
                << logged.lines[i];
        }
    }
}

TEST_F(Retention, KeepGBDeletesTheOldestFirstUntilTheFolderFits) {
    struct Case {
        RetentionRule rule;
        std::vector<std::pair<int, RetentionReason>> deleted; // ages in days, oldest first
        bool overLimit;
    };
    constexpr auto A = RetentionReason::Age;
    constexpr auto S = RetentionReason::Size;
    const Case cases[] = {
        {{0, 1, true}, {{5, S}, {4, S}, {3, S}, {2, S}, {1, S}}, true},
        {{0, 2, true}, {{5, S}, {4, S}, {3, S}, {2, S}}, false},
        {{0, 3, true}, {}, false},
        {{3, 2, true}, {{5, A}, {4, A}, {3, A}, {2, S}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("KeepDays=" + std::to_string(c.rule.keepDays) +
                     " KeepGB=" + std::to_string(c.rule.keepGB));
        fs::remove_all(folder.path);
        fs::create_directories(folder.path);
        // 3000 MiB in all: five of ours, a protected one of ours and another PC's large one.
        std::map<int, std::string> ours;
        for (int days = 1; days <= 5; ++days)
            ours[days] = folder.add("12345", days * kDay + 3600, 300 * kMiB);
        folder.add("12345", 6 * kDay, 300 * kMiB - 4096, true);
        folder.add("54321", 7 * kDay, 1200 * kMiB);
        Logged logged;
        const archive::RetentionOutcome run = dryRunThenRun(c.rule, logged);
        std::vector<std::string> expected;
        for (auto [days, reason] : c.deleted)
            expected.push_back(ours[days]);
        EXPECT_EQ(namesOf(run.deleted), expected);
        for (std::size_t i = 0; i < run.deleted.size() && i < c.deleted.size(); ++i)
            EXPECT_EQ(run.deleted[i].reason, c.deleted[i].second) << run.deleted[i].name;
        EXPECT_EQ(run.plan.overLimit, c.overLimit);
        for (const std::string& name : expected)
            EXPECT_FALSE(fs::exists(folder.path + "/" + name)) << name;
        if (!logged.lines.empty() && c.deleted.back().second == S) {
            EXPECT_NE(logged.lines.back().find("KeepGB=" + std::to_string(c.rule.keepGB)),
                      std::string::npos);
        }
    }
}

TEST_F(Retention, ARecordingDatedInTheFutureStopsEverythingAndIsToldOnce) {
    const std::string old = folder.add("12345", 40 * kDay);
    const std::string future = folder.add("54321", -2 * kDay); // another PC's clock
    Logged logged;
    const archive::RetentionOutcome run =
        archive::runRetention(job({30, 1, true}, false), logged.log());
    EXPECT_EQ(run.plan.futureName, future);
    EXPECT_TRUE(run.plan.deletions.empty());
    EXPECT_TRUE(run.deleted.empty());
    EXPECT_TRUE(logged.lines.empty());
    EXPECT_TRUE(fs::exists(folder.path + "/" + old));

    auto notice = retentionNotice(run, {30, 1, true}, false);
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->warning);
    for (const std::string& says : {folder.path, std::string("未来の日付"), std::string("時計")})
        EXPECT_NE(notice->status.find(says), std::string::npos) << notice->status;
    EXPECT_NE(notice->message.find(future), std::string::npos) << notice->message;
    EXPECT_EQ(notice->logNumber, -1);
    EXPECT_NE(notice->logText.find(future), std::string::npos);
    EXPECT_FALSE(retentionNotice(run, {30, 1, true}, true)) << "told at an earlier run";
}

TEST_F(Retention, TheWorkFolderAndTheOutboxAreNeverTouched) {
    for (const std::string sub : {"rectmp", "rectmp/inner"}) {
        RecordingFolder work{dir / ("save/" + sub)};
        fs::create_directories(work.path);
        const std::string old = work.add("12345", 40 * kDay);
        archive::RetentionJob j = job({1, 0, true}, false);
        j.location = work.path;
        Logged logged;
        const archive::RetentionOutcome run = archive::runRetention(j, logged.log());
        EXPECT_NE(run.error.find("作業用フォルダー"), std::string::npos) << run.error;
        EXPECT_TRUE(fs::exists(work.path + "/" + old));
    }
}

TEST_F(Retention, TheRunnerRunsAsideAndReportsWhatItDeleted) {
    const std::string old = folder.add("12345", 40 * kDay, 4096, false);
    RetentionRunner runner;
    std::promise<archive::RetentionOutcome> done;
    std::vector<std::string> lines;
    ASSERT_TRUE(runner.start(
        job({30, 0, true}, false), [&](const std::string& text, int) { lines.push_back(text); },
        [&](const archive::RetentionOutcome& o) { done.set_value(o); }));
    auto outcome = done.get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const archive::RetentionOutcome o = outcome.get();
    EXPECT_EQ(namesOf(o.deleted), std::vector<std::string>{old});
    EXPECT_EQ(lines.size(), 1u);
    auto notice = retentionNotice(o, {30, 0, true}, false);
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->status.find("1 件削除しました"), std::string::npos) << notice->status;
    EXPECT_NE(notice->status.find(folder.path), std::string::npos) << notice->status;
}

TEST_F(Retention, OnAShareTheRuleDeletesWhatItsDryRunListed) {
    if (std::string why = test::SambaServer::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    test::SambaServer server;
    test::writeFile(dir / "rec.credentials", "username=" + server.user() + "\npassword=" +
                                                 test::SambaServer::kPassword + "\n");
    ::chmod((dir / "rec.credentials").c_str(), 0600);
    fs::create_directories(server.sharePath("office"));
    RecordingFolder share{server.sharePath("office"), folder.now};
    const std::string old = share.add("12345", 40 * kDay, 4096, false);
    const std::string kept = share.add("12345", 50 * kDay, 4096, true);
    const std::string young = share.add("12345", 10 * kDay);
    const std::string otherPc = share.add("54321", 45 * kDay);
    share.file("notes.txt", 10, folder.now - 100 * kDay);
    std::set<std::string> expected = share.names();
    expected.erase(old);
    expected.erase(archive::recordNameFor(old));

    archive::RetentionJob j = job({30, 0, true}, true);
    j.location = server.url("calls/office");
    Logged logged;
    const archive::RetentionOutcome dry = archive::runRetention(j, logged.log());
    ASSERT_TRUE(dry.error.empty()) << dry.error;
    EXPECT_EQ(namesOf(dry.plan.deletions), std::vector<std::string>{old});
    j.dryRun = false;
    const archive::RetentionOutcome run = archive::runRetention(j, logged.log());
    EXPECT_EQ(namesOf(run.deleted), std::vector<std::string>{old});
    EXPECT_TRUE(run.failed.empty());
    EXPECT_EQ(share.names(), expected);
    EXPECT_EQ(logged.lines.size(), 1u);

    // Another PC's clock ahead: nothing more goes.
    const std::string stale = share.add("12345", 35 * kDay);
    share.add("54321", -kDay);
    const archive::RetentionOutcome stopped = archive::runRetention(j, logged.log());
    EXPECT_FALSE(stopped.plan.futureName.empty());
    EXPECT_TRUE(fs::exists(share.path + "/" + stale));
}

} // namespace
} // namespace telq
