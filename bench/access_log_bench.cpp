// The web archive's access log when it is large: telq-archive serve over a state folder whose
// access.log an earlier version left at 92 MB in one file, and an admin who opens its page four
// times (the newest entries, a later page, one user's entries and one call's, each of the last
// two read back to the log's start). Prints each page's time and the service's memory (from
// /proc: now and its peak), then the memory of `telq-archive audit` printing the whole log.
//   telq-bench-access-log [MB]   (92)
// $TELQ_ARCHIVE names another telq-archive to measure (an installed one) than the one built here.
#include "web/AccessLog.h"

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kAdmin = "kanri";
constexpr const char* kPassword = "bench-password";

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "telq-bench-access-log: %s\n", why.c_str());
    std::exit(1);
}

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

const char* archiveTool() {
    const char* chosen = std::getenv("TELQ_ARCHIVE");
    return chosen && *chosen ? chosen : TELQ_ARCHIVE;
}

// A year of an office's use: twenty people viewing, playing and searching calls, one entry each.
std::uint64_t writeLog(const std::string& path, std::uint64_t bytes, std::string& rareCall) {
    std::ofstream out(path, std::ios::binary);
    const char* actions[] = {"view", "play", "search", "download", "view", "play", "memo"};
    std::time_t t = 1765000000;
    std::uint64_t written = 0, entries = 0;
    std::string buffer;
    while (written < bytes) {
        telq::web::AccessEntry e;
        e.time = t += 7;
        e.user = "user" + std::to_string(entries % 20);
        e.client = "192.0.2." + std::to_string(10 + entries % 40);
        e.action = actions[entries % 7];
        if (e.action == "search") {
            e.query = "q=" + std::to_string(200 + entries % 30) + "&from=2026-12-01";
        } else {
            char stamp[15];
            std::snprintf(stamp, sizeof stamp, "2026%04llu%06llu",
                          static_cast<unsigned long long>(1000 + entries / 100000 % 1000),
                          static_cast<unsigned long long>(entries % 1000000));
            e.call = std::string("12345-") + stamp + "_" + stamp + "_12345_201__STEREO_.wav";
            if (e.action == "memo")
                e.detail = e.call.substr(0, e.call.size() - 4) + "見積.wav";
        }
        if (entries == 1000)
            rareCall = e.call;
        buffer += telq::web::toJsonLine(e);
        ++entries;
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

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

struct Answer {
    int status = 0;
    std::string head, body;
};

// One request on a connection of its own, its cookies kept.
struct Client {
    int port = 0;
    std::map<std::string, std::string> cookies;

    Answer fetch(const std::string& method, const std::string& target,
                 const std::string& body = {}) {
        const int fd = connectTo(port);
        if (fd < 0)
            die("cannot connect to the service");
        std::string r =
            method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "Connection: close\r\n";
        for (const auto& [k, v] : cookies)
            r += "Cookie: " + k + "=" + v + "\r\n";
        if (method == "POST")
            r += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n";
        r += "\r\n" + body;
        if (::send(fd, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size()))
            die("cannot send a request");
        std::string raw;
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            raw.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        const auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos || raw.size() < 12)
            die("no answer to " + target);
        Answer a{std::atoi(raw.c_str() + 9), raw.substr(0, end), raw.substr(end + 4)};
        for (std::size_t at = a.head.find("\r\nSet-Cookie: "); at != std::string::npos;
             at = a.head.find("\r\nSet-Cookie: ", at + 1)) {
            const std::size_t from = at + 14;
            const std::string pair = a.head.substr(from, a.head.find(';', from) - from);
            const auto eq = pair.find('=');
            if (eq != std::string::npos)
                cookies[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
        return a;
    }

    void logIn() {
        const Answer form = fetch("GET", "/login");
        const auto field = form.body.find("name=\"csrf\" value=\"");
        if (field == std::string::npos)
            die("the log-in page has no csrf field");
        const std::string csrf = form.body.substr(field + 19, 64);
        const Answer in =
            fetch("POST", "/login",
                  std::string("user=") + kAdmin + "&password=" + kPassword + "&csrf=" + csrf);
        if (in.status != 303)
            die("log-in refused: " + std::to_string(in.status));
    }
};

struct Memory {
    long rssKb = 0, peakKb = 0;
};

Memory memoryOf(pid_t pid) {
    Memory m;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            m.rssKb = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0)
            m.peakKb = std::atol(line.c_str() + 6);
    }
    return m;
}

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Runs the tool to its end with `input` on its standard input and its output to `output`; its
// peak memory in kB.
long runTool(const std::vector<std::string>& args, const std::string& input,
             const std::string& output = "/dev/null") {
    int in[2];
    if (::pipe(in) != 0)
        die("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::close(in[1]);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        die("cannot give the password");
    ::close(in[1]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(args[1] + " failed");
    return usage.ru_maxrss;
}

std::string percentEncode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 92;
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    std::signal(SIGPIPE, SIG_IGN);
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

    const int port = freePort();
    const std::string config = (root / "telq-archive.conf").string();
    std::ofstream(config) << "[Archive]\nFolder=" << folder << "\nListen=127.0.0.1\nPort=" << port
                          << "\nState=" << state << "\n";
    runTool({archiveTool(), "user", "add", kAdmin, "--role", "admin", "--config", config},
            std::string(kPassword) + "\n");
    std::printf("after a user change: ");
    for (const auto& item : fs::directory_iterator(state))
        if (item.path().filename().string().rfind("access.log", 0) == 0)
            std::printf("%s %.1f MB  ", item.path().filename().c_str(),
                        static_cast<double>(item.file_size()) / (1 << 20));
    std::printf("\n");

    const pid_t service = ::fork();
    if (service == 0) {
        ::execl(archiveTool(), archiveTool(), "serve", "--config", config.c_str(), nullptr);
        ::_exit(127);
    }
    for (int fd; (fd = connectTo(port)) < 0;) {
        if (::waitpid(service, nullptr, WNOHANG) == service)
            die("telq-archive serve ended");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Client admin{port, {}};
    admin.logIn();
    admin.fetch("GET", "/");
    const Memory before = memoryOf(service);
    std::printf("\nservice before the log's page: %.1f MB, peak %.1f MB\n", before.rssKb / 1024.0,
                before.peakKb / 1024.0);

    const std::pair<const char*, std::string> views[] = {
        {"the newest 100", "/log"},
        {"page 50", "/log?page=50"},
        {"one user's (to the start)", "/log?user=" + std::string(kAdmin)},
        {"one call's (to the start)", "/log?call=" + percentEncode(rareCall)},
    };
    for (const auto& [label, target] : views) {
        const auto t = Clock::now();
        const Answer a = admin.fetch("GET", target);
        const double ms = msSince(t);
        const Memory m = memoryOf(service);
        std::size_t rows = 0;
        for (std::size_t at = a.body.find("<tr class=\"entry\""); at != std::string::npos;
             at = a.body.find("<tr class=\"entry\"", at + 1))
            ++rows;
        std::printf("  %-28s %4d, %3zu rows, %8.1f ms; service now %.1f MB, peak %.1f MB\n", label,
                    a.status, rows, ms, m.rssKb / 1024.0, m.peakKb / 1024.0);
    }
    const Memory after = memoryOf(service);
    std::printf("four views: the service's peak grew by %.1f MB (%.1f MB before, %.1f MB after)\n",
                (after.peakKb - before.peakKb) / 1024.0, before.peakKb / 1024.0,
                after.peakKb / 1024.0);
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);

    const auto t = Clock::now();
    const long auditKb =
        runTool({archiveTool(), "audit", "--config", config}, "", (root / "audit.txt").string());
    std::printf("\ntelq-archive audit of the whole log: %.1f s, peak %.1f MB, %.1f MB printed\n",
                msSince(t) / 1000, auditKb / 1024.0,
                static_cast<double>(fs::file_size(root / "audit.txt")) / (1 << 20));
    fs::remove_all(root);
    return 0;
}
