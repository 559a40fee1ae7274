/*
 * Starts a program with its stdout and stderr on pipes, gathers both as text and gives back its
 * exit code. The constructor forks and runs it; readUntil then polls both pipes until the output
 * satisfies the caller, and finish reads to the end and reaps the process. out() and err() hold
 * only what those two have read so far, so call them afterwards.
 */
#pragma once
// Runs telq-host as a real process with its own environment and reads what it prints.
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace telq::test {

class ToolProcess {
public:
    ToolProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::string& program = TELQ_HOST_BIN) {
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            // An inherited variable that `env` also names is left out, so the child sees one
            // value: with TZ in `env`, the entry "TZ=UTC" is dropped.
            if (!env.count(entry.substr(0, entry.find('='))))
                envText.push_back(entry);
        }
        for (const auto& [k, v] : env)
            envText.push_back(k + "=" + v);
        std::vector<std::string> argText = {program};
        argText.insert(argText.end(), args.begin(), args.end());
        // The pointers lead into argText and envText, so both lists must be complete first:
        // growing them could move the strings.
        std::vector<char*> argv, envp;
        for (auto& a : argText)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return;
        // The child's dup2 copies survive execve while the O_CLOEXEC originals close. The parent
        // must close its write ends too, or its reads would never reach the end of the stream.
        // Code 127 means the program could not be started.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~ToolProcess() {
        // After wait() the pid is reaped and may belong to another process, so it must not be
        // signalled again.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
        if (err_ >= 0)
            ::close(err_);
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& out() const { return outText_; }
    const std::string& err() const { return errText_; }

    // Reads output until `done(out)` holds, both streams end, or the limit passes.
    bool readUntil(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done(outText_)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0 || (out_ < 0 && err_ < 0))
                return false;
            // Both pipes are watched although `done` sees only stdout: a child blocked on a full
            // stderr pipe would never go on. poll skips an entry whose fd is -1.
            pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (::poll(p, 2, static_cast<int>(left)) <= 0)
                continue;
            drain(out_, p[0].revents, outText_);
            drain(err_, p[1].revents, errText_);
        }
        return true;
    }

    // Collects everything and the exit status; -1 when it had to be killed.
    int finish(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        readUntil([](const std::string&) { return false; }, limit);
        return wait();
    }

    void signal(int sig) { ::kill(pid_, sig); }

private:
    static void drain(int& fd, short revents, std::string& into) {
        // A hang-up is read as well, because output may still be in the pipe; only a read of 0 or
        // an error closes the stream.
        if (fd < 0 || !(revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            return;
        }
        ::close(fd);
        // `fd` is the member itself, so -1 tells readUntil, wait() and the destructor that this
        // stream is done.
        fd = -1;
    }
    int wait() {
        if (out_ >= 0 || err_ >= 0) // its output is still open after the limit: hung
            ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        // A process ended by a signal of its own, such as a crash, gives -1 too.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool exited_ = false;
    std::string outText_, errText_;
};

} // namespace telq::test
