// telq-bench-capture: what the capture path costs and whether it loses anything, on the virtual
// line adapter, beside parecord capturing the same device in the same run.
//
//   telq-bench-capture [SECONDS]      (default 60; needs `scripts/virtual-line start`)
//   telq-bench-capture --onset        how much of a call's first word an automatic recording
//                                     misses, whether the pre-roll joins the rest sample for
//                                     sample, and the whole recorder's CPU while it records
//                                     against parecord on the same device for the same time
//                                     (runs the real recorder; stop your own first)
//
// Prints: fidelity of the recorded call against the samples fed, D, CPU time of telq-record-once
// and of parecord and their ratio, and the time the trailing-silence cut takes on a one-minute and
// a one-hour file.
#include "core/RiffWriter.h"
#include "core/SharedBlock.h"
#include "core/WaveFormat.h"
#include "platform/RuntimeDir.h"
#include "tests/support/RealRecorder.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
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
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

double cpuSeconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time a running process has used so far.
double processCpu(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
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

double waitCpu(pid_t pid) {
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return cpuSeconds(usage);
}

// A call that never repeats itself: a louder far party on the left, a quieter near party on
// the right, both pseudo-random so that any gap, duplicate or shift shows.
std::string makeCall(int seconds) {
    std::string data;
    data.reserve(static_cast<std::size_t>(seconds) * 32000);
    std::uint32_t x = 2463534242u;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int i = 0; i < seconds * 8000; ++i) {
        auto left = static_cast<std::int16_t>(static_cast<std::int32_t>(next() % 16001) - 8000);
        auto right = static_cast<std::int16_t>(static_cast<std::int32_t>(next() % 6001) - 3000);
        data.append(reinterpret_cast<const char*>(&left), 2);
        data.append(reinterpret_cast<const char*>(&right), 2);
    }
    return data;
}

void writeWav(const std::string& path, const std::string& data) {
    telq::WaveFormat format{1, 2, 8000, 32000, 4, 16, 0};
    telq::RiffWriter writer;
    writer.create(path, format);
    writer.append(data.data(), data.size());
    writer.finish();
}

// Sample data of a WAV file: what follows its "data" chunk header.
std::string wavData(const std::string& file) {
    auto at = file.find("data");
    if (at == std::string::npos || at + 8 > file.size())
        return {};
    return file.substr(at + 8);
}

struct Fidelity {
    bool found = false;
    std::size_t firstMismatch = 0;
    std::size_t offset = 0;     // bytes recorded before the call began
    std::size_t compared = 0;   // bytes of the call found in the recording
    std::size_t mismatched = 0; // bytes that differ from what was fed
};

Fidelity compare(const std::string& fed, const std::string& recorded) {
    Fidelity f;
    const std::size_t probe = 4096;
    auto at = recorded.find(fed.substr(0, probe));
    if (at == std::string::npos)
        return f;
    f.found = true;
    f.offset = at;
    f.compared = std::min(fed.size(), recorded.size() - at);
    for (std::size_t i = 0; i < f.compared; ++i)
        if (fed[i] != recorded[at + i] && f.mismatched++ == 0)
            f.firstMismatch = i;
    return f;
}

void printFidelity(const char* who, const Fidelity& f, std::size_t fed) {
    if (!f.found) {
        std::printf("%-16s call not found in the recording\n", who);
        return;
    }
    std::printf("%-16s call found at byte %zu; %zu of %zu bytes present, %zu differ%s\n", who,
                f.offset, f.compared, fed, f.mismatched,
                f.compared == fed && f.mismatched == 0 ? "  => sample-exact" : "");
    if (f.mismatched)
        std::printf("%-16s first difference %.3f s into the call\n", "", f.firstMismatch / 32000.0);
}

double cutMilliseconds(const std::string& path, std::size_t seconds) {
    telq::WaveFormat format{1, 2, 8000, 32000, 4, 16, 0};
    telq::RiffWriter writer;
    writer.create(path, format);
    std::string second(32000, '\x11');
    for (std::size_t i = 0; i < seconds; ++i)
        writer.append(second.data(), second.size());
    ::sync(); // what was written reaches the disk first: only the cut is timed
    auto start = Clock::now();
    writer.finishWithCut(10 * 32000);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Where `piece` (whole frames) lies in `fed` when it is not there byte for byte: the frame offset
// with the highest correlation over both channels.
std::size_t bestMatch(const std::string& fed, const std::string& piece) {
    auto sample = [](const std::string& d, std::size_t i) {
        return static_cast<double>(static_cast<std::int16_t>(
            static_cast<std::uint8_t>(d[i]) | (static_cast<std::uint8_t>(d[i + 1]) << 8)));
    };
    std::size_t best = std::string::npos;
    double bestScore = 0;
    for (std::size_t at = 0; at + piece.size() <= fed.size(); at += 4) {
        double score = 0;
        for (std::size_t i = 0; i + 1 < piece.size(); i += 2)
            score += sample(fed, at + i) * sample(piece, i);
        if (score > bestScore) {
            bestScore = score;
            best = at;
        }
    }
    return best;
}

// The real recorder in mode 0 in a fresh home; a spoken call played into the line after a
// second of silence. The saved file starts where the recording started: finding its first
// samples in what was fed tells how much of the speech came before it.
int measureOnset() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "telq-onset-XXXXXX").string();
    const std::string dir = ::mkdtemp(tmpl.data());
    const std::string exe = telq::test::installRecorder(dir, "telq-recorder", TELQ_RECORDER);
    std::ofstream(dir + "/bin/telq-recorder.ini")
        << "[DevInfoRecCond]\r\nRecMode=0\r\nRecTimesMin=1\r\nRecStopInterval=10\r\n";
    const std::string call = dir + "/call.wav";
    std::string make = "espeak-ng -v en -s 140 -w " + dir +
                       "/speech.wav 'Good morning, this is a call' && sox " + dir +
                       "/speech.wav -r 8000 -c 2 -b 16 " + call + " pad 1 14";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "espeak-ng and sox are needed\n");
        return 1;
    }
    // The recorder gets its own runtime folder; the audio server, for the player and parecord
    // too, stays where the line runs.
    const std::string lineRuntime = telq::platform::runtimeDir().value_or("/tmp");
    if (!std::getenv("PULSE_SERVER"))
        ::setenv("PULSE_SERVER", ("unix:" + lineRuntime + "/pulse/native").c_str(), 1);
    telq::test::Process recorder(exe, telq::test::recorderEnvironment(dir), dir + "/recorder.txt");
    auto waitBlock = [&](auto pred, int seconds) {
        for (int i = 0; i < seconds * 20; ++i) {
            std::string b = telq::test::recorderBlock();
            if (pred(telq::SharedBlock(b.data())))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    bool ready =
        waitBlock([](const telq::SharedBlock& b) { return telq::test::monitorsTheLine(b); }, 20);
    // The call plays in the background; while the recorder records, parecord records the same
    // device, and both processes' CPU is taken over that same span.
    pid_t player =
        ready ? spawn({std::string(TELQ_SOURCE_DIR) + "/scripts/virtual-line", "play", call},
                      dir + "/play.txt")
              : -1;
    const bool recording =
        player > 0 &&
        waitBlock([](const telq::SharedBlock& b) { return b.get(telq::shm::RecState) == 2; }, 20);
    double recorderCpu = 0, parecordCpu = 0, spanSeconds = 0;
    bool saved = false;
    if (recording) {
        const double before = processCpu(recorder.pid());
        const auto from = Clock::now();
        pid_t parecord = spawn({"parecord", "--device=telq_line_mic", "--rate=8000", "--channels=2",
                                "--format=s16le", "--file-format=wav", dir + "/parecord.wav"},
                               dir + "/parecord.txt");
        saved = waitBlock(
            [](const telq::SharedBlock& b) {
                return b.get(telq::shm::RecState) == 0 && !b.text(telq::shm::SavedFilePath).empty();
            },
            60);
        recorderCpu = processCpu(recorder.pid()) - before;
        spanSeconds = std::chrono::duration<double>(Clock::now() - from).count();
        if (parecord > 0) {
            ::kill(parecord, SIGINT);
            parecordCpu = waitCpu(parecord);
        }
    }
    if (player > 0)
        ::waitpid(player, nullptr, 0);
    std::string b = telq::test::recorderBlock();
    const std::string savedPath = telq::SharedBlock(b.data()).text(telq::shm::SavedFilePath);
    recorder.signal(SIGTERM);
    recorder.ended(30);
    if (!saved) {
        std::fprintf(stderr, "no recording was saved\n");
        return 1;
    }
    const std::string fed = wavData(readFile(call)), got = wavData(readFile(savedPath));
    // The first sample of either channel above a whisper (-54 dBFS).
    auto firstSound = [](const std::string& data) {
        for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
            auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(data[i]) |
                                               (static_cast<std::uint8_t>(data[i + 1]) << 8));
            if (v > 64 || v < -64)
                return i - i % 4;
        }
        return data.size();
    };
    const std::size_t onset = firstSound(fed), heard = firstSound(got);
    auto found = heard < got.size() ? fed.find(got.substr(heard, 4096)) : std::string::npos;
    if (found == std::string::npos && heard < got.size())
        found = bestMatch(fed, got.substr(heard, 4096)); // a server that resamples (PipeWire)
    if (found == std::string::npos || found < heard) {
        std::fprintf(stderr, "the recording's start is not in the call\n");
        return 1;
    }
    const std::size_t start = found - heard;
    std::printf("first voiced sample fed at %.3f s; recording starts at %.3f s of the call\n",
                onset / 32000.0, start / 32000.0);
    std::printf("onset lost: %.0f ms (goal 0); pre-roll before the first voiced sample: %.0f ms\n",
                start > onset ? (start - onset) / 32.0 : 0.0,
                onset > start ? (onset - start) / 32.0 : 0.0);
    // The saved file against the call from where it starts: the pre-roll and the live part must
    // be one run of the line's samples.
    const std::size_t overlap = std::min(fed.size() - start, got.size());
    std::size_t differ = 0, firstDiffer = overlap;
    for (std::size_t i = 0; i < overlap; ++i)
        if (fed[start + i] != got[i] && differ++ == 0)
            firstDiffer = i;
    std::printf("pre-roll joins the live part: %s (%zu of %zu bytes differ",
                differ == 0 ? "sample-exact" : "NO", differ, overlap);
    if (differ)
        std::printf(", first at %.3f s", firstDiffer / 32000.0);
    std::printf(")\n");
    std::printf("CPU while recording (%.1f s): recorder %.3f s, parecord %.3f s, ratio %.2f "
                "(goal <= 1.0)\n",
                spanSeconds, recorderCpu, parecordCpu,
                parecordCpu > 0 ? recorderCpu / parecordCpu : 0.0);
    std::filesystem::remove_all(dir);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--onset")
        return measureOnset();
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: telq-bench-capture [SECONDS]\n");
        return 2;
    }
    if (!std::getenv("PULSE_SERVER"))
        if (auto rt = telq::platform::runtimeDir())
            ::setenv("PULSE_SERVER", ("unix:" + *rt + "/pulse/native").c_str(), 1);

    std::string tmpl = (std::filesystem::temp_directory_path() / "telq-bench-XXXXXX").string();
    const std::string dir = ::mkdtemp(tmpl.data());
    const std::string call = dir + "/call.wav", parec = dir + "/parecord.wav";
    const std::string fed = makeCall(seconds);
    writeWav(call, fed);
    std::filesystem::create_directories(dir + "/rec");

    pid_t once = spawn({TELQ_RECORD_ONCE, std::to_string(seconds + 5), "--folder", dir + "/rec",
                        "--log", dir + "/log"},
                       dir + "/once.txt");
    pid_t parecord = spawn({"parecord", "--device=telq_line_mic", "--rate=8000", "--channels=2",
                            "--format=s16le", "--file-format=wav", parec},
                           dir + "/parecord.txt");
    if (once < 0 || parecord < 0) {
        std::fprintf(stderr, "cannot start telq-record-once or parecord\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string play = std::string(TELQ_SOURCE_DIR) + "/scripts/virtual-line play " + call;
    if (std::system(play.c_str()) != 0) {
        std::fprintf(stderr, "virtual-line play failed (is the line started?)\n");
        ::kill(once, SIGTERM);
        ::kill(parecord, SIGTERM);
        return 1;
    }
    const double onceCpu = waitCpu(once);
    ::kill(parecord, SIGINT);
    const double parecordCpu = waitCpu(parecord);

    std::string report = readFile(dir + "/once.txt");
    std::string recorded;
    if (auto at = report.find("file: "); at != std::string::npos) {
        std::string path = report.substr(at + 6, report.find('\n', at) - at - 6);
        recorded = wavData(readFile(path));
    }
    std::printf("call fed:        %d s, %zu bytes\n", seconds, fed.size());
    std::printf("recorded (D):    %zu bytes in %d s of recording\n", recorded.size(), seconds + 5);
    const std::string byParecord = wavData(readFile(parec));
    const Fidelity ours = compare(fed, recorded), theirs = compare(fed, byParecord);
    printFidelity("telq-record-once", ours, fed.size());
    printFidelity("parecord", theirs, fed.size());
    // Where the line itself lost or changed samples, both captures show it: compare them.
    if (ours.found && theirs.found) {
        std::size_t n = std::min(recorded.size() - ours.offset, byParecord.size() - theirs.offset);
        n = std::min(n, fed.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < n; ++i)
            differ += recorded[ours.offset + i] != byParecord[theirs.offset + i];
        std::printf("against parecord: %zu of %zu bytes of the call differ%s\n", differ, n,
                    differ == 0 ? "  => the same samples as parecord" : "");
    }
    std::printf("CPU time:        telq-record-once %.3f s, parecord %.3f s, ratio %.2f\n", onceCpu,
                parecordCpu, parecordCpu > 0 ? onceCpu / parecordCpu : 0.0);
    std::printf("CPU per minute:  %.3f s of one core per minute of audio\n",
                onceCpu * 60.0 / (seconds + 5));
    std::printf("silence cut:     %.2f ms on a 1-minute file, %.2f ms on a 1-hour file\n",
                cutMilliseconds(dir + "/minute.wav", 60), cutMilliseconds(dir + "/hour.wav", 3600));
    std::filesystem::remove_all(dir);
    return 0;
}
