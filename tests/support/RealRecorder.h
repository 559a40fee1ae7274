#pragma once
// The real recorder binary as the whole-process tests and the benchmarks start it: a copy in a
// folder of its own with a fresh home and runtime folder, the audio server the virtual line runs
// on, and its shared block read as another program reads it.
#include "core/SharedBlock.h"
#include "platform/RuntimeDir.h"
#include "support/TempDir.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace telq::test {

// A program with the given environment and arguments, its standard error in `errFile`; killed
// when it is dropped still running.
class Process {
public:
    Process(const std::string& exe, const std::vector<std::string>& env, const std::string& errFile,
            std::vector<std::string> args = {}) {
        std::vector<char*> envp;
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        args.insert(args.begin(), exe);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Its process id; -1 when it did not start or has ended.
    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0)
            return false;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    // The exit code of an ended process; -1 while it runs or when a signal ended it.
    int exitCode() const { return pid_ < 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    void signal(int sig) {
        if (pid_ > 0)
            ::kill(pid_, sig);
    }
    // True when the process ended within `seconds`.
    bool ended(int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (running()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// dir/bin, dir/home and a private dir/run.
inline void makeRecorderFolders(const std::string& dir) {
    for (const char* sub : {"/bin", "/home", "/run"})
        std::filesystem::create_directories(dir + sub);
    std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all);
}

// dir/home and dir/run emptied: no settings, work files or socket of an earlier start.
inline void freshRecorderHome(const std::string& dir) {
    std::filesystem::remove_all(dir + "/home");
    std::filesystem::remove_all(dir + "/run");
    makeRecorderFolders(dir);
}

// A copy of `recorder` named `name` in dir/bin, with dir/home and a private dir/run beside it; the
// copy's path.
inline std::string installRecorder(const std::string& dir, const std::string& name,
                                   const std::string& recorder) {
    makeRecorderFolders(dir);
    const std::string exe = dir + "/bin/" + name;
    std::filesystem::copy_file(recorder, exe);
    return exe;
}
inline std::string installRecorder(const TempDir& dir, const std::string& name,
                                   const std::string& recorder) {
    return installRecorder(dir.path().string(), name, recorder);
}

// The recorder's environment: dir/home and dir/run, the offscreen platform, the audio server the
// virtual adapter runs on (found the way the recorder finds it), and this process's PATH, LANG
// and sanitizer options.
inline std::vector<std::string> recorderEnvironment(const std::string& dir) {
    std::vector<std::string> env = {"HOME=" + dir + "/home", "QT_QPA_PLATFORM=offscreen",
                                    "XDG_RUNTIME_DIR=" + dir + "/run"};
    if (!std::getenv("PULSE_SERVER"))
        if (auto rt = platform::runtimeDir())
            env.push_back("PULSE_SERVER=unix:" + *rt + "/pulse/native");
    for (const char* keep : {"PATH", "PULSE_SERVER", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG"})
        if (const char* v = std::getenv(keep))
            env.push_back(std::string(keep) + "=" + v);
    return env;
}
inline std::vector<std::string> recorderEnvironment(const TempDir& dir) {
    return recorderEnvironment(dir.path().string());
}

// The recorder's shared block as another program reads it; zeros past what the file holds.
inline std::string recorderBlock() {
    std::string bytes = readFile("/dev/shm/CasaLumina");
    bytes.resize(shm::kBlockSize);
    return bytes;
}

// Whether the block's status says the device monitors the line: the recorder's start-up is done.
inline bool monitorsTheLine(const SharedBlock& block) {
    return block.text(shm::StatusMessage).find("音声検知監視開始") != std::string::npos;
}
inline bool monitorsTheLine(std::string block) {
    return monitorsTheLine(SharedBlock(block.data()));
}

// Whether the recorder installed in `dir` is up: its host channel answers and the device
// monitors the line, or, after that, it has saved what an earlier run left.
inline bool recorderIsUp(const std::filesystem::path& dir) {
    std::string b = recorderBlock();
    return std::filesystem::exists(dir / "run/telq-recorder.sock") &&
           (monitorsTheLine(b) ||
            SharedBlock(b.data()).text(shm::StatusMessage).find("を保存しました") !=
                std::string::npos);
}

} // namespace telq::test
