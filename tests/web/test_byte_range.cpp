/*
 * Runs a table of Range header values and file sizes through answerRange and compares the status,
 * size, byte positions, length and Content-Range text of each answer. A well-formed single range
 * that overlaps the file expects 206, one that selects no byte expects 416, and a missing,
 * malformed or multiple range expects 200 for the whole file. Rows are independent, so a new case
 * needs only a new row.
 */
#include "web/ByteRange.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace telq::web {
namespace {

struct RangeCase {
    const char* what;
    std::optional<std::string> header;
    std::uint64_t size;
    int status;
    // Zero-based and inclusive at both ends. Compared for 206 rows only; the 416 rows spell out
    // zeros just to reach contentRange by position.
    std::uint64_t first = 0, last = 0;
    // Stays empty for 200 rows, which therefore also check that a whole-file answer yields no
    // Content-Range text.
    const char* contentRange = "";
};

TEST(ByteRange, EachRequestGetsOneRangeTheWholeFileOrUnsatisfiable) {
    // Larger than 2^64 - 1, so it does not fit a 64-bit offset. It must still act as a very large
    // number: 416 as a start, cut to 999 as a last byte, the whole file as a suffix length.
    const std::string huge = "99999999999999999999999999";
    const RangeCase cases[] = {
        {"no header", std::nullopt, 1000, 200},
        {"single", "bytes=0-499", 1000, 206, 0, 499, "bytes 0-499/1000"},
        {"single inside", "bytes=100-199", 1000, 206, 100, 199, "bytes 100-199/1000"},
        {"Safari's first probe", "bytes=0-1", 44, 206, 0, 1, "bytes 0-1/44"},
        {"one byte", "bytes=999-999", 1000, 206, 999, 999, "bytes 999-999/1000"},
        {"open", "bytes=500-", 1000, 206, 500, 999, "bytes 500-999/1000"},
        {"open from the start", "bytes=0-", 1000, 206, 0, 999, "bytes 0-999/1000"},
        {"suffix", "bytes=-100", 1000, 206, 900, 999, "bytes 900-999/1000"},
        {"suffix longer than the file", "bytes=-5000", 1000, 206, 0, 999, "bytes 0-999/1000"},
        {"last byte past the end is cut", "bytes=900-5000", 1000, 206, 900, 999,
         "bytes 900-999/1000"},
        {"blanks and upper-case unit", "  Bytes= 10-19 ", 1000, 206, 10, 19, "bytes 10-19/1000"},
        {"start at the end", "bytes=1000-", 1000, 416, 0, 0, "bytes */1000"},
        {"start beyond the end", "bytes=5000-6000", 1000, 416, 0, 0, "bytes */1000"},
        {"empty suffix", "bytes=-0", 1000, 416, 0, 0, "bytes */1000"},
        {"any range of an empty file", "bytes=0-1", 0, 416, 0, 0, "bytes */0"},
        {"suffix of an empty file", "bytes=-10", 0, 416, 0, 0, "bytes */0"},
        {"multi", "bytes=0-1,5-9", 1000, 200},
        {"overlapping", "bytes=0-500,200-700", 1000, 200},
        {"multi with one beyond the end", "bytes=0-1,5000-6000", 1000, 200},
        {"reversed", "bytes=500-100", 1000, 200},
        {"another unit", "items=0-1", 1000, 200},
        {"no unit", "0-1", 1000, 200},
        {"no dash", "bytes=100", 1000, 200},
        {"nothing", "bytes=", 1000, 200},
        {"only a dash", "bytes=-", 1000, 200},
        {"two dashes", "bytes=1-2-3", 1000, 200},
        {"negative", "bytes=-1-2", 1000, 200},
        {"letters", "bytes=a-b", 1000, 200},
        {"plus sign", "bytes=+1-2", 1000, 200},
        {"garbage", "\x01\xff\xfe garbage", 1000, 200},
        {"huge start", "bytes=" + huge + "-", 1000, 416, 0, 0, "bytes */1000"},
        {"huge last", "bytes=10-" + huge, 1000, 206, 10, 999, "bytes 10-999/1000"},
        {"huge suffix", "bytes=-" + huge, 1000, 206, 0, 999, "bytes 0-999/1000"},
        {"just under 2^64", "bytes=18446744073709551615-", 1000, 416, 0, 0, "bytes */1000"},
        {"a file past 4 GiB", "bytes=5000000000-", 6000000000, 206, 5000000000, 5999999999,
         "bytes 5000000000-5999999999/6000000000"},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // An absent header is passed as nullopt, since dereferencing an empty optional is
        // undefined. The view points into the row's own string, which outlives the call.
        const RangeAnswer a = answerRange(
            c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, c.size);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.size, c.size);
        EXPECT_EQ(a.contentRange(), c.contentRange);
        if (c.status == 206) {
            EXPECT_EQ(a.first, c.first);
            EXPECT_EQ(a.last, c.last);
            // Both ends count, hence the + 1: 0-499 is 500 bytes and 999-999 is one.
            EXPECT_EQ(a.length(), c.last - c.first + 1);
            EXPECT_LT(a.last, c.size) << "never a byte past the end";
        } else {
            // Holds for 200 as well as 416: a whole-file answer has length 0 while its size is
            // still 1000.
            EXPECT_EQ(a.length(), 0u);
        }
    }
}

} // namespace
} // namespace telq::web
