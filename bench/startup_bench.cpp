// telq-bench-startup: how long the recorder takes from its launch to being ready, on the virtual
// line.
//
//   telq-bench-startup [RUNS] [RECORDER]   (default 10 runs of this build's telq-recorder;
//                                          RECORDER: another build's, to compare; needs
//                                          `scripts/virtual-line start`; stop your own first)
//
// Each run starts the real telq-recorder (offscreen, its INI and home in a fresh folder, no block
// left from an earlier run) and times, from the launch: the shared block made, the device
// monitoring the line (its status text in the block), and the host channel answering a
// connection: ready. Prints the median, the fastest and the slowest of each.
#include "core/SharedBlock.h"
#include "platform/RuntimeDir.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& out) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool monitoring() {
    const int fd = ::shm_open("/CasaLumina", O_RDONLY, 0);
    if (fd < 0)
        return false;
    std::string bytes(telq::shm::kBlockSize, '\0');
    const bool whole =
        ::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return whole && telq::SharedBlock(bytes.data())
                            .text(telq::shm::StatusMessage)
                            .find("音声検知監視開始") != std::string::npos;
}

bool blockMade() {
    struct stat st {};
    return ::stat("/dev/shm/CasaLumina", &st) == 0 &&
           st.st_size == static_cast<off_t>(telq::shm::kBlockSize);
}

bool answers(const std::string& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

struct Run {
    double block = -1, monitoring = -1, ready = -1;
};

Run runOnce(const std::string& dir) {
    std::filesystem::remove_all(dir + "/home");
    std::filesystem::remove_all(dir + "/run");
    std::filesystem::remove_all(dir + "/bin/log");
    std::filesystem::remove(dir + "/bin/telq-recorder.ini");
    std::filesystem::create_directories(dir + "/home");
    std::filesystem::create_directories(dir + "/run");
    std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all);
    ::setenv("HOME", (dir + "/home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    ::shm_unlink("/CasaLumina");
    Run run;
    const auto t0 = Clock::now();
    const pid_t recorder = spawn({dir + "/bin/telq-recorder"}, dir + "/recorder.txt");
    if (recorder <= 0)
        return run;
    auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    const auto until = t0 + std::chrono::seconds(30);
    while (run.ready < 0 && Clock::now() < until) {
        if (run.block < 0 && blockMade())
            run.block = since();
        if (run.block >= 0 && run.monitoring < 0 && monitoring())
            run.monitoring = since();
        if (run.monitoring >= 0 && answers(dir + "/run/telq-recorder.sock"))
            run.ready = since();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (run.ready < 0)
        std::fprintf(stderr, "the recorder did not come up on the line:\n%s\n",
                     readFile(dir + "/recorder.txt").c_str());
    ::kill(recorder, SIGTERM);
    ::waitpid(recorder, nullptr, 0);
    return run;
}

void print(const char* what, std::vector<double> s) {
    std::sort(s.begin(), s.end());
    std::printf("  %-34s median %5.3f s, fastest %5.3f s, slowest %5.3f s\n", what, s[s.size() / 2],
                s.front(), s.back());
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    if (runs <= 0) {
        std::fprintf(stderr, "usage: telq-bench-startup [RUNS] [RECORDER]\n");
        return 2;
    }
    if (!std::getenv("PULSE_SERVER"))
        if (auto rt = telq::platform::runtimeDir())
            ::setenv("PULSE_SERVER", ("unix:" + *rt + "/pulse/native").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    std::string tmpl = (std::filesystem::temp_directory_path() / "telq-startup-XXXXXX").string();
    const std::string dir = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir + "/bin");
    const std::string recorder = argc > 2 ? argv[2] : TELQ_RECORDER;
    std::filesystem::copy_file(recorder, dir + "/bin/telq-recorder");

    std::vector<double> block, monitor, ready;
    for (int i = 0; i < runs; ++i) {
        const Run r = runOnce(dir);
        if (r.ready < 0)
            return 1;
        block.push_back(r.block);
        monitor.push_back(r.monitoring);
        ready.push_back(r.ready);
    }
    std::filesystem::remove_all(dir);
    std::printf("%s start-up, launch to (%d runs):\n", recorder.c_str(), runs);
    print("shared block made", block);
    print("line monitored (status text)", monitor);
    print("ready (host channel answers)", ready);
    return 0;
}
