// The web archive watching 500 recorders: telq-archive serve over a folder of 100,000 calls (as
// telq-bench-web makes it), first without status records, then with 500 recorders that each
// replace theirs every 60 s as the recorder does (a small writer here, the beats spread over the
// minute). Prints the service's CPU and memory in both, the time of the page /recorders, the time
// from a beat to the page showing it, and the time of telq-archive health over the same folder.
//   telq-bench-recorders [CALLS [RECORDERS [SECONDS]]]   (100000 calls, 500 recorders; 60 s of
//   measuring in each phase)
// $TELQ_ARCHIVE names another telq-archive to measure (an installed one) than the one built here.
#include "archive/CallRecord.h"
#include "archive/RecorderStatus.h"
#include "bench/ArchiveClient.h"
#include "bench/CallFolder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using namespace telq::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One service process after another runs over the same call and state folders: one builds the
// index, one is measured on calls alone, one while Writer replaces status records. What the
// service says is read by polling its pages through a logged-in Session and searching the HTML for
// row, cell and count text, so the checks depend on that markup. Writer's thread and the main
// thread share the records under one mutex. The user must be added before a service starts, since
// each start logs in, and a service is stopped before the next run uses its state.
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";
constexpr int kBeatSeconds = 60;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string pcOf(int i) {
    // The number is padded to three digits, so 7 gives pc-007, and grows past that without being
    // cut: 1000 gives pc-1000.
    char name[16];
    std::snprintf(name, sizeof name, "pc-%03d", i);
    return name;
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

// The recorders: each replaces its record whole every minute (a hidden name, then a rename),
// the beats spread evenly over the minute; `calls[i]` is what recorder i says it recorded today.
class Writer {
public:
    Writer(std::string folder, int recorders)
        : folder_(std::move(folder)), calls_(static_cast<std::size_t>(recorders)),
          seq_(static_cast<std::size_t>(recorders)) {
        fs::create_directories(folder_);
        for (auto& c : calls_)
            c = 0;
    }
    ~Writer() { stop(); }

    int size() const { return static_cast<int>(calls_.size()); }
    void setCalls(int i, std::int64_t n) { calls_[static_cast<std::size_t>(i)] = n; }

    // Callers hold mutex_ once the thread runs: the sequence number and the hidden file are both
    // per recorder, and two writes at once for the same i would mix them.
    void write(int i) {
        timeval now{};
        ::gettimeofday(&now, nullptr);
        telq::archive::RecorderStatus s;
        s.pc = pcOf(i);
        s.serial = "12345";
        s.extension = std::to_string(200 + i);
        s.device = "Microphone (TEL-Q Audio)";
        s.version = "1.2";
        s.started = telq::archive::isoLocalTime(now.tv_sec - 3600);
        // The microseconds are cut down to whole milliseconds: 123456 becomes 123.
        s.time = telq::archive::isoLocalTime(now.tv_sec, static_cast<int>(now.tv_usec / 1000));
        // Counted up before use, so a recorder's first record carries 1.
        s.seq = ++seq_[static_cast<std::size_t>(i)];
        s.adapter = true;
        s.soundServer = "PulseAudio";
        s.today = today_;
        s.callsToday = calls_[static_cast<std::size_t>(i)];
        s.workFreeBytes = 120'000'000'000;
        const std::string json = telq::archive::toJson(s);
        const std::string name = telq::archive::statusFileName(s.pc);
        // The hidden file lies in the same folder as the final one, so the rename stays within one
        // file system and a reader finds either the old record or the new one, whole.
        const std::string hidden = folder_ + "/." + name + ".tmp";
        {
            // The inner block ends the stream, and so flushes and closes it, before the rename
            // below gives the file its visible name.
            std::ofstream out(hidden, std::ios::binary | std::ios::trunc);
            out << json;
            if (!out)
                die(hidden + ": cannot be written");
        }
        if (std::rename(hidden.c_str(), (folder_ + "/" + name).c_str()) != 0)
            die(name + ": cannot be put in place");
        ++written_;
    }

    void start() {
        thread_ = std::thread([this] {
            const auto first = Clock::now();
            const int n = size();
            for (long beat = 1; !stopping_; ++beat)
                for (int i = 0; i < n && !stopping_; ++i) {
                    // Each due time is reckoned from the first moment, not from the last beat, so
                    // delays do not add up. With 500 recorders they lie 120 ms apart: recorder 1
                    // is due at 120 ms, recorder 499 at 59880 ms, and recorder 0 again at 60000
                    // ms.
                    const auto due = first + std::chrono::milliseconds(
                                                 (beat - 1) * kBeatSeconds * 1000L +
                                                 static_cast<long>(i) * kBeatSeconds * 1000L / n);
                    // Sleeps in slices of at most 200 ms, so that stop() does not have to wait for
                    // a distant beat.
                    while (!stopping_ && Clock::now() < due)
                        std::this_thread::sleep_for(std::min<Clock::duration>(
                            due - Clock::now(), std::chrono::milliseconds(200)));
                    if (!stopping_) {
                        // Held for the one write and not through the sleep, so beatNow gets its
                        // turn between beats.
                        std::lock_guard lock(mutex_);
                        write(i);
                    }
                }
        });
    }
    // A beat of recorder i now, outside its rhythm (the main thread).
    void beatNow(int i) {
        std::lock_guard lock(mutex_);
        write(i);
    }
    void stop() {
        // Set before the join, as the thread's loop has no other end. A second call, such as the
        // destructor's after main's, finds nothing to join.
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    long written() const { return written_; }

private:
    std::string folder_;
    // Taken once, when the writer is built; main has set TZ by then, so the date is that of the
    // zone it chose.
    std::string today_ = today();
    // Atomic because setCalls changes a figure without the mutex while the thread may be reading
    // it. Atomics cannot be moved, so the vector gets its full size in the constructor.
    std::vector<std::atomic<std::int64_t>> calls_;
    std::vector<std::uint64_t> seq_;
    std::atomic<bool> stopping_ = false;
    std::atomic<long> written_ = 0;
    std::mutex mutex_;
    std::thread thread_;
};

struct Figures {
    double best = 0, median = 0, worst = 0;
};

// Needs at least one figure. The median is the element at size / 2: the fifth of 9, and the sixth
// of 10, the upper of the middle two.
Figures spread(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2], ms.back()};
}

void print(const char* label, const Figures& f, const std::string& note = {}) {
    std::printf("%-34s best %7.1f ms, median %7.1f ms, worst %7.1f ms %s\n", label, f.best,
                f.median, f.worst, note.c_str());
}

int rowsIn(const std::string& page) {
    int n = 0;
    // The search text leaves the class attribute open, so a row that has further classes after
    // this one is counted too.
    for (std::size_t at = page.find("<tr class=\"recorder"); at != std::string::npos;
         at = page.find("<tr class=\"recorder", at + 1))
        ++n;
    return n;
}

// The page's figure of today's calls in the row of `pc`, or -1.
long callsShown(const std::string& page, const std::string& pc) {
    // The closing quote belongs to the search, so that pc-100 does not match the row of pc-1000.
    const std::size_t row = page.find("data-pc=\"" + pc + "\"");
    if (row == std::string::npos)
        return -1;
    const std::string cell = "<td class=\"num today\">";
    const std::size_t at = page.find(cell, row);
    // atol stops at the first character that is no digit, here the tag that follows the figure.
    return at == std::string::npos ? -1 : std::atol(page.c_str() + at + cell.size());
}

// Nothing ends the process when a Service goes out of scope; each one started has to be passed to
// stopService.
struct Service {
    pid_t pid = 0;
    int port = 0;
    Session session;
};

Service startService(const fs::path& root, const std::string& folder) {
    Service s;
    s.port = freePort();
    const std::string config = (root / "telq-archive.conf").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // serve is given its path. The port is new at each start but the state folder stays the same,
    // which lets a later start use the index of an earlier one.
    std::ofstream(config) << "[Archive]\nFolder=" << folder << "\nListen=127.0.0.1\nPort=" << s.port
                          << "\nState=" << (root / "state").string() << "\n";
    s.pid = serve(config, s.port);
    s.session = Session{s.port, {}};
    s.session.logIn(kUser, kPassword);
    return s;
}

void stopService(Service& s) {
    ::kill(s.pid, SIGTERM);
    ::waitpid(s.pid, nullptr, 0);
}

// The service's CPU over `seconds` at rest, and its memory at their end.
ProcessTimes rest(pid_t pid, int seconds, double& percent) {
    // CPU time is divided by the time that really passed, not by the seconds asked for: 0.6 s of
    // CPU over 60 s is 1 %. Several busy threads can take it above 100.
    const ProcessTimes before = sample(pid);
    const auto t = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const ProcessTimes after = sample(pid);
    percent = 100 * (after.cpuSeconds - before.cpuSeconds) / (msSince(t) / 1000);
    return after;
}

} // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int recorders = argc > 2 ? std::atoi(argv[2]) : 500;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 60;
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    // A write to a connection the other side has closed then returns an error instead of ending
    // the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path root =
        fs::temp_directory_path() / ("telq-bench-recorders-" + std::to_string(::getpid()));
    const std::string folder = (root / "TELQ").string();
    fs::create_directories(folder);
    fs::create_directories(root / "state");

    std::printf("making %d calls with records in %s\n", calls, folder.c_str());
    auto t = Clock::now();
    makeCalls(folder, calls);
    std::printf("  made in %.1f s\n", msSince(t) / 1000);
    const std::string config = (root / "telq-archive.conf").string();
    std::ofstream(config) << "[Archive]\nFolder=" << folder << "\n";
    // This config names no state folder, so it is passed here; it must be the one startService
    // writes into its config, where the login looks for the user.
    runTool({archiveTool(), "user", "add", kUser, "--role", "supervisor", "--config", config,
             "--state", (root / "state").string()},
            std::string(kPassword) + "\n");

    auto listed = [&](Service& s, const char* what) {
        t = Clock::now();
        for (;;) {
            // The count is matched with the tag ends around it, so 100000 is not found inside a
            // longer number, and a partly listed folder does not pass.
            if (s.session.fetch("GET", "/").body.find(">" + std::to_string(calls) + " 件<") !=
                std::string::npos)
                break;
            if (msSince(t) > 900000)
                die("the calls were not listed within 15 minutes");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        std::printf("%s: every call listed after %.1f s\n", what, msSince(t) / 1000);
    };
    // The first start makes the index; the service is measured from a start over it, as it
    // runs day by day.
    Service first = startService(root, folder);
    listed(first, "the first start");
    stopService(first);

    // Without recorders: the calls alone.
    Service a = startService(root, folder);
    listed(a, "service without recorders");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    double cpuWithout = 0;
    const ProcessTimes without = rest(a.pid, seconds, cpuWithout);
    std::printf("  at rest for %d s: CPU %.2f %% of a core, memory %.1f MB (peak %.1f MB)\n",
                seconds, cpuWithout, without.rssKb / 1024.0, without.peakKb / 1024.0);
    stopService(a);

    // 500 recorders beating every minute, already there when the service starts.
    Writer writer((fs::path(folder) / std::string(telq::archive::kRecordersFolder)).string(),
                  recorders);
    // Written without the lock, which is sound only because the thread starts afterwards.
    for (int i = 0; i < recorders; ++i)
        writer.write(i);
    writer.start();
    t = Clock::now();
    Service b = startService(root, folder);
    for (;;) {
        if (rowsIn(b.session.fetch("GET", "/recorders").body) == recorders)
            break;
        if (msSince(t) > 120000)
            die("the recorders were not listed within 2 minutes");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf("\nservice with %d recorders beating every %d s, all listed after %.1f s\n",
                recorders, kBeatSeconds, msSince(t) / 1000);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    double cpuWith = 0;
    // Taken just before the measuring, so the records written up front and during the settling
    // time are left out of the count.
    const long beatsBefore = writer.written();
    const ProcessTimes with = rest(b.pid, seconds, cpuWith);
    std::printf("  for %d s (%ld records replaced): CPU %.2f %% of a core (aim 5 %%), memory %.1f "
                "MB (peak %.1f MB)\n",
                seconds, writer.written() - beatsBefore, cpuWith, with.rssKb / 1024.0,
                with.peakKb / 1024.0);
    std::printf("  the recorders' part: CPU %+.2f %% of a core, memory %+.1f MB (aim 50 MB)\n",
                cpuWith - cpuWithout, (with.rssKb - without.rssKb) / 1024.0);

    std::vector<double> pageMs;
    std::size_t bytes = 0;
    for (int i = 0; i < 9; ++i) {
        const auto q = Clock::now();
        const Answer page = b.session.fetch("GET", "/recorders");
        pageMs.push_back(msSince(q));
        bytes = page.body.size();
    }
    print("\nthe page /recorders", spread(pageMs),
          "(" + std::to_string(bytes / 1024) + " KiB, aim 100 ms)");

    // A beat shown: a recorder's new figure of today's calls, polled on the page.
    std::vector<double> shownMs;
    for (int k = 1; k <= 10; ++k) {
        // Steps of 37 spread the ten beats over the list: with 500 recorders they fall on 37, 74
        // and so on up to 370.
        const int i = (k * 37) % recorders;
        // Differs in each round, so a figure left from an earlier round cannot be taken for the
        // new one, even if a small number of recorders makes i repeat.
        const long marker = 1000 + k;
        // Must come before beatNow, which copies the figure into the record it writes.
        writer.setCalls(i, marker);
        const auto beat = Clock::now();
        writer.beatNow(i);
        // The time includes writing the record, the last page fetch and up to one 20 ms pause, so
        // it is an upper bound.
        while (callsShown(b.session.fetch("GET", "/recorders").body, pcOf(i)) != marker) {
            if (msSince(beat) > 30000)
                die("a beat of " + pcOf(i) + " was not shown within 30 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        shownMs.push_back(msSince(beat));
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    print("from a beat to the page", spread(shownMs), "(10 beats, aim 2 s)");
    double cpuPolled = 0;
    const ProcessTimes after = rest(b.pid, 10, cpuPolled);
    std::printf("  at rest again for 10 s: CPU %.2f %% of a core, memory %.1f MB\n", cpuPolled,
                after.rssKb / 1024.0);
    // Read while the process still exists; stopService ends it and collects its exit status.
    const ProcessTimes end = sample(b.pid);
    stopService(b);

    // health over the same folder and state, the service stopped.
    const std::string line = (root / "health.out").string();
    std::ofstream(config) << "[Archive]\nFolder=" << folder
                          << "\nState=" << (root / "state").string() << "\n";
    t = Clock::now();
    const pid_t health = ::fork();
    if (health == 0) {
        // The child's standard output goes to a file, which the parent reads once the child has
        // ended. If the tool cannot be run, the child leaves with 127, and that shows as the exit
        // code below.
        const int out = ::open(line.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::execl(archiveTool(), archiveTool(), "health", "--config", config.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    // wait4 gives the usage of this one child, apart from the services waited for earlier. Linux
    // counts ru_maxrss in KiB, hence the division by 1024.
    rusage usage{};
    ::wait4(health, &status, 0, &usage);
    std::ifstream in(line);
    std::string said;
    std::getline(in, said);
    // An exit of -1 means the tool was ended by a signal. Only the first line of its output is
    // shown, cut to 160 bytes.
    std::printf("\ntelq-archive health: %.0f ms, %.1f MB, exit %d\n  %.160s\n", msSince(t),
                usage.ru_maxrss / 1024.0, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                said.c_str());
    std::printf("\nservice memory at the end: %.1f MB, peak %.1f MB\n", end.rssKb / 1024.0,
                end.peakKb / 1024.0);
    // The beats have gone on through the health run. They must end before the folder is removed,
    // or the next write would find no place for its file.
    writer.stop();
    fs::remove_all(root);
    return 0;
}
