/*
 * Turns dates typed by the user into epoch seconds and epoch seconds back into text, both in the
 * local time zone.
 */
#include "tools/LocalTime.h"

#include <cstdio>
#include <ctime>

namespace telq::tools {

std::optional<std::int64_t> parseDate(const std::string& text, bool endOfDay) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char sep = 0;
    int n = 0;
    const int got =
        std::sscanf(text.c_str(), "%4d-%2d-%2d%n%c%2d:%2d:%2d", &y, &mo, &d, &n, &sep, &h, &mi, &s);
    // %n stores the length read so far without adding to the result, so "2024-05-01" gives 3 and n
    // = 10, and trailing text is refused.
    const bool dateOnly = got == 3 && static_cast<std::size_t>(n) == text.size();
    const bool withTime = got >= 6 && (sep == 'T' || sep == ' ');
    if ((!dateOnly && !withTime) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
        s > 59)
        return std::nullopt;
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    // mktime carries an overflowing day: January 32 becomes February 1.
    t.tm_mday = d + (dateOnly && endOfDay ? 1 : 0);
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // Lets mktime work out whether daylight saving applies.
    t.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&t));
}

std::string localText(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &local);
    return out;
}

} // namespace telq::tools
