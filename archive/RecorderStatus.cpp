/*
 * Turns a recorder's status into JSON text and reads such text back, refusing the whole record at
 * the first field that does not fit. Reading goes through small typed readers: each looks up its
 * field, falls back to a default when it is absent or null, and throws Refused on a wrong type or
 * value. parseRecorderStatus catches that and returns its text as the error, so a caller gets
 * either a complete status or a reason. Times are checked with parseIsoTime but kept as text.
 */
#include "archive/RecorderStatus.h"

#include "archive/CallRecord.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <initializer_list>

namespace telq::archive {

using Json = nlohmann::ordered_json;

namespace {

struct Refused {
    std::string why;
};

constexpr std::size_t kMaxText = 1024;

// A JSON null counts as absent, so the readers below treat both alike. The pointer leads into `j`
// and lasts only as long as it does.
const Json* find(const Json& j, const char* name) {
    const auto it = j.find(name);
    return it == j.end() || it->is_null() ? nullptr : &*it;
}

// An absent group reads as an empty object, so its fields take their own defaults instead of
// refusing the record. kEmpty is static because a reference to it is returned.
const Json& object(const Json& j, const char* name) {
    static const Json kEmpty = Json::object();
    const Json* v = find(j, name);
    if (!v)
        return kEmpty;
    if (!v->is_object())
        throw Refused{std::string("field ") + name + " is not an object"};
    return *v;
}

std::string text(const Json& j, const char* name) {
    const Json* v = find(j, name);
    if (!v)
        return {};
    if (!v->is_string())
        throw Refused{std::string("field ") + name + " is not a string"};
    const auto& s = v->get_ref<const std::string&>();
    if (s.size() > kMaxText)
        throw Refused{std::string("field ") + name + " is longer than " + std::to_string(kMaxText) +
                      " bytes"};
    return s;
}

// A time field: empty, or a time that can be.
std::string time(const Json& j, const char* name) {
    std::string s = text(j, name);
    // Empty passes here; a caller that needs the time must check for that itself, as is done for
    // "time".
    if (!s.empty() && !parseIsoTime(s))
        throw Refused{std::string("field ") + name + " is no time"};
    return s;
}

std::int64_t integer(const Json& j, const char* name, std::int64_t fallback = 0,
                     std::int64_t low = INT64_MIN, std::int64_t high = INT64_MAX) {
    const Json* v = find(j, name);
    if (!v)
        return fallback;
    // The library holds a positive number as unsigned, and one above INT64_MAX would turn negative
    // in the conversion below: 9223372036854775808 would read as INT64_MIN. A number written as
    // 1.0 is a float and is refused too.
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t{INT64_MAX}))
        throw Refused{std::string("field ") + name + " is not an integer"};
    const std::int64_t n = v->get<std::int64_t>();
    // Both bounds are allowed values. Callers that narrow the result to int rely on them to lose
    // nothing.
    if (n < low || n > high)
        throw Refused{std::string("field ") + name + " is out of range"};
    return n;
}

bool boolean(const Json& j, const char* name, bool fallback) {
    const Json* v = find(j, name);
    if (!v)
        return fallback;
    if (!v->is_boolean())
        throw Refused{std::string("field ") + name + " is not true or false"};
    return v->get<bool>();
}

} // namespace

// The five bytes of ".json" leave 250 for `pc` in a name of at most 255. parseRecorderStatus
// compares with this result, so both sides follow one rule.
std::string statusFileName(std::string_view pc) {
    // A name a share takes too: the record is written there through the same folder code.
    if (!fitsAFileName(pc, true) || pc.front() == '.' || pc.size() > 255 - 5)
        return {};
    return std::string(pc) + ".json";
}

std::string toJson(const RecorderStatus& s) {
    Json j;
    j["schema"] = s.schema;
    j["pc"] = s.pc;
    j["serial"] = s.serial;
    j["extension"] = s.extension;
    j["device"] = s.device;
    j["version"] = s.version;
    j["started"] = s.started;
    j["time"] = s.time;
    j["seq"] = s.seq;
    j["heartbeat_sec"] = s.heartbeatSec;
    j["running"] = s.running;
    j["rec_state"] = s.recState;
    j["mode"] = s.mode;
    j["adapter"] = s.adapter;
    j["sound_server"] = s.soundServer;
    j["last_voice"] = {{"far", s.lastVoiceFar}, {"near", s.lastVoiceNear}};
    j["today"] = {{"date", s.today},
                  {"calls", s.callsToday},
                  {"talk_ms", {{"far", s.talkFarMsToday}, {"near", s.talkNearMsToday}}}};
    j["last_call"] = {{"name", s.lastCall}, {"time", s.lastCallTime}};
    j["outbox"] = {{"count", s.outboxCount}, {"bytes", s.outboxBytes}, {"oldest", s.outboxOldest}};
    j["disk"] = {{"work_free_bytes", s.workFreeBytes},
                 {"save_free_bytes", s.saveFreeBytes},
                 {"level", s.diskLevel},
                 {"minutes_left", s.minutesLeft}};
    j["last_save_failed"] = s.lastSaveFailed;
    j["last_error"] = {{"text", s.lastError}, {"time", s.lastErrorTime}};
    // With `replace`, bytes that are not valid UTF-8 come out as U+FFFD; the default handler would
    // throw and no record would be written.
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

ParsedStatus parseRecorderStatus(std::string_view json, std::string_view fileName) {
    if (json.size() > kRecorderStatusMaxBytes)
        return {std::nullopt, "larger than " + std::to_string(kRecorderStatusMaxBytes) + " bytes"};
    // The `false` makes a syntax error come back as a discarded value instead of an exception,
    // which the catch for Refused would not take.
    Json j = Json::parse(json, nullptr, false);
    if (j.is_discarded())
        return {std::nullopt, "not JSON"};
    if (!j.is_object())
        return {std::nullopt, "not a JSON object"};
    try {
        RecorderStatus s;
        // Checked before the other fields, so a record of another schema is refused for that
        // reason and not for a field that differs. One without a schema is read as the current
        // one.
        if (const std::int64_t schema = integer(j, "schema", kRecorderStatusSchema);
            schema != kRecorderStatusSchema)
            throw Refused{"schema " + std::to_string(schema) + " is not known here"};
        s.pc = text(j, "pc");
        // One recorder's record speaks for that recorder only.
        if (statusFileName(s.pc) != fileName)
            throw Refused{"field pc does not name its file"};
        s.serial = text(j, "serial");
        s.extension = text(j, "extension");
        s.device = text(j, "device");
        s.version = text(j, "version");
        s.started = time(j, "started");
        s.time = time(j, "time");
        if (s.time.empty())
            throw Refused{"field time is missing"};
        // Read as signed with a lower bound of 0, so the cast cannot turn a negative number into a
        // huge count.
        s.seq = static_cast<std::uint64_t>(integer(j, "seq", 0, 0));
        s.heartbeatSec =
            static_cast<int>(integer(j, "heartbeat_sec", kDefaultHeartbeatSec, 1, 24 * 3600));
        s.running = boolean(j, "running", true);
        s.recState = static_cast<int>(integer(j, "rec_state", 0, INT_MIN, INT_MAX));
        s.mode = static_cast<int>(integer(j, "mode", 0, INT_MIN, INT_MAX));
        s.adapter = boolean(j, "adapter", false);
        s.soundServer = text(j, "sound_server");
        const Json& voice = object(j, "last_voice");
        s.lastVoiceFar = time(voice, "far");
        s.lastVoiceNear = time(voice, "near");
        const Json& today = object(j, "today");
        s.today = text(today, "date");
        s.callsToday = integer(today, "calls", 0, 0);
        const Json& talk = object(today, "talk_ms");
        s.talkFarMsToday = integer(talk, "far", 0, 0);
        s.talkNearMsToday = integer(talk, "near", 0, 0);
        const Json& last = object(j, "last_call");
        s.lastCall = text(last, "name");
        if (!s.lastCall.empty() && !fitsAFileName(s.lastCall, false))
            throw Refused{"field last_call.name is no file name"};
        s.lastCallTime = time(last, "time");
        const Json& outbox = object(j, "outbox");
        s.outboxCount = integer(outbox, "count", 0, 0);
        s.outboxBytes = static_cast<std::uint64_t>(integer(outbox, "bytes", 0, 0));
        s.outboxOldest = time(outbox, "oldest");
        const Json& disk = object(j, "disk");
        // -1 means unknown and is both the default and the lowest value taken; -2 is refused.
        s.workFreeBytes = integer(disk, "work_free_bytes", -1, -1);
        s.saveFreeBytes = integer(disk, "save_free_bytes", -1, -1);
        s.diskLevel = text(disk, "level");
        // The default goes in before the check below, which would refuse an empty level.
        if (s.diskLevel.empty())
            s.diskLevel = disk_level::kEnough;
        if (s.diskLevel != disk_level::kEnough && s.diskLevel != disk_level::kLow &&
            s.diskLevel != disk_level::kFull)
            throw Refused{"field disk.level is none of enough, low, full"};
        s.minutesLeft = integer(disk, "minutes_left", -1, -1);
        s.lastSaveFailed = boolean(j, "last_save_failed", false);
        const Json& error = object(j, "last_error");
        s.lastError = text(error, "text");
        s.lastErrorTime = time(error, "time");
        return {std::move(s), {}};
    } catch (const Refused& r) {
        return {std::nullopt, r.why};
    }
}

// Reads the date and time at fixed positions, then an optional fraction, then the zone, which must
// end the text. The fraction is checked but dropped: 53.250 gives 53 seconds.
std::optional<std::time_t> parseIsoTime(std::string_view s) {
    // Gives -1 when the text ends too early or holds a non-digit; the range checks below refuse
    // that along with other bad values.
    auto number = [&](std::size_t at, std::size_t digits) -> int {
        if (at + digits > s.size())
            return -1;
        int v = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return -1;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    // 19 characters of date and time and at least one of zone. The length comes first, as it makes
    // the fixed indexes and s[19] valid.
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    const int y = number(0, 4), mo = number(5, 2), d = number(8, 2);
    const int h = number(11, 2), mi = number(14, 2), se = number(17, 2);
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 ||
        se > 60)
        return std::nullopt;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // February gets its extra day here: 29 passes for 2024 and 2000 but not for 1900. The month
    // was checked above, so the index stays within kDays.
    if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0))
        return std::nullopt;
    std::size_t at = 19;
    if (s[at] == '.') {
        const std::size_t digits = s.find_first_not_of("0123456789", at + 1);
        // Refuses a point with no digits after it, and a fraction that runs to the end with no
        // zone.
        if (digits == at + 1 || digits == std::string_view::npos)
            return std::nullopt;
        at = digits;
    }
    long offset = 0;
    if (s[at] == 'Z') {
        if (at + 1 != s.size())
            return std::nullopt;
    } else {
        const int oh = number(at + 1, 2), om = number(at + 4, 2);
        // The length test must stand before s[at + 3], which may lie past the end of a short text.
        if ((s[at] != '+' && s[at] != '-') || at + 6 != s.size() || s[at + 3] != ':' || oh < 0 ||
            oh > 23 || om < 0 || om > 59)
            return std::nullopt;
        // Seconds east of UTC: "+09:00" gives 32400, so 12:35:53 there becomes 03:35:53 UTC when
        // it is subtracted below.
        offset = (oh * 3600L + om * 60L) * (s[at] == '-' ? -1 : 1);
    }
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = se;
    // timegm takes the fields as UTC whatever the PC's time zone; mktime would shift them by the
    // local offset.
    return static_cast<std::time_t>(::timegm(&t) - offset);
}

} // namespace telq::archive
