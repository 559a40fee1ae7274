/*
 * Gives tests both ends of a host channel: callbacks that keep what a server delivers and logs,
 * and plain socket helpers that act as its client. A test can hand deliver() and log() of one
 * recorder to a server, send bytes over a socket from connectRaw, read the reply with readSome,
 * and use eventually to wait until the recorded entries appear. The callbacks hold a pointer to
 * their recorder, so it must outlive them and must not move.
 */
#pragma once
// Shared pieces of the host channel tests: a recording server, raw socket clients, waits.
#include "platform/HostChannel.h"
#include "support/TempDir.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace telq::test {

using namespace std::chrono_literals;

// The defaulted == compares every field, so a test can match a whole list of deliveries in one
// check.
struct Delivered {
    bool sent;
    std::uint32_t message;
    std::intptr_t wParam, lParam;
    bool operator==(const Delivered&) const = default;
};

// Polls `done` until it holds or a generous deadline passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The deadline is looked at only after `done` has failed, so a condition that already
        // holds passes even with a limit of 0.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// What a server delivered and logged; sends answer `answer(lParam)`.
class Recording {
public:
    // Read without the lock, so set it before deliveries begin. By default an lParam of 21 answers
    // 42.
    std::function<std::int32_t(std::intptr_t)> answer = [](std::intptr_t l) {
        return static_cast<std::int32_t>(l * 2);
    };

    platform::HostChannelServer::Deliver deliver() {
        return [this](bool sent, std::uint32_t m, std::intptr_t w, std::intptr_t l) {
            {
                std::lock_guard lock(mutex_);
                delivered_.push_back({sent, m, w, l});
            }
            // The lock is released by now, so `answer` may call delivered() or block without
            // holding up readers.
            return sent ? answer(l) : 0;
        };
    }
    platform::HostChannelServer::Log log() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            logged_.push_back(text);
        };
    }
    std::vector<Delivered> delivered() const {
        std::lock_guard lock(mutex_);
        return delivered_;
    }
    std::vector<std::string> logged() const {
        std::lock_guard lock(mutex_);
        return logged_;
    }
    bool logContains(const std::string& fragment) const {
        // logged() takes the lock itself and returns a copy; holding the mutex here as well would
        // deadlock.
        for (const auto& line : logged())
            if (line.find(fragment) != std::string::npos)
                return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Delivered> delivered_;
    std::vector<std::string> logged_;
};

// A connected raw client socket; -1 when the connection failed.
inline int connectRaw(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes, `want` bytes arrived, or the limit passes.
inline std::string readSome(int fd, std::size_t want, std::chrono::milliseconds limit = 20s) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < want) {
        // Worked out anew on each pass, so the limit covers the whole read and not each wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[256];
        // Asks for no more than is missing, so later bytes stay in the socket: for 300 it asks for
        // 256, then for the 44 left if the first read came full.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

inline std::string bytes(const platform::wire::Request& r) {
    return std::string(reinterpret_cast<const char*>(r.data()), r.size());
}

// Binds a socket at `path` and closes it: what a crashed server leaves behind.
inline void leaveStaleSocket(const std::string& path) {
    // Closing a bound socket does not remove its file, so the path stays with nobody listening.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
}

} // namespace telq::test
