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
#include "tests/support/RealRecorder.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

Run runOnce(const std::string& exe, const std::string& dir) {
    telq::test::freshRecorderHome(dir);
    std::filesystem::remove_all(dir + "/bin/log");
    std::filesystem::remove(dir + "/bin/telq-recorder.ini");
    ::shm_unlink("/CasaLumina");
    const std::vector<std::string> env = telq::test::recorderEnvironment(dir);
    Run run;
    const auto t0 = Clock::now();
    telq::test::Process recorder(exe, env, dir + "/recorder.txt");
    if (recorder.pid() <= 0)
        return run;
    auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    const auto until = t0 + std::chrono::seconds(30);
    while (run.ready < 0 && Clock::now() < until) {
        if (run.block < 0 && blockMade())
            run.block = since();
        if (run.block >= 0 && run.monitoring < 0 &&
            telq::test::monitorsTheLine(telq::test::recorderBlock()))
            run.monitoring = since();
        if (run.monitoring >= 0 && answers(dir + "/run/telq-recorder.sock"))
            run.ready = since();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (run.ready < 0)
        std::fprintf(stderr, "the recorder did not come up on the line:\n%s\n",
                     telq::test::readFile(dir + "/recorder.txt").c_str());
    recorder.signal(SIGTERM);
    recorder.ended(30);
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

    std::string tmpl = (std::filesystem::temp_directory_path() / "telq-startup-XXXXXX").string();
    const std::string dir = ::mkdtemp(tmpl.data());
    const std::string recorder = argc > 2 ? argv[2] : TELQ_RECORDER;
    const std::string exe = telq::test::installRecorder(dir, "telq-recorder", recorder);

    std::vector<double> block, monitor, ready;
    for (int i = 0; i < runs; ++i) {
        const Run r = runOnce(exe, dir);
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
