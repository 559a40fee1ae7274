#pragma once
// A throw-away Samba server for the delivery tests: smbd from the samba package on 127.0.0.1 with
// a port of its own, its configuration, state and user database in a temporary folder, and one
// user (the account the tests run as, with a password of the test's choosing). Shares: "calls"
// (a folder) and "small" (a 1 MiB tmpfs, to fill up). smbd runs in a session of its own, since it
// ends its whole process group when it stops, and is ended by its process id.
#include "support/TempDir.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace telq::test {

class SambaServer {
public:
    static constexpr const char* kPassword = "Tq-s3cret!pw";

    // Why the server cannot run here (empty when it can): smbd missing, or not root.
    static std::string unavailable() {
        if (::access("/usr/sbin/smbd", X_OK) != 0)
            return "smbd is not installed (scripts/deps --test)";
        if (::geteuid() != 0)
            return "smbd needs root for its user database";
        return {};
    }

    SambaServer() {
        port_ = freePort();
        user_ = ::getpwuid(::geteuid())->pw_name;
        std::filesystem::create_directories(dir_ / "share");
        std::filesystem::create_directories(dir_ / "small");
        for (const char* d : {"run", "lock", "state", "cache", "private", "ncalrpc"})
            std::filesystem::create_directories(dir_ / d);
        small_ = ::mount("tmpfs", (dir_ / "small").c_str(), "tmpfs", 0, "size=1m") == 0;
        const std::string d = dir_.path().string();
        std::ofstream(conf()) << "[global]\n"
                              << "interfaces = lo\nbind interfaces only = yes\n"
                              << "smb ports = " << port_ << "\n"
                              << "pid directory = " << d << "/run\n"
                              << "lock directory = " << d << "/lock\n"
                              << "state directory = " << d << "/state\n"
                              << "cache directory = " << d << "/cache\n"
                              << "private dir = " << d << "/private\n"
                              << "ncalrpc dir = " << d << "/ncalrpc\n"
                              << "log file = " << d << "/log.%m\n"
                              << "passdb backend = tdbsam:" << d << "/private/passdb.tdb\n"
                              << "server role = standalone server\nmap to guest = never\n"
                              << "disable netbios = yes\nload printers = no\n"
                              << "printcap name = /dev/null\ndisable spoolss = yes\n"
                              << "[calls]\npath = " << d << "/share\nread only = no\n"
                              << "[small]\npath = " << d << "/small\nread only = no\n";
        const std::string add = "printf '%s\\n%s\\n' '" + std::string(kPassword) + "' '" +
                                kPassword + "' | /usr/bin/smbpasswd -c " + conf() + " -s -a " +
                                user_ + " >/dev/null";
        if (std::system(add.c_str()) != 0)
            throw std::runtime_error("smbpasswd failed");
        start();
    }

    ~SambaServer() {
        stop();
        if (small_)
            ::umount2((dir_ / "small").c_str(), MNT_DETACH);
    }

    // Starts smbd and waits until it takes connections.
    void start() {
        if (pid_ > 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            // A test process that crashes takes its server with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const std::string c = conf();
            ::execl("/usr/sbin/smbd", "smbd", "-s", c.c_str(), "--foreground", "--no-process-group",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!accepts()) {
            if (std::chrono::steady_clock::now() > until)
                throw std::runtime_error("smbd did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Ends smbd and every child of its session at once, as a server that goes away.
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (accepts() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // A server that stops answering without closing its connections, and its return.
    void freeze() {
        if (pid_ > 0)
            ::kill(-pid_, SIGSTOP);
    }
    void thaw() {
        if (pid_ > 0)
            ::kill(-pid_, SIGCONT);
    }

    int port() const { return port_; }
    const std::string& user() const { return user_; }
    bool hasSmallShare() const { return small_; }
    std::string url(const std::string& rest) const {
        return "smb://127.0.0.1:" + std::to_string(port_) + "/" + rest;
    }
    // The share's folder on this machine.
    std::string sharePath(const std::string& rest = {}) const { return dir_ / ("share/" + rest); }
    std::string smallPath(const std::string& rest = {}) const { return dir_ / ("small/" + rest); }

private:
    std::string conf() const { return dir_ / "smb.conf"; }

    static int freePort() {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(s);
        return ntohs(a.sin_port);
    }

    bool accepts() const {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }

    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string user_;
    bool small_ = false;
};

} // namespace telq::test
