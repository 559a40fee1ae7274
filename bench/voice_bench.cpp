// What the voice detector costs: an hour of synthetic line audio (line noise on both channels,
// voiced bursts in turn on each side, pauses, stretches of digital silence) fed in 20 ms pieces,
// as the capture stream delivers it. Prints CPU seconds per hour of audio and the share of one
// core.
#include "telqlib/PulseTelqLib.h"
#include "telqlib/VoiceDetector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Taken from the detector itself, so the synthetic audio, the piece size and the WAV header follow
// its rate.
constexpr int kRate = telq::telqlib::VoiceDetector::kSampleRate;
constexpr double kPi = 3.14159265358979323846;

// One minute of a call, interleaved: each side talks in 2 to 4 s turns of voiced syllables,
// with line noise at -70 dBFS under everything and 5 s of digital silence at the end.
std::vector<std::int16_t> oneMinuteOfCall(unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 32768.0 * std::pow(10.0, -70.0 / 20.0));
    std::uniform_real_distribution<double> turn(2.0, 4.0);
    const int total = 60 * kRate;
    const int silentFrom = 55 * kRate;
    std::vector<std::int16_t> out(2 * static_cast<std::size_t>(total));
    int side = 0;
    int turnEnd = static_cast<int>(turn(random) * kRate);
    double phase = 0.0;
    for (int i = 0; i < total; ++i) {
        if (i == turnEnd) {
            side = 1 - side;
            // The drawn length plus 0.8 s: a draw of 3.0 s gives 3.0 s of speech and then the
            // pause, before the other side takes over. The very first turn has no such addition,
            // so its pause comes out of the drawn length.
            turnEnd = i + static_cast<int>((turn(random) + 0.8) * kRate);
        }
        const double t = static_cast<double>(i) / kRate;
        const bool talking = turnEnd - i > static_cast<int>(0.8 * kRate); // 0.8 s pause after
        const double syllable = std::max(0.0, std::sin(2 * kPi * 4.0 * t));
        const double pitch = 140.0 + 40.0 * std::sin(2 * kPi * 0.7 * t);
        // Summed rather than computed from the time, because the pitch moves between 100 and 180
        // Hz and the waveform must stay continuous.
        phase += 2 * kPi * pitch / kRate;
        double voiced = 0.0;
        for (int h = 1; h <= 12; ++h) {
            voiced += std::sin(h * phase) / h;
        }
        for (int c = 0; c < 2; ++c) {
            // Each channel draws its own noise, so the two are not copies of each other. From
            // second 55 on nothing is added and the samples are exactly zero.
            double s = i < silentFrom ? noise(random) : 0.0;
            if (talking && c == side && i < silentFrom) {
                s += 3000.0 * syllable * voiced;
            }
            out[2 * static_cast<std::size_t>(i) + c] =
                static_cast<std::int16_t>(std::lround(std::clamp(s, -32768.0, 32767.0)));
        }
    }
    return out;
}

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

using Clock = std::chrono::steady_clock;

// Queue between whichever thread posts notifications and the benchmark waiting for them. The time
// is stamped on arrival in post, so a late wake-up of the waiting side does not lengthen the
// measured delay. The mutex guards the queue.
class TimedSink : public telq::telqlib::NotificationSink {
public:
    void post(std::uint32_t, std::intptr_t, std::intptr_t code) override {
        std::lock_guard lock(mutex_);
        posts_.push_back({code, Clock::now()});
        arrived_.notify_all();
    }
    std::optional<std::pair<std::intptr_t, Clock::time_point>> next(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        // The condition is tested before waiting and after each wake-up, so a notification that
        // arrived earlier is taken at once and a spurious wake-up is ignored. Nothing is returned
        // when the timeout passes with an empty queue.
        if (!arrived_.wait_for(lock, timeout, [&] { return !posts_.empty(); })) {
            return std::nullopt;
        }
        auto p = posts_.front();
        posts_.pop_front();
        return p;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::pair<std::intptr_t, Clock::time_point>> posts_;
};

// Starts a program without waiting for it; each call needs a finish to collect the child. The
// first argument must be a path, as execv does not search PATH.
pid_t spawn(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached just when execv failed. _exit leaves without flushing the output buffers copied
        // from the parent, which would print their contents twice.
        _exit(127);
    }
    return pid;
}

// True for a normal exit with status 0. Death by a signal counts as failure, as does the 127 from
// a program that could not be started.
bool finish(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void writeWav(const std::string& path, const std::vector<std::int16_t>& interleaved) {
    std::ofstream out(path, std::ios::binary);
    // Writes the n low bytes of a number, lowest first, as WAV requires, whatever the byte order
    // of the machine.
    auto le = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) {
            out.put(static_cast<char>(v >> (8 * i) & 0xff));
        }
    };
    const auto bytes = static_cast<std::uint32_t>(interleaved.size() * 2);
    out.write("RIFF", 4);
    // The size of all that follows this field: 4 bytes for WAVE, 24 for the format chunk, 8 for
    // the data chunk's header, then the samples. With 32000 bytes of sound it is 32036.
    le(36 + bytes, 4);
    out.write("WAVEfmt ", 8);
    le(16, 4);
    le(1, 2);
    le(2, 2);
    le(kRate, 4);
    le(kRate * 4, 4);
    le(4, 2);
    le(16, 2);
    out.write("data", 4);
    le(bytes, 4);
    for (auto s : interleaved) {
        le(static_cast<std::uint16_t>(s), 2);
    }
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

int measureLine(const std::string& script) {
    using namespace telq::telqlib;
    if (!finish(spawn({script, "start"}))) {
        std::fprintf(stderr, "virtual-line start failed\n");
        return 1;
    }
    // 1 s of line noise, then the first turn of the synthetic call.
    const auto minute = oneMinuteOfCall(2);
    std::vector<std::int16_t> call(minute.begin(), minute.begin() + 2 * 5 * kRate);
    std::vector<std::int16_t> lead = oneMinuteOfCall(3);
    // One second of both channels, the same second that is subtracted from each onset below;
    // change the two together.
    lead.resize(2 * kRate);
    for (std::size_t i = 0; i < lead.size(); ++i) {
        lead[i] = static_cast<std::int16_t>(lead[i] / 400); // noise only, speech far below it
    }
    call.insert(call.begin(), lead.begin(), lead.end());
    char folder[] = "/tmp/telq-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        return 1;
    }
    const std::string wav = std::string(folder) + "/call.wav";
    writeWav(wav, call);

    // Declared before the library, so it is destroyed after it and outlives any notification the
    // library still posts.
    TimedSink sink;
    PulseTelqLib library;
    if (const auto r = library.Init(&sink, 0, 0x800A, "TEL-Q Audio", ""); r != kOk) {
        std::fprintf(stderr, "TELQ_Init failed: %d\n", r);
        return 1;
    }
    library.DevRemDetect(0);
    library.VoiceDetect(0);
    std::vector<double> onsets;
    for (int round = 0; round < 5; ++round) {
        // Taken before the player is started, so the figure includes the script's own start-up.
        const auto started = Clock::now();
        const pid_t player = spawn({script, "play", wav});
        const auto voice = sink.next(std::chrono::seconds(10));
        finish(player);
        if (voice && voice->first == kNotifyVoice) {
            // The sound starts with the 1 s lead, so a notification 1350 ms after the start counts
            // as 350 ms. A round whose first notification is missing or of another kind adds no
            // figure, which is why the count out of 5 is printed.
            onsets.push_back(ms(voice->second - started) - 1000.0);
        }
        // Drops notifications until 3 s pass without one, so a late one from this round is not
        // taken for the first of the next.
        while (sink.next(std::chrono::seconds(3))) {
        }
    }
    std::sort(onsets.begin(), onsets.end());
    if (!onsets.empty()) {
        std::printf("first word to voice notification through virtual-line play (includes paplay "
                    "start-up and its 50 ms buffer): min %.0f ms, median %.0f ms, max %.0f ms "
                    "(%zu of 5)\n",
                    onsets.front(), onsets[onsets.size() / 2], onsets.back(), onsets.size());
    }
    const auto removing = Clock::now();
    const pid_t remover = spawn({script, "remove"});
    // Waits for the notification before collecting the script, so both run side by side.
    const auto removal = sink.next(std::chrono::seconds(5));
    const auto removed = Clock::now();
    finish(remover);
    const auto scriptDone = Clock::now();
    if (removal && removal->first == kNotifyRemoved) {
        std::printf("virtual-line remove to removal notification: %.0f ms (the script itself took "
                    "%.0f ms)\n",
                    ms(removal->second - removing), ms(scriptDone - removing));
    } else {
        std::printf("no removal notification within 5 s (%.0f ms)\n", ms(removed - removing));
    }
    const auto closing = Clock::now();
    library.UnInit();
    std::printf("TELQ_UnInit: %.0f ms\n", ms(Clock::now() - closing));
    finish(spawn({script, "attach"}));
    std::remove(wav.c_str());
    rmdir(folder);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Made before the clock starts and used sixty times, so synthesis is not counted. One detector
    // takes all sixty, carrying its state from one minute into the next.
    const auto minute = oneMinuteOfCall(1);
    telq::telqlib::VoiceDetector detector;
    std::vector<telq::telqlib::VoiceDetector::Change> changes;
    const std::size_t piece = 2 * kRate / 50; // 20 ms of both channels
    const double start = cpuSeconds();
    for (int m = 0; m < 60; ++m) {
        for (std::size_t at = 0; at < minute.size(); at += piece) {
            detector.feed(std::span(minute).subspan(at, std::min(piece, minute.size() - at)),
                          changes);
        }
    }
    const double used = cpuSeconds() - start;
    std::size_t voiceSegments = 0;
    for (const auto& c : changes) {
        // Counts the changes to voice and not those back to silence, so each segment counts once.
        voiceSegments += c.voice ? 1 : 0;
    }
    std::printf("audio: 3600 s of 8 kHz stereo, %zu voice segments\n", voiceSegments);
    // Share of one core in real time: 7.2 s of CPU over 3600 s of audio is 0.2 %.
    std::printf("detector CPU: %.2f s per hour of audio, %.3f %% of one core\n", used,
                used / 3600.0 * 100.0);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The first such argument decides, and its result becomes the exit status. The prefix
        // --line= is seven characters long, so what follows it is the path of the script.
        if (arg == "--line" || arg.rfind("--line=", 0) == 0) {
            return measureLine(arg == "--line" ? "scripts/virtual-line" : arg.substr(7));
        }
    }
    return 0;
}
