/*
 * Checks the name and path built for a recording from device name, serial, extension and start
 * time, and the start values handed back with them. A table of inputs and exact names drives the
 * first test; the others look at the passed-on time, its byte form and its making from a calendar
 * time. They share one fixed moment, so a change to it alters most expected names.
 */
#include "core/RecFileName.h"

#include <gtest/gtest.h>

using telq::makeRecFileName;
using telq::RecFileNameInput;
using telq::SystemTime;

namespace {

const SystemTime kMarch5{2024, 3, 2, 5, 9, 7, 41, 250}; // Tuesday 2024-03-05 09:07:41.250

// The name is the serial's first five characters, the time twice, then the leading digits of
// serial and extension as numbers: "12AB" and "3x" give 12AB-..._12_3. Without "TEL-Q" in the
// device name, xTELQ and 0 replace the two serial parts.
struct NameCase {
    const char* label;
    const char* deviceName;
    const char* serial;
    const char* extension;
    SystemTime time;
    const char* name;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.label;
}

// Month to second take two digits each, but the year is not widened: year 987 gives 987 01 02 00
// 00 09. Weekday and milliseconds stay out of the name.
const NameCase kCases[] = {
    {"example", "TEL-Q_12345", "12345", "00201", kMarch5,
     "12345-20240305090741_20240305090741_12345_201__STEREO_.wav"},
    {"defaults", "TEL-Q_00000", "00000", "00000", kMarch5,
     "00000-20240305090741_20240305090741_0_0__STEREO_.wav"},
    {"found device name", "TEL-Q Audio", "00042", "00000", kMarch5,
     "00042-20240305090741_20240305090741_42_0__STEREO_.wav"},
    {"device without the mark", "USB Audio", "12345", "00201", kMarch5,
     "xTELQ-20240305090741_20240305090741_0_201__STEREO_.wav"},
    {"mark is case-sensitive", "tel-q_12345", "12345", "7", kMarch5,
     "xTELQ-20240305090741_20240305090741_0_7__STEREO_.wav"},
    {"long serial and extension keep five characters", "TEL-Q_1", "1234567", "9876543", kMarch5,
     "12345-20240305090741_20240305090741_12345_98765__STEREO_.wav"},
    {"leading digits only", "TEL-Q_1", "12AB", "3x", kMarch5,
     "12AB-20240305090741_20240305090741_12_3__STEREO_.wav"},
    {"no digits", "TEL-Q_1", "AB123", "", kMarch5,
     "AB123-20240305090741_20240305090741_0_0__STEREO_.wav"},
    {"five characters, not bytes", "TEL-Q_1", "ＡＢＣＤＥＦ", "0", kMarch5,
     "ＡＢＣＤＥ-20240305090741_20240305090741_0_0__STEREO_.wav"},
    {"slash stays inside the name", "TEL-Q_1", "1/2", "0", kMarch5,
     "1_2-20240305090741_20240305090741_1_0__STEREO_.wav"},
    {"empty serial", "TEL-Q_1", "", "00001", kMarch5,
     "-20240305090741_20240305090741_0_1__STEREO_.wav"},
    {"leading zeros on every time field",
     "TEL-Q_1",
     "1",
     "1",
     {987, 1, 0, 2, 0, 0, 9, 0},
     "1-9870102000009_9870102000009_1_1__STEREO_.wav"},
    {"last second of a year",
     "TEL-Q_1",
     "1",
     "1",
     {2023, 12, 0, 31, 23, 59, 59, 999},
     "1-20231231235959_20231231235959_1_1__STEREO_.wav"},
};

class RecFileNameCases : public testing::TestWithParam<NameCase> {};

TEST_P(RecFileNameCases, NamesTheWorkFile) {
    const NameCase& c = GetParam();
    RecFileNameInput in{"/home/op/TELQ/rectmp", c.deviceName, c.serial, c.extension, c.time, 0};
    const auto out = makeRecFileName(in);
    EXPECT_EQ(out.orgFileName, c.name);
    EXPECT_EQ(out.recFilePath, std::string("/home/op/TELQ/rectmp/") + c.name);
    EXPECT_EQ(out.recFileName, out.orgFileName);
}

INSTANTIATE_TEST_SUITE_P(Names, RecFileNameCases, testing::ValuesIn(kCases));

TEST(RecStartTime, PassesTheMomentUsedForTheName) {
    const auto out = makeRecFileName({"/w", "TEL-Q_1", "1", "1", kMarch5, 123456789u});
    EXPECT_EQ(out.recStartTime, kMarch5);
    EXPECT_EQ(out.recStartTick, 123456789u);
    // Eight 16-bit fields, low byte first: 2024 is 0x07E8, stored as E8 07.
    const std::array<std::uint8_t, 16> bytes = {0xE8, 0x07, 3, 0, 2,  0, 5,   0,
                                                9,    0,    7, 0, 41, 0, 250, 0};
    EXPECT_EQ(out.recStartTime.toBytes(), bytes);
}

TEST(RecStartTime, FromTheLocalCalendarWithDayOfWeek) {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 7;
    t.tm_sec = 41;
    // Lets mktime work out whether summer time applies, instead of shifting the hour by a wrong
    // guess.
    t.tm_isdst = -1;
    ASSERT_NE(std::mktime(&t), -1); // fills tm_wday
    EXPECT_EQ(telq::systemTimeFrom(t, 250), kMarch5);
}

} // namespace
