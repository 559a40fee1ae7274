#pragma once
// A raw HTTP client over TCP for the front's tests: sends exactly the bytes a test gives, from a
// loopback address of its choice, and reads the answer until the server closes. Reads give up
// after 60 s so a server that hangs fails the test instead of stalling it.
#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace telq::test {

struct HttpReply {
    int status = 0;                             // 0: no answer (closed or reset first)
    std::map<std::string, std::string> headers; // names in lower case
    std::vector<std::string> cookies;           // every Set-Cookie
    std::string body;
};

inline int connectFrom(const std::string& source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything until the server closes (or resets) the connection.
inline std::string readToEnd(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

inline HttpReply parseReply(const std::string& raw) {
    HttpReply r;
    const auto end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos)
        return r;
    r.status = std::atoi(raw.c_str() + 9);
    std::size_t at = raw.find("\r\n") + 2;
    while (at < end) {
        const auto lineEnd = raw.find("\r\n", at);
        const std::string line = raw.substr(at, lineEnd - at);
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(value.begin());
        if (name == "set-cookie")
            r.cookies.push_back(value);
        r.headers[name] = value;
        at = lineEnd + 2;
    }
    r.body = raw.substr(end + 4);
    return r;
}

// One exchange on a connection of its own.
inline HttpReply exchange(int port, const std::string& bytes,
                          const std::string& source = "127.0.0.1") {
    const int fd = connectFrom(source, port);
    if (fd < 0)
        return {};
    sendAll(fd, bytes);
    HttpReply r = parseReply(readToEnd(fd));
    ::close(fd);
    return r;
}

inline HttpReply get(int port, const std::string& target, const std::string& source = "127.0.0.1",
                     const std::string& method = "GET", const std::string& extra = {}) {
    return exchange(port,
                    method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra +
                        "Connection: close\r\n\r\n",
                    source);
}

} // namespace telq::test
