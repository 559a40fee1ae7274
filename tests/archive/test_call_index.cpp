/*
 * Drives CallIndex against real folders and a real SQLite file, checking what a rescan reads,
 * refuses, removes and lists, and how CallList mirrors the index's queries. The usual path is to
 * write WAV bytes and perhaps a JSON record into a temporary folder, wrap it in a LocalFolder,
 * call rescan(), then look at query(), CallList::load() or the picture and record lookups. A file
 * written or removed after a rescan shows in the list only once another rescan has run, so the
 * order of these calls matters throughout. Some tests open further connections to the same
 * database, to stand for other programs working beside this one.
 */
#include "archive/CallIndex.h"
#include "archive/CallList.h"
#include "archive/CallSearch.h"
#include "archive/RecordingName.h"
#include "support/ForwardingFolder.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace telq::archive {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is closed when the statement ends and a rescan on the
// next line sees all the bytes. An existing file is truncated, which is how tests make a known
// recording longer.
void writeBytes(const fs::path& p, const test::Bytes& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A recording of `seconds` at 8 kHz stereo 16-bit (32,000 bytes a second).
test::Bytes recording(double seconds) {
    // samples() is given a count of bytes, not of sample frames: 1.5 seconds is 48,000 bytes,
    // which the index must list as 1500 ms.
    return test::wavBytes(test::samples(static_cast<std::size_t>(seconds * 32000)));
}

// The memo sits between the last underscore and .wav, so an empty one leaves "__STEREO_.wav".
// Serial 12345 and extension 201 are the same in every name made here, so a search for 201 finds
// all of them.
std::string nameAt(const char* stamp, const char* memo = "") {
    return std::string("12345-") + stamp + "_" + stamp + "_12345_201__STEREO_" + memo + ".wav";
}

// Gives each test an empty save folder and an open index in a directory of its own. The directory
// of the database is not created here, so open() has to make it.
struct IndexFixture : ::testing::Test {
    // The stamps in file names carry no offset, so the zone is pinned to +09:00 before anything is
    // scanned. The epoch seconds expected below depend on it.
    IndexFixture() {
        ::setenv("TZ", "Asia/Tokyo", 1);
        ::tzset();
        fs::create_directories(save);
        // A constructor returns no value for ASSERT to leave by, so a failed open is recorded with
        // EXPECT and the test body still runs.
        EXPECT_EQ(index.open(dir / "cache/telq-recorder/calls.sqlite"), "");
    }
    // The start is the same 12:00:00 whatever the stamp in the name, so a test can tell which of
    // the two the index used. The ASSERT leaves this helper alone; the calling test goes on after
    // a failed write.
    void writeRecord(const std::string& wav, const std::string& memo, bool isProtected = false) {
        CallRecord r;
        r.file = wav;
        r.start = "2026-12-14T12:00:00.000+09:00";
        r.end = "2026-12-14T12:00:02.000+09:00";
        r.durationMs = 2000;
        r.startedBy = "voice";
        r.endedBy = "silence";
        r.extension = "201";
        r.serial = "12345";
        r.pc = "desk-7";
        r.memo = memo;
        r.far = {{0, 1500}};
        r.talkFarMs = 1500;
        r.isProtected = isProtected;
        ASSERT_EQ(writeCallRecord(save + "/" + recordNameFor(wav), r), 0);
    }
    // Uses the default of carrying no record text, so the record field of these entries is empty;
    // byName() is the one to use when the JSON is wanted.
    std::vector<CallEntry> all(const CallFilter& f = {}) { return index.query({save}, f); }
    // Looking up a name that is not listed with [] adds an empty entry to the returned map, so
    // tests check its size before they index into it.
    std::map<std::string, CallEntry> byName(const CallIndex& from) {
        std::map<std::string, CallEntry> out;
        // std::move is just a cast here: the key is copied from c.name before the assignment
        // empties c, so the name is still whole when it is used.
        for (CallEntry& c : from.query({save}, {.withRecord = true}))
            out[c.name] = std::move(c);
        return out;
    }

    // Declared first because save and indexPath are built from it. Members are destroyed in
    // reverse order, so the index closes its database before the directory object goes.
    test::TempDir dir;
    std::string save = dir / "save";
    std::string indexPath = dir / "cache/telq-recorder/calls.sqlite";
    CallIndex index;
};

// A connection of the test's own to the index's database, as another program would hold it.
struct RawDb {
    // The handle stays open for the object's life, so a transaction begun in one exec() is still
    // open at the next. The failed-step test holds a lock across several checks this way.
    explicit RawDb(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), 0); }
    ~RawDb() { sqlite3_close(db); }
    void exec(const std::string& sql) {
        char* error = nullptr;
        // SQLite allocates the message and the caller must free it; it stays null on success, and
        // sqlite3_free accepts null.
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << sql << ": " << (error ? error : "");
        sqlite3_free(error);
    }
    sqlite3* db = nullptr;
};

// A folder on a share that answers slowly: every read waits until the test lets it go.
class SlowFolder : public test::ForwardingFolder {
public:
    explicit SlowFolder(std::string path)
        : ForwardingFolder(std::make_unique<LocalFolder>(std::move(path))) {}
    // Counts the read and announces it before waiting, so waitForARead() can tell that the rescan
    // is inside a read. The wait gives up the mutex, which lets answer() take it. The lock is
    // dropped before the real read so that file access does not happen under it.
    bool read(const std::string& name, std::size_t maxBytes, std::string& out) override {
        std::unique_lock lock(mutex_);
        ++reading_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        lock.unlock();
        return ForwardingFolder::read(name, maxBytes, out);
    }
    // False when no read began within a minute (the rescan never reached one).
    bool waitForARead() {
        // The predicate looks at the count and not at the wake-up, so a read that began before
        // this call is noticed too.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return reading_ > 0; });
    }
    // Opens the folder for good: open_ is not reset, so reads that come later pass straight
    // through and a second call changes nothing.
    void answer() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int reading_ = 0;
    bool open_ = false;
};

// Covers the sources a listed call can be built from: record, name with header, and file time. Six
// files are written and five are read, as notes.txt is no recording.
TEST_F(IndexFixture, CallsAreListedFromTheirRecordOrTheirNameAndHeaderNewestFirst) {
    const std::string withRecord = nameAt("20261214115959", "田中様");
    writeBytes(save + "/" + withRecord, recording(2));
    writeRecord(withRecord, "田中様");
    writeBytes(save + "/" + nameAt("20261213090000"), recording(1.5));
    // A header that says its data is 0 bytes (cut off by a crash) and one that claims more than
    // the file holds: both listed with their true length.
    test::Bytes zero = recording(3);
    // Offset 42 holds the length of the data chunk in these headers, whose samples begin at 46.
    // With 0 there, the 96,000 bytes that follow must still give 3000 ms.
    test::set32(zero, 42, 0);
    writeBytes(save + "/" + nameAt("20261212080000"), zero);
    test::Bytes lying = recording(0.5);
    test::set32(lying, 42, 0x7fffffff);
    writeBytes(save + "/" + nameAt("20261211080000"), lying);
    writeBytes(save + "/call.wav", recording(1));
    // This name holds no stamp, so the file's own time places the call in the list. It is set
    // after the write, which would otherwise replace it with the present.
    fs::last_write_time(save + "/call.wav",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    writeBytes(save + "/notes.txt", {'x'});

    LocalFolder folder(save);
    RescanResult r = index.rescan(folder, false);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.read, 5);
    auto calls = all();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].name, withRecord);
    EXPECT_TRUE(calls[0].hasRecord);
    EXPECT_TRUE(calls[0].record.empty()) << "a list to show carries no records";
    EXPECT_NE(index.query({save}, {.text = "", .withRecord = true})[0].record.find(
                  "\"memo\": \"田中様\""),
              std::string::npos);
    EXPECT_EQ(calls[0].memo, "田中様");
    ASSERT_TRUE(index.record(save, withRecord));
    EXPECT_NE(index.record(save, withRecord)->find("\"memo\": \"田中様\""), std::string::npos);
    EXPECT_FALSE(index.record(save, nameAt("20261213090000"))) << "a call without a record";
    EXPECT_EQ(calls[0].pc, "desk-7");
    EXPECT_EQ(calls[0].talkFarMs, 1500);
    // 1797217199 is 11:59:59 +09:00, the stamp in the name. The record says 12:00:00, one second
    // later, so the two sources cannot be confused.
    EXPECT_EQ(calls[0].start, 1797217199) << "the time in its name, not its first sound";
    EXPECT_EQ(calls[0].durationMs, 2000);
    EXPECT_FALSE(calls[1].hasRecord);
    EXPECT_EQ(calls[1].extension, "201");
    // -1 means that the talk time is not known, as opposed to 0 ms of talk; without a record there
    // is nothing to take it from.
    EXPECT_EQ(calls[1].talkFarMs, -1);
    EXPECT_EQ(calls[1].durationMs, 1500);
    EXPECT_EQ(calls[2].durationMs, 3000);
    EXPECT_EQ(calls[3].durationMs, 500);
    EXPECT_EQ(calls[4].name, "call.wav") << "another program's file, dated by its time";
}

// The counts in RescanResult show what work was done. An unchanged folder must cost no reads, as
// each one may go over a network.
TEST_F(IndexFixture, ARescanReadsOnlyWhatChangedAndForgetsWhatWent) {
    const std::string a = nameAt("20261214100000"), b = nameAt("20261214110000");
    writeBytes(save + "/" + a, recording(1));
    writeBytes(save + "/" + b, recording(1));
    LocalFolder folder(save);
    EXPECT_EQ(index.rescan(folder, false).read, 2);
    RescanResult same = index.rescan(folder, false);
    EXPECT_EQ(same.read, 0);
    EXPECT_EQ(same.unchanged, 2);

    // The WAV itself is untouched; a record appearing beside it is enough to make the call count
    // as changed and be read again.
    writeRecord(b, "", true); // protected from the calls window
    fs::remove(save + "/" + a);
    RescanResult changed = index.rescan(folder, false);
    EXPECT_EQ(changed.read, 1);
    EXPECT_EQ(changed.removed, 1);
    auto calls = all();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].isProtected);
}

// A picture is looked up by folder, name and number of columns, and it lasts as long as the file
// the last rescan saw stays the same.
TEST_F(IndexFixture, APictureKeptIsGivenBackUntilItsFileChangesOrGoes) {
    const std::string a = nameAt("20261214100000"), b = nameAt("20261214110000");
    writeBytes(save + "/" + a, recording(1));
    writeBytes(save + "/" + b, recording(2));
    LocalFolder folder(save);
    ASSERT_TRUE(index.rescan(folder, false).ok);
    EXPECT_FALSE(index.picture(save, a, 300)) << "none kept yet";

    CallPicture picture;
    picture.durationMs = 1000;
    // Each of the four series has its own slope, so swapped low and high values or swapped sides
    // would show. At i = 299 far is -299 to 299 and near is -598 to 897.
    for (std::int16_t i = 0; i < 300; ++i) {
        picture.far.push_back({static_cast<std::int16_t>(-i), i});
        picture.near.push_back(
            {static_cast<std::int16_t>(-2 * i), static_cast<std::int16_t>(3 * i)});
    }
    ASSERT_TRUE(index.keepPicture(save, a, picture)) << index.lastError();
    // A picture hangs on an indexed call, so keeping one for a name the index does not hold has to
    // return false.
    EXPECT_FALSE(index.keepPicture(save, "not-indexed.wav", picture));
    // Another program's connection to the same index sees it.
    CallIndex other;
    ASSERT_EQ(other.open(dir / "cache/telq-recorder/calls.sqlite"), "");
    auto kept = other.picture(save, a, 300);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->durationMs, 1000);
    ASSERT_EQ(kept->far.size(), 300u);
    ASSERT_EQ(kept->near.size(), 300u);
    EXPECT_EQ(kept->far[299].low, -299);
    EXPECT_EQ(kept->near[299].high, 897);
    EXPECT_FALSE(other.picture(save, a, 600)) << "drawn for another width";
    EXPECT_FALSE(other.picture(save, b, 300)) << "another call's";

    // The file grew: once a rescan sees it, the picture is drawn anew.
    writeBytes(save + "/" + a, recording(3));
    // Lookup does not compare with the file on disk. The old picture is given until a rescan notes
    // the new size, which then drops it.
    EXPECT_TRUE(index.picture(save, a, 300)) << "not seen by a rescan yet";
    ASSERT_TRUE(index.rescan(folder, false).ok);
    EXPECT_FALSE(index.picture(save, a, 300));
    // A call that went takes its picture along; one of the same name later has none.
    ASSERT_TRUE(index.keepPicture(save, a, picture));
    fs::remove(save + "/" + a);
    ASSERT_TRUE(index.rescan(folder, false).ok);
    // Kept while a is gone from the index, so the last two checks show that a's return neither
    // revives its old picture nor disturbs the one of b.
    ASSERT_TRUE(index.keepPicture(save, b, picture));
    writeBytes(save + "/" + a, recording(3));
    ASSERT_TRUE(index.rescan(folder, false).ok);
    EXPECT_FALSE(index.picture(save, a, 300));
    EXPECT_TRUE(index.picture(save, b, 300));
}

// A refused record must not cost the user the call: it stays listed from its name, without a
// record, and the memo is read from the name.
TEST_F(IndexFixture, ARecordThatCannotBeTrustedIsReportedOnceAndTheCallListedFromItsName) {
    const std::string wav = nameAt("20261214100000", "見積");
    writeBytes(save + "/" + wav, recording(1));
    // Two things are wrong with this record: a schema not known here and a file that is not this
    // WAV. The report is expected to name the schema.
    std::ofstream(save + "/" + recordNameFor(wav)) << R"({"schema": 9, "file": "/etc/passwd"})";
    LocalFolder folder(save);
    RescanResult r = index.rescan(folder, false);
    ASSERT_EQ(r.refused.size(), 1u);
    EXPECT_NE(r.refused[0].find("schema 9"), std::string::npos);
    // The refusal is remembered with the call, so an unchanged bad record is not read and reported
    // again at each pass.
    EXPECT_TRUE(index.rescan(folder, false).refused.empty()) << "once, not at every rescan";
    auto calls = all();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].hasRecord);
    EXPECT_EQ(calls[0].memo, "見積");
}

// Queries take several folders at once and merge them by time: the outbox call of 14 December
// comes before the two in the save folder, which were scanned first.
TEST_F(IndexFixture, SearchAndDateRangeAndTheOutbox) {
    writeBytes(save + "/" + nameAt("20261201090000", "山田"), recording(1));
    writeBytes(save + "/" + nameAt("20261210090000", "佐藤"), recording(1));
    const std::string outbox = dir / "outbox";
    fs::create_directories(outbox);
    writeBytes(outbox + "/" + nameAt("20261214090000"), recording(1));
    LocalFolder s(save), o(outbox);
    index.rescan(s, false);
    index.rescan(o, true);
    auto both = index.query({save, outbox});
    ASSERT_EQ(both.size(), 3u);
    EXPECT_TRUE(both[0].inOutbox);
    auto memo = index.query({save, outbox}, {.text = "佐藤"});
    ASSERT_EQ(memo.size(), 1u);
    EXPECT_EQ(memo[0].memo, "佐藤");
    EXPECT_EQ(index.query({save}, {.text = "2026-12-01"}).size(), 1u);
    EXPECT_EQ(index.query({save}, {.text = "201"}).size(), 2u) << "the extension";
    // The bounds are epoch seconds. The call of 10 December 09:00 is 1796860800, which lies
    // between them; those of the 1st and the 14th fall outside.
    CallFilter range;
    range.since = 1796742000; // 2026-12-09 00:00 +09:00
    range.until = 1796914800; // 2026-12-11 00:00 +09:00
    auto inRange = index.query({save, outbox}, range);
    ASSERT_EQ(inRange.size(), 1u);
    EXPECT_EQ(inRange[0].memo, "佐藤");
}

// CallList filters in memory while query() filters through the index. The two must agree on both
// the calls and their order, or a window would show something else than a query gives.
TEST_F(IndexFixture, TheWindowsListHoldsTheCallsAndFiltersThemAsTheQueryDoes) {
    const std::string withRecord = nameAt("20261214115959", "田中様");
    writeBytes(save + "/" + withRecord, recording(2));
    writeRecord(withRecord, "田中様");
    writeBytes(save + "/" + nameAt("20261201090000", "山田"), recording(1));
    // Two calls of the same second: by name, the greater first, as the query orders them.
    writeBytes(save + "/" + nameAt("20261210090000", "佐藤"), recording(1));
    // Equal starts are ordered by name, descending. The names first differ at "." against "(", and
    // "." has the greater byte, so the call without (2) comes first although it was written first.
    writeBytes(save + "/" + nameAt("20261210090000", "佐藤(2)"), recording(1.5));
    const std::string outbox = dir / "outbox";
    fs::create_directories(outbox);
    writeBytes(outbox + "/" + nameAt("20261214090000"), recording(1));
    LocalFolder s(save), o(outbox);
    index.rescan(s, false);
    index.rescan(o, true);

    // A row stores its folder as a position in the list given here, so save is 0 and outbox is 1.
    // Giving the folders in another order changes these numbers.
    CallList list = CallList::load(index, {save, outbox});
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list.folders(), (std::vector<std::string>{save, outbox}));
    const CallRow& top = list[0];
    EXPECT_EQ(top.name, withRecord);
    EXPECT_EQ(top.memo, "田中様");
    EXPECT_EQ(top.extension, "201");
    EXPECT_EQ(top.pc, "desk-7");
    EXPECT_EQ(top.start, 1797217199); // the time in its name
    EXPECT_EQ(top.durationMs, 2000);
    EXPECT_EQ(top.talkFarMs, 1500);
    EXPECT_TRUE(top.hasRecord);
    EXPECT_EQ(top.folder, 0u);
    EXPECT_TRUE(list[1].inOutbox);
    EXPECT_EQ(list[1].folder, 1u);
    EXPECT_EQ(list[1].talkFarMs, -1);
    EXPECT_EQ(list[2].memo, "佐藤");
    EXPECT_EQ(list[3].memo, "佐藤(2)");
    EXPECT_EQ(list[3].durationMs, 1500);
    EXPECT_EQ(list[4].memo, "山田");

    // Mixes text, open and closed ranges and both together, with terms that find nothing. Results
    // are compared in order, so a filter that keeps the right calls but reorders them fails too.
    const CallFilter filters[] = {
        {},
        {.text = "佐藤"},
        {.text = "田中様"},
        {.text = "2026-12-10 09:00"},
        {.text = "201"},
        {.text = "desk-7"},
        {.text = "STEREO_山"},
        {.text = "nobody"},
        {.since = 1796742000, .until = 1797130800}, // 12-09 to 12-13, +09:00
        {.since = 1796742000, .text = "2"},
        {.until = 1796742000},
    };
    for (const CallFilter& f : filters) {
        SCOPED_TRACE(f.text + " " + std::to_string(f.since.value_or(0)) + "-" +
                     std::to_string(f.until.value_or(0)));
        std::vector<std::string> fromList, fromQuery;
        for (std::uint32_t i : list.filter(f))
            fromList.emplace_back(list[i].name);
        for (const CallEntry& c : index.query({save, outbox}, f))
            fromQuery.push_back(c.name);
        EXPECT_EQ(fromList, fromQuery);
    }
    EXPECT_EQ(list.filter({.text = "佐藤"}).size(), 2u);
    // A folder the index has not seen gives an empty list, not an error.
    EXPECT_TRUE(CallList::load(index, {dir / "never-scanned"}).size() == 0);
}

// A call is found by its memo, extension, PC and shown date or time, after both sides are folded
// to one form. The blanks split the typed text into words, and a call must hold every one of them.
TEST_F(IndexFixture, SearchFindsWhatTheTableShowsFoldedAsTypedAndNeverTheFileName) {
    // Serial 12345 in every name; the memo, extension and start each call's own.
    auto call = [&](const char* stamp, const char* ext, const char* memo) {
        // The extension varies here, unlike in nameAt(), so that a number can single out one call.
        const std::string name = std::string("12345-") + stamp + "_" + stamp + "_12345_" + ext +
                                 "__STEREO_" + memo + ".wav";
        writeBytes(save + "/" + name, recording(1));
        return name;
    };
    const std::string abc = call("20261214101500", "201", "ABC商事");
    const std::string kana = call("20261213090000", "202", "カナ");
    const std::string plain = call("20261201170000", "203", "");
    LocalFolder s(save);
    index.rescan(s, false);
    CallList list = CallList::load(index, {save});
    ASSERT_EQ(list.size(), 3u);

    // Expected names are given newest first, as the list orders them. "2026/12/14 10:15" becomes
    // two words that both occur in the first call, while in "abc 203" the words belong to two
    // different calls and so find none.
    const struct {
        const char* typed;
        std::vector<std::string> found;
    } cases[] = {
        {"abc", {abc}},                    // case folded
        {"ＡＢＣ", {abc}},                 // full-width Latin
        {"２０１", {abc}},                 // full-width digits, as an IME types them
        {"ｶﾅ", {kana}},                    // half-width katakana
        {"2026/12/13", {kana}},            // the date as the table shows it
        {"２０２６／１２／０１", {plain}}, // ... typed full-width
        {"2026-12-01", {plain}},           // as telq-host prints it
        {"10:15:00", {abc}},               // the time as shown
        {"2026/12/14 10:15", {abc}},       // date and time, each found
        {"abc　２０１", {abc}},            // an ideographic space between two words
        {"abc 203", {}},                   // every word must be found
        {"12345", {}},                     // the serial number is in every name
        {"STEREO", {}},                    // nor is the rest of the name searched
        {"20261214", {}},                  // the name's stamp is not the date shown
        {"  ", {abc, kana, plain}},        // blanks find everything
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        std::vector<std::string> fromList, fromQuery;
        for (std::uint32_t i : list.filter({.text = c.typed}))
            fromList.emplace_back(list[i].name);
        for (const CallEntry& e : index.query({save}, {.text = c.typed}))
            fromQuery.push_back(e.name);
        EXPECT_EQ(fromList, c.found);
        EXPECT_EQ(fromQuery, c.found);
    }
    // Folding is what ICU's NFKC_Casefold gives.
    EXPECT_EQ(foldForSearch("ＡＢＣｶﾞ　２０１"), "abcガ 201");
    // The words come back folded, and the double blank and the tab produce no empty word between
    // them. They are not in the order typed: "aa" stands before "b".
    EXPECT_EQ(CallQuery("Ｂ  aa\tc").words(), (std::vector<std::string>{"aa", "b", "c"}));
}

// A folder that cannot be listed makes the rescan fail with a reason. A damaged database does not
// make open() fail, since what it held can be read again from the folders.
TEST_F(IndexFixture, AMissingFolderGivesItsReasonAndADamagedIndexIsMadeAnew) {
    LocalFolder missing(dir / "nowhere");
    RescanResult r = index.rescan(missing, false);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    EXPECT_TRUE(index.query({missing.key()}).empty());

    const std::string damaged = dir / "damaged.sqlite";
    std::ofstream(damaged) << "this is not a database, just bytes that look like nothing";
    CallIndex other;
    EXPECT_EQ(other.open(damaged), "");
    writeBytes(save + "/" + nameAt("20261214100000"), recording(1));
    LocalFolder folder(save);
    EXPECT_EQ(other.rescan(folder, false).read, 1);
}

// Another program (telq-host calls, the calls window) reads and rescans the index while a rescan
// waits on a slow share: it gets the whole list the index held, and its own rescan is not held
// up, as no transaction of writes stays open across a read from the folder.
TEST_F(IndexFixture, ARescanWaitingOnASlowFolderHoldsNoOneUp) {
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) {
        // The fixed part has nine digits and the number five, which gives a 14-digit stamp and its
        // ending zero within 16 bytes. For i = 29 it reads 10:00:29 on 14 December.
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "202612141%05d", i);
        names.push_back(nameAt(stamp));
        writeBytes(save + "/" + names.back(), recording(0.25));
        writeRecord(names.back(), "旧");
    }
    LocalFolder local(save);
    ASSERT_TRUE(index.rescan(local, false).ok);
    for (const std::string& n : names)
        writeRecord(n, "新しいメモ"); // another size: each record has changed
    for (int i = 0; i < 5; ++i) {
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "202612151%05d", i);
        writeBytes(save + "/" + nameAt(stamp), recording(0.25));
    }

    SlowFolder slow(save);
    RescanResult slowResult;
    // The thread has its own connection to the same database file. slowResult is written there
    // without a lock, so it may be read only after the join.
    std::thread slowRescan([&] {
        CallIndex other;
        ASSERT_EQ(other.open(indexPath), "");
        slowResult = other.rescan(slow, false);
    });
    // Lets the reads go and joins the thread on every way out, including a failed ASSERT that
    // returns early. Without it the thread would wait on and destroying the joinable std::thread
    // would end the program. It is declared after both objects, so it is destroyed before them.
    struct Release {
        SlowFolder& folder;
        std::thread& thread;
        void now() {
            // Must come before the join: the thread is waiting inside read() and would not end
            // otherwise. The joinable() check makes the destructor's second call harmless.
            folder.answer();
            if (thread.joinable())
                thread.join();
        }
        ~Release() { now(); }
    } release{slow, slowRescan};
    // Makes sure that the other rescan is in the middle of a read before the checks start;
    // otherwise they might run before it had begun and show nothing.
    ASSERT_TRUE(slow.waitForARead());

    CallIndex reader;
    ASSERT_EQ(reader.open(indexPath), "");
    auto before = byName(reader);
    ASSERT_EQ(before.size(), 30u) << "the whole list as it was";
    for (const auto& [name, call] : before)
        EXPECT_EQ(call.memo, "旧") << name;
    EXPECT_EQ(CallList::load(reader, {save}).size(), 30u);

    // Goes through the plain folder, so only the database could hold it up. It reads 35 calls: 30
    // whose records changed and 5 new ones.
    RescanResult fast = reader.rescan(local, false);
    ASSERT_TRUE(fast.ok) << fast.error;
    EXPECT_EQ(fast.read, 35);
    auto after = byName(reader);
    ASSERT_EQ(after.size(), 35u);
    EXPECT_EQ(after[names[0]].memo, "新しいメモ");

    release.now();
    ASSERT_TRUE(slowResult.ok) << slowResult.error;
    // The slow pass still counts 35, though the faster one has meanwhile written the same calls.
    // Both results settle into one row per call, 35 in all.
    EXPECT_EQ(slowResult.read, 35);
    EXPECT_EQ(byName(index).size(), 35u);
}

// A step that fails (a write refused, the database locked by another program) is reported, and
// the list stays as it was before the rescan.
TEST_F(IndexFixture, AFailingStepIsReportedAndTheListBeforeItStays) {
    // The folder is indexed with two calls, then one is added and one removed, so a pass that
    // failed halfway could show either half of the change.
    for (const char* stamp : {"20261214100000", "20261214110000"})
        writeBytes(save + "/" + nameAt(stamp), recording(1));
    LocalFolder folder(save);
    ASSERT_TRUE(index.rescan(folder, false).ok);
    writeBytes(save + "/" + nameAt("20261214120000"), recording(1));
    fs::remove(save + "/" + nameAt("20261214100000"));

    RawDb raw(indexPath);
    // The trigger makes SQLite itself refuse the insert. Its message must come through in the
    // rescan's error, so the cause is not lost.
    raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON calls BEGIN"
             " SELECT RAISE(ABORT, 'no room for the call'); END");
    RescanResult refused = index.rescan(folder, false);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.indexFailed);
    EXPECT_EQ(refused.error, "the call index cannot be written: no room for the call");
    auto calls = all();
    // A rescan's changes go in together or not at all: the call of 10:00 is still listed though
    // its file is gone, because the insert of the new one failed.
    ASSERT_EQ(calls.size(), 2u) << "neither the new call nor the one that went";
    EXPECT_EQ(calls[1].name, nameAt("20261214100000"));
    raw.exec("DROP TRIGGER refuse");

    // Another program's transaction of writes that does not end.
    raw.exec("BEGIN IMMEDIATE");
    // SQLite allows one writer at a time, and BEGIN IMMEDIATE has already taken that place. It is
    // held until the ROLLBACK, so a rescan's writes must fail meanwhile.
    raw.exec("INSERT INTO folders(key) VALUES('elsewhere')");
    CallIndex meanwhile;
    EXPECT_EQ(meanwhile.open(indexPath), "") << "opening writes nothing";
    RescanResult locked = index.rescan(folder, false);
    EXPECT_FALSE(locked.ok);
    EXPECT_TRUE(locked.indexFailed);
    EXPECT_EQ(locked.error, "the call index cannot be written: database is locked");
    // Reading goes on beside the other program's open transaction and gives the list as it was.
    EXPECT_EQ(all().size(), 2u);
    // The failure was given in the RescanResult. The query since then succeeded, so no error is
    // left behind here.
    EXPECT_EQ(index.lastError(), "");
    raw.exec("ROLLBACK");

    // The failed passes left no trace in the index, so the same one call to read and one to remove
    // are found again.
    RescanResult again = index.rescan(folder, false);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.read, 1);
    EXPECT_EQ(again.removed, 1);
    EXPECT_EQ(all().size(), 2u);
    EXPECT_EQ(all()[0].name, nameAt("20261214120000"));
}

// Files on a share made to lead a reader astray: every one is listed, with the length its file
// holds, and nothing outside a file is read.
TEST_F(IndexFixture, HostileWavHeadersAreMeasuredByWhatTheFileHolds) {
    // Both helpers take the bytes by value, so the whole one-second recording they start from
    // stays unchanged for the next case.
    auto cut = [](test::Bytes b, std::size_t n) {
        b.resize(n);
        return b;
    };
    auto set = [](test::Bytes b, std::size_t at, std::uint32_t v) {
        test::set32(b, at, v);
        return b;
    };
    const test::Bytes second = recording(1);
    test::WavSpec odd;
    // A chunk of length 3 is followed by a padding byte, as RIFF keeps chunks at even offsets. A
    // reader that moves on by 3 instead of 4 misses the data chunk behind it.
    odd.between = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
    test::WavSpec silentRate;
    // A rate of 0 leaves nothing to divide the data length by. The call must be listed with 0 ms.
    silentRate.rate = 0;
    // Builds a valid file whose data chunk lies far back: 38 bytes up to the end of the format
    // chunk, then 600 empty chunks of 8 bytes, so the data header begins at 4838. The reader looks
    // no further than 4 KB for it, so the length comes out as 0.
    test::Bytes junk = cut(second, 38);
    for (int i = 0; i < 600; ++i)
        junk.insert(junk.end(), {'j', 'u', 'n', 'k', 0, 0, 0, 0});
    // A cut at 46 ends right after the data chunk's header, whose last 8 bytes are its name and
    // the length 32000. They are followed by as many bytes of samples, so the second of sound is
    // really there.
    const test::Bytes data = cut(set(second, 42, 32000), 46);
    junk.insert(junk.end(), data.end() - 8, data.end());
    junk.resize(junk.size() + 32000, 1);
    // The expected length follows from the bytes present. The data length 0xFFFFFFFF gives 1000 ms
    // as the file holds 32,000 bytes, and 32,001 bytes are rounded down to the same. A cut at 28
    // removes the byte rate, which starts there, and so gives 0.
    struct Case {
        const char* name;
        test::Bytes bytes;
        std::int64_t durationMs;
    } cases[] = {
        {"whole.wav", second, 1000},
        {"five-bytes.wav", {'h', 'e', 'l', 'l', 'o'}, 0},
        {"eleven-bytes.wav", cut(second, 11), 0},
        {"fmt-cut-before-its-rate.wav", cut(second, 28), 0},
        {"fmt-length-past-the-end.wav", set(second, 16, 0xFFFFFFF0), 0},
        {"header-without-samples.wav", cut(second, 46), 0},
        {"odd-chunk-before-the-data.wav", test::wavBytes(test::samples(16000), odd), 500},
        {"odd-data-length.wav", test::wavBytes(test::samples(32001)), 1000},
        {"data-past-the-end.wav", set(second, 42, 0xFFFFFFFF), 1000},
        {"no-byte-rate.wav", test::wavBytes(test::samples(32000), silentRate), 0},
        {"data-behind-4-KB-of-chunks.wav", junk, 0},
    };
    for (const Case& c : cases)
        writeBytes(save + "/" + c.name, c.bytes);
    LocalFolder folder(save);
    RescanResult r = index.rescan(folder, false);
    ASSERT_TRUE(r.ok) << r.error;
    auto calls = byName(index);
    ASSERT_EQ(calls.size(), std::size(cases));
    for (const Case& c : cases)
        EXPECT_EQ(calls[c.name].durationMs, c.durationMs) << c.name;
}

// Records written by another version or program are used for what they hold; records made to
// exhaust memory are refused and their calls listed from their names.
// A WAV and the Opus or FLAC it is converted to, side by side with one record, are one call:
// the file the record names, else the WAV. The other is not listed, however the scan goes on.
TEST_F(IndexFixture, AWavBesideItsConversionIsListedOnceAsTheFileItsRecordNames) {
    LocalFolder folder(save);
    const std::string wav = nameAt("20261214120000");
    // The record's name comes from the part before the file type, so the WAV, the Opus and the
    // FLAC share one record. What tells them apart is the file named inside it.
    const std::string stem = wav.substr(0, wav.size() - 4);
    auto writeNaming = [&](const std::string& file) {
        CallRecord r;
        r.file = file;
        r.extension = "202";
        r.pc = "desk-7";
        ASSERT_EQ(writeCallRecord(save + "/" + recordNameFor(wav), r), 0);
    };
    // Rescans first, so each check below is one more pass over the same index and not a fresh
    // start. The PC's name comes from the record alone, so its presence in the text shows whether
    // the record was used.
    auto listed = [&] {
        EXPECT_TRUE(index.rescan(folder, false).ok);
        std::vector<std::string> out;
        for (const CallEntry& c : all())
            out.push_back(c.name + (c.hasRecord ? " " + c.pc : ""));
        return out;
    };
    writeBytes(save + "/" + wav, recording(1));
    writeNaming(wav);
    EXPECT_EQ(listed(), std::vector<std::string>{wav + " desk-7"});
    // A conversion begins: its file is there, the record still names the WAV.
    writeBytes(save + "/" + stem + ".opus", {'O', 'g', 'g', 'S'});
    EXPECT_EQ(listed(), std::vector<std::string>{wav + " desk-7"});
    // The record names the new file; the WAV is still there.
    writeNaming(stem + ".opus");
    EXPECT_EQ(listed(), std::vector<std::string>{stem + ".opus desk-7"});
    // count() agrees with the list: the WAV is not held in the index and merely hidden by the
    // query.
    EXPECT_EQ(index.count(save), 1u);
    // The WAV goes.
    fs::remove(save + "/" + wav);
    EXPECT_EQ(listed(), std::vector<std::string>{stem + ".opus desk-7"});
    // Without a record the WAV is the call, and a FLAC beside them is no second one.
    fs::remove(save + "/" + recordNameFor(wav));
    writeBytes(save + "/" + wav, recording(1));
    writeBytes(save + "/" + stem + ".flac", {'f', 'L', 'a', 'C'});
    // The Opus is still there as well, so three files share the stem. The missing "desk-7" shows
    // that the removed record's fields went with it.
    EXPECT_EQ(listed(), std::vector<std::string>{wav});
    // The windows' list holds the same one call.
    const CallList list = CallList::load(index, {save});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, wav);
}

// Another program's file (a name that tells no time) is dated by its record's start, when that
// is a date at all; else by the file's time, as without a record.
TEST_F(IndexFixture, AStartThatIsNoDateIsNotBelievedAndTheCallDatedAsWithoutARecord) {
    // Thirty days back, so that the file's time cannot be mistaken for the moment of the rescan.
    const auto fileTime = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    // The index keeps Unix seconds, so the file clock's time is converted to the system clock and
    // its fraction cut off before it is compared.
    const std::int64_t mtime = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::file_clock::to_sys(fileTime).time_since_epoch())
                                   .count();
    // The first three starts are one moment written with different offsets: 22:00:00.5 at -05:00
    // is 03:00:00.5 UTC on the next day, which is 12:00:00 at +09:00 once the fraction is dropped.
    struct Case {
        const char* start;
        std::int64_t listed; // -1: the file's time
    } cases[] = {
        {"2026-12-14T12:00:00.000+09:00", 1797217200},
        {"2026-12-14T03:00:00Z", 1797217200},
        {"2026-12-13T22:00:00.5-05:00", 1797217200},
        {"2028-02-29T00:00:00+09:00", 1835362800}, // a leap day
        {"9999-99-99T99:99:99+99:99", -1},
        {"2026-13-01T00:00:00+09:00", -1},
        {"2027-02-29T00:00:00+09:00", -1},
        {"2026-04-31T00:00:00+09:00", -1},
        {"2026-12-14T24:00:00+09:00", -1},
        {"2026-12-14T12:60:00+09:00", -1},
        {"2026-12-14T12:00:00+09:60", -1},
        {"2026-12-14T12:00:00+09:00 and more", -1},
        {"2026-12-14T12:00:00", -1}, // no offset: whose local time?
        {"2026-12-14", -1},
        {"+2026-12-14T12:00:00+09:00", -1},
        {"2026-1-14T12:00:00+09:00", -1},
        {"", -1},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "call-" + std::to_string(i);
        writeBytes(save + "/" + name + ".wav", recording(1));
        fs::last_write_time(save + "/" + name + ".wav", fileTime);
        // Written as text, because the starts must reach the parser exactly as given, including
        // those that are no date.
        std::ofstream(save + "/" + name + ".json")
            << R"({"file": ")" << name << R"(.wav", "pc": "desk-3", "start": ")" << cases[i].start
            << R"("})";
    }
    LocalFolder folder(save);
    ASSERT_TRUE(index.rescan(folder, false).ok);
    auto calls = byName(index);
    ASSERT_EQ(calls.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].start);
        const CallEntry& c = calls["call-" + std::to_string(i) + ".wav"];
        EXPECT_EQ(c.start, cases[i].listed < 0 ? mtime : cases[i].listed);
        EXPECT_EQ(c.pc, "desk-3") << "the rest of the record is read";
    }
}

// What a record lacks is filled from the name or the WAV. An unknown schema or an excessive size
// refuses it as a whole, and the call is then listed without it.
TEST_F(IndexFixture, RecordsOfOtherVersionsAreUsedAndOversizedOnesRefused) {
    const std::string older = nameAt("20261214100000", "見積");
    writeBytes(save + "/" + older, recording(1));
    std::ofstream(save + "/" + recordNameFor(older))
        << R"({"schema": 1, "file": ")" << older << R"(", "pc": "desk-2", "protected": true})";
    const std::string crm = nameAt("20261214110000", "田中様");
    writeBytes(save + "/" + crm, recording(1));
    std::ofstream(save + "/" + recordNameFor(crm))
        << R"({"memo": "田中様", "crm": {"ticket": 4711}, "talk_ms": {"far": 700, "near": 300}})";
    const std::string newer = nameAt("20261214120000", "新");
    writeBytes(save + "/" + newer, recording(1));
    std::ofstream(save + "/" + recordNameFor(newer)) << R"({"schema": 2, "memo": "x"})";
    // Each of these files is a little over 1,000,000 bytes and so stays below the file limit of
    // 1,048,576. They get as far as being parsed and are refused for the memo's own limit.
    std::vector<std::string> huge;
    for (int i = 0; i < 4; ++i) {
        huge.push_back(nameAt(("2026121413000" + std::to_string(i)).c_str(), "大"));
        writeBytes(save + "/" + huge.back(), recording(1));
        std::ofstream(save + "/" + recordNameFor(huge.back()))
            << R"({"memo": ")" << std::string(1000000, 'm') << R"("})";
    }
    const std::string over = nameAt("20261214140000", "超");
    writeBytes(save + "/" + over, recording(1));
    // 3 << 20 is 3,145,728 bytes, past the limit for a whole record, so this one is refused for
    // its size and not for a field.
    std::ofstream(save + "/" + recordNameFor(over))
        << R"({"crm": ")" << std::string(3 << 20, 'x') << R"("})";

    LocalFolder folder(save);
    RescanResult r = index.rescan(folder, false);
    ASSERT_TRUE(r.ok) << r.error;
    // Sorted so that the checks do not depend on the order of the scan. The stamps then put 12:00
    // first, the four of 13:00 next and 14:00 last.
    std::sort(r.refused.begin(), r.refused.end());
    ASSERT_EQ(r.refused.size(), 6u);
    EXPECT_EQ(r.refused[0], recordNameFor(newer) + ": schema 2 is not known here");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(r.refused[1 + i],
                  recordNameFor(huge[i]) + ": field memo is longer than 4096 bytes");
    EXPECT_EQ(r.refused[5], recordNameFor(over) + ": larger than 1048576 bytes");

    auto calls = byName(index);
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_TRUE(calls[older].hasRecord);
    EXPECT_EQ(calls[older].memo, "見積") << "the name's memo where the record has none";
    EXPECT_EQ(calls[older].pc, "desk-2");
    EXPECT_TRUE(calls[older].isProtected);
    EXPECT_EQ(calls[older].durationMs, 1000) << "no size in the record: measured";
    EXPECT_TRUE(calls[crm].hasRecord);
    EXPECT_EQ(calls[crm].talkFarMs, 700);
    // The index stores the record as this version writes it, not the text of the file: the missing
    // file and protected fields are filled in, and the other program's own field is carried along.
    const auto record = nlohmann::json::parse(calls[crm].record);
    EXPECT_EQ(record["crm"]["ticket"], 4711) << "kept for whoever reads the index's records";
    EXPECT_EQ(record["file"], crm);
    EXPECT_EQ(record["protected"], false) << "every field of this version, with its default";
    // The refused records have memos of their own, such as "x", so equality with the name's memo
    // shows that nothing from them slipped into the list.
    for (const std::string& name : {newer, huge[0], over}) {
        EXPECT_FALSE(calls[name].hasRecord) << name;
        EXPECT_EQ(calls[name].memo, parseRecordingName(name)->memo) << name;
    }
}

} // namespace
} // namespace telq::archive
