/*
 * Checks the JSON record kept beside each recorded call, and the reading of the file names that
 * fill its gaps. Most tests start from one complete record, change a single thing in its JSON,
 * parse it against the WAV's name and compare the whole result or the exact error text. Others go
 * through a real temporary folder, to see that edits and rewrites keep what they do not know and
 * leave one file. Two tests set the process's time zone, because a file name holds a wall-clock
 * time without an offset, and put it back at their end.
 */
#include "archive/CallEdit.h"
#include "archive/CallRecord.h"
#include "archive/Folder.h"
#include "archive/RecordingName.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace telq::archive {
namespace {

namespace fs = std::filesystem;

// The parts as the name test below reads them: serial 12345, the start time twice, the number
// 12345, extension 201, then an empty memo between the last underscore and ".wav".
const std::string kWav = "12345-20261214123553_20261214123553_12345_201__STEREO_.wav";

CallRecord sample() {
    CallRecord r;
    r.file = kWav;
    r.start = "2026-12-14T12:35:53.000+09:00";
    r.end = "2026-12-14T12:36:13.500+09:00";
    r.durationMs = 20500;
    r.startedBy = std::string(started_by::kVoice);
    r.endedBy = std::string(ended_by::kSilence);
    r.extension = "201";
    r.serial = "12345";
    r.device = "Microphone (TEL-Q Audio)";
    r.pc = "office-pc";
    r.memo = "要確認";
    r.preRollMs = 500;
    r.cutMs = 9000;
    r.far = {{500, 4200}, {9000, 12000}};
    r.near = {{4300, 8800}};
    // Computed from the segments rather than typed in: far is 3700 + 3000 = 6700 ms, near is 8800
    // - 4300 = 4500 ms.
    r.talkFarMs = talkTime(r.far);
    r.talkNearMs = talkTime(r.near);
    r.bytes = 328044;
    r.sha256 = std::string(64, 'a');
    r.recorder = "1.2";
    return r;
}

// Binary, so that the bytes come back unchanged. A file that cannot be opened gives an empty
// string, which the JSON parsers then refuse.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(CallRecord, ARecordReadsBackAsWrittenWithTheDocumentedFieldsInOrder) {
    const CallRecord r = sample();
    const std::string json = toJson(r);
    // The parser is given the WAV's name beside the text: it checks the "file" field against it
    // and takes missing fields from it.
    auto parsed = parseCallRecord(json, kWav);
    ASSERT_TRUE(parsed.record) << parsed.error;
    EXPECT_EQ(*parsed.record, r);
    EXPECT_EQ(r.talkFarMs, 6700);

    std::vector<std::string> keys;
    // ordered_json keeps the keys as they stand in the text. Plain nlohmann::json sorts them, and
    // the comparison of their order would mean nothing.
    const auto parsedJson = nlohmann::ordered_json::parse(json);
    for (const auto& item : parsedJson.items())
        keys.push_back(item.key());
    // The full list for a WAV as it was recorded, so a field added to the writer must be added
    // here in its place. A converted call also has "source", which is absent here because sample()
    // names no source file.
    const std::vector<std::string> documented = {
        "schema",     "file",     "format",      "start",     "end",      "duration_ms",
        "started_by", "ended_by", "mode",        "extension", "serial",   "device",
        "pc",         "memo",     "pre_roll_ms", "cut_ms",    "segments", "talk_ms",
        "bytes",      "sha256",   "recorder",    "protected"};
    EXPECT_EQ(keys, documented);
    // The line break after the bracket shows that the record is written indented, not on one line.
    EXPECT_NE(json.find("\"far\": [\n"), std::string::npos);
    EXPECT_NE(json.find("要確認"), std::string::npos) << "UTF-8 as it is, not escaped";
}

// The text of a valid record with one change made to it, so that a refusal can only come from that
// change. Keys that the change adds go to the end, since the object keeps insertion order.
std::string with(auto change) {
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(toJson(sample()));
    change(j);
    return j.dump();
}

TEST(CallRecord, ARecordThatCannotBeTrustedIsRefusedWithItsReason) {
    // Forty lists around a 1, well past the 16 levels allowed, while the text itself stays tiny:
    // the size limit cannot be what refuses it.
    std::string nested = "1";
    for (int i = 0; i < 40; ++i)
        nested = "[" + nested + "]";
    // The reason is compared as a whole, so rewording a message in the parser means changing it
    // here too.
    struct Case {
        std::string json;
        std::string reason;
    } cases[] = {
        {"{not json", "not JSON"},
        {"[1, 2]", "not a JSON object"},
        {"", "not JSON"},
        {with([](auto& j) { j["schema"] = 2; }), "schema 2 is not known here"},
        {with([](auto& j) { j["schema"] = 0; }), "schema 0 is not known here"},
        {with([](auto& j) { j["schema"] = "1"; }), "field schema is not an integer"},
        {with([](auto& j) { j["file"] = "../../etc/passwd"; }), "field file does not name its WAV"},
        {with([](auto& j) { j["file"] = "other.wav"; }), "field file does not name its WAV"},
        {with([](auto& j) { j["file"] = 7; }), "field file is not a string"},
        // The file there is a WAV: a record that says otherwise is another file's.
        {with([](auto& j) { j["format"] = "opus"; }), "field format says opus, the file is wav"},
        {with([](auto& j) { j["format"] = "mp3"; }), "field format says mp3, the file is wav"},
        {with([](auto& j) { j["duration_ms"] = 1.5; }), "field duration_ms is not an integer"},
        {with([](auto& j) { j["memo"] = nlohmann::json::array({"a"}); }),
         "field memo is not a string"},
        {with([](auto& j) { j["bytes"] = -1; }), "a negative size"},
        {with([](auto& j) { j["bytes"] = std::uint64_t{1} << 63; }), "field bytes is out of range"},
        {with([](auto& j) { j["mode"] = std::int64_t{1} << 40; }), "field mode is out of range"},
        {with([](auto& j) { j["protected"] = 1; }), "field protected is not true or false"},
        {with([](auto& j) {
             j["talk_ms"] = nlohmann::json::array({1, 2});
         }),
         "field talk_ms is not {far, near}"},
        {with([](auto& j) {
             // The right shape, a pair of integers, but the end 1 lies before the start 5.
             j["segments"]["far"] = {{5, 1}};
         }),
         "a segment of far is not [start, end]"},
        {with([](auto& j) { j["segments"]["near"] = "0-100"; }), "segments near are not a list"},
        // Hostile sizes: a memo of a megabyte, a device name of 2 KB, a record over the cap
        // (refused before it is parsed), nesting that a rewrite would descend.
        {with([](auto& j) { j["memo"] = std::string(1000000, 'm'); }),
         "field memo is longer than 4096 bytes"},
        {with([](auto& j) { j["device"] = std::string(2048, 'd'); }),
         "field device is longer than 1024 bytes"},
        {with([](auto& j) { j["crm"] = std::string(kCallRecordMaxBytes, 'x'); }),
         "larger than 1048576 bytes"},
        {"{" + std::string(kCallRecordMaxBytes, ' ') + "}", "larger than 1048576 bytes"},
        {with([&](auto& j) { j["crm"] = nlohmann::ordered_json::parse(nested); }),
         "nested deeper than 16 levels"},
    };
    // A refusal must give no record at all as well as the reason. The text shown on a failure is
    // cut to 200 bytes because some of these cases are a megabyte long.
    for (const Case& c : cases) {
        auto parsed = parseCallRecord(c.json, kWav);
        EXPECT_FALSE(parsed.record) << c.json.substr(0, 200);
        EXPECT_EQ(parsed.error, c.reason) << c.json.substr(0, 200);
    }
    // A format in capitals is the same format.
    EXPECT_TRUE(parseCallRecord(with([](auto& j) { j["format"] = "WAV"; }), kWav).record);
    // At the caps themselves a record is read.
    EXPECT_TRUE(
        parseCallRecord(with([](auto& j) { j["memo"] = std::string(4096, 'm'); }), kWav).record);
}

// Records written by another version or another program: read as readers of shared files read
// them. What is missing takes its default, what is not known is kept to be written again.
TEST(CallRecord, MissingFieldsTakeTheirDefaultsAndUnknownOnesAreKept) {
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may make the pointer from getenv invalid. Afterwards `old`
    // serves only to tell a TZ that was unset from one that was empty.
    const std::string savedTz = old ? old : "";
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    const std::string memoWav = "12345-20261214123553_20261214123553_12345_201__STEREO_見積.wav";
    struct Case {
        const char* label;
        std::string json;
        std::string wav;
        // Applied to a default CallRecord, so a field that a case does not set must come out of
        // the parser with its default.
        std::function<void(CallRecord&)> expect; // changes from the defaults
    } cases[] = {
        {"an empty object: all from the name", "{}", memoWav,
         [&](CallRecord& r) {
             r.file = memoWav;
             r.start = "2026-12-14T12:35:53.000+09:00";
             r.extension = "201";
             r.serial = "12345";
             r.memo = "見積";
         }},
        {"another program's WAV: nothing from its name", "{}", "call.wav",
         [](CallRecord& r) { r.file = "call.wav"; }},
        {"an older recorder's record",
         R"({"schema": 1, "file": ")" + kWav + R"(", "start": "2026-12-14T12:35:50.000+09:00",
             "duration_ms": 20500, "ended_by": "silence", "extension": "202", "memo": "",
             "segments": {"far": [[0, 100], [200, 500]]}})",
         kWav,
         [](CallRecord& r) {
             r.file = kWav;
             // What the record states wins over the name: 12:35:50 and extension 202 stay, though
             // the name says 12:35:53 and 201. Only the serial, missing from the JSON, is taken
             // from the name.
             r.start = "2026-12-14T12:35:50.000+09:00";
             r.durationMs = 20500;
             r.endedBy = "silence";
             r.extension = "202";
             r.serial = "12345";
             r.far = {{0, 100}, {200, 500}};
             // 100 + 300 ms, as the JSON has segments but no talk_ms.
             r.talkFarMs = 400; // the sum of its segments
         }},
        {"nulls are missing", R"({"memo": null, "protected": null, "talk_ms": null})", kWav,
         [](CallRecord& r) {
             r.file = kWav;
             r.start = "2026-12-14T12:35:53.000+09:00";
             r.extension = "201";
             r.serial = "12345";
         }},
        {"a CRM's field and a newer recorder's", with([](auto& j) {
             // nlohmann reads a braced list of pairs that each begin with a string as an object,
             // so this is {"ticket": 4711, "tags": ["vip"]}.
             j["crm"] = {{"ticket", 4711}, {"tags", {"vip"}}};
             j["segments"]["conference"] = nlohmann::json::array({nlohmann::json::array({1, 2})});
             j["talk_ms"]["conference"] = 1;
             j["recorded_on"] = "desk 3";
         }),
         kWav,
         [](CallRecord& r) {
             r = sample();
             // Each entry is the enclosing object (empty for the top level), the key, and the
             // value as compact JSON text. The enclosing name lets the writer put "conference"
             // back inside "segments" and "talk_ms".
             r.unknown = {{"", "crm", R"({"ticket":4711,"tags":["vip"]})"},
                          {"", "recorded_on", R"("desk 3")"},
                          {"segments", "conference", "[[1,2]]"},
                          {"talk_ms", "conference", "1"}};
         }},
        {"a memo that is only text", with([](auto& j) { j["memo"] = "A/B社\x1b[2J"; }), kWav,
         [](CallRecord& r) {
             r = sample();
             // The slash and the terminal escape sequence come back byte for byte: parsing a memo
             // does not clean it, so code that shows it or builds a file name from it gets them as
             // they are.
             r.memo = "A/B社\x1b[2J";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ParsedRecord parsed = parseCallRecord(c.json, c.wav);
        ASSERT_TRUE(parsed.record) << parsed.error;
        CallRecord expected;
        c.expect(expected);
        EXPECT_EQ(*parsed.record, expected);
        // Written again: every field of this version, then the others as they were.
        const std::string again = toJson(*parsed.record);
        // Reading the rewritten text must give the same record, so neither the defaults nor the
        // unknown fields may shift from one rewrite to the next.
        ParsedRecord reread = parseCallRecord(again, c.wav);
        ASSERT_TRUE(reread.record) << reread.error;
        EXPECT_EQ(*reread.record, expected);
    }
    // Chosen by position: index 4 is the case with the CRM's field. A case inserted before it
    // moves the index.
    const std::string crm = toJson(*parseCallRecord(cases[4].json, kWav).record);
    auto j = nlohmann::ordered_json::parse(crm);
    EXPECT_EQ(j["crm"]["ticket"], 4711);
    EXPECT_EQ(j["segments"]["conference"][0][1], 2);
    EXPECT_EQ(std::prev(j.end()).key(), "recorded_on") << "after the known fields";
    if (old)
        ::setenv("TZ", savedTz.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// A memo given in the calls window and 保護 rewrite the record: what another program put there
// stays.
TEST(CallRecord, AnUnknownFieldOutlivesAMemoAndProtection) {
    test::TempDir dir;
    const std::string save = dir.path() / "save";
    fs::create_directories(save);
    { std::ofstream(save + "/" + kWav) << "RIFF"; }
    // The stream is a temporary, closed at the end of this statement, so the record is on the disk
    // before the folder is read.
    std::ofstream(save + "/" + recordNameFor(kWav)) << with([](auto& j) {
        j.erase("sha256");
        j["crm"] = {{"ticket", 4711}};
        j["talk_ms"]["conference"] = 1;
    });
    LocalFolder folder(save);
    const EditResult memo = setCallMemo(folder, kWav, "田中様");
    ASSERT_EQ(memo.error, "");
    // The memo has renamed the call, so the second edit must use the name the first one returned;
    // kWav no longer exists.
    const EditResult prot = setCallProtected(folder, memo.newName, true);
    ASSERT_EQ(prot.error, "");
    const auto j =
        nlohmann::ordered_json::parse(readFile(save + "/" + recordNameFor(memo.newName)));
    EXPECT_EQ(j["file"], memo.newName);
    EXPECT_EQ(j["memo"], "田中様");
    EXPECT_EQ(j["protected"], true);
    EXPECT_EQ(j["crm"]["ticket"], 4711);
    EXPECT_EQ(j["talk_ms"]["conference"], 1);
    EXPECT_EQ(j["sha256"], "") << "a missing field is written with its default";
    EXPECT_FALSE(fs::exists(save + "/" + recordNameFor(kWav)));
}

TEST(CallRecord, WritingReplacesTheRecordWholeAndLeavesNoTemporaryBehind) {
    test::TempDir dir;
    const fs::path path = dir.path() / recordNameFor(kWav);
    EXPECT_EQ(path.filename(), "12345-20261214123553_20261214123553_12345_201__STEREO_.json");
    CallRecord r = sample();
    // Returns 0 or an errno value, as the ENOENT below shows. The second write goes over an
    // existing record, the case where a replacement could leave parts of the old one.
    ASSERT_EQ(writeCallRecord(path, r), 0);
    r.isProtected = true;
    ASSERT_EQ(writeCallRecord(path, r), 0);
    auto parsed = parseCallRecord(readFile(path), kWav);
    ASSERT_TRUE(parsed.record) << parsed.error;
    EXPECT_TRUE(parsed.record->isProtected);
    // Counts everything in the folder, hidden files included: one entry means the record alone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(writeCallRecord((dir.path() / "missing" / "x.json").string(), r), ENOENT);
}

TEST(CallRecord, DigestAndLocalTimeWithOffset) {
    test::TempDir dir;
    { std::ofstream(dir.path() / "abc") << "abc"; }
    auto d = digestFile(dir.path() / "abc");
    ASSERT_TRUE(d);
    // The well-known SHA-256 test value for "abc", so the digest is checked against the standard
    // and not only against itself.
    EXPECT_EQ(d->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(d->bytes, 3u);
    EXPECT_FALSE(digestFile(dir.path() / "missing"));
    // The same digest a block at a time, as a copy or a send reads the file, goes into a record.
    Sha256 blocks;
    // The empty block in the middle must change neither the digest nor the count: 1 + 0 + 2 = 3
    // bytes.
    for (const char* block : {"a", "", "bc"})
        blocks.update(reinterpret_cast<const unsigned char*>(block), std::strlen(block));
    const auto byBlocks = blocks.finish();
    ASSERT_TRUE(byBlocks);
    EXPECT_EQ(byBlocks->sha256, d->sha256);
    EXPECT_EQ(byBlocks->bytes, 3u);
    CallRecord waiting;
    waiting.file = "call.wav";
    waiting.memo = "A";
    // withDigest works on the record's text: it fills in the size and digest and leaves the memo
    // alone. Text that is no record comes back unchanged, as checked below.
    const ParsedRecord completed =
        parseCallRecord(withDigest(toJson(waiting), *byBlocks), "call.wav");
    ASSERT_TRUE(completed.record) << completed.error;
    EXPECT_EQ(completed.record->sha256, d->sha256);
    EXPECT_EQ(completed.record->bytes, 3u);
    EXPECT_EQ(completed.record->memo, "A");
    EXPECT_EQ(withDigest("not a record", *byBlocks), "not a record");

    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    // The instant is 03:35:53 UTC. Tokyo adds nine hours; St. John's, 3:30 behind, gives 00:05:53
    // and checks an offset that is negative and not a whole hour.
    EXPECT_EQ(isoLocalTime(1797219353, 250), "2026-12-14T12:35:53.250+09:00");
    ::setenv("TZ", "America/St_Johns", 1);
    ::tzset();
    EXPECT_EQ(isoLocalTime(1797219353), "2026-12-14T00:05:53.000-03:30");
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(RecordingName, NamesTheRecorderMakesAreReadBackOthersAreNot) {
    // The fields after `ok` are compared only for names that must parse. The serial expected is
    // the text before the dash: "12_45" contains an underscore itself, and the number after the
    // two times is 12 there, so neither splitting at underscores nor that number would give it.
    struct Case {
        std::string name;
        bool ok;
        std::string serial = {};
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        long extension = 0;
        std::string memo = {};
    } cases[] = {
        {kWav, true, "12345", 2026, 12, 14, 12, 35, 53, 201, ""},
        {"xTELQ-20240305090741_20240305090741_0_0__STEREO_要確認.wav", true, "xTELQ", 2024, 3, 5, 9,
         7, 41, 0, "要確認"},
        {"12_45-20240305090741_20240305090741_12_7__STEREO_(2).wav", true, "12_45", 2024, 3, 5, 9,
         7, 41, 7, "(2)"},
        {"12345-20240305090741_20240305090741_12345_201__STEREO_.json", false},
        {"12345-20240305090741_20240305090742_12345_201__STEREO_.wav", false}, // dates differ
        {"12345-20241305090741_20241305090741_12345_201__STEREO_.wav", false}, // month 13
        {"12345-20240305090741_20240305090741_12345_201_.wav", false},
        {"123456-20240305090741_20240305090741_12345_201__STEREO_.wav", false},
        {"12345-20240305090741_20240305090741_99999999999999_1__STEREO_.wav", false},
        {"call.wav", false},
        {"", false},
    };
    for (const Case& c : cases) {
        auto n = parseRecordingName(c.name);
        // ASSERT rather than EXPECT: the lines below dereference the optional, which must not
        // happen when it is empty.
        ASSERT_EQ(n.has_value(), c.ok) << c.name;
        if (!c.ok)
            continue;
        EXPECT_EQ(n->serial, c.serial);
        // std::tm counts years from 1900 and months from 0, so December is 11 in the parsed value.
        EXPECT_EQ(n->start.tm_year + 1900, c.year);
        EXPECT_EQ(n->start.tm_mon + 1, c.month);
        EXPECT_EQ(n->start.tm_mday, c.day);
        EXPECT_EQ(n->start.tm_hour, c.hour);
        EXPECT_EQ(n->start.tm_min, c.minute);
        EXPECT_EQ(n->start.tm_sec, c.second);
        EXPECT_EQ(n->extension, c.extension);
        EXPECT_EQ(n->memo, c.memo);
    }
}

} // namespace
} // namespace telq::archive
