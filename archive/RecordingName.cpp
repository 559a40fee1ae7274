/*
 * Takes a recording's file name apart from both ends: the extension goes first, then the serial
 * text up to the dash, the doubled date, the two numbers and the memo. Each step cuts off what it
 * has read, and a part that does not fit makes the whole name no recording's. startTime then turns
 * the parsed local time into epoch seconds.
 */
#include "archive/RecordingName.h"

#include <cctype>

namespace telq::archive {

namespace {

// At most nine digits: every number here fits an int.
bool digits(std::string_view s) {
    if (s.empty() || s.size() > 9)
        return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Expects text that digits() has passed; it checks nothing itself.
int num(std::string_view s) {
    int v = 0;
    for (char c : s)
        v = v * 10 + (c - '0');
    return v;
}

std::optional<std::tm> parseStamp(std::string_view s) {
    // Checked in two parts, 8 and 6, because digits() refuses more than nine at once.
    if (s.size() != 14 || !digits(s.substr(0, 8)) || !digits(s.substr(8)))
        return std::nullopt;
    std::tm t{};
    t.tm_year = num(s.substr(0, 4)) - 1900;
    t.tm_mon = num(s.substr(4, 2)) - 1;
    t.tm_mday = num(s.substr(6, 2));
    t.tm_hour = num(s.substr(8, 2));
    t.tm_min = num(s.substr(10, 2));
    t.tm_sec = num(s.substr(12, 2));
    // Leaves it to mktime to find whether summer time applied on that date.
    t.tm_isdst = -1;
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 ||
        t.tm_min > 59 || t.tm_sec > 60)
        return std::nullopt;
    return t;
}

} // namespace

std::optional<RecordingName> parseRecordingName(std::string_view name) {
    constexpr std::string_view kStereo = "__STEREO_";
    // A call converted for the archive keeps its name with another extension.
    bool named = false;
    for (std::string_view ext : {".wav", ".opus", ".flac"})
        if (name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext) {
            name.remove_suffix(ext.size());
            named = true;
            break;
        }
    if (!named)
        return std::nullopt;
    // The serial text is at most five characters and holds no "-"; the dates follow it.
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 5)
        return std::nullopt;
    RecordingName out;
    out.serial = std::string(name.substr(0, dash));
    std::string_view rest = name.substr(dash + 1);
    // 30 is two stamps of 14 and an underscore after each. Both stamps must be equal, so parsing
    // the first is enough.
    if (rest.size() < 30 || rest[14] != '_' || rest.substr(0, 14) != rest.substr(15, 14))
        return std::nullopt;
    auto start = parseStamp(rest.substr(0, 14));
    if (!start || rest[29] != '_')
        return std::nullopt;
    out.start = *start;
    rest.remove_prefix(30);
    const std::size_t us = rest.find('_');
    if (us == std::string_view::npos || !digits(rest.substr(0, us)))
        return std::nullopt;
    out.serialNumber = num(rest.substr(0, us));
    rest.remove_prefix(us + 1);
    // The first marker counts, so a memo may hold the same text again. "7_201__STEREO_a" gives
    // serial number 7, extension 201 and memo "a"; an empty memo is accepted.
    const std::size_t stereo = rest.find(kStereo);
    if (stereo == std::string_view::npos || !digits(rest.substr(0, stereo)))
        return std::nullopt;
    out.extension = num(rest.substr(0, stereo));
    out.memo = std::string(rest.substr(stereo + kStereo.size()));
    return out;
}

std::time_t startTime(const RecordingName& name) {
    // mktime rewrites the fields it is given, so it works on a copy.
    std::tm t = name.start;
    return std::mktime(&t);
}

} // namespace telq::archive
