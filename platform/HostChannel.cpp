#include "platform/HostChannel.h"

#include "platform/RuntimeDir.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace telq::platform {

namespace {

using Clock = std::chrono::steady_clock;
using wire::ReplyStatus;

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
std::uint64_t get64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

bool makeAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

int remainingMs(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

enum class Io { Ok, Timeout, Stopped, Error };

// Waits until `fd` can be read (or has hung up), the stop signal fires, or the deadline passes.
Io waitReadable(int fd, int stopFd, Clock::time_point deadline) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int n = ::poll(fds, stopFd >= 0 ? 2 : 1, remainingMs(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Io::Error;
        if (n == 0)
            return Io::Timeout;
        if (stopFd >= 0 && (fds[1].revents & POLLIN))
            return Io::Stopped;
        return Io::Ok;
    }
}

Io writeAll(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point deadline,
            int stopFd = -1) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
            int r = ::poll(p, stopFd >= 0 ? 2 : 1, remainingMs(deadline));
            if (r == 0)
                return Io::Timeout;
            if (r < 0 && errno != EINTR)
                return Io::Error;
            if (r > 0 && stopFd >= 0 && (p[1].revents & POLLIN))
                return Io::Stopped;
            continue;
        }
        return Io::Error;
    }
    return Io::Ok;
}

std::array<std::uint8_t, wire::kReplySize> encodeReply(ReplyStatus status, std::int32_t result) {
    std::array<std::uint8_t, wire::kReplySize> r{};
    put32(&r[0], wire::kReplyMagic);
    put16(&r[4], wire::kVersion);
    put16(&r[6], static_cast<std::uint16_t>(status));
    put32(&r[8], static_cast<std::uint32_t>(result));
    return r;
}

} // namespace

std::optional<std::string> hostChannelPath() {
    auto dir = runtimeDir();
    if (!dir)
        return std::nullopt;
    return *dir + "/" + kHostSocketName;
}

wire::Request wire::encodeRequest(bool sent, std::uint32_t message, std::int64_t wParam,
                                  std::int64_t lParam) {
    Request r{};
    put32(&r[0], kRequestMagic);
    put16(&r[4], kVersion);
    put16(&r[6], static_cast<std::uint16_t>(kRequestSize));
    put32(&r[8], sent ? kModeSend : kModePost);
    put32(&r[12], message);
    put64(&r[16], static_cast<std::uint64_t>(wParam));
    put64(&r[24], static_cast<std::uint64_t>(lParam));
    return r;
}

// Shared by the server object and its connection threads, which may outlive a stop() while a
// Deliver call of theirs is still running.
struct HostChannelServer::State {
    Deliver deliver;
    Log log;
    Options options;
    int stopFd = -1;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    int clients = 0;
    int inDeliver = 0;

    std::mutex logMutex;
    bool silenced = false;

    ~State() {
        if (stopFd >= 0)
            ::close(stopFd);
    }

    void report(const std::string& text) {
        std::lock_guard lock(logMutex);
        if (!silenced && log)
            log(text);
    }

    void reply(int fd, ReplyStatus status, std::int32_t result) {
        auto bytes = encodeReply(status, result);
        writeAll(fd, bytes.data(), bytes.size(), Clock::now() + options.ioTimeout, stopFd);
    }

    // One request on a connection; false ends the connection.
    bool serveRequest(int fd, const std::string& who, bool first) {
        std::uint8_t buf[wire::kRequestSize];
        std::size_t got = 0;
        const auto deadline = Clock::now() + options.ioTimeout;
        while (got < sizeof buf) {
            Io w = waitReadable(fd, stopFd, deadline);
            if (w == Io::Stopped || w == Io::Error)
                return false;
            if (w == Io::Timeout) {
                if (got > 0)
                    report("host channel: refused a truncated request (" + std::to_string(got) +
                           " of 32 bytes) after waiting " +
                           std::to_string(options.ioTimeout.count()) + " ms" + who);
                else if (first)
                    report("host channel: dropped a client that sent nothing within " +
                           std::to_string(options.ioTimeout.count()) + " ms" + who);
                return false;
            }
            ssize_t n = ::recv(fd, buf + got, sizeof buf - got, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n <= 0) {
                if (got > 0)
                    report("host channel: refused a truncated request (" + std::to_string(got) +
                           " of 32 bytes, then the client closed)" + who);
                return false;
            }
            std::size_t before = got;
            got += static_cast<std::size_t>(n);
            if (before < 4 && got >= 4 && get32(buf) != wire::kRequestMagic) {
                report("host channel: refused data that is not a request (bad magic " +
                       hex(get32(buf)) + ")" + who);
                reply(fd, ReplyStatus::ProtocolError, 0);
                return false;
            }
            if (before < 8 && got >= 8) {
                if (get16(buf + 4) != wire::kVersion) {
                    report("host channel: refused a request of unsupported version " +
                           std::to_string(get16(buf + 4)) + who);
                    reply(fd, ReplyStatus::ProtocolError, 0);
                    return false;
                }
                if (get16(buf + 6) != wire::kRequestSize) {
                    report("host channel: refused a request of " + std::to_string(get16(buf + 6)) +
                           " bytes (a request has 32)" + who);
                    reply(fd, ReplyStatus::ProtocolError, 0);
                    return false;
                }
            }
        }

        const std::uint32_t mode = get32(buf + 8);
        const std::uint32_t message = get32(buf + 12);
        const auto wParam = static_cast<std::intptr_t>(get64(buf + 16));
        const auto lParam = static_cast<std::intptr_t>(get64(buf + 24));
        if (mode != wire::kModePost && mode != wire::kModeSend) {
            report("host channel: refused a request of unknown mode " + std::to_string(mode) + who);
            reply(fd, ReplyStatus::ProtocolError, 0);
            return false;
        }
        if (message != options.acceptedMessage) {
            report("host channel: refused message " + hex(message) + " (" + std::to_string(wParam) +
                   ", " + std::to_string(lParam) + "); only " + hex(options.acceptedMessage) +
                   " is accepted" + who);
            reply(fd, ReplyStatus::Refused, 0);
            return false;
        }
        bool refuse = false;
        {
            std::lock_guard lock(mutex);
            refuse = stopping;
            if (!refuse)
                ++inDeliver;
        }
        if (refuse) {
            reply(fd, ReplyStatus::ShuttingDown, 0);
            return false;
        }
        const bool sent = mode == wire::kModeSend;
        std::int32_t result = deliver(sent, message, wParam, lParam);
        {
            std::lock_guard lock(mutex);
            --inDeliver;
        }
        changed.notify_all();
        auto bytes = encodeReply(ReplyStatus::Done, sent ? result : 0);
        // A poster may leave without waiting for its acknowledgement; a sender should not.
        if (writeAll(fd, bytes.data(), bytes.size(), Clock::now() + options.ioTimeout, stopFd) !=
                Io::Ok &&
            sent)
            report("host channel: the client left before taking the result of message " +
                   hex(message) + who);
        return true;
    }

    static void serveClient(std::shared_ptr<State> self, int fd, pid_t pid) {
        const std::string who = " (pid " + std::to_string(pid) + ")";
        for (bool first = true; self->serveRequest(fd, who, first); first = false) {
        }
        ::close(fd);
        {
            std::lock_guard lock(self->mutex);
            --self->clients;
        }
        self->changed.notify_all();
    }

    void acceptLoop(int listenFd) {
        for (;;) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || (fds[1].revents & POLLIN))
                return;
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    report(std::string("host channel: cannot accept a client: ") +
                           std::strerror(errno));
                    pollfd stop{stopFd, POLLIN, 0};
                    ::poll(&stop, 1, 100); // let descriptors free up instead of spinning
                }
                continue;
            }
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
                report(std::string("host channel: refused a client whose identity is unknown: ") +
                       std::strerror(errno));
                ::close(fd);
                continue;
            }
            if (cred.uid != ::geteuid()) {
                report("host channel: refused a connection from uid " + std::to_string(cred.uid) +
                       " (pid " + std::to_string(cred.pid) + "); only uid " +
                       std::to_string(::geteuid()) + " may connect");
                ::close(fd);
                continue;
            }
            bool busy = false;
            {
                std::lock_guard lock(mutex);
                busy = clients >= options.maxClients;
                if (!busy)
                    ++clients;
            }
            if (busy) {
                report("host channel: refused a client, " + std::to_string(options.maxClients) +
                       " are already connected (pid " + std::to_string(cred.pid) + ")");
                auto bytes = encodeReply(ReplyStatus::Busy, 0);
                writeAll(fd, bytes.data(), bytes.size(), Clock::now());
                ::close(fd);
                continue;
            }
            try {
                std::thread(serveClient, shared_from(), fd, cred.pid).detach();
            } catch (const std::system_error& e) {
                report(std::string("host channel: cannot serve a client: ") + e.what());
                ::close(fd);
                std::lock_guard lock(mutex);
                --clients;
            }
        }
    }

    std::weak_ptr<State> weakSelf;
    std::shared_ptr<State> shared_from() { return weakSelf.lock(); }
};

HostChannelServer::HostChannelServer(Deliver deliver, Log log)
    : HostChannelServer(std::move(deliver), std::move(log), Options{}) {}

HostChannelServer::HostChannelServer(Deliver deliver, Log log, Options options)
    : deliver_(std::move(deliver)), log_(std::move(log)), options_(options) {}

HostChannelServer::~HostChannelServer() {
    stop();
}

void HostChannelServer::report(const std::string& text) const {
    if (log_)
        log_(text);
}

int HostChannelServer::start(const std::string& path) {
    if (running())
        return -1;
    sockaddr_un addr{};
    if (!makeAddress(path, addr)) {
        report("host channel: unusable socket path \"" + path + "\"");
        return -1;
    }

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            report("host channel: \"" + path + "\" exists and is not a socket of this user");
            return -1;
        }
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0) {
            report(std::string("host channel: cannot create a socket: ") + std::strerror(errno));
            return -3;
        }
        int r = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        int err = errno;
        ::close(probe);
        if (r == 0 || err == EAGAIN || err == EINPROGRESS) {
            report("host channel: another process already listens on \"" + path + "\"");
            return -2;
        }
        if (err != ECONNREFUSED && err != ENOENT) {
            report("host channel: cannot check \"" + path + "\": " + std::strerror(err));
            return -3;
        }
        if (err == ECONNREFUSED) {
            ::unlink(path.c_str());
            report("host channel: replaced the stale socket \"" + path + "\"");
        }
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        report(std::string("host channel: cannot create a socket: ") + std::strerror(errno));
        return -3;
    }
    // Nobody can connect before listen(), so tightening the mode after bind() leaves no gap.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::stat(path.c_str(), &st) != 0 ||
        ::listen(fd, 16) != 0) {
        int err = errno;
        report("host channel: cannot listen on \"" + path + "\": " + std::strerror(err));
        ::close(fd);
        return -3;
    }

    auto state = std::make_shared<State>();
    state->deliver = deliver_;
    state->log = log_;
    state->options = options_;
    state->weakSelf = state;
    state->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->stopFd < 0) {
        report(std::string("host channel: cannot create an event: ") + std::strerror(errno));
        ::close(fd);
        ::unlink(path.c_str());
        return -3;
    }
    try {
        acceptThread_ = std::thread([state, fd] { state->acceptLoop(fd); });
    } catch (const std::system_error& e) {
        report(std::string("host channel: cannot start its thread: ") + e.what());
        ::close(fd);
        ::unlink(path.c_str());
        return -3;
    }
    state_ = std::move(state);
    listenFd_ = fd;
    path_ = path;
    inode_ = st.st_ino;
    device_ = st.st_dev;
    return 0;
}

void HostChannelServer::requestStop() {
    if (!state_)
        return;
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
}

int HostChannelServer::deliveriesInFlight() const {
    if (!state_)
        return 0;
    std::lock_guard lock(state_->mutex);
    return state_->inDeliver;
}

void HostChannelServer::stop() {
    if (!state_)
        return;
    requestStop();
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(state_->stopFd, &one, sizeof one);
    if (acceptThread_.joinable())
        acceptThread_.join();
    {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->clients == state_->inDeliver; });
    }
    {
        std::lock_guard lock(state_->logMutex);
        state_->silenced = true;
    }
    ::close(listenFd_);
    listenFd_ = -1;
    // Only our own socket: a later server may already have replaced it.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_ && st.st_dev == device_)
        ::unlink(path_.c_str());
    state_.reset();
}

HostCallResult hostCall(const std::string& path, bool sent, std::uint32_t message,
                        std::intptr_t wParam, std::intptr_t lParam,
                        std::chrono::milliseconds timeout, bool waitForReply) {
    using Status = HostCallResult::Status;
    const auto deadline = Clock::now() + timeout;
    HostCallResult out;
    auto fail = [&](Status status, std::string error) {
        out.status = status;
        out.error = std::move(error);
        return out;
    };

    sockaddr_un addr{};
    if (!makeAddress(path, addr))
        return fail(Status::Failed, "unusable socket path \"" + path + "\"");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(Status::Failed, std::string("cannot create a socket: ") + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            break;
        int err = errno;
        if (err == EINTR)
            continue;
        if (err == ENOENT)
            return fail(Status::NotRunning, "no socket at \"" + path + "\"");
        if (err == ECONNREFUSED)
            return fail(Status::NotRunning, "nobody listens on \"" + path + "\"");
        if (err == EAGAIN) { // the listener's backlog is full
            if (remainingMs(deadline) == 0)
                return fail(Status::Busy, "the listener on \"" + path + "\" accepts no more");
            ::usleep(2000);
            continue;
        }
        return fail(Status::Failed,
                    "cannot connect to \"" + path + "\": " + std::string(std::strerror(err)));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid())
        return fail(Status::Failed, "the listener on \"" + path + "\" is not of this user");

    auto request = wire::encodeRequest(sent, message, wParam, lParam);
    switch (writeAll(fd, request.data(), request.size(), deadline)) {
    case Io::Ok:
        break;
    case Io::Timeout:
        return fail(Status::Timeout, "the listener took no request within the timeout");
    default:
        return fail(Status::Failed,
                    std::string("cannot write the request: ") + std::strerror(errno));
    }
    if (!waitForReply) {
        out.status = Status::Ok;
        return out;
    }

    std::uint8_t reply[wire::kReplySize];
    std::size_t got = 0;
    while (got < sizeof reply) {
        Io w = waitReadable(fd, -1, deadline);
        if (w == Io::Timeout)
            return fail(Status::Timeout,
                        "no reply within " + std::to_string(timeout.count()) + " ms");
        if (w != Io::Ok)
            return fail(Status::Failed,
                        std::string("cannot read the reply: ") + std::strerror(errno));
        ssize_t n = ::recv(fd, reply + got, sizeof reply - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n < 0)
            return fail(Status::Failed,
                        std::string("cannot read the reply: ") + std::strerror(errno));
        if (n == 0)
            return fail(Status::ProtocolError, "the listener closed without a reply");
        got += static_cast<std::size_t>(n);
    }
    if (get32(reply) != wire::kReplyMagic || get16(reply + 4) != wire::kVersion)
        return fail(Status::ProtocolError, "the listener's reply is not understood");
    switch (static_cast<ReplyStatus>(get16(reply + 6))) {
    case ReplyStatus::Done:
        out.status = Status::Ok;
        out.result = static_cast<std::int32_t>(get32(reply + 8));
        return out;
    case ReplyStatus::Refused:
        return fail(Status::Refused, "the listener refused message " + hex(message));
    case ReplyStatus::ProtocolError:
        return fail(Status::ProtocolError, "the listener did not understand the request");
    case ReplyStatus::Busy:
        return fail(Status::Busy, "the listener has too many clients");
    case ReplyStatus::ShuttingDown:
        return fail(Status::NotRunning, "the listener is shutting down");
    }
    return fail(Status::ProtocolError, "the listener's reply is not understood");
}

} // namespace telq::platform
