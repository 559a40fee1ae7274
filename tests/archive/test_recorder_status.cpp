// A recorder's status record as another program reads it: what one recorder writes reads back the
// same, and a record that is not one recorder's own status is refused with its reason.
#include "archive/RecorderStatus.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace telq::archive {
namespace {

// The disk level and the free bytes differ from the defaults "enough" and -1 that a bare record
// takes in the test below, so either one lost in writing or reading shows in the comparison.
// `running` stays at the struct's own initial value.
RecorderStatus sample() {
    RecorderStatus s;
    s.pc = "desk-7";
    s.serial = "12345";
    s.extension = "201";
    s.device = "TEL-Q_12345";
    s.version = "1.2";
    s.started = "2027-01-04T09:00:00.000+09:00";
    s.time = "2027-01-04T10:15:00.250+09:00";
    s.seq = 76;
    s.heartbeatSec = 30;
    s.recState = 2;
    s.mode = 0;
    s.adapter = true;
    s.soundServer = "PulseAudio";
    s.lastVoiceFar = "2027-01-04T10:14:59.000+09:00";
    s.today = "2027-01-04";
    s.callsToday = 3;
    s.talkFarMsToday = 61000;
    s.talkNearMsToday = 42000;
    s.lastCall = "12345-20270104101000_20270104101000_12345_201__STEREO_.wav";
    s.lastCallTime = "2027-01-04T10:11:30.000+09:00";
    s.outboxCount = 1;
    s.outboxBytes = 320044;
    s.outboxOldest = "2027-01-04T10:10:00.000+09:00";
    // Above 4,294,967,296, so a count squeezed into 32 bits on the way would not read back equal.
    s.workFreeBytes = 5'000'000'000;
    s.diskLevel = "low";
    s.minutesLeft = 9;
    s.lastSaveFailed = true;
    // Text outside ASCII has to survive the round trip through JSON too.
    s.lastError = "保存先に接続できません";
    s.lastErrorTime = "2027-01-04T10:11:31.000+09:00";
    return s;
}

TEST(RecorderStatus, WhatARecorderWritesReadsBackTheSame) {
    const RecorderStatus s = sample();
    const ParsedStatus back = parseRecorderStatus(toJson(s), "desk-7.json");
    // Fatal, because the next line dereferences the optional; the parser's reason is printed when
    // it is empty.
    ASSERT_TRUE(back.status) << back.error;
    EXPECT_EQ(*back.status, s);
    // A record of an older or other writer without the optional fields takes their defaults.
    const ParsedStatus bare =
        parseRecorderStatus(R"({"pc":"desk-7","time":"2027-01-04T01:15:00Z"})", "desk-7.json");
    ASSERT_TRUE(bare.status) << bare.error;
    EXPECT_EQ(bare.status->heartbeatSec, kDefaultHeartbeatSec);
    EXPECT_EQ(bare.status->diskLevel, "enough");
    EXPECT_EQ(bare.status->workFreeBytes, -1);
    EXPECT_TRUE(bare.status->running);
}

TEST(RecorderStatus, ARecordThatIsNotThisRecordersStatusIsRefusedWithItsReason) {
    // Valid under desk-7.json, which leaves a case's one change to it, or to its file name, as the
    // cause of the refusal.
    const std::string good = toJson(sample());
    struct Case {
        const char* what;
        std::string json;
        std::string file;
        std::string why;
    };
    // Parses `good` afresh on each call, so no change carries over into another case. The JSON
    // pointer also reaches nested fields such as /outbox/count.
    auto with = [&](const char* pointer, nlohmann::json value) {
        nlohmann::json j = nlohmann::json::parse(good);
        j[nlohmann::json::json_pointer(pointer)] = std::move(value);
        return j.dump();
    };
    // "../desk-7" agrees with its file name and is still refused: agreement is not enough when pc
    // is a path. The last text, 65,537 spaces, is no JSON either; expecting the size as its reason
    // shows that the length is checked before the parsing.
    const Case cases[] = {
        {"another PC's name", good, "desk-8.json", "field pc does not name its file"},
        {"a path as its PC", with("/pc", "../desk-7"), "../desk-7.json",
         "field pc does not name its file"},
        {"no time", with("/time", ""), "desk-7.json", "field time is missing"},
        {"a time that cannot be", with("/time", "2027-02-30T10:00:00+09:00"), "desk-7.json",
         "field time is no time"},
        {"a newer schema", with("/schema", 2), "desk-7.json", "schema 2 is not known here"},
        {"a heartbeat of none", with("/heartbeat_sec", 0), "desk-7.json",
         "field heartbeat_sec is out of range"},
        {"a negative count", with("/outbox/count", -1), "desk-7.json",
         "field count is out of range"},
        {"an unknown level", with("/disk/level", "empty"), "desk-7.json",
         "field disk.level is none of enough, low, full"},
        {"a path as the last call", with("/last_call/name", "a/b.wav"), "desk-7.json",
         "field last_call.name is no file name"},
        {"text where a number goes", with("/seq", "76"), "desk-7.json",
         "field seq is not an integer"},
        {"not JSON", "{", "desk-7.json", "not JSON"},
        {"too large", std::string(kRecorderStatusMaxBytes + 1, ' '), "desk-7.json",
         "larger than 65536 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ParsedStatus p = parseRecorderStatus(c.json, c.file);
        EXPECT_FALSE(p.status);
        EXPECT_EQ(p.error, c.why);
    }
}

// An empty result is the refusal, so a caller has to test for it before building a path. Letters
// outside ASCII are accepted; separators, a colon, a line break and a leading dot are not.
TEST(RecorderStatus, ThePcsNameIsItsFileNameOnlyWhereAShareTakesIt) {
    EXPECT_EQ(statusFileName("desk-7"), "desk-7.json");
    EXPECT_EQ(statusFileName("受付PC"), "受付PC.json");
    for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a\\b", "a:b", "a\nb"})
        EXPECT_EQ(statusFileName(bad), "") << bad;
}

TEST(IsoTime, OnlyATimeThatCanBeIsRead) {
    // 10:15 at +09:00 is 01:15 UTC, the same second as on the next line; the .250 is dropped.
    EXPECT_EQ(parseIsoTime("2027-01-04T10:15:00.250+09:00"), std::time_t{1799025300});
    EXPECT_EQ(parseIsoTime("2027-01-04T01:15:00Z"), std::time_t{1799025300});
    EXPECT_EQ(parseIsoTime("2024-02-29T00:00:00Z"), std::time_t{1709164800});
    // The day is checked against its month and year: 2023 has no 29 February, while 2024 above has
    // one. The trailing x shows that the whole text must be used up.
    for (const char* bad : {"", "2027-01-04", "2027-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                            "9999-99-99T99:99:99+99:99", "2027-01-04T10:15:00+09:00x"})
        EXPECT_FALSE(parseIsoTime(bad)) << bad;
}

} // namespace
} // namespace telq::archive
