// The web archive through its real HTTP front on loopback: telq-archive serve over a folder of
// 100,000 calls (sparse WAVs of one to ten minutes with call records, and one hour-long call of
// real sound), timed from a client of plain sockets as a browser uses it: a search's answer, a
// list page, the call page and picture of the hour-long call; then 20 clients playing different
// calls at 2.0 (each reading 64,000 bytes of audio a second, twice the real time of 8 kHz 16-bit
// stereo), first alone for the service's CPU per stream, then while 5 clients search. A player
// starves when it has received less than it has played. Prints milliseconds, the players'
// margins, the service's CPU and its memory (from /proc). /metrics is timed with the pages.
//   telq-bench-web [CALLS [SECONDS]]   (100000 calls; 20 s for each playing phase)
// $TELQ_ARCHIVE names another telq-archive to measure (an installed one) than the one built here.
#include "archive/CallRecord.h"
#include "bench/ArchiveClient.h"
#include "bench/CallFolder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace telq::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kSpeed = 2.0;
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Sound for `seconds` after a WAV's header, the parties taking turns every ten seconds.
void writeSound(std::ostream& out, std::uint32_t seconds) {
    std::vector<std::int16_t> block(8000 * 2);
    std::mt19937 random(11);
    for (std::uint32_t s = 0; s < seconds; ++s) {
        const bool farTalks = (s / 10) % 2 == 0;
        const int level = 2000 + static_cast<int>(random() % 12000);
        for (std::size_t i = 0; i < 8000; ++i) {
            const auto v =
                static_cast<std::int16_t>(static_cast<int>(random() % (2 * level)) - level);
            block[2 * i] = farTalks ? v : static_cast<std::int16_t>(v / 40);
            block[2 * i + 1] = farTalks ? static_cast<std::int16_t>(v / 40) : v;
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 2));
    }
}

void fillWithSound(const std::string& path, std::uint32_t seconds) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(44);
    writeSound(out, seconds);
    if (!out)
        die(path + ": could not be written");
}

// An hour of real sound: the picture reads every sample of it.
MadeCall makeHourCall(const std::string& folder) {
    const std::uint32_t seconds = 3600;
    const std::time_t start = 1797217200 + 600;
    const std::string name = nameOf(start, "201", "一時間");
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out << wavHeader(seconds * kBytesPerSecond);
    writeSound(out, seconds);
    if (!out)
        die(name + ": could not be written");
    out.close();
    writeRecord(folder, name, start, seconds, "201", "一時間");
    return {name, seconds};
}

// --- measuring ----------------------------------------------------------------------------------

struct Figures {
    double best = 0, median = 0, worst = 0;
};

Figures spread(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2], ms.back()};
}

Figures timed(Session& s, const std::string& target, int times, int* status = nullptr,
              std::size_t* bytes = nullptr) {
    std::vector<double> ms;
    for (int i = 0; i < times; ++i) {
        const auto t = Clock::now();
        Answer a = s.fetch("GET", target);
        ms.push_back(msSince(t));
        if (status)
            *status = a.status;
        if (bytes)
            *bytes = a.body.size();
    }
    return spread(ms);
}

// The label padded to `columns` on a terminal, where a Japanese character takes two.
std::string padded(const std::string& label, std::size_t columns) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < label.size();) {
        const auto c = static_cast<unsigned char>(label[i]);
        const std::size_t bytes = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        width += bytes >= 3 ? 2 : 1;
        i += bytes;
    }
    return label + std::string(width < columns ? columns - width : 0, ' ');
}

void print(const std::string& label, const Figures& f, const std::string& note = {}) {
    std::printf("%s best %7.1f ms, median %7.1f ms, worst %7.1f ms %s\n", padded(label, 36).c_str(),
                f.best, f.median, f.worst, note.c_str());
}

// A player at 2.0: asks for the whole file from its start and reads it as a browser's media
// buffer does, at most 512 KiB ahead of what it has played; it plays from the first 64 KiB on.
struct Player {
    std::string name;
    double worstMarginS = 1e9; // the least audio it held ahead of the play position, in seconds
    std::uint64_t received = 0;
    bool starved = false;
    std::string error;
};

void play(int port, const std::map<std::string, std::string>& cookies, Player& p,
          Clock::time_point until) {
    Session s{port, cookies};
    const int fd = connectTo(port);
    if (fd < 0) {
        p.error = "no connection";
        return;
    }
    const std::string req =
        s.request("GET", "/call/" + percentEncode(p.name) + "/audio", "Range: bytes=0-\r\n");
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    const double rate = kBytesPerSecond * kSpeed;
    std::string head;
    char buf[16384];
    bool inBody = false;
    Clock::time_point playing{};
    std::uint64_t needed = 0;
    while (Clock::now() < until) {
        if (inBody && playing != Clock::time_point{}) {
            const double played = std::chrono::duration<double>(Clock::now() - playing).count();
            needed = static_cast<std::uint64_t>(played * rate);
            const double margin = (double(p.received) - double(needed)) / rate;
            p.worstMarginS = std::min(p.worstMarginS, margin);
            if (p.received < needed)
                p.starved = true;
            if (p.received > needed + 512 * 1024) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            p.error = n == 0 ? "the service closed the stream" : std::strerror(errno);
            break;
        }
        if (!inBody) {
            head.append(buf, static_cast<std::size_t>(n));
            const auto end = head.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            const int status = std::atoi(head.c_str() + 9);
            if (status != 206 && status != 200) {
                p.error = "status " + std::to_string(status);
                break;
            }
            inBody = true;
            p.received = head.size() - end - 4;
        } else {
            p.received += static_cast<std::uint64_t>(n);
        }
        if (playing == Clock::time_point{} && p.received >= 65536)
            playing = Clock::now();
    }
    ::close(fd);
}

struct PhaseResult {
    std::vector<Player> players;
    std::vector<double> searchMs;
    std::vector<double> refusedMs; // answers other than 200 (429: over the rate per address)
    double serviceCpuS = 0;
    double seconds = 0;
};

PhaseResult playPhase(int port, const std::map<std::string, std::string>& cookies, pid_t service,
                      const std::vector<MadeCall>& calls, int searchers, int seconds) {
    PhaseResult r;
    for (const auto& c : calls) {
        Player p;
        p.name = c.name;
        r.players.push_back(p);
    }
    std::mutex lock;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    const ProcessTimes before = sample(service);
    const auto t = Clock::now();
    std::vector<std::thread> threads;
    for (auto& p : r.players)
        threads.emplace_back([&, pp = &p] { play(port, cookies, *pp, until); });
    const char* queries[] = {"田中", "２０１", "見積", "2026/12/1", "desk-7", "折り返し"};
    for (int i = 0; i < searchers; ++i) {
        threads.emplace_back([&, i] {
            Session s{port, cookies};
            for (int n = i; Clock::now() < until; ++n) {
                const auto q = Clock::now();
                const int status = s.fetch("GET", "/?q=" + percentEncode(queries[n % 6])).status;
                {
                    std::lock_guard g(lock);
                    (status == 200 ? r.searchMs : r.refusedMs).push_back(msSince(q));
                }
                // A person's next keystroke: a search every 200 ms, 25 a second from the five,
                // within what the service allows one address.
                std::this_thread::sleep_until(q + std::chrono::milliseconds(200));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    r.seconds = msSince(t) / 1000;
    r.serviceCpuS = sample(service).cpuSeconds - before.cpuSeconds;
    return r;
}

void report(const PhaseResult& r) {
    int starved = 0;
    double worst = 1e9, slowest = 1e18;
    for (const auto& p : r.players) {
        if (!p.error.empty())
            std::printf("  player of %s: %s\n", p.name.c_str(), p.error.c_str());
        starved += p.starved || !p.error.empty();
        worst = std::min(worst, p.worstMarginS);
        slowest = std::min(slowest, double(p.received) / r.seconds);
    }
    std::printf("  players starved: %d of %zu; least audio held ahead: %.2f s; slowest reader "
                "%.0f kB/s (playing needs %.0f kB/s)\n",
                starved, r.players.size(), worst, slowest / 1000, kBytesPerSecond * kSpeed / 1000);
    std::printf("  service CPU: %.1f %% of a core in all, %.2f %% per stream\n",
                100 * r.serviceCpuS / r.seconds,
                100 * r.serviceCpuS / r.seconds / double(r.players.size()));
    if (!r.searchMs.empty())
        print("  searches meanwhile", spread(r.searchMs),
              "(" + std::to_string(r.searchMs.size()) + " searches, " +
                  std::to_string(r.refusedMs.size()) + " not answered 200)");
}

} // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each figure as it comes, also into a file
    const fs::path root =
        fs::temp_directory_path() / ("telq-bench-web-" + std::to_string(::getpid()));
    const std::string folder = (root / "TELQ").string();
    fs::create_directories(folder);
    fs::create_directories(root / "state");

    std::printf("making %d calls with records and one hour-long call in %s\n", calls,
                folder.c_str());
    auto t = Clock::now();
    std::vector<MadeCall> made = makeCalls(folder, calls);
    const MadeCall hour = makeHourCall(folder);
    // Twenty different calls long enough to play through a phase at 2.0, given sound: the
    // streams read it from the disk's cache, not zeros of a hole.
    std::vector<MadeCall> playable;
    for (const auto& c : made)
        if (c.seconds >= static_cast<std::uint32_t>(seconds * kSpeed) + 30 && playable.size() < 20)
            playable.push_back(c);
    for (const auto& c : playable)
        fillWithSound(folder + "/" + c.name, c.seconds);
    made.clear();
    made.shrink_to_fit();
    std::printf("  made in %.1f s\n", msSince(t) / 1000);
    ::sync();

    const int port = freePort();
    const std::string config = (root / "telq-archive.conf").string();
    std::ofstream(config) << "[Archive]\nFolder=" << folder << "\nListen=127.0.0.1\nPort=" << port
                          << "\nState=" << (root / "state").string() << "\nMetrics=yes\n";
    runTool({archiveTool(), "user", "add", kUser, "--role", "supervisor", "--config", config},
            std::string(kPassword) + "\n");

    t = Clock::now();
    const pid_t service = serve(config, port);
    Session s{port, {}};
    std::printf("service answering after:             %.1f s (its first index of %d calls)\n",
                msSince(t) / 1000, calls + 1);
    s.logIn(kUser, kPassword);
    // The first index may go on after the port opens: wait until the list holds every call.
    t = Clock::now();
    std::size_t bytes = 0;
    int status = 0;
    for (;;) {
        const Answer a = s.fetch("GET", "/?q=" + percentEncode("一時間"));
        if (a.body.find(percentEncode(hour.name)) != std::string::npos ||
            a.body.find(hour.name) != std::string::npos)
            break;
        if (msSince(t) > 600000)
            die("the hour-long call was not listed within ten minutes");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf("every call listed after:             %.1f s more\n", msSince(t) / 1000);

    std::printf("\nalone, each asked 7 times (aims: search 100 ms, list page 50 ms, picture 300 "
                "ms)\n");
    const std::string hourPage = "/call/" + percentEncode(hour.name);
    const std::pair<std::string, std::string> asked[] = {
        {"search \"田中\"", "/?q=" + percentEncode("田中")},
        {"search \"２０１\"", "/?q=" + percentEncode("２０１")},
        {"search \"2026/12/1\"", "/?q=" + percentEncode("2026/12/1")},
        {"search \"desk-7\"", "/?q=desk-7"},
        {"search \"一時間\"", "/?q=" + percentEncode("一時間")},
        {"search \"無い言葉\"", "/?q=" + percentEncode("無い言葉")},
        {"list, first page", "/"},
        {"list, page 1000", "/?page=1000"},
        {"list, extension 205", "/?ext=205"},
        {"list, one day", "/?from=2026-12-01&to=2026-12-01"},
        {"page of the hour-long call", hourPage},
        {"its picture.svg", hourPage + "/picture.svg"},
        {"/metrics", "/metrics"},
    };
    for (const auto& [label, target] : asked) {
        const Figures f = timed(s, target, 7, &status, &bytes);
        print(label, f,
              "(" + std::to_string(status) + ", " + std::to_string(bytes / 1024) + " KiB)");
    }
    const ProcessTimes rest = sample(service);
    std::printf("service memory now %.1f MB, peak %.1f MB\n", rest.rssKb / 1024.0,
                rest.peakKb / 1024.0);

    std::printf("\n20 players at 2.0 for %d s\n", seconds);
    report(playPhase(port, s.cookies, service, playable, 0, seconds));
    std::printf("\n20 players at 2.0 while 5 clients search, for %d s\n", seconds);
    report(playPhase(port, s.cookies, service, playable, 5, seconds));

    const ProcessTimes end = sample(service);
    std::printf("\nservice memory: now %.1f MB, peak %.1f MB (aim 150 MB)\n", end.rssKb / 1024.0,
                end.peakKb / 1024.0);
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);
    fs::remove_all(root);
    return 0;
}
