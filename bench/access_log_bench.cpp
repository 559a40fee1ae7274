// The web archive's access log when it is large: telq-archive serve over a state folder whose
// access.log an earlier version left at 92 MB in one file, and an admin who opens its page four
// times (the newest entries, a later page, one user's entries and one call's, each of the last
// two read back to the log's start). Prints each page's time and the service's memory (from
// /proc: now and its peak), then the memory of `telq-archive audit` printing the whole log.
//   telq-bench-access-log [MB]   (92)
// $TELQ_ARCHIVE names another telq-archive to measure (an installed one) than the one built here.
#include "bench/ArchiveClient.h"
#include "web/AccessLog.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace telq::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// writeLog uses only user0 to user19, so none of the entries it writes match this name, and the
// page for this user has to look through all of them.
constexpr const char* kAdmin = "kanri";
constexpr const char* kPassword = "bench-password";

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A year of an office's use: twenty people viewing, playing and searching calls, one entry each.
std::uint64_t writeLog(const std::string& path, std::uint64_t bytes, std::string& rareCall) {
    std::ofstream out(path, std::ios::binary);
    const char* actions[] = {"view", "play", "search", "download", "view", "play", "memo"};
    std::time_t t = 1765000000;
    std::uint64_t written = 0, entries = 0;
    std::string buffer;
    // written grows only when the buffer is flushed, so the loop ends right after a flush and the
    // file passes the wanted size by less than one buffer.
    while (written < bytes) {
        telq::web::AccessEntry e;
        e.time = t += 7;
        e.user = "user" + std::to_string(entries % 20);
        e.client = "192.0.2." + std::to_string(10 + entries % 40);
        // Seven actions against twenty users: the pairing shifts with each round and repeats after
        // 140 entries.
        e.action = actions[entries % 7];
        if (e.action == "search") {
            e.query = "q=" + std::to_string(200 + entries % 30) + "&from=2026-12-01";
        } else {
            // Exactly 4 + 4 + 6 digits and the terminator. Entry 1000 gives 20261000001000: the
            // digits are a counter shaped like a time stamp, not a real date, and they don't
            // repeat within 100 million entries.
            char stamp[15];
            std::snprintf(stamp, sizeof stamp, "2026%04llu%06llu",
                          static_cast<unsigned long long>(1000 + entries / 100000 % 1000),
                          static_cast<unsigned long long>(entries % 1000000));
            e.call = std::string("12345-") + stamp + "_" + stamp + "_12345_201__STEREO_.wav";
            // Takes off the four characters of .wav and adds the memo before a new ending, so the
            // detail holds the name the call has after the change.
            if (e.action == "memo")
                e.detail = e.call.substr(0, e.call.size() - 4) + "見積.wav";
        }
        // Entry 1000 is a memo (1000 % 7 = 6), so it has a call; a search would leave rareCall
        // empty. The call stands in one entry near the log's start, which makes it the longest way
        // back from the newest. A log of fewer than 1001 entries leaves rareCall empty.
        if (entries == 1000)
            rareCall = e.call;
        buffer += telq::web::toJsonLine(e);
        ++entries;
        // Writes in pieces of a little over 1 MiB, so the bench never holds the whole log in
        // memory.
        if (buffer.size() > (1 << 20)) {
            out << buffer;
            written += buffer.size();
            buffer.clear();
        }
    }
    out << buffer;
    if (!out)
        die(path + ": could not be written");
    return entries;
}

} // namespace

int main(int argc, char** argv) {
    // In units of 1 MiB: 92 becomes 96,468,992 bytes. An argument that is not a number reads as 0
    // and gives an empty log.
    const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 92;
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    // A write to a connection the service has closed then returns an error instead of ending the
    // bench.
    std::signal(SIGPIPE, SIG_IGN);
    // Each line shows as soon as it is complete, also when the output goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path root =
        fs::temp_directory_path() / ("telq-bench-access-log-" + std::to_string(::getpid()));
    const std::string folder = (root / "TELQ").string();
    const std::string state = (root / "state").string();
    fs::create_directories(folder);
    fs::create_directories(state);

    const std::string log = state + "/access.log";
    std::string rareCall;
    const std::uint64_t entries = writeLog(log, mb << 20, rareCall);
    std::printf("access.log of %.1f MB, %llu entries, in one file as an earlier version left it\n",
                static_cast<double>(fs::file_size(log)) / (1 << 20),
                static_cast<unsigned long long>(entries));

    // Chosen before the configuration is written, because both the service and the requests need
    // the same port.
    const int port = freePort();
    const std::string config = (root / "telq-archive.conf").string();
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // tool reads it.
    std::ofstream(config) << "[Archive]\nFolder=" << folder << "\nListen=127.0.0.1\nPort=" << port
                          << "\nState=" << state << "\n";
    // The account has to exist before the login below. The listing that follows shows which
    // access.log files the state folder holds once this command has run.
    runTool({archiveTool(), "user", "add", kAdmin, "--role", "admin", "--config", config},
            std::string(kPassword) + "\n", "/dev/null");
    std::printf("after a user change: ");
    for (const auto& item : fs::directory_iterator(state))
        if (item.path().filename().string().rfind("access.log", 0) == 0)
            std::printf("%s %.1f MB  ", item.path().filename().c_str(),
                        static_cast<double>(item.file_size()) / (1 << 20));
    std::printf("\n");

    const pid_t service = serve(config, port);
    Session admin{port, {}};
    admin.logIn(kAdmin, kPassword);
    // One ordinary page before the first sample, so the memory that the login and a first page
    // need counts as part of the starting figure and not as the log's.
    admin.fetch("GET", "/");
    const ProcessTimes before = sample(service);
    std::printf("\nservice before the log's page: %.1f MB, peak %.1f MB\n", before.rssKb / 1024.0,
                before.peakKb / 1024.0);

    // The order shapes the figures: a peak never falls, so each line's peak includes the views
    // before it. Only a rise from one line to the next belongs to that view.
    const std::pair<const char*, std::string> views[] = {
        {"the newest 100", "/log"},
        {"page 50", "/log?page=50"},
        {"one user's (to the start)", "/log?user=" + std::string(kAdmin)},
        {"one call's (to the start)", "/log?call=" + percentEncode(rareCall)},
    };
    for (const auto& [label, target] : views) {
        const auto t = Clock::now();
        const Answer a = admin.fetch("GET", target);
        // Taken before the sample and the row count, so neither is part of the page's time.
        const double ms = msSince(t);
        const ProcessTimes m = sample(service);
        std::size_t rows = 0;
        // Counts the opening tags of entry rows. A page without entries gives 0 rows, and an error
        // answer shows in the printed status without stopping the run.
        for (std::size_t at = a.body.find("<tr class=\"entry\""); at != std::string::npos;
             at = a.body.find("<tr class=\"entry\"", at + 1))
            ++rows;
        std::printf("  %-28s %4d, %3zu rows, %8.1f ms; service now %.1f MB, peak %.1f MB\n", label,
                    a.status, rows, ms, m.rssKb / 1024.0, m.peakKb / 1024.0);
    }
    const ProcessTimes after = sample(service);
    std::printf("four views: the service's peak grew by %.1f MB (%.1f MB before, %.1f MB after)\n",
                (after.peakKb - before.peakKb) / 1024.0, before.peakKb / 1024.0,
                after.peakKb / 1024.0);
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);

    // The service has ended by now, so the audit does not compete with it for the machine.
    const auto t = Clock::now();
    // runTool hands back the tool's own peak in kB, apart from the service's. The output goes to a
    // file because its size is printed next.
    const long auditKb =
        runTool({archiveTool(), "audit", "--config", config}, "", (root / "audit.txt").string());
    std::printf("\ntelq-archive audit of the whole log: %.1f s, peak %.1f MB, %.1f MB printed\n",
                msSince(t) / 1000, auditKb / 1024.0,
                static_cast<double>(fs::file_size(root / "audit.txt")) / (1 << 20));
    // Comes last, since the line above still reads the size of audit.txt.
    fs::remove_all(root);
    return 0;
}
