// telq-bench-playback: the playback engine on the virtual line adapter, driven as the player
// drives it (PlayingStart on a playback thread, the end event, the teardown under the player
// device lock), and heard back on the adapter's capture side, the monitor of its playback device.
//
//   telq-bench-playback [SECONDS] [--starts N] [--stops N]
//        (defaults 30, 5, 5; needs `scripts/virtual-line start`)
//
// Prints: whether a SECONDS-long pseudo-random stereo recording arrives sample-exact (no gap, no
// duplicate, zeros only after the data); the time from the PlayingStart call to the first sample
// on the device; the time from a stop request to the device closed. Holds the line lock while it
// runs, so that tests on the same line neither play into its capture nor unplug it.
//
// When a sample is "on the device": when the adapter's playback device takes it, as its monitor
// shows. The capture comes back in 20 ms buffers; the arrival of the buffer holding the sample is
// an upper bound, and the estimate takes off the time the rest of that buffer needed to fill in
// real time. What stays in the estimate is the capture's hand-over (server to client to completion
// thread); what it may take off too much is the null sink rendering a few milliseconds ahead.
#include "control/TELQcontrol.h"
#include "core/RiffWriter.h"
#include "platform/RuntimeDir.h"
#include "platform/audio/PulseDevices.h"
#include "platform/audio/WaveIn.h"
#include "platform/audio/WaveOut.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace telq;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBytesPerSecond = 32000; // 8 kHz, stereo, 16-bit: the line's format
constexpr std::size_t kFrame = 4;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A call that never repeats itself and has no zero sample, so that the first sample heard marks
// its start and any gap, duplicate or inserted silence shows.
Bytes makeCall(double seconds, std::uint32_t seed) {
    const auto frames = static_cast<std::size_t>(seconds * 8000);
    Bytes data;
    data.reserve(frames * kFrame);
    std::uint32_t x = seed;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    auto put = [&](std::int32_t v) {
        if (v == 0)
            v = 1;
        const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        data.push_back(static_cast<std::uint8_t>(s & 0xFF));
        data.push_back(static_cast<std::uint8_t>(s >> 8));
    };
    for (std::size_t i = 0; i < frames; ++i) {
        put(static_cast<std::int32_t>(next() % 16001) - 8000); // far party, receive side
        put(static_cast<std::int32_t>(next() % 6001) - 3000);  // near party, send side
    }
    return data;
}

bool writeWav(const std::string& path, const Bytes& data) {
    RiffWriter writer;
    if (writer.create(path, {1, 2, 8000, 32000, 4, 16, 0}) != RiffWriter::CreateResult::Ok)
        return false;
    return writer.append(data.data(), data.size()) == RiffWriter::AppendResult::Ok &&
           writer.finish() == RiffWriter::FinishResult::Ok;
}

// The capture side of the line, with the arrival time of every returned buffer.
class LineCapture {
public:
    bool start(int micId) {
        audio::WaveFormat f{1, 2, 8000, 32000, 4, 16, 0};
        if (audio::WaveIn::open(in_, micId, f, [this](std::uint32_t m, audio::WaveHeader* h) {
                onMessage(m, h);
            }) != audio::kNoError)
            return false;
        for (std::size_t i = 0; i < headers_.size(); ++i) {
            storage_[i].assign(640, 0); // 20 ms
            headers_[i] = {};
            headers_[i].lpData = storage_[i].data();
            headers_[i].dwBufferLength = 640;
            in_->prepareHeader(&headers_[i]);
            in_->addBuffer(&headers_[i]);
        }
        return in_->start() == audio::kNoError;
    }
    void stop() {
        {
            std::lock_guard lock(m_);
            requeue_ = false;
        }
        in_->stop();
        in_->reset();
        for (auto& h : headers_)
            in_->unprepareHeader(&h);
        dropped = in_->droppedBytes();
        in_->close();
        in_.reset();
    }

    // The arrival of the capture buffer that brought `byte`: an upper bound for the moment the
    // byte was on the device.
    Clock::time_point arrivalOf(std::size_t byte) const {
        for (const auto& a : arrivals_)
            if (a.end > byte)
                return a.at;
        return Clock::time_point::max();
    }
    // The estimate: the arrival less the time the rest of that buffer took to fill in real time.
    Clock::time_point onDevice(std::size_t byte) const {
        for (const auto& a : arrivals_)
            if (a.end > byte)
                return a.at - byteTime(a.end - byte);
        return Clock::time_point::max();
    }
    static Clock::duration byteTime(std::size_t bytes) {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes) / kBytesPerSecond));
    }

    Bytes data;
    std::uint64_t dropped = 0;

private:
    void onMessage(std::uint32_t m, audio::WaveHeader* h) {
        if (m != audio::WIM_DATA || !h)
            return;
        const auto now = Clock::now();
        std::lock_guard lock(m_);
        data.insert(data.end(), h->lpData, h->lpData + h->dwBytesRecorded);
        arrivals_.push_back({now, data.size()});
        if (requeue_)
            in_->addBuffer(h);
    }

    struct Arrival {
        Clock::time_point at;
        std::size_t end; // capture bytes received up to and with this buffer
    };
    std::mutex m_;
    bool requeue_ = true;
    std::unique_ptr<audio::WaveIn> in_;
    std::array<audio::WaveHeader, 16> headers_{};
    std::array<Bytes, 16> storage_;
    std::vector<Arrival> arrivals_;
};

class ConsoleMessageBox : public MessageBoxService {
public:
    MbResult show(const std::string& text, MbButtons, MbIcon) override {
        std::fprintf(stderr, "message box: %s\n", text.c_str());
        return MbResult::Ok;
    }
};

// One playback as the player runs it, with the moments of each step.
struct Playback {
    int result = 1;
    Clock::time_point called, returned, endEvent, closed, done;
    std::int32_t flagAtEnd = 0;
};

class Player {
public:
    explicit Player(const std::string& logFolder)
        : control(nullptr, ControlEnv{&boxes, &telq::Clock::system(), logFolder,
                                      [](int code) { std::exit(code); }, &devices, nullptr}) {
        control.m_pShareMem = SharedBlock(block.data());
    }

    // Starts the playback thread and returns once PlayingStart has returned.
    void start(const std::string& path) {
        control.PlayFilePath = path;
        control.PlayingFlag = 1; // the Play click
        run_ = {};
        started_ = false;
        thread_ = std::thread([this] { playThread(); });
        while (!started_)
            std::this_thread::sleep_for(1ms);
    }
    // The Stop click: the engine ends at its next returned buffer.
    Clock::time_point requestStop() {
        const auto at = Clock::now();
        std::int32_t playing = 1;
        control.PlayingFlag.compare_exchange_strong(playing, 0);
        return at;
    }
    Playback finish() {
        thread_.join();
        return run_;
    }
    std::string mesText() const { return control.m_pShareMem.text(shm::MesText); }

private:
    void playThread() {
        control.PlayEndEvent.reset();
        run_.called = Clock::now();
        run_.result = control.PlayingStart();
        run_.returned = Clock::now();
        started_ = true;
        if (run_.result == -1 || run_.result == -2) {
            control.PlayingFlag = 0;
            run_.done = Clock::now();
            return;
        }
        while (!control.PlayEndEvent.wait(1000ms)) {
        }
        run_.endEvent = Clock::now();
        run_.flagAtEnd = control.PlayingFlag;
        control.TearDownPlayback(g_csPlayDevice, {});
        run_.closed = Clock::now();
        run_.done = Clock::now();
    }

    ConsoleMessageBox boxes;
    audio::PulseDeviceList devices;
    Bytes block = Bytes(shm::kBlockSize, 0);

public:
    CTELQcontrol control;

private:
    std::thread thread_;
    std::atomic<bool> started_{false};
    Playback run_;
};

// Plays `path` with the capture running from 400 ms before the start until 500 ms after the
// teardown. `stopAfter` > 0: the Stop click comes that long after PlayingStart returned.
struct Heard {
    Playback run;
    LineCapture capture;
    Clock::time_point stopRequested;
};

bool playAndHear(Player& player, int micId, const std::string& path, Heard& out,
                 Clock::duration stopAfter = {}) {
    if (!out.capture.start(micId)) {
        std::fprintf(stderr, "cannot open the capture side of the line\n");
        return false;
    }
    std::this_thread::sleep_for(400ms); // the capture runs steadily before anything plays
    player.start(path);
    if (stopAfter > Clock::duration{}) {
        std::this_thread::sleep_for(stopAfter);
        out.stopRequested = player.requestStop();
    }
    out.run = player.finish();
    std::this_thread::sleep_for(500ms);
    out.capture.stop();
    if (out.run.result != 0) {
        std::fprintf(stderr, "PlayingStart gave %d: %s\n", out.run.result,
                     player.mesText().c_str());
        return false;
    }
    return true;
}

std::size_t firstNonZero(const Bytes& b, std::size_t from = 0) {
    for (std::size_t i = from; i < b.size(); ++i)
        if (b[i])
            return i - i % kFrame;
    return b.size();
}

std::size_t lastNonZero(const Bytes& b) {
    for (std::size_t i = b.size(); i-- > 0;)
        if (b[i])
            return i - i % kFrame;
    return b.size();
}

// Sample-exactness of `heard` against `fed`, with a word on the first fault.
bool reportFidelity(const Bytes& fed, const Heard& h) {
    const Bytes& heard = h.capture.data;
    const std::size_t at = firstNonZero(heard);
    std::printf("captured:        %zu bytes (%.2f s), %llu bytes dropped by the capture\n",
                heard.size(), static_cast<double>(heard.size()) / kBytesPerSecond,
                static_cast<unsigned long long>(h.capture.dropped));
    if (at == heard.size()) {
        std::printf("fidelity:        nothing heard\n");
        return false;
    }
    std::size_t same = 0;
    while (same < fed.size() && at + same < heard.size() && heard[at + same] == fed[same])
        ++same;
    if (same < fed.size()) {
        const std::size_t i = same - same % kFrame;
        std::printf("fidelity:        FAULT %.4f s into the recording (byte %zu of %zu)\n",
                    static_cast<double>(i) / kBytesPerSecond, i, fed.size());
        if (at + i >= heard.size()) {
            std::printf("                 the capture ends there: the rest was not heard\n");
            return false;
        }
        const std::size_t zeros = firstNonZero(heard, at + i) - (at + i);
        if (zeros > 0)
            std::printf("                 %zu bytes (%.1f ms) of silence inserted\n", zeros,
                        static_cast<double>(zeros) * 1000 / kBytesPerSecond);
        const std::size_t resume = at + i + zeros;
        const std::size_t probe = std::min<std::size_t>(256, heard.size() - resume);
        const auto where =
            std::search(fed.begin(), fed.end(), heard.begin() + static_cast<long>(resume),
                        heard.begin() + static_cast<long>(resume + probe));
        if (probe == 0 || where == fed.end()) {
            std::printf("                 what follows is not in the recording\n");
        } else {
            const auto j = static_cast<std::size_t>(where - fed.begin());
            if (j > i)
                std::printf("                 gap: resumes %zu bytes (%.1f ms) later\n", j - i,
                            static_cast<double>(j - i) * 1000 / kBytesPerSecond);
            else if (j < i)
                std::printf("                 duplicate: resumes %zu bytes (%.1f ms) earlier\n",
                            i - j, static_cast<double>(i - j) * 1000 / kBytesPerSecond);
        }
        return false;
    }
    // After the data: only zeros (the padding of the final block, then the idle line).
    const std::size_t after = at + fed.size();
    const std::size_t stray = firstNonZero(heard, after);
    const std::size_t zerosAfter = stray - after;
    std::printf("fidelity:        all %zu bytes sample-exact, aligned at capture byte %zu; "
                "%zu zero bytes (%.2f s) after the data%s\n",
                fed.size(), at, zerosAfter, static_cast<double>(zerosAfter) / kBytesPerSecond,
                stray == heard.size() ? ", nothing else" : "");
    if (stray != heard.size()) {
        std::printf("                 FAULT: non-zero bytes %.3f s after the data\n",
                    static_cast<double>(zerosAfter) / kBytesPerSecond);
        return false;
    }
    return true;
}

struct Stats {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    void print(const char* what) const {
        if (v.empty())
            return;
        auto s = v;
        std::sort(s.begin(), s.end());
        std::printf("%-44s min %7.1f  median %7.1f  max %7.1f ms  (n=%zu)\n", what, s.front(),
                    s[s.size() / 2], s.back(), s.size());
    }
};

void addStart(const Heard& h, Stats& call, Stats& onDevice, Stats& arrival) {
    const std::size_t first = firstNonZero(h.capture.data);
    if (first == h.capture.data.size())
        return;
    call.add(ms(h.run.returned - h.run.called));
    onDevice.add(ms(h.capture.onDevice(first) - h.run.called));
    arrival.add(ms(h.capture.arrivalOf(first) - h.run.called));
}

// The line lock the tests take: nobody else plays into the line or unplugs it meanwhile.
int lockLine() {
    const auto rt = platform::runtimeDir();
    if (!rt)
        return -1;
    const std::string dir = *rt + "/telq-virtual-line";
    ::mkdir(dir.c_str(), 0700);
    const int fd = ::open((dir + "/line.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "waiting for the virtual line (tests are using it)...\n");
        if (::flock(fd, LOCK_EX) != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

int findMic() {
    audio::PulseDeviceList list;
    const int n = list.numDevices(audio::DeviceKind::Capture);
    for (int i = 0; i < n; ++i) {
        audio::DeviceCaps caps;
        if (list.deviceCaps(audio::DeviceKind::Capture, i, caps) == audio::kNoError &&
            caps.productName == "Microphone (TEL-Q Audio)")
            return i;
    }
    return -1;
}

int usage() {
    std::fprintf(stderr, "usage: telq-bench-playback [SECONDS] [--starts N] [--stops N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 30;
    int starts = 5, stops = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--starts" || arg == "--stops") && i + 1 < argc)
            (arg == "--starts" ? starts : stops) = std::atoi(argv[++i]);
        else if (std::atof(argv[i]) > 0)
            seconds = std::atof(argv[i]);
        else
            return usage();
    }
    if (starts < 0 || stops < 0)
        return usage();
    if (!std::getenv("PULSE_SERVER"))
        if (auto rt = platform::runtimeDir())
            ::setenv("PULSE_SERVER", ("unix:" + *rt + "/pulse/native").c_str(), 1);

    const int lock = lockLine();
    if (lock < 0) {
        std::fprintf(stderr, "cannot take the line lock\n");
        return 1;
    }
    const int micId = findMic();
    if (micId < 0) {
        std::fprintf(stderr, "no virtual line adapter (run: scripts/virtual-line start)\n");
        return 1;
    }

    std::string tmpl = (std::filesystem::temp_directory_path() / "telq-playbench-XXXXXX").string();
    const std::string dir = ::mkdtemp(tmpl.data());
    Player player(dir + "/log");
    int failures = 0;

    // (a) Fidelity, and the first start figure.
    Stats call, onDevice, arrival;
    const Bytes fed = makeCall(seconds, 2463534242u);
    const std::string callPath = dir + "/call.wav";
    if (!writeWav(callPath, fed)) {
        std::fprintf(stderr, "cannot write %s\n", callPath.c_str());
        return 1;
    }
    std::printf("recording:       %.1f s, %zu bytes, 8 kHz stereo 16-bit, pseudo-random\n", seconds,
                fed.size());
    {
        Heard h;
        if (!playAndHear(player, micId, callPath, h))
            return 1;
        std::printf("engine:          LastBlkMark %d, flag at the end %d, end event %.2f s after "
                    "the start call\n",
                    player.control.LastBlkMark, h.run.flagAtEnd,
                    ms(h.run.endEvent - h.run.called) / 1000);
        failures += !reportFidelity(fed, h);
        // The padding after the data plays out before the end event: how long after the data.
        const std::size_t at = firstNonZero(h.capture.data);
        if (at + fed.size() <= h.capture.data.size())
            std::printf(
                "end:             end event %.0f ms after the data's last sample was on the "
                "device (the final block's padding included)\n",
                ms(h.run.endEvent - h.capture.onDevice(at + fed.size() - kFrame)));
        addStart(h, call, onDevice, arrival);
    }

    // (b) More starts, on short recordings.
    for (int i = 0; i < starts; ++i) {
        const Bytes shortCall = makeCall(1.5, 12345u + static_cast<std::uint32_t>(i));
        const std::string path = dir + "/short.wav";
        writeWav(path, shortCall);
        Heard h;
        if (!playAndHear(player, micId, path, h)) {
            ++failures;
            continue;
        }
        if (std::search(h.capture.data.begin(), h.capture.data.end(), shortCall.begin(),
                        shortCall.end()) == h.capture.data.end()) {
            std::printf("start %d:         FAULT: the short recording was not heard whole\n", i);
            ++failures;
        }
        addStart(h, call, onDevice, arrival);
    }

    // (c) Stops, requested at different points of a buffer.
    Stats toEndEvent, toClosed, toDone, toSilence;
    const Bytes longCall = makeCall(10, 777u);
    const std::string longPath = dir + "/long.wav";
    writeWav(longPath, longCall);
    for (int i = 0; i < stops; ++i) {
        Heard h;
        const auto after = std::chrono::milliseconds(1200 + 1000 * i / std::max(stops, 1));
        if (!playAndHear(player, micId, longPath, h, after)) {
            ++failures;
            continue;
        }
        if (h.run.flagAtEnd != -1)
            std::printf("stop %d:          flag at the end %d (not stopped at the request)\n", i,
                        h.run.flagAtEnd);
        toEndEvent.add(ms(h.run.endEvent - h.stopRequested));
        toClosed.add(ms(h.run.closed - h.stopRequested));
        toDone.add(ms(h.run.done - h.stopRequested));
        const std::size_t last = lastNonZero(h.capture.data);
        if (last < h.capture.data.size())
            toSilence.add(ms(h.capture.onDevice(last + kFrame) - h.stopRequested));
    }

    std::printf("\nstart (PlayingStart called -> ...), %d playbacks:\n", starts + 1);
    call.print("  PlayingStart returned");
    onDevice.print("  first sample on the device (estimated)");
    arrival.print("  its capture buffer arrived (upper bound)");
    std::printf("\nstop (request -> ...), %d playbacks, requests %.1f .. %.1f s after the start:\n",
                stops, 1.2, 1.2 + (stops > 1 ? 1.0 * (stops - 1) / stops : 0.0));
    toEndEvent.print("  end event (engine honoured the request)");
    toClosed.print("  device closed (ClosePlayDevice returned)");
    toDone.print("  playback thread done (file closed)");
    toSilence.print("  last sample on the device (estimated)");
    std::printf("\n%s\n", failures ? "FAULTS: see above" : "no faults");

    ::close(lock);
    std::filesystem::remove_all(dir);
    return failures ? 1 : 0;
}
