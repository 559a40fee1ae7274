/*
 * Turns a call's JSON record into a CallRecord and back, and computes the size and SHA-256 such a
 * record carries. parseCallRecord tests the raw text's size and nesting, then reads field by field
 * through small typed readers that throw Refused, which it catches and returns as a reason. Fields
 * it does not know travel in `unknown` as JSON text, and toJson puts them back beside the known
 * ones. retargetCallRecord and withDigest edit the JSON itself without passing through CallRecord.
 * Sha256 takes its data through update() and gives its result once, from finish().
 */
#include "archive/CallRecord.h"

#include "archive/RecordingName.h"
#include "core/FileOps.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace telq::archive {

using Json = nlohmann::ordered_json;

namespace {

// Each segment becomes a two-element array, the shape segments() reads back: {0, 1500} is written
// as [0, 1500]. Starting from Json::array() makes an empty list come out as [] and not as null.
Json segmentsJson(const std::vector<Segment>& segments) {
    Json a = Json::array();
    for (const auto& [from, to] : segments)
        a.push_back(Json::array({from, to}));
    return a;
}

// Lets a reader deep in the parse refuse the whole record without every caller testing for
// failure. It must be thrown only under parseCallRecord's try block, which turns `why` into the
// result's error.
struct Refused {
    std::string why;
};

// Deeper than any record goes: what another program nests in its own fields is written again
// when the record is, by a routine that descends one call per level.
constexpr int kMaxDepth = 16;

// Whether brackets outside strings nest deeper than `limit`; text that is no JSON may pass (the
// parser refuses it).
bool nestsDeeperThan(std::string_view json, int limit) {
    // {"a":[1]} reaches depth 2. With a limit of 16 the seventeenth bracket open at once ends the
    // scan.
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets behind it stay uncounted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The top-level names the parser reads itself. A field added to toJson and parseCallRecord belongs
// here too: otherwise it is also collected in `unknown`, where toJson passes over it because the
// name is already set.
const char* const kKnown[] = {
    "schema",   "file",      "format", "start",  "end",    "duration_ms", "started_by",  "ended_by",
    "mode",     "extension", "serial", "device", "pc",     "memo",        "pre_roll_ms", "cut_ms",
    "segments", "talk_ms",   "bytes",  "sha256", "source", "recorder",    "protected"};
const char* const kParties[] = {"far", "near"};
const char* const kSourceFields[] = {"file", "bytes", "sha256"};

// `names` is taken by reference to keep its array type, which gives the loop its bounds; a plain
// pointer would not compile here.
bool known(const std::string& name, const auto& names) {
    for (const char* n : names)
        if (name == n)
            return true;
    return false;
}

// A field, or null when it is missing: a null value is the same to a reader.
const Json* find(const Json& j, const char* name) {
    const auto it = j.find(name);
    return it == j.end() || it->is_null() ? nullptr : &*it;
}

// A missing or null field gives `fallback`, which is not measured against `cap`. A wrong type or
// an overlong text refuses the record rather than being cut. The cap counts bytes, so one kana
// takes three of them in UTF-8.
std::string text(const Json& j, const char* name, std::string fallback = {},
                 std::size_t cap = kCallRecordMaxText) {
    const Json* v = find(j, name);
    if (!v)
        return fallback;
    if (!v->is_string())
        throw Refused{std::string("field ") + name + " is not a string"};
    const auto& s = v->get_ref<const std::string&>();
    if (s.size() > cap)
        throw Refused{std::string("field ") + name + " is longer than " + std::to_string(cap) +
                      " bytes"};
    return s;
}

// Only whole numbers pass: 5 is taken, 5.0 is a floating-point value to the parser and is refused.
std::int64_t integer(const Json& j, const char* name, std::int64_t fallback = 0) {
    const Json* v = find(j, name);
    if (!v)
        return fallback;
    if (!v->is_number_integer())
        throw Refused{std::string("field ") + name + " is not an integer"};
    // Non-negative numbers are held as unsigned, so 9223372036854775808 would turn negative in the
    // conversion below.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t{INT64_MAX})
        throw Refused{std::string("field ") + name + " is out of range"};
    return v->get<std::int64_t>();
}

// Null means the field is missing, which callers must test for; a present field of another kind
// refuses the record.
const Json* object(const Json& j, const char* name) {
    const Json* v = find(j, name);
    if (v && !v->is_object())
        throw Refused{std::string("field ") + name + " is not {far, near}"};
    return v;
}

std::vector<Segment> segments(const Json* parent, const char* name) {
    const Json* v = parent ? find(*parent, name) : nullptr;
    std::vector<Segment> out;
    if (!v)
        return out;
    if (!v->is_array())
        throw Refused{std::string("segments ") + name + " are not a list"};
    for (const Json& s : *v) {
        // Shape and type are tested before the values are read. [500, 500] passes, [500, 400] and
        // [-1, 10] do not; a number above INT64_MAX turns negative in the conversion and fails the
        // same comparisons. Order and overlap between segments are not checked.
        if (!s.is_array() || s.size() != 2 || !s[0].is_number_integer() ||
            !s[1].is_number_integer() || s[0].get<std::int64_t>() < 0 ||
            s[1].get<std::int64_t>() < s[0].get<std::int64_t>())
            throw Refused{std::string("a segment of ") + name + " is not [start, end]"};
        out.emplace_back(s[0].get<std::int64_t>(), s[1].get<std::int64_t>());
    }
    return out;
}

// Each field is kept with the name of the object it stood in, empty for the top level, so that
// toJson can find its place again.
void keepUnknown(const Json& j, const std::string& parent, const auto& names,
                 std::vector<UnknownField>& out) {
    for (const auto& item : j.items())
        if (!known(item.key(), names))
            out.push_back({parent, item.key(),
                           item.value().dump(-1, ' ', false, Json::error_handler_t::replace)});
}

} // namespace

// "a.b.wav" gives "a.b.json". A dot followed by a slash belongs to a folder, so "dir.d/call" gives
// "dir.d/call.json".
std::string recordNameFor(std::string_view wavName) {
    std::string_view stem = wavName;
    if (const std::size_t dot = stem.rfind('.');
        dot != std::string_view::npos && stem.find('/', dot) == std::string_view::npos)
        stem = stem.substr(0, dot);
    return std::string(stem) + ".json";
}

bool fitsAFileName(std::string_view name, bool onShare) {
    if (name.empty() || name == "." || name == "..")
        return false;
    // The bytes are read as unsigned: as signed char, the bytes of UTF-8 letters would be negative
    // and count as control characters. `onShare` adds the characters that Windows does not allow
    // in names.
    for (unsigned char ch : name)
        if (ch == '/' || ch < 0x20 || ch == 0x7F ||
            (onShare &&
             std::string_view("\\:*?\"<>|").find(static_cast<char>(ch)) != std::string_view::npos))
            return false;
    return true;
}

// "Call.WAV" gives "wav"; a name without a dot or with another extension, such as "call.mp3",
// gives an empty string.
std::string formatOfName(std::string_view fileName) {
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    std::string ext(fileName.substr(dot + 1));
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == "wav" || ext == "opus" || ext == "flac" ? ext : std::string();
}

// `milliseconds` is printed as given and not derived from `t`; the caller keeps it within 0 to 999
// for the three-digit field.
std::string isoLocalTime(std::time_t t, int milliseconds) {
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff;
    // The sign is split off so that the divisions work on a positive number: 32400 gives +09:00,
    // and -12600 gives -03:30 (12600 / 3600 = 3, 210 % 60 = 30).
    const long mag = offset < 0 ? -offset : offset;
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03d%c%02ld:%02ld", stamp, milliseconds,
                  offset < 0 ? '-' : '+', mag / 3600, mag / 60 % 60);
    return out;
}

// Adds up lengths only, so overlapping segments count twice: {0, 1000} and {500, 1500} give 2000.
std::int64_t talkTime(const std::vector<Segment>& segments) {
    std::int64_t sum = 0;
    for (const auto& [from, to] : segments)
        sum += to - from;
    return sum;
}

// The ordered JSON type writes fields in the order they are assigned here.
std::string toJson(const CallRecord& r) {
    Json j;
    j["schema"] = r.schema;
    j["file"] = r.file;
    // parseCallRecord leaves `format` empty, so for a record that was read the file name decides.
    j["format"] = r.format.empty() ? formatOfName(r.file) : r.format;
    j["start"] = r.start;
    j["end"] = r.end;
    j["duration_ms"] = r.durationMs;
    j["started_by"] = r.startedBy;
    j["ended_by"] = r.endedBy;
    j["mode"] = r.mode;
    j["extension"] = r.extension;
    j["serial"] = r.serial;
    j["device"] = r.device;
    j["pc"] = r.pc;
    j["memo"] = r.memo;
    j["pre_roll_ms"] = r.preRollMs;
    j["cut_ms"] = r.cutMs;
    j["segments"] = {{"far", segmentsJson(r.far)}, {"near", segmentsJson(r.near)}};
    j["talk_ms"] = {{"far", r.talkFarMs}, {"near", r.talkNearMs}};
    j["bytes"] = r.bytes;
    j["sha256"] = r.sha256;
    if (!r.sourceFile.empty())
        j["source"] = {
            {"file", r.sourceFile}, {"bytes", r.sourceBytes}, {"sha256", r.sourceSha256}};
    j["recorder"] = r.recorder;
    j["protected"] = r.isProtected;
    for (const UnknownField& u : r.unknown) {
        const auto in = u.parent.empty() ? j.end() : j.find(u.parent);
        // A nested field goes back only if its parent was written above; those of `source` are
        // left out when there is no source file.
        Json* parent = u.parent.empty() ? &j : in != j.end() ? &*in : nullptr;
        Json value = Json::parse(u.json, nullptr, false);
        // Known fields win over kept ones of the same name, and a kept text that does not parse is
        // skipped without an exception.
        if (!parent || !parent->is_object() || parent->contains(u.name) || value.is_discarded())
            continue;
        (*parent)[u.name] = std::move(value);
    }
    // Texts a person typed may not be valid UTF-8: replaced rather than refused.
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Finds which of `names` the record belongs to by parsing it against each, since parseCallRecord
// refuses a `file` or `format` that does not match the name. With call.opus and call.wav and a
// record naming call.opus, the WAV is tried first and refused, then call.opus is returned. If none
// matches, the first in order is the answer; no names give an empty string.
std::string callOfStem(const std::vector<std::string>& names, std::string_view recordJson) {
    // The WAV first: a record that names no file (an older recorder's) is its WAV's.
    std::vector<std::string> order = names;
    std::stable_partition(order.begin(), order.end(),
                          [](const std::string& n) { return formatOfName(n) == "wav"; });
    if (!recordJson.empty())
        for (const std::string& name : order)
            if (parseCallRecord(recordJson, name).record)
                return name;
    return order.empty() ? std::string() : order.front();
}

// `wavName` is the recording's name without its folder. Either `record` is set or the second
// member says why not; one bad known field refuses the whole record.
ParsedRecord parseCallRecord(std::string_view json, std::string_view wavName) {
    if (json.size() > kCallRecordMaxBytes)
        return {std::nullopt, "larger than " + std::to_string(kCallRecordMaxBytes) + " bytes"};
    if (nestsDeeperThan(json, kMaxDepth))
        return {std::nullopt, "nested deeper than " + std::to_string(kMaxDepth) + " levels"};
    Json j = Json::parse(json, nullptr, false);
    if (j.is_discarded())
        return {std::nullopt, "not JSON"};
    if (!j.is_object())
        return {std::nullopt, "not a JSON object"};
    try {
        CallRecord r;
        // A record without a schema field counts as the current one.
        if (const std::int64_t schema = integer(j, "schema", kCallRecordSchema);
            schema != kCallRecordSchema)
            throw Refused{"schema " + std::to_string(schema) + " is not known here"};
        // The recording's own name, as its folder listed it: a name to follow or to build a path
        // from never comes from a record.
        r.file = text(j, "file", std::string(wavName));
        // A missing `file` has taken `wavName` and passes the comparison, so the second test also
        // covers the name the caller gave.
        if (r.file != wavName || !fitsAFileName(r.file, false))
            throw Refused{"field file does not name its WAV"};
        // What the file is comes from the file that is there; a record that says otherwise was
        // written for another file.
        r.format = text(j, "format");
        // The comparison ignores case: "WAV" agrees with call.wav, while "opus" refuses it.
        const std::string named = formatOfName(wavName);
        std::string claimed = r.format;
        for (char& c : claimed)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!claimed.empty() && claimed != named)
            throw Refused{"field format says " + r.format + ", the file is " +
                          (named.empty() ? std::string("none of wav, opus, flac") : named)};
        r.format.clear(); // what the name says, as a record without the field

        // What a recording's name says stands for what its record leaves out.
        const std::optional<RecordingName> name = parseRecordingName(wavName);
        r.start = text(j, "start", name ? isoLocalTime(startTime(*name)) : std::string());
        r.end = text(j, "end");
        r.durationMs = integer(j, "duration_ms");
        r.startedBy = text(j, "started_by");
        r.endedBy = text(j, "ended_by");
        const std::int64_t mode = integer(j, "mode");
        // Tested before the narrowing to int, which would otherwise change the value silently.
        if (mode < INT_MIN || mode > INT_MAX)
            throw Refused{"field mode is out of range"};
        r.mode = static_cast<int>(mode);
        r.extension = text(j, "extension", name ? std::to_string(name->extension) : std::string());
        r.serial = text(j, "serial", name ? name->serial : std::string());
        r.device = text(j, "device");
        r.pc = text(j, "pc");
        r.memo = text(j, "memo", name ? name->memo : std::string(), kCallRecordMaxMemo);
        r.preRollMs = integer(j, "pre_roll_ms");
        r.cutMs = integer(j, "cut_ms");
        const Json* segs = object(j, "segments");
        const Json* talk = object(j, "talk_ms");
        r.far = segments(segs, "far");
        r.near = segments(segs, "near");
        // Each party's missing talk time is summed from its segments: [0, 1000] and [2000, 2500]
        // give 1500. A stated value is taken as it is, without comparing it to the segments.
        r.talkFarMs = talk ? integer(*talk, "far", talkTime(r.far)) : talkTime(r.far);
        r.talkNearMs = talk ? integer(*talk, "near", talkTime(r.near)) : talkTime(r.near);
        const std::int64_t bytes = integer(j, "bytes");
        // Must come before the cast to unsigned, where -1 would become an enormous size.
        if (bytes < 0 || r.durationMs < 0)
            throw Refused{"a negative size"};
        r.bytes = static_cast<std::uint64_t>(bytes);
        r.sha256 = text(j, "sha256");
        const Json* source = find(j, "source");
        if (source && !source->is_object())
            throw Refused{"field source is not {file, bytes, sha256}"};
        if (source) {
            r.sourceFile = text(*source, "file");
            if (!r.sourceFile.empty() && !fitsAFileName(r.sourceFile, false))
                throw Refused{"field source names a path"};
            const std::int64_t sourceBytes = integer(*source, "bytes");
            if (sourceBytes < 0)
                throw Refused{"a negative size"};
            r.sourceBytes = static_cast<std::uint64_t>(sourceBytes);
            r.sourceSha256 = text(*source, "sha256");
        }
        r.recorder = text(j, "recorder");
        if (const Json* prot = find(j, "protected")) {
            if (!prot->is_boolean())
                throw Refused{"field protected is not true or false"};
            r.isProtected = prot->get<bool>();
        }
        keepUnknown(j, {}, kKnown, r.unknown);
        if (segs)
            keepUnknown(*segs, "segments", kParties, r.unknown);
        if (talk)
            keepUnknown(*talk, "talk_ms", kParties, r.unknown);
        if (source)
            keepUnknown(*source, "source", kSourceFields, r.unknown);
        return {std::move(r), {}};
    } catch (const Refused& refused) {
        return {std::nullopt, refused.why};
    }
}

// Text that is not a JSON object comes back unchanged. Otherwise only `file` and `memo` change; a
// stated `format` stays, so it must still fit the new name.
std::string retargetCallRecord(std::string_view json, const std::string& wavName,
                               const std::string& memoAdded) {
    Json j = Json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::string(json);
    j["file"] = wavName;
    if (!memoAdded.empty()) {
        const auto memo = j.find("memo");
        // The addition is joined without a separator, which the caller includes if one is wanted.
        // A memo that is missing or not a string is replaced by the addition alone.
        j["memo"] =
            (memo != j.end() && memo->is_string() ? memo->get<std::string>() : "") + memoAdded;
    }
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

int writeCallRecord(const std::string& path, const CallRecord& record) {
    return fileops::writeAtomically(path, toJson(record));
}

// Sets the record's own size and hash, adding the fields if needed; those inside `source` stay as
// they are. Text that is not a JSON object is returned unchanged.
std::string withDigest(std::string_view json, const FileDigest& digest) {
    Json j = Json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::string(json);
    j["bytes"] = digest.bytes;
    j["sha256"] = digest.sha256;
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// `ok` is true only between a successful start and finish(). Once a step fails it stays false, so
// update() needs no return value and finish() reports the failure.
struct Sha256::State {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    std::uint64_t bytes = 0;
    bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

void Sha256::update(const unsigned char* data, std::size_t size) {
    if (!state_->ok)
        return;
    state_->bytes += size;
    state_->ok = EVP_DigestUpdate(state_->ctx.get(), data, size) == 1;
}

std::optional<FileDigest> Sha256::finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const bool ok = state_->ok && EVP_DigestFinal_ex(state_->ctx.get(), md, &len) == 1;
    // Finishing uses up the context: a later update() is ignored and a second finish() gives
    // nullopt.
    state_->ok = false;
    if (!ok)
        return std::nullopt;
    FileDigest out;
    out.bytes = state_->bytes;
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, so the byte 0xAF becomes "af" and the 32 bytes of a SHA-256 become 64
        // digits.
        out.sha256 += hex[md[i] >> 4];
        out.sha256 += hex[md[i] & 15];
    }
    return out;
}

// Reads in 64 KiB pieces, so memory use does not grow with the file. Size and hash both come from
// the bytes read, not from a separate size query, and so describe the same data. An empty file
// gives size 0 and the hash of no input.
std::optional<FileDigest> digestFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    Sha256 digest;
    unsigned char buf[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal interrupted the read before any data came; it is repeated, not counted as a
        // failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Zero is the end of the file. An error gives nullopt in the end, never the digest of
            // the part read so far.
            ok = n == 0;
            break;
        }
        digest.update(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok ? digest.finish() : std::nullopt;
}

} // namespace telq::archive
