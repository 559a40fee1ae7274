#include "archive/CallRecord.h"

#include "core/FileOps.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <set>
#include <unistd.h>

namespace telq::archive {

using Json = nlohmann::ordered_json;

namespace {

Json segmentsJson(const std::vector<Segment>& segments) {
    Json a = Json::array();
    for (const auto& [from, to] : segments)
        a.push_back(Json::array({from, to}));
    return a;
}

// A name to follow or to build a path from never comes from a record.
bool holdsAPath(const std::string& s) {
    return s.find('/') != std::string::npos || s.find('\\') != std::string::npos ||
           s.find('\0') != std::string::npos || s == "." || s == "..";
}

struct Refused {
    std::string why;
};

const Json& field(const Json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end())
        throw Refused{std::string("missing field ") + name};
    return *it;
}

std::string text(const Json& j, const char* name) {
    const Json& v = field(j, name);
    if (!v.is_string())
        throw Refused{std::string("field ") + name + " is not a string"};
    return v.get<std::string>();
}

std::int64_t integer(const Json& j, const char* name) {
    const Json& v = field(j, name);
    if (!v.is_number_integer())
        throw Refused{std::string("field ") + name + " is not an integer"};
    return v.get<std::int64_t>();
}

std::vector<Segment> segments(const Json& parent, const char* name) {
    const Json& v = field(parent, name);
    if (!v.is_array())
        throw Refused{std::string("segments ") + name + " are not a list"};
    std::vector<Segment> out;
    for (const Json& s : v) {
        if (!s.is_array() || s.size() != 2 || !s[0].is_number_integer() ||
            !s[1].is_number_integer() || s[0].get<std::int64_t>() < 0 ||
            s[1].get<std::int64_t>() < s[0].get<std::int64_t>())
            throw Refused{std::string("a segment of ") + name + " is not [start, end]"};
        out.emplace_back(s[0].get<std::int64_t>(), s[1].get<std::int64_t>());
    }
    return out;
}

const std::set<std::string>& knownFields() {
    static const std::set<std::string> names = {
        "schema", "file",      "start",   "end",    "duration_ms", "started_by", "ended_by",
        "mode",   "extension", "serial",  "device", "pc",          "memo",       "pre_roll_ms",
        "cut_ms", "segments",  "talk_ms", "bytes",  "sha256",      "recorder",   "protected"};
    return names;
}

} // namespace

std::string recordNameFor(std::string_view wavName) {
    std::string_view stem = wavName;
    if (const std::size_t dot = stem.rfind('.');
        dot != std::string_view::npos && stem.find('/', dot) == std::string_view::npos)
        stem = stem.substr(0, dot);
    return std::string(stem) + ".json";
}

std::string isoLocalTime(std::time_t t, int milliseconds) {
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff;
    const long mag = offset < 0 ? -offset : offset;
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03d%c%02ld:%02ld", stamp, milliseconds,
                  offset < 0 ? '-' : '+', mag / 3600, mag / 60 % 60);
    return out;
}

std::int64_t talkTime(const std::vector<Segment>& segments) {
    std::int64_t sum = 0;
    for (const auto& [from, to] : segments)
        sum += to - from;
    return sum;
}

std::string toJson(const CallRecord& r) {
    Json j;
    j["schema"] = r.schema;
    j["file"] = r.file;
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
    j["recorder"] = r.recorder;
    j["protected"] = r.isProtected;
    // Texts a person typed may not be valid UTF-8: replaced rather than refused.
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

ParsedRecord parseCallRecord(std::string_view json, std::string_view wavName) {
    Json j = Json::parse(json, nullptr, false);
    if (j.is_discarded())
        return {std::nullopt, "not JSON"};
    if (!j.is_object())
        return {std::nullopt, "not a JSON object"};
    try {
        const Json& schema = field(j, "schema");
        if (!schema.is_number_integer())
            throw Refused{"field schema is not an integer"};
        if (schema.get<std::int64_t>() != kCallRecordSchema)
            throw Refused{"schema " + schema.dump() + " is not known here"};
        for (const auto& item : j.items())
            if (!knownFields().count(item.key()))
                throw Refused{"unknown field " + item.key()};
        CallRecord r;
        r.file = text(j, "file");
        if (holdsAPath(r.file) || r.file != wavName)
            throw Refused{"field file does not name its WAV"};
        r.start = text(j, "start");
        r.end = text(j, "end");
        r.durationMs = integer(j, "duration_ms");
        r.startedBy = text(j, "started_by");
        r.endedBy = text(j, "ended_by");
        r.mode = static_cast<int>(integer(j, "mode"));
        r.extension = text(j, "extension");
        r.serial = text(j, "serial");
        r.device = text(j, "device");
        r.pc = text(j, "pc");
        r.memo = text(j, "memo");
        if (holdsAPath(r.memo))
            throw Refused{"field memo holds a path"};
        r.preRollMs = integer(j, "pre_roll_ms");
        r.cutMs = integer(j, "cut_ms");
        const Json& segs = field(j, "segments");
        const Json& talk = field(j, "talk_ms");
        if (!segs.is_object() || !talk.is_object() || segs.size() != 2 || talk.size() != 2)
            throw Refused{"segments or talk_ms are not {far, near}"};
        r.far = segments(segs, "far");
        r.near = segments(segs, "near");
        r.talkFarMs = integer(talk, "far");
        r.talkNearMs = integer(talk, "near");
        const std::int64_t bytes = integer(j, "bytes");
        if (bytes < 0 || r.durationMs < 0)
            throw Refused{"a negative size"};
        r.bytes = static_cast<std::uint64_t>(bytes);
        r.sha256 = text(j, "sha256");
        r.recorder = text(j, "recorder");
        const Json& prot = field(j, "protected");
        if (!prot.is_boolean())
            throw Refused{"field protected is not true or false"};
        r.isProtected = prot.get<bool>();
        return {std::move(r), {}};
    } catch (const Refused& refused) {
        return {std::nullopt, refused.why};
    }
}

std::string retargetCallRecord(std::string_view json, const std::string& wavName,
                               const std::string& memoAdded) {
    Json j = Json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::string(json);
    j["file"] = wavName;
    if (!memoAdded.empty()) {
        const auto memo = j.find("memo");
        j["memo"] =
            (memo != j.end() && memo->is_string() ? memo->get<std::string>() : "") + memoAdded;
    }
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

int writeCallRecord(const std::string& path, const CallRecord& record) {
    return fileops::writeAtomically(path, toJson(record));
}

std::string withDigest(std::string_view json, const FileDigest& digest) {
    Json j = Json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::string(json);
    j["bytes"] = digest.bytes;
    j["sha256"] = digest.sha256;
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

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
    state_->ok = false;
    if (!ok)
        return std::nullopt;
    FileDigest out;
    out.bytes = state_->bytes;
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len; ++i) {
        out.sha256 += hex[md[i] >> 4];
        out.sha256 += hex[md[i] & 15];
    }
    return out;
}

std::optional<FileDigest> digestFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    Sha256 digest;
    unsigned char buf[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        digest.update(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok ? digest.finish() : std::nullopt;
}

} // namespace telq::archive
