#pragma once
// What the web archive's benchmarks share: telq-archive run and served, a client of plain sockets
// on loopback that logs in and keeps its cookies (the web tests' HttpClient reads its answers),
// and the service's CPU and memory from /proc. The includer defines TELQ_ARCHIVE, the
// telq-archive built here.
#include "tests/web/HttpClient.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace telq::bench {

// Ends the benchmark with `why` after its program's name.
[[noreturn]] inline void die(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
    std::exit(1);
}

// $TELQ_ARCHIVE names another telq-archive to measure (an installed one) than the one built here.
inline const char* archiveTool() {
    const char* chosen = std::getenv("TELQ_ARCHIVE");
    return chosen && *chosen ? chosen : TELQ_ARCHIVE;
}

inline int freePort() {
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

// A connection to the service on loopback, or -1.
inline int connectTo(int port) {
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
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline std::string percentEncode(const std::string& s) {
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

// Runs telq-archive (args[0]) to its end with `input` on its standard input and its output to
// `output` (empty: this program's); its peak memory in kB.
inline long runTool(const std::vector<std::string>& args, const std::string& input,
                    const std::string& output = {}) {
    int in[2];
    if (::pipe(in) != 0)
        die("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::close(in[1]);
        if (!output.empty()) {
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
        }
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string command;
        for (std::size_t i = 1; i < args.size() && args[i].rfind("--", 0) != 0; ++i)
            command += (command.empty() ? "" : " ") + args[i];
        die(command + " failed");
    }
    return usage.ru_maxrss;
}

// telq-archive serve with `config`, once its `port` takes a connection.
inline pid_t serve(const std::string& config, int port) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(archiveTool(), archiveTool(), "serve", "--config", config.c_str(), nullptr);
        ::_exit(127);
    }
    int fd;
    while ((fd = connectTo(port)) < 0) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            die("telq-archive serve ended");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
    return pid;
}

using Answer = test::HttpReply; // a chunked body as sent, undecoded

// A browser's requests, each on a connection of its own, its cookies kept.
struct Session {
    int port = 0;
    std::map<std::string, std::string> cookies;

    std::string request(const std::string& method, const std::string& target,
                        const std::string& extra = {}, const std::string& body = {}) const {
        std::string r = method + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
        if (!cookies.empty()) {
            r += "Cookie: ";
            for (const auto& [k, v] : cookies)
                r += k + "=" + v + "; ";
            r.resize(r.size() - 2);
            r += "\r\n";
        }
        r += extra;
        if (method == "POST")
            r += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n";
        return r + "\r\n" + body;
    }

    // One request on a connection of its own, read to its end.
    Answer fetch(const std::string& method, const std::string& target,
                 const std::string& body = {}) {
        const int fd = connectTo(port);
        if (fd < 0)
            die("cannot connect to the service");
        const std::string req = request(method, target, {}, body);
        if (!test::sendAll(fd, req))
            die("cannot send a request");
        Answer a = test::parseReply(test::readToEnd(fd));
        ::close(fd);
        if (a.status == 0)
            die("no answer to " + target);
        for (const std::string& cookie : a.cookies) {
            const std::string pair = cookie.substr(0, cookie.find(';'));
            const auto eq = pair.find('=');
            if (eq != std::string::npos)
                cookies[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
        return a;
    }

    // The log-in form, then its post with the form's token.
    void logIn(const std::string& user, const std::string& password) {
        const Answer form = fetch("GET", "/login");
        const auto field = form.body.find("name=\"csrf\"");
        if (field == std::string::npos)
            die("the log-in page has no csrf field");
        const auto open = form.body.rfind('<', field);
        const auto close = form.body.find('>', field);
        const auto value = form.body.find("value=\"", open);
        if (value == std::string::npos || value > close)
            die("the csrf field has no value");
        const std::string csrf =
            form.body.substr(value + 7, form.body.find('"', value + 7) - value - 7);
        const Answer in =
            fetch("POST", "/login",
                  "user=" + percentEncode(user) + "&password=" + percentEncode(password) +
                      "&csrf=" + percentEncode(csrf));
        if (in.status != 303 && in.status != 302)
            die("log-in refused: " + std::to_string(in.status));
    }
};

struct ProcessTimes {
    double cpuSeconds = 0;
    long rssKb = 0;
    long peakKb = 0; // VmHWM: the most it has held
};

inline ProcessTimes sample(pid_t pid) {
    ProcessTimes t;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
        // Fields after the command: state is the 3rd, utime the 14th and stime the 15th.
        std::vector<std::string> f;
        std::size_t at = close + 2;
        while (at < text.size()) {
            const auto sp = text.find(' ', at);
            f.push_back(text.substr(at, sp - at));
            if (sp == std::string::npos)
                break;
            at = sp + 1;
        }
        if (f.size() > 13)
            t.cpuSeconds =
                double(std::stoll(f[11]) + std::stoll(f[12])) / double(::sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            t.rssKb = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0)
            t.peakKb = std::atol(line.c_str() + 6);
    }
    return t;
}

} // namespace telq::bench
