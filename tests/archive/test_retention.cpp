// The retention rule on a folder of recordings with known ages (in their names and on the files),
// call records (protected or not), other PCs' recordings and files that are no recordings.
#include "archive/CallRecord.h"
#include "archive/Retention.h"
#include "recorder/RetentionRunner.h"
#include "support/ForwardingFolder.h"
#include "support/LedgerCheck.h"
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
#include <utility>

// libsmbclient keeps a few talloc blocks for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer calls this hook by its C name, hence the extern "C". The pattern matches only
    // leaks whose stack passes through libtalloc, so a leak in the retention code itself is still
    // reported.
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

// Formats in local time, so the name a test builds depends on the machine's time zone, and the
// rule has to read the names in the same zone for the ages to come out right.
std::string stamp(std::time_t t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    // Fourteen digits and the terminating zero need 15 bytes; with a buffer too small strftime
    // returns 0 and leaves its contents undefined.
    char out[16];
    std::strftime(out, sizeof out, "%Y%m%d%H%M%S", &local);
    return out;
}

// A folder of recordings named as the recorder names them, `now` fixed for the test.
struct RecordingFolder {
    std::string path;
    // Read once for each folder, and handed to the job as its `now`, so the ages stay exact
    // however long a test takes.
    std::time_t now = std::time(nullptr);

    // A recording started `ageSeconds` ago, of `bytes` (sparse), last written a minute after it
    // started; with a record (recorded on `pc`) when `protectedRecord` is set.
    std::string add(const std::string& serial, std::time_t ageSeconds, std::uint64_t bytes = 4096,
                    std::optional<bool> protectedRecord = std::nullopt,
                    const std::string& pc = "") {
        // A negative age gives a start in the future, which the tests of wrong clocks use.
        const std::time_t start = now - ageSeconds;
        const std::string s = stamp(start);
        const std::string number = serial == "xTELQ" ? "0" : serial;
        // Start and end carry the same stamp; the rule's ages in these tests count from it.
        const std::string name = serial + "-" + s + "_" + s + "_" + number + "_201__STEREO_.wav";
        file(name, bytes, start + 60);
        if (protectedRecord) {
            archive::CallRecord r;
            r.file = name;
            r.serial = serial;
            r.pc = pc;
            r.isProtected = *protectedRecord;
            // Zero is success. The record lies beside the recording under the name recordNameFor
            // derives, which is where the rule looks for it.
            EXPECT_EQ(archive::writeCallRecord(path + "/" + archive::recordNameFor(name), r), 0);
            // The record was written only now, so without this its file time would be the present,
            // however old the call is meant to be.
            const timeval times[2] = {{start + 61, 0}, {start + 61, 0}};
            ::utimes((path + "/" + archive::recordNameFor(name)).c_str(), times);
        }
        return name;
    }
    // Also used on a file that already exists: it is truncated and built anew, which is how a test
    // gives a recording another file time. The times are set last because writing and resizing
    // both move them.
    void file(const std::string& name, std::uint64_t bytes, std::time_t mtime) {
        // The temporary stream closes at the end of this statement, so the byte is in the file
        // before it is resized. Growing it afterwards leaves a hole where the file system supports
        // one, which keeps recordings of hundreds of MiB cheap.
        std::ofstream(path + "/" + name).put('R');
        fs::resize_file(path + "/" + name, bytes);
        const timeval times[2] = {{mtime, 0}, {mtime, 0}};
        ::utimes((path + "/" + name).c_str(), times);
    }
    // A set, so that two states of the folder compare equal whatever order the directory lists its
    // files in.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const fs::path& p : test::filesIn(path))
            out.insert(p.filename().string());
        return out;
    }
};

// Keeps the order of the list, so comparing the result also checks that the oldest recording goes
// first.
std::vector<std::string> namesOf(const std::vector<Doomed>& list) {
    std::vector<std::string> out;
    for (const Doomed& d : list)
        out.push_back(d.name);
    return out;
}

// Collects the text of each log line and drops the number passed with it. The function log()
// returns holds a pointer to this object, so the object must outlive the run that uses it.
struct Logged {
    std::vector<std::string> lines;
    archive::RetentionLog log() {
        return [this](const std::string& text, int) { lines.push_back(text); };
    }
};

// `dir` is declared before `folder` because the folder's path is made from it and members are
// initialised in order of declaration.
struct Retention : ::testing::Test {
    test::TempDir dir;
    RecordingFolder folder{dir / "save"};
    Retention() { fs::create_directories(folder.path); }

    // The common job for this PC, pc-a with serial 12345. Ledger and trustClock keep their initial
    // values; tests that need others change the returned copy before running it.
    archive::RetentionJob job(RetentionRule rule, bool dryRun) {
        archive::RetentionJob j;
        j.location = folder.path;
        j.iniPath = dir / "rec.ini";
        j.offLimits = {dir / "save/rectmp", dir / "outbox"};
        j.serialText = "12345";
        j.pc = "pc-a";
        j.rule = rule;
        j.now = folder.now;
        j.dryRun = dryRun;
        return j;
    }
    // The dry run, then the run: both must name the same recordings.
    archive::RetentionOutcome dryRunThenRun(RetentionRule rule, Logged& logged) {
        // The dry run has to come first: the real one removes the files that both are to name.
        // Nothing may change in the folder between the two, or the comparison below means nothing.
        const archive::RetentionOutcome dry = archive::runRetention(job(rule, true), logged.log());
        EXPECT_TRUE(logged.lines.empty()) << "a dry run logs nothing";
        EXPECT_TRUE(dry.deleted.empty());
        archive::RetentionOutcome run = archive::runRetention(job(rule, false), logged.log());
        // Compares what was really deleted with what the dry run planned, in order, so a deletion
        // that failed or was skipped shows up here as well.
        EXPECT_EQ(namesOf(run.deleted), namesOf(dry.plan.deletions));
        return run;
    }
};

TEST_F(Retention, OldRecordingsGoWithTheirRecordsButNeverProtectedOthersOrStrangers) {
    struct Case {
        bool ownOnly;
        std::vector<std::string> deleted; // by their ages in days, oldest first
    };
    // With OwnOnly=1 the two recordings of 45 days stay, since their names carry other serials
    // than 12345. Without it they go first: 45b is 60 seconds older than 45a, which fixes their
    // order.
    const Case cases[] = {{true, {"40", "30"}}, {false, {"45b", "45a", "40", "30"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ownOnly ? "OwnOnly=1" : "OwnOnly=0");
        fs::remove_all(folder.path);
        fs::create_directories(folder.path);
        std::map<std::string, std::string> rec;
        rec["40"] = folder.add("12345", 40 * kDay, 4096, false);
        // Sixty seconds past the limit of 30 days, and without a record, so it tests both the edge
        // of KeepDays and a call that is only a WAV.
        rec["30"] = folder.add("12345", 30 * kDay + 60);
        rec["29"] = folder.add("12345", 29 * kDay, 4096, false);
        folder.file(rec["29"], 4096, folder.now - 100 * kDay); // its name tells its age
        rec["60p"] = folder.add("12345", 60 * kDay, 4096, true);
        rec["45b"] = folder.add("54321", 45 * kDay + 60, 4096, false); // another PC's
        rec["45a"] = folder.add("xTELQ", 45 * kDay);                   // recorded without adapter
        // A record that cannot be read might protect its call: the call stays.
        rec["50u"] = folder.add("12345", 50 * kDay);
        // JSON cut off in the middle of `true`. At 50 days the call is past the limit, so only the
        // unreadable record keeps it.
        test::writeFile(folder.path + "/" + archive::recordNameFor(rec["50u"]),
                        "{\"protected\": tr");
        // Their file times are 100 days back, so if the rule went by file time alone it would take
        // them. They stay because their names do not have the form of a recording's name.
        for (const char* stranger : {"notes.txt", "12345-20200101.wav", "12345-old__STEREO_.wav"})
            folder.file(stranger, 10, folder.now - 100 * kDay);

        // Taken after the last file is made, so that it holds the strangers and the broken record,
        // and whatever is not expressly erased from it must still be there after the run.
        const std::set<std::string> before = folder.names();
        Logged logged;
        // KeepGB is 0, which sets no size limit, so age is the only reason at work here.
        const archive::RetentionOutcome run = dryRunThenRun({30, 0, c.ownOnly}, logged);
        EXPECT_TRUE(run.error.empty()) << run.error;
        std::vector<std::string> deleted;
        std::set<std::string> expected = before;
        for (const std::string& age : c.deleted) {
            deleted.push_back(rec[age]);
            expected.erase(rec[age]);
            // The 30-day recording has no record; erasing a name that is not in the set does
            // nothing.
            expected.erase(archive::recordNameFor(rec[age]));
        }
        EXPECT_EQ(namesOf(run.deleted), deleted);
        // A call kept for its unreadable record is reported in the plan, whatever OwnOnly says,
        // not passed over in silence.
        EXPECT_EQ(run.plan.unreadable, std::vector<std::string>{rec["50u"]});
        EXPECT_EQ(folder.names(), expected);
        EXPECT_TRUE(fs::exists(folder.path + "/" + archive::recordNameFor(rec["60p"])));
        // One line for each call; the record that goes with it gets none of its own. Fatal because
        // the loop indexes the lines by the deletions.
        ASSERT_EQ(logged.lines.size(), deleted.size());
        for (std::size_t i = 0; i < deleted.size(); ++i) {
            EXPECT_NE(logged.lines[i].find(deleted[i]), std::string::npos) << logged.lines[i];
            EXPECT_NE(logged.lines[i].find("KeepDays=30"), std::string::npos) << logged.lines[i];
            // Cuts the key to its two digits, so "45b" looks for 45 days. The age is in whole
            // days: 30 days and 60 seconds are logged as 30.
            EXPECT_NE(logged.lines[i].find("経過 " + c.deleted[i].substr(0, 2) + " 日"),
                      std::string::npos)
                << logged.lines[i];
        }
    }
}

TEST_F(Retention, KeepGBDeletesTheOldestFirstUntilWhatItCountsFits) {
    // `overLimit` is expected when the folder stays above KeepGB after all that may go has gone.
    // That happens for KeepGB=1 without OwnOnly: deleting all five leaves 1500 MiB in the two
    // protected recordings, against a limit of 1024.
    struct Case {
        RetentionRule rule;
        std::vector<std::pair<std::string, RetentionReason>> deleted; // oldest first
        bool overLimit;
    };
    // Age is applied before size. With KeepDays=4 and KeepGB=1, the recordings of 5 and 4 days go
    // by age, 1800 MiB become 1200, and the 3-day one goes by size, leaving 900. With KeepDays=3
    // all three go by age, and nothing is left for the size to do.
    constexpr auto A = RetentionReason::Age;
    constexpr auto S = RetentionReason::Size;
    // With OwnOnly only this PC's 1800 MiB count; without, the folder's 3000 MiB.
    const Case cases[] = {
        {{0, 1, true}, {{"5", S}, {"4", S}, {"3", S}}, false},
        {{0, 2, true}, {}, false},
        {{3, 1, true}, {{"5", A}, {"4", A}, {"3", A}}, false},
        {{4, 1, true}, {{"5", A}, {"4", A}, {"3", S}}, false},
        {{0, 1, false}, {{"5", S}, {"4", S}, {"3", S}, {"2", S}, {"1", S}}, true},
        {{0, 2, false}, {{"5", S}, {"4", S}, {"3", S}, {"2", S}}, false},
        {{0, 3, false}, {}, false},
    };
    // A GB here is 1024 MiB: the 3000 MiB of the whole folder fit KeepGB=3, though they are more
    // than 3,000,000,000 bytes. For KeepGB=2 without OwnOnly, three deletions leave 2100 MiB,
    // still above 2048, so a fourth is needed.
    for (const Case& c : cases) {
        SCOPED_TRACE("KeepDays=" + std::to_string(c.rule.keepDays) + " KeepGB=" +
                     std::to_string(c.rule.keepGB) + " OwnOnly=" + std::to_string(c.rule.ownOnly));
        fs::remove_all(folder.path);
        fs::create_directories(folder.path);
        // Five of ours, a protected one of ours, and another PC's large protected one whose serial
        // is alike in its five characters.
        std::map<std::string, std::string> rec;
        // The extra hour puts the 3-day recording past KeepDays=3 and the 4-day one past
        // KeepDays=4.
        for (int days = 1; days <= 5; ++days)
            rec[std::to_string(days)] = folder.add("12345", days * kDay + 3600, 300 * kMiB);
        // 4096 bytes short of 300 MiB to leave room for its record, whose bytes are counted as
        // well.
        rec["6p"] = folder.add("12345", 6 * kDay, 300 * kMiB - 4096, true, "pc-a");
        rec["7b"] = folder.add("12345", 7 * kDay, 1200 * kMiB, true, "pc-b");
        // Summed before the run, because countedBytes is the total the plan started from, not what
        // is left afterwards. Protected recordings and their records are part of it: they cannot
        // go, but they take up room.
        std::uint64_t own = 0, all = 0;
        for (const fs::path& p : test::filesIn(folder.path)) {
            all += fs::file_size(p);
            // The serial in the name of 7b is this PC's, but its record names pc-b, so with
            // OwnOnly neither the recording nor the record counts.
            if (p.filename().string() != rec["7b"] &&
                p.filename().string() != archive::recordNameFor(rec["7b"]))
                own += fs::file_size(p);
        }
        Logged logged;
        const archive::RetentionOutcome run = dryRunThenRun(c.rule, logged);
        EXPECT_EQ(run.plan.countedBytes, c.rule.ownOnly ? own : all);
        std::vector<std::string> expected;
        for (const auto& [key, reason] : c.deleted)
            expected.push_back(rec[key]);
        EXPECT_EQ(namesOf(run.deleted), expected);
        // Bounded by both lists, so that a wrong number of deletions, already reported above, does
        // not index past the end of either.
        for (std::size_t i = 0; i < run.deleted.size() && i < c.deleted.size(); ++i)
            EXPECT_EQ(run.deleted[i].reason, c.deleted[i].second) << run.deleted[i].name;
        EXPECT_EQ(run.plan.overLimit, c.overLimit);
        for (const std::string& name : expected)
            EXPECT_FALSE(fs::exists(folder.path + "/" + name)) << name;
        for (const char* stays : {"6p", "7b"})
            EXPECT_TRUE(fs::exists(folder.path + "/" + rec[stays])) << stays;
        // The log follows the order of the deletions, so its last line belongs to the last one,
        // and it names KeepGB only when size was the reason for that one.
        if (!logged.lines.empty() && c.deleted.back().second == S) {
            EXPECT_NE(logged.lines.back().find("KeepGB=" + std::to_string(c.rule.keepGB)),
                      std::string::npos);
        }
    }
}

// A WAV and the Opus (or FLAC) it is converted to, side by side with one record, are one call:
// weighed by the file its record names, counted once with all its bytes, deleted whole.
TEST_F(Retention, AWavBesideItsConversionIsOneCallDeletedWhole) {
    struct Case {
        const char* what;
        const char* named; // the extension the record's file has; null: no record
        const char* other;
        std::optional<bool> isProtected;
        bool deleted;
    } cases[] = {
        {"converted, the WAV's removal left", ".opus", ".wav", false, true},
        {"a conversion that did not finish", ".wav", ".flac", false, true},
        {"protected by the record of the Opus", ".opus", ".wav", true, false},
        {"no record", nullptr, ".opus", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder.path);
        fs::create_directories(folder.path);
        const std::string wav = folder.add("12345", 40 * kDay, 300 * kMiB);
        // Drops the four characters of ".wav"; both files of the call share this stem.
        const std::string stem = wav.substr(0, wav.size() - 4);
        const std::string named = c.named ? stem + c.named : wav;
        const std::string other = stem + c.other;
        // Renaming keeps the size of 300 MiB and the file time, so the converted file looks as old
        // as the WAV it replaces.
        if (named != wav)
            fs::rename(folder.path + "/" + wav, folder.path + "/" + named);
        folder.file(other, 100 * kMiB, folder.now - 40 * kDay + 60);
        // The record's own name is derived from the WAV even where its content names the Opus:
        // there is one record for the stem, and `file` inside it says which of the two files is
        // the call.
        if (c.named) {
            archive::CallRecord r;
            r.file = named;
            r.pc = "pc-a";
            r.isProtected = *c.isProtected;
            ASSERT_EQ(archive::writeCallRecord(folder.path + "/" + archive::recordNameFor(wav), r),
                      0);
        }
        // A recent call of this PC's. Without it every recording of this PC would be past
        // KeepDays, and the rule would stop in doubt of the clock instead of deleting.
        const std::string mine = folder.add("12345", 1 * kDay, 10 * kMiB, false, "pc-a");
        std::uint64_t bytes = 0;
        for (const fs::path& p : test::filesIn(folder.path))
            bytes += fs::file_size(p);
        Logged logged;
        // The files come to about 410 MiB, below KeepGB=1, so a deletion here can only be for age.
        const archive::RetentionOutcome run = dryRunThenRun({30, 1, true}, logged);
        EXPECT_EQ(run.plan.countedBytes, bytes) << "each file once";
        EXPECT_TRUE(run.plan.unreadable.empty()) << "the other file is no call of its own";
        if (!c.deleted) {
            EXPECT_TRUE(run.deleted.empty());
            // The two files of the call and its record, then the recent recording and its record.
            EXPECT_EQ(folder.names().size(), 5u);
            continue;
        }
        ASSERT_EQ(namesOf(run.deleted), std::vector<std::string>{named});
        // The deletion is listed under the file the record names; its companion appears only in
        // `others`, so the call counts as one deletion.
        EXPECT_EQ(run.deleted[0].others, std::vector<std::string>{other});
        // The shared record has gone too; a call deleted in part would leave a third name here.
        EXPECT_EQ(folder.names(), (std::set<std::string>{mine, archive::recordNameFor(mine)}));
    }
}

// Whose a recording is, for a PC with a serial and a host name: the record's `pc` when it has
// one, else the name's serial unless that is a serial many PCs share.
TEST_F(Retention, OnlyRecordingsKnownToBeThisPCsAreDeleted) {
    // None means no record at all, NoPc a record whose `pc` is empty; for both, the serial in the
    // name decides.
    enum Record { None, Pc, OtherPc, NoPc };
    // Kept and Unknown both leave the file in place. Unknown is also reported, because this PC
    // cannot tell whether the recording is its own.
    enum Outcome { Deleted, Kept, Unknown };
    struct Case {
        std::string mySerial;
        std::string nameSerial;
        Record record;
        Outcome outcome;
    };
    // "00000" and "xTELQ" identify nobody, so for them only a record with a `pc` settles the
    // owner. The serial 12345 meeting a recording of 00000 is plainly Kept: whoever made it, this
    // PC's name would have been another.
    const Case cases[] = {
        {"12345", "12345", None, Deleted},
        {"12345", "12345", Pc, Deleted},
        {"12345", "12345", OtherPc, Kept}, // a serial alike in its five characters
        {"12345", "12345", NoPc, Deleted},
        {"12345", "54321", Pc, Deleted}, // the record says so
        {"12345", "54321", None, Kept},
        {"12345", "00000", None, Kept},
        {"00000", "00000", None, Unknown}, // both PCs at the default serial
        {"00000", "00000", NoPc, Unknown},
        {"00000", "00000", Pc, Deleted},
        {"00000", "00000", OtherPc, Kept},
        {"xTELQ", "xTELQ", None, Unknown}, // recorders without an adapter
        {"xTELQ", "xTELQ", Pc, Deleted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("PC " + c.mySerial + ", recording " + c.nameSerial + ", record " +
                     std::to_string(c.record));
        fs::remove_all(folder.path);
        fs::create_directories(folder.path);
        // A recent call of this PC's, known by its record: the clock is not in doubt.
        const std::string recent = folder.add(c.mySerial, kDay, 4096, false, "pc-a");
        // Passes no flag for None, so that add() writes no record; the other three get an
        // unprotected record that differs only in its `pc`.
        const std::string old = c.record == None ? folder.add(c.nameSerial, 40 * kDay)
                                                 : folder.add(c.nameSerial, 40 * kDay, 4096, false,
                                                              c.record == Pc        ? "pc-a"
                                                              : c.record == OtherPc ? "pc-b"
                                                                                    : "");
        archive::RetentionJob j = job({30, 0, true}, false);
        j.serialText = c.mySerial;
        Logged logged;
        const archive::RetentionOutcome run = archive::runRetention(j, logged.log());
        EXPECT_EQ(namesOf(run.deleted), c.outcome == Deleted ? std::vector<std::string>{old}
                                                             : std::vector<std::string>{});
        EXPECT_EQ(fs::exists(folder.path + "/" + old), c.outcome != Deleted);
        EXPECT_TRUE(fs::exists(folder.path + "/" + recent));
        // Only recordings whose owner is in doubt are listed. One that is known to be another PC's
        // is left out, so it does not cause a notice.
        EXPECT_EQ(run.plan.unknownOwner, c.outcome == Unknown ? std::vector<std::string>{old}
                                                              : std::vector<std::string>{});

        // Said once: in the status and the log, not again at the next run while it lasts.
        RetentionTold told;
        // `told` is changed by the call: it remembers what has been said, and the same object has
        // to be passed after each later run.
        auto notice = retentionNotice(run, j.rule, told);
        // A deletion is worth a notice; leaving another PC's recording alone is not.
        if (c.outcome != Unknown) {
            EXPECT_EQ(notice.has_value(), c.outcome == Deleted);
            continue;
        }
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->status, "保存先 " + folder.path +
                                      " の録音 1 件は、このPCの録音か見分けられないため削除しま"
                                      "せんでした。");
        EXPECT_TRUE(notice->title.empty()) << "no tray notification";
        ASSERT_EQ(notice->log.size(), 1u);
        EXPECT_NE(notice->log[0].first.find("シリアル番号 " + c.mySerial + " は他のPCと共通"),
                  std::string::npos)
            << notice->log[0].first;
        EXPECT_NE(notice->log[0].first.find(old), std::string::npos);
        // A second run finds the same recording still in doubt, and with the same `told` there is
        // nothing new to say.
        EXPECT_FALSE(retentionNotice(archive::runRetention(j, logged.log()), j.rule, told));
    }
}

// A record that appears, changes or goes between the listing and the deletion decides: the
// folder writes it right after it has been listed, as another program (or a share's replace)
// would.
struct RacingFolder : test::ForwardingFolder {
    // Runs once, after the first listing and before the rule acts on it.
    std::function<void()> afterList;
    explicit RacingFolder(std::string path)
        : ForwardingFolder(std::make_unique<archive::LocalFolder>(std::move(path))) {}
    // The entries are already in `out` when the hook runs, so the rule goes on with a listing that
    // no longer matches the folder.
    bool list(std::vector<archive::FolderEntry>& out, std::string& error) override {
        const bool ok = ForwardingFolder::list(out, error);
        // std::exchange empties the hook before calling it, so a second listing in the same run
        // does not repeat the change.
        if (afterList)
            std::exchange(afterList, {})();
        return ok;
    }
};

TEST_F(Retention, TheRecordIsReadAgainJustBeforeEachDeletion) {
    enum Change { Written, WrittenProtected, WrittenBroken, WrittenOtherPc, Gone, Replacing };
    struct Case {
        const char* what;
        bool listedWithRecord;
        Change change;
        bool deleted;
    };
    // When the second look finds doubt, the call stays: a record that cannot be read, one that has
    // vanished since the listing, or a replacement under way may each be about to protect it. Only
    // a readable, unprotected record that does not name another PC lets the deletion go on.
    const Case cases[] = {
        {"a record written since", false, Written, true},
        {"protected a moment ago", false, WrittenProtected, false},
        {"a record not yet readable", false, WrittenBroken, false},
        {"a record of another PC", false, WrittenOtherPc, false},
        {"protected since", true, WrittenProtected, false},
        {"the record removed for its replacement", true, Gone, false},
        {"a replacement being written", true, Replacing, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder.path);
        fs::create_directories(folder.path);
        // A recent call of this PC's, so that the old one is not its newest and the rule does not
        // stop for the clock.
        folder.add("12345", kDay, 4096, false, "pc-a");
        const std::string old = c.listedWithRecord ? folder.add("12345", 40 * kDay, 4096, false)
                                                   : folder.add("12345", 40 * kDay);
        const std::string record = folder.path + "/" + archive::recordNameFor(old);
        // The form of a temporary file that another PC writes beside the record before putting it
        // in the record's place.
        const std::string part = record + ".pc-b-4242.part";
        // Written before the listing, unlike the other changes: its presence there is the sign
        // that a replacement is under way.
        if (c.change == Replacing)
            test::writeFile(part, "{");
        RacingFolder racing(folder.path);
        // Captures by reference; the case, the names and the paths outlive the run that calls it.
        // A failed ASSERT inside returns from the hook only, not from the test.
        racing.afterList = [&] {
            archive::CallRecord r;
            r.file = old;
            r.serial = "12345";
            r.pc = c.change == WrittenOtherPc ? "pc-b" : "pc-a";
            r.isProtected = c.change == WrittenProtected;
            // The three cases that write a whole record share the default branch; they differ only
            // in the `pc` and the protection set above.
            switch (c.change) {
            case Gone:
                fs::remove(record);
                break;
            case WrittenBroken:
                test::writeFile(record, "{\"schema\": 1, \"fi");
                break;
            case Replacing:
                break;
            default:
                ASSERT_EQ(archive::writeCallRecord(record, r), 0);
            }
        };
        Logged logged;
        const archive::RetentionOutcome run =
            archive::runRetentionIn(racing, job({30, 0, true}, false), logged.log());
        EXPECT_EQ(namesOf(run.deleted),
                  c.deleted ? std::vector<std::string>{old} : std::vector<std::string>{});
        EXPECT_EQ(fs::exists(folder.path + "/" + old), !c.deleted);
        if (c.deleted) {
            EXPECT_FALSE(fs::exists(record)) << "the record goes with its recording";
            ASSERT_EQ(run.deleted.size(), 1u);
            // Filled in even where the listing had no record: the one that appeared since is found
            // and deleted with its call.
            EXPECT_EQ(run.deleted[0].record, archive::recordNameFor(old));
        } else if (c.change != Gone) {
            // A call that is kept keeps its record, or the unfinished replacement, as it was.
            EXPECT_TRUE(fs::exists(c.change == Replacing ? part : record));
        }
        // Leaving a recording because of its record is neither a deletion to log nor a failure to
        // report.
        EXPECT_EQ(logged.lines.size(), c.deleted ? 1u : 0u);
        EXPECT_TRUE(run.failed.empty());
    }
}

TEST_F(Retention, ARecordingDatedInTheFutureStopsEverythingAndIsToldOnce) {
    const std::string old = folder.add("12345", 40 * kDay);
    // Two days ahead, and with another PC's serial. OwnOnly does not narrow this check: one date
    // in the future anywhere in the folder puts the ages of them all in doubt.
    const std::string future = folder.add("54321", -2 * kDay); // another PC's clock
    Logged logged;
    const archive::RetentionOutcome run =
        archive::runRetention(job({30, 1, true}, false), logged.log());
    // The plan names the recording that caused the stop, so that the notice can show which file to
    // look at.
    EXPECT_EQ(run.plan.futureName, future);
    EXPECT_TRUE(run.plan.deletions.empty());
    EXPECT_TRUE(run.deleted.empty());
    EXPECT_TRUE(logged.lines.empty());
    EXPECT_TRUE(fs::exists(folder.path + "/" + old));

    RetentionTold told;
    auto notice = retentionNotice(run, {30, 1, true}, told);
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->warning);
    // The folder, the words for a date in the future, and the clock: the status has to say where,
    // what and what to check.
    for (const std::string& says : {folder.path, std::string("未来の日付"), std::string("時計")})
        EXPECT_NE(notice->status.find(says), std::string::npos) << notice->status;
    EXPECT_NE(notice->message.find(future), std::string::npos) << notice->message;
    ASSERT_EQ(notice->log.size(), 1u);
    EXPECT_EQ(notice->log[0].second, -1);
    EXPECT_NE(notice->log[0].first.find(future), std::string::npos);
    // Even the same outcome gives no second notice once `told` has recorded the first.
    EXPECT_FALSE(retentionNotice(run, {30, 1, true}, told)) << "told at an earlier run";
}

// This PC's clock set 400 days forward: its start-up run would find every recording past any
// KeepDays.
TEST_F(Retention, AClockSetForwardDeletesNothingUnlessTrusted) {
    // `stop` is the newest recording among those the rule covers. If even that one is past
    // KeepDays, the clock is more likely wrong than the folder that old, and nothing is deleted.
    struct Case {
        const char* what;
        RetentionRule rule;
        std::time_t ahead;
        bool trustClock;
        std::vector<std::string> present; // by key
        std::string stop;                 // the recording that stops the rule, by key
        std::vector<std::string> deleted; // by key, oldest first
    };
    // With the clock this far ahead the day-old recording a1 seems 401 days old, far beyond
    // KeepDays=30.
    constexpr std::time_t k400 = 400 * kDay;
    const std::vector<std::string> all = {"a5", "a3", "a1", "b0"};
    // With OwnOnly the newest covered is a1, without it b0 of the other PC. In the last case the
    // clock is right, but this PC's only recording is 5 days old against KeepDays=3; b0, an hour
    // old, does not help because it is not this PC's. Trusting the clock lifts the stop, and
    // OwnOnly still spares b0.
    const Case cases[] = {
        {"this PC's recordings", {30, 0, true}, k400, false, all, "a1", {}},
        {"every PC's", {30, 0, false}, k400, false, all, "b0", {}},
        {"with KeepGB too", {30, 1, true}, k400, false, all, "a1", {}},
        {"trusted", {30, 0, true}, k400, true, all, "", {"a5", "a3", "a1"}},
        {"KeepGB alone does not go by the clock", {0, 1, true}, k400, false, all, "", {}},
        {"the clock right", {30, 0, false}, 0, false, all, "", {}},
        {"this PC idle for longer than KeepDays", {3, 0, true}, 0, false, {"a5", "b0"}, "a5", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder.path);
        fs::create_directories(folder.path);
        // All share the serial 12345, so only the `pc` in the record tells b0 from this PC's own.
        const std::map<std::string, std::pair<std::time_t, std::string>> made = {
            {"a5", {5 * kDay, "pc-a"}},
            {"a3", {3 * kDay, "pc-a"}},
            {"a1", {kDay, "pc-a"}},
            {"b0", {3600, "pc-b"}}};
        std::map<std::string, std::string> rec;
        for (const std::string& key : c.present)
            rec[key] = folder.add("12345", made.at(key).first, 4096, false, made.at(key).second);
        archive::RetentionJob j = job(c.rule, false);
        // Only the job's clock moves; names and file times stay at the real present, as they would
        // when one PC's clock jumps.
        j.now = folder.now + c.ahead;
        j.trustClock = c.trustClock;
        const std::set<std::string> before = folder.names();
        Logged logged;
        const archive::RetentionOutcome run = archive::runRetention(j, logged.log());
        EXPECT_EQ(run.plan.clockName, c.stop.empty() ? "" : rec[c.stop]);
        std::vector<std::string> deleted;
        for (const std::string& key : c.deleted)
            deleted.push_back(rec[key]);
        EXPECT_EQ(namesOf(run.deleted), deleted);
        if (c.deleted.empty()) {
            EXPECT_EQ(folder.names(), before);
        }
        // Nothing stopped the rule here, so there is no clock notice to check.
        if (c.stop.empty())
            continue;
        EXPECT_TRUE(run.plan.deletions.empty());
        EXPECT_TRUE(logged.lines.empty());
        RetentionTold told;
        auto notice = retentionNotice(run, c.rule, told);
        ASSERT_TRUE(notice);
        EXPECT_TRUE(notice->warning);
        // The words for "this PC's" appear only with OwnOnly, since the stop then speaks of its
        // recordings alone.
        EXPECT_EQ(notice->status, "保存先 " + folder.path + " の" +
                                      (c.rule.ownOnly ? "このPCの" : "") +
                                      "録音がすべて保存期間を過ぎているため、古い録音を削除しませ"
                                      "んでした。PCの時計を確認してください。");
        EXPECT_NE(notice->message.find(rec[c.stop]), std::string::npos) << notice->message;
        // The message carries the command that deletes in spite of the clock, for a user who knows
        // that the clock is right.
        EXPECT_NE(notice->message.find("telq-host prune --force"), std::string::npos);
        ASSERT_EQ(notice->log.size(), 1u);
        EXPECT_EQ(notice->log[0], std::make_pair(archive::clockStopLogText(run, c.rule), -1));
        EXPECT_NE(notice->log[0].first.find("KeepDays=" + std::to_string(c.rule.keepDays)),
                  std::string::npos);
        // A fresh run that stops again on the same recording stays quiet, because `told` carries
        // over.
        EXPECT_FALSE(retentionNotice(archive::runRetention(j, logged.log()), c.rule, told))
            << "told once";
    }
}

TEST_F(Retention, TheWorkFolderAndTheOutboxAreNeverTouched) {
    // The second path is a folder inside the work folder: being below an off-limits folder is
    // refused as well as being one.
    for (const std::string sub : {"rectmp", "rectmp/inner"}) {
        RecordingFolder work{dir / ("save/" + sub)};
        fs::create_directories(work.path);
        const std::string old = work.add("12345", 40 * kDay);
        // KeepDays=1 would take the 40-day recording at once, so only the refusal of the location
        // saves it.
        archive::RetentionJob j = job({1, 0, true}, false);
        j.location = work.path;
        Logged logged;
        const archive::RetentionOutcome run = archive::runRetention(j, logged.log());
        // The refusal comes back as the outcome's error, with the words for the work folder in it,
        // so a wrong setting is not mistaken for a run that found nothing to delete.
        EXPECT_NE(run.error.find("作業用フォルダー"), std::string::npos) << run.error;
        EXPECT_TRUE(fs::exists(work.path + "/" + old));
    }
}

TEST_F(Retention, TheRunnerRunsAsideAndReportsWhatItDeleted) {
    const std::string old = folder.add("12345", 40 * kDay, 4096, false);
    // Without a record, but 12345 is not a shared serial, so it counts as this PC's own and
    // vouches for the clock.
    folder.add("12345", kDay);
    RetentionRunner runner;
    // Carries the outcome from the runner's thread to the test. The log lines are added before the
    // promise is set, so after get() the test can read them without a lock.
    std::promise<archive::RetentionOutcome> done;
    std::vector<std::string> lines;
    ASSERT_TRUE(runner.start(
        job({30, 0, true}, false), [&](const std::string& text, int) { lines.push_back(text); },
        [&](const archive::RetentionOutcome& o) { done.set_value(o); }));
    auto outcome = done.get_future();
    // A runner that never reports fails the test after ten seconds; without this check get() would
    // block for good.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const archive::RetentionOutcome o = outcome.get();
    EXPECT_EQ(namesOf(o.deleted), std::vector<std::string>{old});
    EXPECT_EQ(lines.size(), 1u);
    RetentionTold told;
    auto notice = retentionNotice(o, {30, 0, true}, told);
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->status.find("1 件削除しました"), std::string::npos) << notice->status;
    EXPECT_NE(notice->status.find(folder.path), std::string::npos) << notice->status;
    // The recorder's retention thread writes this PC's ledger beside its INI, and publishes it.
    EXPECT_EQ(o.ledgerErrors, std::vector<std::string>{});
    // No ledger was given to the job, so its place follows from the INI path and the PC's name.
    const archive::LedgerPlaces places = archive::ledgerPlacesForIni(dir / "rec.ini", "pc-a");
    const std::vector<nlohmann::json> deleted =
        test::linesOf(test::checkedLedger(places), archive::ledger_event::kDeleted);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0]["call"], old);
    EXPECT_EQ(deleted[0]["rule"], "KeepDays=30");
    EXPECT_EQ(deleted[0]["by"], "retention");
    test::expectPublished(places, folder.path);
}

// Each call the rule deletes is a `deleted` line naming the rule in the INI's words; what it keeps,
// and a dry run, write nothing.
TEST_F(Retention, EachDeletionIsALedgerLineNamingTheRuleThatMadeIt) {
    // Age takes this one, which leaves about 1300 MiB of this PC's: 600, 600 and 100. KeepGB=1
    // allows 1024, so the 20-day recording goes by size and 700 remain.
    const std::string aged = folder.add("12345", 40 * kDay, 4096, false, "pc-a");
    folder.add("12345", 50 * kDay, 4096, true, "pc-a");  // protected
    folder.add("54321", 45 * kDay, 4096, false, "pc-b"); // another PC's
    const std::string large = folder.add("12345", 20 * kDay, 600 * kMiB, false, "pc-a");
    folder.add("12345", 10 * kDay, 600 * kMiB, false, "pc-a");
    folder.add("12345", 5 * kDay, 100 * kMiB);
    const archive::LedgerPlaces places{dir / "config/ledger", "pc-a"};
    // Shared by the dry run and both real runs, so they all write to one ledger.
    auto ledger = std::make_shared<archive::CallLedger>(places);

    // The ledger is attached here too; otherwise the check that a dry run writes nothing would
    // prove nothing.
    archive::RetentionJob dry = job({30, 1, true}, true);
    dry.ledger = ledger;
    // An empty log function is accepted: the run goes on without logging.
    EXPECT_EQ(archive::runRetention(dry, {}).plan.deletions.size(), 2u);
    EXPECT_FALSE(fs::exists(places.linesDir())) << "a dry run writes nothing";

    archive::RetentionJob run = job({30, 1, true}, false);
    run.ledger = ledger;
    const archive::RetentionOutcome o = archive::runRetention(run, {});
    ASSERT_EQ(namesOf(o.deleted), (std::vector<std::string>{aged, large}));
    // One line for each call, although a record went with each of the two.
    EXPECT_EQ(o.ledgerLines, 2);
    EXPECT_EQ(o.ledgerErrors, std::vector<std::string>{});
    const std::vector<archive::LedgerLine> lines = test::checkedLedger(places);
    const std::vector<nlohmann::json> deleted =
        test::linesOf(lines, archive::ledger_event::kDeleted);
    struct Row {
        std::string call, rule;
    };
    // In the order of deletion, age before size; each line names only the one setting that
    // condemned the call.
    const Row expected[] = {{aged, "KeepDays=30"}, {large, "KeepGB=1"}};
    ASSERT_EQ(deleted.size(), std::size(expected));
    for (std::size_t i = 0; i < deleted.size(); ++i) {
        EXPECT_EQ(deleted[i]["call"], expected[i].call);
        EXPECT_EQ(deleted[i]["rule"], expected[i].rule);
        EXPECT_EQ(deleted[i]["by"], "retention");
    }
    test::expectPublished(places, folder.path);
    // The ledger's copy is no call: the next run deletes nothing more and leaves it as it is.
    const std::string copy = test::readFile(folder.path + "/.telq/ledger/pc-a/" +
                                            lines.back().time.substr(0, 10) + ".jsonl");
    // What is left is about 700 MiB and within 30 days, so the same rule has nothing more to take.
    EXPECT_TRUE(archive::runRetention(run, {}).deleted.empty());
    // The first ten characters of a line's time are its date, which names the day's file of the
    // ledger.
    EXPECT_EQ(test::readFile(folder.path + "/.telq/ledger/pc-a/" + lines.back().time.substr(0, 10) +
                             ".jsonl"),
              copy);
}

TEST_F(Retention, OnAShareTheRuleDeletesWhatItsDryRunListed) {
    // Where no Samba server can be started the test is skipped with the reason, not failed.
    if (std::string why = test::SambaServer::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    test::SambaServer server;
    // Lies beside the job's rec.ini under the same stem; the job itself carries no user or
    // password.
    test::writeFile(dir / "rec.credentials", "username=" + server.user() + "\npassword=" +
                                                 test::SambaServer::kPassword + "\n");
    ::chmod((dir / "rec.credentials").c_str(), 0600);
    fs::create_directories(server.sharePath("office"));
    // Takes over the fixture's `now`, so that the ages on the share agree with the `now` that
    // job() sets.
    RecordingFolder share{server.sharePath("office"), folder.now};
    const std::string old = share.add("12345", 40 * kDay, 4096, false);
    const std::string kept = share.add("12345", 50 * kDay, 4096, true);
    const std::string young = share.add("12345", 10 * kDay);
    const std::string otherPc = share.add("54321", 45 * kDay);
    share.file("notes.txt", 10, folder.now - 100 * kDay);
    std::set<std::string> expected = share.names();
    // Built from what is there, less one call and its record, so the protected call, the young
    // one, the other PC's and the text file all have to stay.
    expected.erase(old);
    expected.erase(archive::recordNameFor(old));

    archive::RetentionJob j = job({30, 0, true}, true);
    // The rule goes through the server by this URL, while the test makes and checks the files in
    // the directory behind it.
    j.location = server.url("calls/office");
    Logged logged;
    const archive::RetentionOutcome dry = archive::runRetention(j, logged.log());
    ASSERT_TRUE(dry.error.empty()) << dry.error;
    EXPECT_EQ(namesOf(dry.plan.deletions), std::vector<std::string>{old});
    // The same job with one flag changed, so both runs see the same location, rule and `now`.
    j.dryRun = false;
    const archive::LedgerPlaces places{dir / "ledger", "pc-a"};
    j.ledger = std::make_shared<archive::CallLedger>(places);
    const archive::RetentionOutcome run = archive::runRetention(j, logged.log());
    EXPECT_EQ(namesOf(run.deleted), std::vector<std::string>{old});
    EXPECT_TRUE(run.failed.empty());
    EXPECT_EQ(share.names(), expected);
    EXPECT_EQ(logged.lines.size(), 1u);
    // Its line, and the ledger's copy on the share.
    EXPECT_EQ(run.ledgerErrors, std::vector<std::string>{});
    const std::vector<nlohmann::json> deleted =
        test::linesOf(test::checkedLedger(places), archive::ledger_event::kDeleted);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0]["call"], old);
    EXPECT_EQ(deleted[0]["rule"], "KeepDays=30");
    test::expectPublished(places, share.path);

    // Another PC's clock ahead: nothing more goes.
    const std::string stale = share.add("12345", 35 * kDay);
    // Dated tomorrow, this stops the next run, although the 35-day recording made just before
    // would otherwise be due.
    share.add("54321", -kDay);
    const archive::RetentionOutcome stopped = archive::runRetention(j, logged.log());
    EXPECT_FALSE(stopped.plan.futureName.empty());
    EXPECT_TRUE(fs::exists(share.path + "/" + stale));
}

// Two recorders fill one share (same five serial characters, their host names in their records),
// beside a third at the default serial that wrote no records.
TEST_F(Retention, OnAShareEachPCBoundsItsOwnAndNoClockTheFolderDeniesIsTrusted) {
    if (std::string why = test::SambaServer::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    test::SambaServer server;
    test::writeFile(dir / "rec.credentials", "username=" + server.user() + "\npassword=" +
                                                 test::SambaServer::kPassword + "\n");
    ::chmod((dir / "rec.credentials").c_str(), 0600);
    fs::create_directories(server.sharePath("office"));
    RecordingFolder share{server.sharePath("office"), folder.now};
    std::map<std::string, std::string> rec;
    // Three calls of 300 MiB each, 900 in all, at ages that alternate with those of pc-b, so a
    // mix-up of owners would change which call is the oldest.
    for (int days : {1, 3, 5})
        rec["a" + std::to_string(days)] =
            share.add("12345", days * kDay, 300 * kMiB, false, "pc-a");
    for (int days : {2, 4, 6})
        rec["b" + std::to_string(days)] =
            share.add("12345", days * kDay, 300 * kMiB, false, "pc-b");
    rec["c2"] = share.add("00000", 2 * kDay);
    rec["c40"] = share.add("00000", 40 * kDay);
    // A job for any of the PCs on the share; serial and host name replace those of the fixture's
    // pc-a.
    auto jobOf = [&](const std::string& serial, const std::string& pc, RetentionRule rule) {
        archive::RetentionJob j = job(rule, false);
        j.location = server.url("calls/office");
        j.serialText = serial;
        j.pc = pc;
        return j;
    };

    // KeepGB=1: each PC's 900 MiB fit, though the folder holds 1800.
    const archive::RetentionJob a = jobOf("12345", "pc-a", {0, 1, true});
    const archive::RetentionJob b = jobOf("12345", "pc-b", {0, 1, true});
    std::set<std::string> expected = share.names();
    for (const archive::RetentionJob& j : {a, b}) {
        const archive::RetentionOutcome run = archive::runRetention(j, {});
        ASSERT_TRUE(run.error.empty()) << run.error;
        EXPECT_TRUE(run.deleted.empty()) << run.deleted.front().name;
        // Just over 900 MiB because the small records count too. Counting the other PC's calls
        // would give 1800 and exceed the limit.
        EXPECT_GT(run.plan.countedBytes, 900 * kMiB);
        EXPECT_LT(run.plan.countedBytes, 901 * kMiB);
        EXPECT_FALSE(run.plan.overLimit);
    }
    EXPECT_EQ(share.names(), expected);
    // One more call each: each deletes its own oldest and nothing else, what the other does
    // meanwhile aside (B's plan is the same before A's run as after it).
    rec["a7"] = share.add("12345", 7 * kDay, 300 * kMiB, false, "pc-a");
    // Now each PC has 1200 MiB against 1024, and deleting its oldest brings it back to 900.
    rec["b8"] = share.add("12345", 8 * kDay, 300 * kMiB, false, "pc-b");
    expected = share.names();
    // B's plan is made before A deletes, to show that it does not depend on what A does.
    archive::RetentionJob dryB = b;
    dryB.dryRun = true;
    const archive::RetentionOutcome plannedB = archive::runRetention(dryB, {});
    EXPECT_EQ(namesOf(archive::runRetention(a, {}).deleted), std::vector<std::string>{rec["a7"]});
    EXPECT_EQ(namesOf(plannedB.plan.deletions), std::vector<std::string>{rec["b8"]});
    EXPECT_EQ(namesOf(archive::runRetention(b, {}).deleted), std::vector<std::string>{rec["b8"]});
    for (const char* gone : {"a7", "b8"}) {
        expected.erase(rec[gone]);
        expected.erase(archive::recordNameFor(rec[gone]));
    }
    EXPECT_EQ(share.names(), expected);

    // A PC at the default serial deletes its own, known by their records, and keeps what the
    // other one at the default serial left without records.
    rec["d1"] = share.add("00000", kDay / 2, 4096, false, "pc-d");
    // The record names pc-d, and that makes the call deletable despite the serial 00000.
    rec["d41"] = share.add("00000", 41 * kDay, 4096, false, "pc-d");
    const archive::RetentionOutcome d =
        archive::runRetention(jobOf("00000", "pc-d", {30, 0, true}), {});
    EXPECT_EQ(namesOf(d.deleted), std::vector<std::string>{rec["d41"]});
    // Only c40 is listed: c2 has no known owner either, but at 2 days it is not due, so there is
    // nothing to decide about it.
    EXPECT_EQ(d.plan.unknownOwner, std::vector<std::string>{rec["c40"]});
    EXPECT_TRUE(fs::exists(share.path + "/" + rec["c40"]));

    // This PC's clock 400 days ahead: every PC's recordings would go, and none does.
    archive::RetentionJob ahead = jobOf("12345", "pc-a", {30, 0, false});
    // Only this job's clock is moved; the share's files keep the server's time.
    ahead.now = folder.now + 400 * kDay;
    expected = share.names();
    const archive::RetentionOutcome stopped = archive::runRetention(ahead, {});
    // The newest recording of any PC, half a day old, since OwnOnly is off here.
    EXPECT_EQ(stopped.plan.clockName, rec["d1"]);
    EXPECT_TRUE(stopped.deleted.empty());
    // It recorded a call meanwhile: its name is 400 days after anything the server wrote, and
    // that stops the rule even for a run told to trust this PC's clock.
    const std::string named = share.add("12345", -400 * kDay, 4096, false, "pc-a");
    // add() dated both files 400 days ahead. Setting them back to the present leaves only the name
    // in the future, as when the server's clock is right and the PC's is not.
    for (const std::string& f : {named, archive::recordNameFor(named)}) {
        const timeval written[2] = {{folder.now, 0}, {folder.now, 0}};
        ::utimes((share.path + "/" + f).c_str(), written);
    }
    expected = share.names();
    // By this job's own `now` the new call has only just started, so the future date shows only
    // against the file times. Trusting the clock lifts the stop for recordings that seem too old,
    // but not this one.
    ahead.trustClock = true;
    const archive::RetentionOutcome future = archive::runRetention(ahead, {});
    EXPECT_EQ(future.plan.futureName, named);
    EXPECT_TRUE(future.deleted.empty());
    EXPECT_EQ(share.names(), expected);
}

} // namespace
} // namespace telq
