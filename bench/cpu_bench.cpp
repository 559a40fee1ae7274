// telq-bench-cpu: what the whole recorder costs against parecord capturing the same line in the
// same run, at rest and while a call is recorded.
//
//   telq-bench-cpu [RUNS] [SECONDS]   (default 3 runs of 30 s each; needs `scripts/virtual-line
//                                     start`, espeak-ng and sox; stop your own recorder first)
//
// Each run starts the real telq-recorder (offscreen, automatic mode, its INI in a fresh folder)
// and parecord on the line's capture device, both left running for the run. CPU is utime + stime
// from /proc/<pid>/stat over SECONDS at rest, then over SECONDS while a spoken call plays into the
// line and the recorder records it; memory is the recorder's VmRSS and VmHWM at the end. Prints
// each run, then the range of the ratios against parecord.
#include "core/SharedBlock.h"
#include "platform/RuntimeDir.h"
#include "tests/support/RealRecorder.h"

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
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using telq::test::readFile;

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

// utime + stime of the process (all its threads) so far, in seconds.
double processCpu(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long statusKb(pid_t pid, const std::string& name) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::atol(line.c_str() + name.size() + 1);
    return -1;
}

template <typename Pred> bool waitBlock(Pred pred, int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        std::string b = telq::test::recorderBlock();
        if (pred(telq::SharedBlock(b.data())))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

struct Span {
    double recorder = 0, parecord = 0;
    double ratio() const { return parecord > 0 ? recorder / parecord : 0.0; }
};

// Both processes' CPU over the same `seconds`.
Span measure(pid_t recorder, pid_t parecord, int seconds) {
    const double r0 = processCpu(recorder), p0 = processCpu(parecord);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return {processCpu(recorder) - r0, processCpu(parecord) - p0};
}

struct Run {
    Span rest, recording;
    long rssKb = -1, hwmKb = -1, parecordRssKb = -1;
    bool ok = false;
};

void stop(pid_t pid, int signal) {
    if (pid <= 0)
        return;
    ::kill(pid, signal);
    ::waitpid(pid, nullptr, 0);
}

Run runOnce(const std::string& exe, const std::string& dir, const std::string& call, int seconds) {
    Run run;
    telq::test::freshRecorderHome(dir);
    std::filesystem::remove_all(dir + "/bin/log");
    ::shm_unlink("/CasaLumina");
    telq::test::Process recorder(exe, telq::test::recorderEnvironment(dir), dir + "/recorder.txt");
    const bool ready =
        recorder.pid() > 0 &&
        waitBlock([](const telq::SharedBlock& b) { return telq::test::monitorsTheLine(b); }, 30);
    if (!ready) {
        std::fprintf(stderr, "the recorder did not come up on the line:\n%s\n",
                     readFile(dir + "/recorder.txt").c_str());
        recorder.signal(SIGTERM);
        recorder.ended(30);
        return run;
    }
    const pid_t parecord =
        spawn({"parecord", "--device=telq_line_mic", "--rate=8000", "--channels=2",
               "--format=s16le", "--file-format=wav", dir + "/parecord.wav"},
              dir + "/parecord.txt");
    // Both settle: the recorder's start-up work and parecord's connection are not the line's.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    run.rest = measure(recorder.pid(), parecord, seconds);

    const pid_t player = spawn(
        {std::string(TELQ_SOURCE_DIR) + "/scripts/virtual-line", "play", call}, dir + "/play.txt");
    const bool recording =
        player > 0 &&
        waitBlock([](const telq::SharedBlock& b) { return b.get(telq::shm::RecState) == 2; }, 20);
    if (recording) {
        run.recording = measure(recorder.pid(), parecord, seconds);
        run.ok = true;
    } else {
        std::fprintf(stderr, "no recording started while the call played\n");
    }
    run.rssKb = statusKb(recorder.pid(), "VmRSS");
    run.hwmKb = statusKb(recorder.pid(), "VmHWM");
    run.parecordRssKb = statusKb(parecord, "VmRSS");
    if (player > 0)
        ::waitpid(player, nullptr, 0); // the call is a few seconds longer than the span
    stop(parecord, SIGINT);
    recorder.signal(SIGTERM);
    recorder.ended(30);
    return run;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    if (runs <= 0 || seconds <= 0) {
        std::fprintf(stderr, "usage: telq-bench-cpu [RUNS] [SECONDS]\n");
        return 2;
    }
    // The line's audio server for parecord and the call's player.
    if (!std::getenv("PULSE_SERVER"))
        if (auto rt = telq::platform::runtimeDir())
            ::setenv("PULSE_SERVER", ("unix:" + *rt + "/pulse/native").c_str(), 1);

    std::string tmpl = (std::filesystem::temp_directory_path() / "telq-cpu-XXXXXX").string();
    const std::string dir = ::mkdtemp(tmpl.data());
    const std::string exe = telq::test::installRecorder(dir, "telq-recorder", TELQ_RECORDER);
    // Automatic mode; a pause in the call never ends the recording within a run.
    std::ofstream(dir + "/bin/telq-recorder.ini")
        << "[DevInfoRecCond]\r\nRecMode=0\r\nRecTimesMin=1\r\nRecStopInterval=30\r\n";
    // A call longer than the span: turns of speech on both sides, repeated.
    const std::string call = dir + "/call.wav";
    const std::string make =
        "espeak-ng -v en -s 150 -w " + dir +
        "/far.wav 'Hello, this is the sales office. The order left on Monday, twelve boxes of "
        "paper, and it should reach you tomorrow morning.' && espeak-ng -v en+f3 -s 150 -w " +
        dir +
        "/near.wav 'Thank you. Could you send the invoice to the usual address? Yes, that is "
        "right.' && sox -M " +
        dir + "/far.wav " + dir + "/near.wav -r 8000 -b 16 " + dir + "/turns.wav && sox " + dir +
        "/turns.wav " + call + " repeat " + std::to_string(seconds / 3 + 10) + " trim 0 " +
        std::to_string(seconds + 8) + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "espeak-ng and sox are needed\n");
        return 1;
    }

    std::vector<Run> done;
    for (int i = 0; i < runs; ++i) {
        const Run run = runOnce(exe, dir, call, seconds);
        if (!run.ok) {
            std::filesystem::remove_all(dir);
            return 1;
        }
        std::printf("run %d: at rest recorder %.2f s, parecord %.2f s, ratio %.2f; recording "
                    "recorder %.2f s, parecord %.2f s, ratio %.2f; recorder VmRSS %.1f MB, VmHWM "
                    "%.1f MB (parecord %.1f MB)\n",
                    i + 1, run.rest.recorder, run.rest.parecord, run.rest.ratio(),
                    run.recording.recorder, run.recording.parecord, run.recording.ratio(),
                    run.rssKb / 1024.0, run.hwmKb / 1024.0, run.parecordRssKb / 1024.0);
        std::fflush(stdout);
        done.push_back(run);
    }
    auto range = [&](auto value) {
        double lo = value(done[0]), hi = lo;
        for (const Run& r : done) {
            lo = std::min(lo, value(r));
            hi = std::max(hi, value(r));
        }
        return std::pair{lo, hi};
    };
    const auto rest = range([](const Run& r) { return r.rest.ratio(); });
    const auto rec = range([](const Run& r) { return r.recording.ratio(); });
    const auto rss = range([](const Run& r) { return r.rssKb / 1024.0; });
    const auto hwm = range([](const Run& r) { return r.hwmKb / 1024.0; });
    std::printf("%d runs of %d s: CPU against parecord at rest %.2f-%.2fx (goal <= 0.8), while "
                "recording %.2f-%.2fx (goal <= 0.9); recorder VmRSS %.1f-%.1f MB, VmHWM "
                "%.1f-%.1f MB (goal 45)\n",
                runs, seconds, rest.first, rest.second, rec.first, rec.second, rss.first,
                rss.second, hwm.first, hwm.second);
    std::filesystem::remove_all(dir);
    return 0;
}
