#include "archive/CallRecord.h"
#include "archive/RecordingName.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace telq::archive {
namespace {

namespace fs = std::filesystem;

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
    r.talkFarMs = talkTime(r.far);
    r.talkNearMs = talkTime(r.near);
    r.bytes = 328044;
    r.sha256 = std::string(64, 'a');
    r.recorder = "1.2";
    return r;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(CallRecord, ARecordReadsBackAsWrittenWithTheDocumentedFieldsInOrder) {
    const CallRecord r = sample();
    const std::string json = toJson(r);
    auto parsed = parseCallRecord(json, kWav);
    ASSERT_TRUE(parsed.record) << parsed.error;
    EXPECT_EQ(*parsed.record, r);
    EXPECT_EQ(r.talkFarMs, 6700);

    std::vector<std::string> keys;
    const auto parsedJson = nlohmann::ordered_json::parse(json);
    for (const auto& item : parsedJson.items())
        keys.push_back(item.key());
    const std::vector<std::string> documented = {
        "schema", "file",      "start",   "end",    "duration_ms", "started_by", "ended_by",
        "mode",   "extension", "serial",  "device", "pc",          "memo",       "pre_roll_ms",
        "cut_ms", "segments",  "talk_ms", "bytes",  "sha256",      "recorder",   "protected"};
    EXPECT_EQ(keys, documented);
    EXPECT_NE(json.find("\"far\": [\n"), std::string::npos);
    EXPECT_NE(json.find("要確認"), std::string::npos) << "UTF-8 as it is, not escaped";
}

TEST(CallRecord, ARecordThatCannotBeTrustedIsRefusedWithItsReason) {
    auto with = [](auto change) {
        nlohmann::ordered_json j = nlohmann::ordered_json::parse(toJson(sample()));
        change(j);
        return j.dump();
    };
    struct Case {
        std::string json;
        std::string reason;
    } cases[] = {
        {"{not json", "not JSON"},
        {"[1, 2]", "not a JSON object"},
        {"", "not JSON"},
        {with([](auto& j) { j["schema"] = 2; }), "schema 2 is not known here"},
        {with([](auto& j) { j["schema"] = "1"; }), "field schema is not an integer"},
        {with([](auto& j) { j["run"] = "rm -rf /"; }), "unknown field run"},
        {with([](auto& j) { j.erase("sha256"); }), "missing field sha256"},
        {with([](auto& j) { j["file"] = "../../etc/passwd"; }), "field file does not name its WAV"},
        {with([](auto& j) { j["file"] = "other.wav"; }), "field file does not name its WAV"},
        {with([](auto& j) { j["memo"] = "a/b"; }), "field memo holds a path"},
        {with([](auto& j) { j["duration_ms"] = 1.5; }), "field duration_ms is not an integer"},
        {with([](auto& j) { j["bytes"] = -1; }), "a negative size"},
        {with([](auto& j) { j["protected"] = 1; }), "field protected is not true or false"},
        {with([](auto& j) {
             j["segments"]["far"] = {{5, 1}};
         }),
         "a segment of far is not [start, end]"},
        {with([](auto& j) { j["segments"]["left"] = nlohmann::json::array(); }),
         "segments or talk_ms are not {far, near}"},
    };
    for (const Case& c : cases) {
        auto parsed = parseCallRecord(c.json, kWav);
        EXPECT_FALSE(parsed.record) << c.json;
        EXPECT_EQ(parsed.error, c.reason) << c.json;
    }
}

TEST(CallRecord, WritingReplacesTheRecordWholeAndLeavesNoTemporaryBehind) {
    test::TempDir dir;
    const fs::path path = dir.path() / recordNameFor(kWav);
    EXPECT_EQ(path.filename(), "12345-20261214123553_20261214123553_12345_201__STEREO_.json");
    CallRecord r = sample();
    ASSERT_EQ(writeCallRecord(path, r), 0);
    r.isProtected = true;
    ASSERT_EQ(writeCallRecord(path, r), 0);
    auto parsed = parseCallRecord(readFile(path), kWav);
    ASSERT_TRUE(parsed.record) << parsed.error;
    EXPECT_TRUE(parsed.record->isProtected);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(writeCallRecord((dir.path() / "missing" / "x.json").string(), r), ENOENT);
}

TEST(CallRecord, DigestAndLocalTimeWithOffset) {
    test::TempDir dir;
    { std::ofstream(dir.path() / "abc") << "abc"; }
    auto d = digestFile(dir.path() / "abc");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(d->bytes, 3u);
    EXPECT_FALSE(digestFile(dir.path() / "missing"));
    // The same digest a block at a time, as a copy or a send reads the file, goes into a record.
    Sha256 blocks;
    for (const char* block : {"a", "", "bc"})
        blocks.update(reinterpret_cast<const unsigned char*>(block), std::strlen(block));
    const auto byBlocks = blocks.finish();
    ASSERT_TRUE(byBlocks);
    EXPECT_EQ(byBlocks->sha256, d->sha256);
    EXPECT_EQ(byBlocks->bytes, 3u);
    CallRecord waiting;
    waiting.file = "call.wav";
    waiting.memo = "A";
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
        ASSERT_EQ(n.has_value(), c.ok) << c.name;
        if (!c.ok)
            continue;
        EXPECT_EQ(n->serial, c.serial);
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
