/*
 * Writes the service's figures in Prometheus's text format and checks the token that a scraper
 * presents. ServiceMetrics counts requests, rescans and log-ins under one mutex, and render
 * appends them to the output; renderArchive and renderRecorders append gauges from figures passed
 * in. All three write through family, which opens a metric, and then sample or histogram, so
 * family has to come first for each name. readMetricsToken loads the token from a file, and
 * bearerMatches compares an Authorization header with it.
 */
#include "web/Metrics.h"

#include "archive/RecorderStatus.h"
#include "core/Encoding.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace telq::web {

namespace {

// Prometheus's own defaults: a page takes milliseconds, a long call's picture on a share seconds.
const std::vector<double> kRequestBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                            0.5,   1,    2.5,   5,    10};
// A rescan of a folder that changed little takes milliseconds, the first of 100,000 calls a minute.
const std::vector<double> kRescanBounds = {0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30, 60, 120};

constexpr std::string_view kLoginResults[] = {"ok", "failed", "throttled", "busy"};

// to_chars ignores the locale and gives the shortest text that reads back as the same double, so
// 0.005 stays "0.005". That text is at most 24 characters long, which the buffer holds.
std::string number(double v) {
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

template <class Int> std::string integer(Int v) {
    return std::to_string(v);
}

// The format allows one HELP and one TYPE line for a metric, so this is called once per name,
// ahead of all its samples.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    // The help texts are this file's own: no backslash, no line break to escape.
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// Labels pc=A and extension=12 with value 1 give name{pc="A",extension="12"} 1, and no labels give
// no braces. Only label values are escaped; metric and label names go out as they are and must
// already be valid.
void sample(std::string& out, std::string_view name, const Labels& labels,
            const std::string& value) {
    out += name;
    if (!labels.empty()) {
        out += '{';
        bool first = true;
        for (const auto& [key, v] : labels) {
            if (!first)
                out += ',';
            first = false;
            out += key;
            out += "=\"";
            out += escapeLabelValue(v);
            out += '"';
        }
        out += '}';
    }
    out += ' ';
    out += value;
    out += '\n';
}

// Each series of one histogram: its buckets summed up to +Inf, its sum and count.
void histogram(std::string& out, std::string_view name, const Labels& labels,
               const std::vector<double>& bounds, const std::vector<std::uint64_t>& counts,
               double sum, std::uint64_t count) {
    const std::string bucket = std::string(name) + "_bucket";
    // `counts` has each observation in one bucket only, while the format wants running totals: 2,
    // 0, 1 are written as 2, 2, 3. It needs an entry for every bound.
    std::uint64_t upTo = 0;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        upTo += counts[i];
        Labels withLe = labels;
        // Labels holds views, not strings, so this text needs a name to stay alive until sample
        // has read it.
        const std::string le = number(bounds[i]);
        withLe.emplace_back("le", le);
        sample(out, bucket, withLe, integer(upTo));
    }
    Labels withLe = labels;
    withLe.emplace_back("le", "+Inf");
    // Uses `count` and not `upTo`, because a value above the last bound is in no bucket and shows
    // up only here.
    sample(out, bucket, withLe, integer(count));
    sample(out, std::string(name) + "_sum", labels, number(sum));
    sample(out, std::string(name) + "_count", labels, integer(count));
}

// Length of a UTF-8 sequence judged by its first byte alone: 0xC3 gives 2. A continuation byte
// such as 0x80, or 0xF8 and above, begins no sequence and gives 0. The bytes that follow are the
// caller's to check.
std::size_t utf8Length(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 0;
}

// The day `now` falls on here, as the records write `today`.
std::string localDay(std::time_t now) {
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // Three ints of at most 11 characters, two dashes and the closing zero come to 36 bytes, so no
    // date is cut short.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

// The characters a token may be made of. An equals sign is taken at any position, not just at the
// end.
bool tokenChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

// Folds ASCII letters only, whatever the locale. Texts of different lengths are unequal, since
// both ends are given to std::equal.
bool sameNoCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

} // namespace

// Escapes the characters that would end a label value or its line, and replaces what is not UTF-8,
// since a name from outside may hold any bytes and the format requires UTF-8.
std::string escapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        const char c = value[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x80) {
            out += c;
        } else {
            const std::size_t n = utf8Length(static_cast<unsigned char>(c));
            // The length test comes before the substr, so a sequence cut off at the end of the
            // value is treated as invalid and not as a shorter one.
            if (n > 0 && i + n <= value.size() && enc::isValidUtf8(value.substr(i, n))) {
                out.append(value.substr(i, n));
                i += n;
            } else {
                // Writes U+FFFD and steps over one byte only, so good characters after a bad byte
                // survive: 0xC3 followed by A gives U+FFFD and then A.
                out += "\xEF\xBF\xBD";
                ++i;
            }
            // Both branches have already moved `i`; the step at the loop's end would skip a byte.
            continue;
        }
        ++i;
    }
    return out;
}

// Looks at what follows the last dot, in any case: "a.b.WAV" is wav, a name without a dot is
// other. The result points to a literal and not into `name`, so it may outlive the argument.
std::string_view callFormat(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
    for (std::string_view known : {"wav", "opus", "flac"})
        if (sameNoCase(ext, known))
            return known;
    return "other";
}

// lower_bound finds the first bound not below the value, which makes bounds inclusive as "le"
// demands: for requests 0.05 falls in the 0.05 bucket, 0.03 does too, and 12 falls in none and
// adds to sum and count only. `bounds` must be set and `counts` sized beforehand.
void ServiceMetrics::Histogram::observe(double value) {
    const auto at = std::lower_bound(bounds->begin(), bounds->end(), value);
    if (at != bounds->end())
        ++counts[static_cast<std::size_t>(at - bounds->begin())];
    sum += value;
    ++count;
}

ServiceMetrics::ServiceMetrics() {
    rescans_.bounds = &kRescanBounds;
    rescans_.counts.assign(kRescanBounds.size(), 0);
    // The known results start at 0, so their series exist from the first scrape and the first
    // failed log-in appears as a rise from 0.
    for (std::string_view r : kLoginResults)
        logins_[std::string(r)] = 0;
}

// Counts go by route and status, durations by route alone. Every new route adds a histogram of 14
// lines (11 bounds, +Inf, sum and count), so callers should pass a small set of route classes and
// not raw paths.
void ServiceMetrics::request(std::string_view route, int status, double seconds) {
    std::lock_guard lock(mutex_);
    ++requests_[{std::string(route), status}];
    auto [at, fresh] = durations_.try_emplace(std::string(route));
    // A new entry has no bounds yet, and observe reads them.
    if (fresh) {
        at->second.bounds = &kRequestBounds;
        at->second.counts.assign(kRequestBounds.size(), 0);
    }
    at->second.observe(seconds);
}

// A failed rescan is timed like a good one, so the rescan total includes the failures.
void ServiceMetrics::rescan(bool ok, double seconds) {
    std::lock_guard lock(mutex_);
    rescans_.observe(seconds);
    if (!ok)
        ++rescanFailures_;
}

// A result outside the known four is not refused; it becomes a series of its own.
void ServiceMetrics::login(std::string_view result) {
    std::lock_guard lock(mutex_);
    ++logins_[std::string(result)];
}

void ServiceMetrics::render(std::string& out) const {
    // Held for the whole rendering, so a histogram's buckets, sum and count belong to the same
    // moment. Requests that want to record something wait meanwhile.
    std::lock_guard lock(mutex_);
    family(out, "telq_archive_rescans_total", "counter",
           "Rescans of the archive folder into the index.");
    sample(out, "telq_archive_rescans_total", {}, integer(rescans_.count));
    family(out, "telq_archive_rescan_failures_total", "counter",
           "Rescans that could not read the archive folder.");
    sample(out, "telq_archive_rescan_failures_total", {}, integer(rescanFailures_));
    family(out, "telq_archive_rescan_duration_seconds", "histogram",
           "How long a rescan of the archive folder took.");
    histogram(out, "telq_archive_rescan_duration_seconds", {}, kRescanBounds, rescans_.counts,
              rescans_.sum, rescans_.count);

    family(out, "telq_archive_http_requests_total", "counter",
           "Requests answered, by route class and status code.");
    for (const auto& [key, n] : requests_) {
        const std::string code = std::to_string(key.second);
        sample(out, "telq_archive_http_requests_total", {{"route", key.first}, {"code", code}},
               integer(n));
    }
    family(out, "telq_archive_http_request_duration_seconds", "histogram",
           "How long the service took to answer a request, by route class (a file's bytes are "
           "streamed after).");
    for (const auto& [route, h] : durations_)
        histogram(out, "telq_archive_http_request_duration_seconds", {{"route", route}},
                  kRequestBounds, h.counts, h.sum, h.count);

    family(out, "telq_archive_logins_total", "counter",
           "Log-ins: ok, failed (wrong user or password), throttled (refused while slowed), busy "
           "(refused while too many waited for their check).");
    for (const auto& [result, n] : logins_)
        sample(out, "telq_archive_logins_total", {{"result", result}}, integer(n));
}

void renderArchive(std::string& out, const ArchiveFigures& figures) {
    family(out, "telq_archive_calls", "gauge", "Calls the archive lists.");
    sample(out, "telq_archive_calls", {}, integer(figures.calls));
    family(out, "telq_archive_calls_by_format", "gauge",
           "Calls the archive lists, by the format of their file.");
    // The three known formats are written even when the archive has none of them, with 0, so their
    // series do not come and go.
    for (std::string_view format : {"wav", "opus", "flac"}) {
        const auto at = figures.callsByFormat.find(std::string(format));
        sample(out, "telq_archive_calls_by_format", {{"format", format}},
               integer(at == figures.callsByFormat.end() ? 0 : at->second));
    }
    // Whatever other formats were counted follow. The known ones are left out here because the
    // same series must not appear twice in one scrape.
    for (const auto& [format, n] : figures.callsByFormat)
        if (format != "wav" && format != "opus" && format != "flac")
            sample(out, "telq_archive_calls_by_format", {{"format", format}}, integer(n));
    family(out, "telq_archive_index_bytes", "gauge", "Size of the call index's files on disk.");
    sample(out, "telq_archive_index_bytes", {}, integer(figures.indexBytes));
}

void renderRecorders(std::string& out, const std::vector<RecorderView>& recorders,
                     std::time_t now) {
    // Points into `recorders`, and its labels are views of strings there, so the loop below takes
    // each element by reference and the vector must stay unchanged until the last sample is
    // written.
    struct Shown {
        const RecorderView* view;
        const archive::RecorderStatus* status; // null when its record could not be read
        Labels labels;
    };
    std::vector<Shown> shown;
    for (const RecorderView& r : recorders) {
        // A hidden recorder gets no series at all, not even a 0 for up.
        if (r.hidden)
            continue;
        const archive::RecorderStatus* s = r.status ? &*r.status : nullptr;
        const std::string_view extension = s ? std::string_view(s->extension) : "";
        shown.push_back({&r, s, {{"pc", r.pc}, {"extension", extension}}});
    }
    const std::string today = localDay(now);
    // The format wants all samples of a metric together, so the recorders are walked again for
    // each metric.
    auto each = [&](auto&& write) {
        for (const Shown& s : shown)
            write(s);
    };

    family(out, "telq_recorder_up", "gauge",
           "1 when the recorder's status record came within three of its heartbeats.");
    each([&](const Shown& s) {
        const int beat = s.status && s.status->heartbeatSec > 0 ? s.status->heartbeatSec
                                                                : archive::kDefaultHeartbeatSec;
        // With a heartbeat of 60 seconds, a record 180 seconds old still counts as up and one of
        // 181 does not. A recorder without a readable record reports 0 here, so that it does not
        // simply vanish.
        const bool up = s.status && s.view->reportedAt > 0 &&
                        now - s.view->reportedAt <= 3 * static_cast<std::time_t>(beat);
        sample(out, "telq_recorder_up", s.labels, up ? "1" : "0");
    });
    family(out, "telq_recorder_last_report_age_seconds", "gauge",
           "Seconds since the recorder's status record was last written (its file's time).");
    each([&](const Shown& s) {
        // With no known time the sample is left out, since a 0 would look like a fresh report. A
        // file time ahead of this clock is shown as 0.
        if (s.view->reportedAt > 0)
            sample(out, "telq_recorder_last_report_age_seconds", s.labels,
                   integer(std::max<std::time_t>(0, now - s.view->reportedAt)));
    });
    family(out, "telq_recorder_outbox_calls", "gauge",
           "Recordings waiting in the recorder's outbox for its share.");
    each([&](const Shown& s) {
        // Without a readable record the outbox is unknown, which a missing sample says and a 0
        // would not.
        if (s.status)
            sample(out, "telq_recorder_outbox_calls", s.labels, integer(s.status->outboxCount));
    });
    family(out, "telq_recorder_outbox_bytes", "gauge", "Bytes waiting in the recorder's outbox.");
    each([&](const Shown& s) {
        if (s.status)
            sample(out, "telq_recorder_outbox_bytes", s.labels, integer(s.status->outboxBytes));
    });
    family(out, "telq_recorder_outbox_oldest_age_seconds", "gauge",
           "Seconds the oldest recording in the recorder's outbox has waited; 0 when none waits.");
    each([&](const Shown& s) {
        if (!s.status)
            return;
        std::time_t age = 0;
        if (const auto oldest = archive::parseIsoTime(s.status->outboxOldest)) {
            // On the PC's own clock up to its record, then on the server's: a PC's clock that is
            // off shifts neither.
            const auto written = archive::parseIsoTime(s.status->time);
            // A record written at 10:05 whose oldest call is from 10:00, in a file 30 seconds old,
            // gives 300 + 30 = 330 seconds, even when the PC's clock is an hour off. Only when the
            // record's or the file's time is missing are the two clocks compared directly.
            age = written && s.view->reportedAt > 0
                      ? *written - *oldest + std::max<std::time_t>(0, now - s.view->reportedAt)
                      : now - *oldest;
        }
        sample(out, "telq_recorder_outbox_oldest_age_seconds", s.labels,
               integer(std::max<std::time_t>(0, age)));
    });
    family(out, "telq_recorder_free_bytes", "gauge",
           "Free space of the recorder's work folder and save folder, where it is known.");
    each([&](const Shown& s) {
        if (!s.status)
            return;
        for (const auto& [folder, bytes] :
             {std::pair<std::string_view, std::int64_t>{"work", s.status->workFreeBytes},
              {"save", s.status->saveFreeBytes}}) {
            // A negative figure means the space is not known; 0 is a real value, a full disk, and
            // is written.
            if (bytes < 0)
                continue;
            Labels labels = s.labels;
            labels.emplace_back("folder", folder);
            sample(out, "telq_recorder_free_bytes", labels, integer(bytes));
        }
    });
    family(out, "telq_recorder_calls_today", "gauge",
           "Calls the recorder saved today (0 when its last record is of another day).");
    each([&](const Shown& s) {
        // A recorder silent since yesterday still has yesterday's count in its record, so the
        // count is used only when the record's day is the current one.
        if (s.status)
            sample(out, "telq_recorder_calls_today", s.labels,
                   integer(s.status->today == today ? s.status->callsToday : 0));
    });
    family(out, "telq_recorder_condition", "gauge",
           "1 while the condition holds for the recorder: silent, adapter, outbox, disk, clock, "
           "one_lane, no_calls, save.");
    each([&](const Shown& s) {
        // Each condition is written as 1 or 0, so a query sees it end as a change to 0 and not as
        // a lost series.
        for (Condition c : kConditions) {
            Labels labels = s.labels;
            labels.emplace_back("condition", conditionName(c));
            sample(out, "telq_recorder_condition", labels, s.view->holds(c) ? "1" : "0");
        }
    });
}

std::string readMetricsToken(const std::string& path, std::string& token) {
    // Cleared first, so after any error the caller is left with an empty token, which
    // bearerMatches refuses.
    token.clear();
    // A token written here by mistake would be printed with the error: the path is named only
    // when it is one.
    if (path.empty() || path[0] != '/')
        return "MetricsToken must be the absolute path of a file that holds the token";
    // What is checked is what is read: no link followed, owner and mode of the open file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // O_NOFOLLOW reports a link in the path's last part as ELOOP. O_NONBLOCK lets the open of a
    // named pipe return at once, so that the test for a regular file can refuse it.
    if (fd < 0)
        return path + ": " +
               (errno == ELOOP ? std::string("a symbolic link, not used") : std::strerror(errno));
    struct stat st {};
    std::string error;
    if (::fstat(fd, &st) != 0)
        error = path + ": " + std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        error = path + ": not a regular file";
    else if (st.st_uid != ::geteuid())
        error = path + ": not the service's own file (chown it to the service's user)";
    else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        error = path + ": others may read it (chmod 600 " + path + ")";
    std::string text;
    if (error.empty()) {
        char buffer[512];
        ssize_t n;
        // Stops a large file from being read whole: with full reads, eight parts make 4096 bytes
        // and the ninth is read but dropped.
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 4096)
            text.append(buffer, static_cast<std::size_t>(n));
        if (n < 0)
            error = path + ": " + std::strerror(errno);
    }
    ::close(fd);
    if (!error.empty())
        return error;
    // Only the first line counts; without a line break that is the whole text. Blanks around it
    // go, including the carriage return of a file with Windows line ends.
    std::string line = text.substr(0, text.find('\n'));
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.back()))
        line.pop_back();
    line.erase(0, std::find_if_not(line.begin(), line.end(), blank) - line.begin());
    // These errors state the rule that was broken and do not quote the token, since the caller may
    // print them.
    if (!std::all_of(line.begin(), line.end(), tokenChar))
        error = path + ": the token may hold only A-Z a-z 0-9 - . _ ~ + / =";
    else if (line.size() < kMetricsTokenMinLength)
        error = path + ": the token is shorter than " + std::to_string(kMetricsTokenMinLength) +
                " characters";
    // Unlike a memset on a string about to be destroyed, sodium_memzero is not optimized away.
    sodium_memzero(text.data(), text.size());
    if (error.empty())
        token = std::move(line);
    else
        sodium_memzero(line.data(), line.size());
    return error;
}

bool bearerMatches(std::string_view authorization, std::string_view token) {
    // Without this, a header of "Bearer " and nothing more would match an empty token, as both
    // digests would be the same.
    if (token.empty())
        return false;
    constexpr std::string_view scheme = "bearer";
    // The scheme may be in any case but needs a blank after it: "bearer abc" passes, "Bearerabc"
    // and a lone "Bearer" do not. The length is tested first because the later tests read the
    // character after the scheme.
    if (authorization.size() <= scheme.size() ||
        !sameNoCase(authorization.substr(0, scheme.size()), scheme) ||
        (authorization[scheme.size()] != ' ' && authorization[scheme.size()] != '\t'))
        return false;
    std::string_view given = authorization.substr(scheme.size());
    while (!given.empty() && (given.front() == ' ' || given.front() == '\t'))
        given.remove_prefix(1);
    while (!given.empty() && (given.back() == ' ' || given.back() == '\t'))
        given.remove_suffix(1);
    // Digests of the same length: neither the bytes nor the length of the token show in the time.
    unsigned char a[crypto_hash_sha256_BYTES], b[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(a, reinterpret_cast<const unsigned char*>(given.data()), given.size());
    crypto_hash_sha256(b, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    // Returns 0 for equal digests and takes the same time wherever they differ, unlike memcmp.
    return sodium_memcmp(a, b, sizeof a) == 0;
}

} // namespace telq::web
