#include "archive/CallIndex.h"
#include "archive/CallList.h"
#include "archive/CallSearch.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace telq::archive {
namespace {

namespace fs = std::filesystem;

void writeBytes(const fs::path& p, const test::Bytes& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A recording of `seconds` at 8 kHz stereo 16-bit (32,000 bytes a second).
test::Bytes recording(double seconds) {
    return test::wavBytes(test::samples(static_cast<std::size_t>(seconds * 32000)));
}

std::string nameAt(const char* stamp, const char* memo = "") {
    return std::string("12345-") + stamp + "_" + stamp + "_12345_201__STEREO_" + memo + ".wav";
}

struct IndexFixture : ::testing::Test {
    IndexFixture() {
        ::setenv("TZ", "Asia/Tokyo", 1);
        ::tzset();
        fs::create_directories(save);
        EXPECT_EQ(index.open(dir / "cache/telq-recorder/calls.sqlite"), "");
    }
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
    std::vector<CallEntry> all(const CallFilter& f = {}) { return index.query({save}, f); }

    test::TempDir dir;
    std::string save = dir / "save";
    CallIndex index;
};

TEST_F(IndexFixture, CallsAreListedFromTheirRecordOrTheirNameAndHeaderNewestFirst) {
    const std::string withRecord = nameAt("20261214115959", "田中様");
    writeBytes(save + "/" + withRecord, recording(2));
    writeRecord(withRecord, "田中様");
    writeBytes(save + "/" + nameAt("20261213090000"), recording(1.5));
    // A header that says its data is 0 bytes (cut off by a crash) and one that claims more than
    // the file holds: both listed with their true length.
    test::Bytes zero = recording(3);
    test::set32(zero, 42, 0);
    writeBytes(save + "/" + nameAt("20261212080000"), zero);
    test::Bytes lying = recording(0.5);
    test::set32(lying, 42, 0x7fffffff);
    writeBytes(save + "/" + nameAt("20261211080000"), lying);
    writeBytes(save + "/call.wav", recording(1));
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
    EXPECT_EQ(calls[0].pc, "desk-7");
    EXPECT_EQ(calls[0].talkFarMs, 1500);
    EXPECT_EQ(calls[0].start, 1797217200) << "the record's start, not the name's";
    EXPECT_EQ(calls[0].durationMs, 2000);
    EXPECT_FALSE(calls[1].hasRecord);
    EXPECT_EQ(calls[1].extension, "201");
    EXPECT_EQ(calls[1].talkFarMs, -1);
    EXPECT_EQ(calls[1].durationMs, 1500);
    EXPECT_EQ(calls[2].durationMs, 3000);
    EXPECT_EQ(calls[3].durationMs, 500);
    EXPECT_EQ(calls[4].name, "call.wav") << "another program's file, dated by its time";
}

TEST_F(IndexFixture, ARescanReadsOnlyWhatChangedAndForgetsWhatWent) {
    const std::string a = nameAt("20261214100000"), b = nameAt("20261214110000");
    writeBytes(save + "/" + a, recording(1));
    writeBytes(save + "/" + b, recording(1));
    LocalFolder folder(save);
    EXPECT_EQ(index.rescan(folder, false).read, 2);
    RescanResult same = index.rescan(folder, false);
    EXPECT_EQ(same.read, 0);
    EXPECT_EQ(same.unchanged, 2);

    writeRecord(b, "", true); // protected from the calls window
    fs::remove(save + "/" + a);
    RescanResult changed = index.rescan(folder, false);
    EXPECT_EQ(changed.read, 1);
    EXPECT_EQ(changed.removed, 1);
    auto calls = all();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].isProtected);
}

TEST_F(IndexFixture, ARecordThatCannotBeTrustedIsReportedOnceAndTheCallListedFromItsName) {
    const std::string wav = nameAt("20261214100000", "見積");
    writeBytes(save + "/" + wav, recording(1));
    std::ofstream(save + "/" + recordNameFor(wav)) << R"({"schema": 9, "file": "/etc/passwd"})";
    LocalFolder folder(save);
    RescanResult r = index.rescan(folder, false);
    ASSERT_EQ(r.refused.size(), 1u);
    EXPECT_NE(r.refused[0].find("schema 9"), std::string::npos);
    EXPECT_TRUE(index.rescan(folder, false).refused.empty()) << "once, not at every rescan";
    auto calls = all();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].hasRecord);
    EXPECT_EQ(calls[0].memo, "見積");
}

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
    CallFilter range;
    range.since = 1796742000; // 2026-12-09 00:00 +09:00
    range.until = 1796914800; // 2026-12-11 00:00 +09:00
    auto inRange = index.query({save, outbox}, range);
    ASSERT_EQ(inRange.size(), 1u);
    EXPECT_EQ(inRange[0].memo, "佐藤");
}

TEST_F(IndexFixture, TheWindowsListHoldsTheCallsAndFiltersThemAsTheQueryDoes) {
    const std::string withRecord = nameAt("20261214115959", "田中様");
    writeBytes(save + "/" + withRecord, recording(2));
    writeRecord(withRecord, "田中様");
    writeBytes(save + "/" + nameAt("20261201090000", "山田"), recording(1));
    // Two calls of the same second: by name, the greater first, as the query orders them.
    writeBytes(save + "/" + nameAt("20261210090000", "佐藤"), recording(1));
    writeBytes(save + "/" + nameAt("20261210090000", "佐藤(2)"), recording(1.5));
    const std::string outbox = dir / "outbox";
    fs::create_directories(outbox);
    writeBytes(outbox + "/" + nameAt("20261214090000"), recording(1));
    LocalFolder s(save), o(outbox);
    index.rescan(s, false);
    index.rescan(o, true);

    CallList list = CallList::load(index, {save, outbox});
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list.folders(), (std::vector<std::string>{save, outbox}));
    const CallRow& top = list[0];
    EXPECT_EQ(top.name, withRecord);
    EXPECT_EQ(top.memo, "田中様");
    EXPECT_EQ(top.extension, "201");
    EXPECT_EQ(top.pc, "desk-7");
    EXPECT_EQ(top.start, 1797217200);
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
    EXPECT_TRUE(CallList::load(index, {dir / "never-scanned"}).size() == 0);
}

TEST_F(IndexFixture, SearchFindsWhatTheTableShowsFoldedAsTypedAndNeverTheFileName) {
    // Serial 12345 in every name; the memo, extension and start each call's own.
    auto call = [&](const char* stamp, const char* ext, const char* memo) {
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
    EXPECT_EQ(CallQuery("Ｂ  aa\tc").words(), (std::vector<std::string>{"aa", "b", "c"}));
}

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

} // namespace
} // namespace telq::archive
