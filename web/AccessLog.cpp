#include "web/AccessLog.h"

#include "archive/CallRecord.h"
#include "web/Users.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace telq::web {

namespace {

using Json = nlohmann::ordered_json;

// "YYYY-MM-DDThh:mm:ss[.fff](Z|+hh:mm|-hh:mm)" as isoLocalTime writes it.
std::optional<std::time_t> parseIsoTime(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, n = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6)
        return std::nullopt;
    std::size_t at = static_cast<std::size_t>(n);
    if (at < text.size() && text[at] == '.')
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        }
    long offset = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh = 0, om = 0, m = 0;
        if (std::sscanf(text.c_str() + at + 1, "%2d:%2d%n", &oh, &om, &m) != 2)
            return std::nullopt;
        offset = (text[at] == '-' ? -1L : 1L) * (oh * 3600L + om * 60L);
        at += 1 + static_cast<std::size_t>(m);
    } else {
        return std::nullopt;
    }
    if (at != text.size())
        return std::nullopt;
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return ::timegm(&t) - offset;
}

std::string field(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::string toJsonLine(const AccessEntry& e) {
    Json j;
    j["time"] = archive::isoLocalTime(e.time);
    j["user"] = e.user;
    j["client"] = e.client;
    j["action"] = e.action;
    for (const auto& [key, value] :
         {std::pair{"call", &e.call}, std::pair{"query", &e.query}, std::pair{"target", &e.target},
          std::pair{"detail", &e.detail}})
        if (!value->empty())
            j[key] = *value;
    if (e.count != 1)
        j["count"] = e.count;
    // Text from a client may be no valid UTF-8: it is written with replacement characters.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<AccessEntry> parseJsonLine(std::string_view line) {
    const Json j = Json::parse(line, nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    const auto time = parseIsoTime(field(j, "time"));
    AccessEntry e;
    e.action = field(j, "action");
    if (!time || e.action.empty())
        return std::nullopt;
    e.time = *time;
    e.user = field(j, "user");
    e.client = field(j, "client");
    e.call = field(j, "call");
    e.query = field(j, "query");
    e.target = field(j, "target");
    e.detail = field(j, "detail");
    if (auto count = j.find("count"); count != j.end() && count->is_number_integer() &&
                                      count->get<std::int64_t>() > 1 &&
                                      count->get<std::int64_t>() <= INT32_MAX)
        e.count = count->get<int>();
    return e;
}

AccessLog::~AccessLog() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string AccessLog::open(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0)
        ::close(fd_);
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0)
        return path + ": " + std::strerror(errno);
    const std::string folder = std::filesystem::path(path).parent_path().string();
    giveToFolderOwner(fd_, folder.empty() ? "." : folder);
    return {};
}

std::string AccessLog::append(const AccessEntry& entry) {
    const std::string line = toJsonLine(entry);
    std::lock_guard lock(mutex_);
    if (fd_ < 0)
        return "the access log is not open";
    // One write: O_APPEND puts it whole at the end, whoever else appends.
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0)
        return path_ + ": " + std::strerror(errno);
    if (static_cast<std::size_t>(n) != line.size())
        return path_ + ": the entry was cut short";
    return {};
}

AccessRead readAccessLog(const std::string& path, const AccessFilter& filter) {
    AccessRead out;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec)
        return out;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        out.error = path + ": " + (ec ? ec.message() : std::strerror(errno));
        return out;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        auto e = parseJsonLine(line);
        if (!e) {
            ++out.skipped;
            continue;
        }
        if ((filter.since && e->time < *filter.since) ||
            (filter.until && e->time >= *filter.until) ||
            (!filter.user.empty() && e->user != filter.user) ||
            (!filter.call.empty() && e->call != filter.call))
            continue;
        out.entries.push_back(std::move(*e));
    }
    return out;
}

} // namespace telq::web
