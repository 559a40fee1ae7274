#pragma once
// The web archive's figures for Prometheus, in its text exposition format (version 0.0.4): each
// recorder as its status record and its conditions show it, the calls the archive lists, its
// index, its rescans, its requests and log-ins. The service counts as it goes (ServiceMetrics)
// and writes the whole page on each scrape.
//
//   std::string page;
//   renderRecorders(page, recorders, clock.now());
//   renderArchive(page, {.calls = 1200, .callsByFormat = {{"wav", 1200}}, .indexBytes = 4096});
//   metrics.render(page);
#include "web/Conditions.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telq::web {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
// A token shorter than this is refused: a scraper's token is made by a program, not typed.
inline constexpr std::size_t kMetricsTokenMinLength = 16;

// A label's value as the format writes it between its quotes: a backslash, a double quote and a
// line break escaped; bytes that are no UTF-8 given as U+FFFD (a PC's name comes from a file's).
std::string escapeLabelValue(std::string_view value);

// The `format` label of a call's file: "wav", "opus", "flac", from its name.
std::string_view callFormat(std::string_view name);

// Counts and durations the service measures as it goes; any thread.
class ServiceMetrics {
public:
    ServiceMetrics();

    // A request answered: its route class ("list", "call_audio", …, never a call's name), its
    // status and how long the service took to give its answer (a file's bytes stream after).
    void request(std::string_view route, int status, double seconds);
    void rescan(bool ok, double seconds);
    // "ok", "failed" (a wrong user or password), "throttled" (refused without a check while its
    // address or user is slowed), "busy" (too many waiting for their check).
    void login(std::string_view result);

    // Appends the service's own families.
    void render(std::string& out) const;

private:
    struct Histogram {
        const std::vector<double>* bounds = nullptr;
        std::vector<std::uint64_t> counts; // per bound, not yet summed up
        double sum = 0;
        std::uint64_t count = 0;
        void observe(double value);
    };

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, std::uint64_t> requests_;
    std::map<std::string, Histogram> durations_;
    Histogram rescans_;
    std::uint64_t rescanFailures_ = 0;
    std::map<std::string, std::uint64_t> logins_;
};

// What the archive holds now.
struct ArchiveFigures {
    std::size_t calls = 0;
    std::map<std::string, std::size_t> callsByFormat;
    std::uint64_t indexBytes = 0; // the index's files on disk
};

void renderArchive(std::string& out, const ArchiveFigures& figures);

// Appends the recorders' families, each recorder's series labelled with its `pc` and its
// `extension`. `now` is the server's clock. A recorder an administrator hid is left out.
void renderRecorders(std::string& out, const std::vector<RecorderView>& recorders, std::time_t now);

// Reads the scrapers' token from `path`: an absolute path to a regular file of this process's
// account that no one else may read, its first line the token (at least kMetricsTokenMinLength
// characters of A-Z a-z 0-9 - . _ ~ + / =). Empty, or why not; the text never holds the token.
std::string readMetricsToken(const std::string& path, std::string& token);

// Whether an Authorization header carries `token` as its bearer token, compared in constant time.
bool bearerMatches(std::string_view authorization, std::string_view token);

} // namespace telq::web
