// The device library against a real PulseAudio server. Each test plugs in a line adapter of its
// own, built like scripts/virtual-line builds the shared one (null sink, remap source on its
// monitor, a looped null source to keep the clock running), under a name without the "TEL-Q"
// mark: tests running in parallel neither hear each other nor show up in device discovery.
#include "platform/RuntimeDir.h"
#include "telqlib/LineSignals.h"
#include "telqlib/PulseTelqLib.h"

#include <gtest/gtest.h>
#include <pulse/volume.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <unistd.h>

namespace telq::telqlib {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMessage = 0x800A;
constexpr std::uint32_t kThreadId = 4242;

// Runs a shell command; its standard output, or nullopt when it failed.
std::optional<std::string> shell(const std::string& command) {
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) {
        return std::nullopt;
    }
    std::string out;
    std::array<char, 512> buffer{};
    while (const std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) {
        out.append(buffer.data(), n);
    }
    return pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

// Makes pactl and paplay talk to the server the library finds (never spawning one); false when
// no server answers.
bool useReachableServer() {
    static const bool reachable = [] {
        static test::TempDir config;
        const auto conf = config.path() / "client.conf";
        std::ofstream(conf) << "autospawn = no\n";
        setenv("PULSE_CLIENTCONFIG", conf.c_str(), 1);
        if (shell("timeout 5 pactl info")) {
            return true;
        }
        const auto runtime = platform::runtimeDir();
        if (!runtime || getenv("PULSE_SERVER")) {
            return false;
        }
        setenv("PULSE_SERVER", ("unix:" + *runtime + "/pulse/native").c_str(), 1);
        return shell("timeout 5 pactl info").has_value();
    }();
    return reachable;
}

bool onPipeWire() {
    static const bool pipeWire = [] {
        const auto info = shell("pactl info");
        return info && info->find("on PipeWire") != std::string::npos;
    }();
    return pipeWire;
}

class PrivateLine {
public:
    // `forAudio`: wait until a play arrives whole in a capture (needless for volumes and events).
    explicit PrivateLine(bool forAudio) : forAudio_(forAudio) {
        static int count = 0;
        const std::string id = std::to_string(getpid()) + "_" + std::to_string(++count);
        sink_ = "telqlib_test_" + id;
        name_ = "TQLIBTEST " + id;
        plug();
    }
    ~PrivateLine() { unplug(); }
    PrivateLine(const PrivateLine&) = delete;
    PrivateLine& operator=(const PrivateLine&) = delete;

    const std::string& shortName() const { return name_; }
    const std::string& sinkName() const { return sink_; }
    std::string sourceName() const { return sink_ + "_mic"; }
    bool plugged() const { return !modules_.empty(); }

    void plug() {
        load("module-null-sink sink_name=" + sink_ +
             " rate=8000 channels=2 format=s16le "
             "\"sink_properties='device.description=\\\"Speakers (" +
             name_ + ")\\\"'\"");
        if (onPipeWire()) {
            // pipewire-pulse has no null source, and its remap source passes nothing when asked
            // for 8000 Hz: a virtual source linked to the monitor, as scripts/virtual-line does.
            load("module-null-sink media.class=Audio/Source/Virtual sink_name=" + sourceName() +
                 " rate=8000 channels=2 channel_map=front-left,front-right "
                 "\"sink_properties='device.description=\\\"Microphone (" +
                 name_ + ")\\\"'\"");
            for (const char* ch : {"FL", "FR"}) {
                const std::string from = sink_ + ":monitor_" + ch;
                const std::string to = sourceName() + ":input_" + ch;
                for (int i = 0; i < 50 && !shell("pw-link " + from + " " + to); ++i) {
                    std::this_thread::sleep_for(100ms);
                }
            }
            return;
        }
        load("module-remap-source source_name=" + sourceName() + " master=" + sink_ +
             ".monitor rate=8000 channels=2 format=s16le channel_map=front-left,front-right "
             "master_channel_map=front-left,front-right remix=no "
             "\"source_properties='device.description=\\\"Microphone (" +
             name_ + ")\\\"'\"");
        load("module-null-source source_name=" + sink_ + "_clock rate=8000 channels=2 " +
             "format=s16le");
        load("module-loopback source=" + sink_ + "_clock sink=" + sink_ +
             " latency_msec=20 source_dont_move=true sink_dont_move=true");
        // An idle null sink runs ahead; give the looped clock time to settle.
        if (forAudio_) {
            std::this_thread::sleep_for(2500ms);
        }
    }

    void unplug() {
        for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
            shell("pactl unload-module " + *it);
        }
        modules_.clear();
    }

    // Plays a WAV file into the line in real time; returns when it has been played.
    bool play(const std::filesystem::path& wav) const {
        return shell("paplay -d " + sink_ + " --latency-msec=50 '" + wav.string() + "'")
            .has_value();
    }

private:
    void load(const std::string& arguments) {
        if (const auto index = shell("pactl load-module " + arguments)) {
            modules_.push_back(index->substr(0, index->find_first_of("\r\n")));
        }
    }

    bool forAudio_;
    std::string sink_;
    std::string name_;
    std::vector<std::string> modules_;
};

// Collects the library's posts, as the recorder's message layer would queue them.
class QueueSink : public NotificationSink {
public:
    struct Posted {
        std::uint32_t message;
        std::intptr_t wParam;
        std::intptr_t lParam;
        Clock::time_point at;
    };

    void post(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam) override {
        std::lock_guard lock(mutex_);
        posts_.push_back({message, wParam, lParam, Clock::now()});
        arrived_.notify_all();
    }

    // The next post, or nullopt after `timeout`.
    std::optional<Posted> next(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, timeout, [&] { return !posts_.empty(); })) {
            return std::nullopt;
        }
        Posted p = posts_.front();
        posts_.pop_front();
        return p;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Posted> posts_;
};

class PulseLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        if (!useReachableServer()) {
            GTEST_SKIP() << "no PulseAudio server reachable (start one with scripts/virtual-line "
                            "start)";
        }
        line = std::make_unique<PrivateLine>(forAudio());
        ASSERT_TRUE(line->plugged()) << "could not load the adapter's modules";
    }

    void TearDown() override {
        const auto start = Clock::now();
        library.UnInit();
        EXPECT_LT(Clock::now() - start, 5s) << "TELQ_UnInit took too long";
    }

    virtual bool forAudio() const { return false; }

    std::int32_t init(const std::string& name) {
        return library.Init(&sink, kThreadId, kMessage, name.c_str(), "SN-1");
    }

    // The server's volume of the adapter's capture or playback device: left, right.
    std::optional<std::pair<pa_volume_t, pa_volume_t>> serverVolume(bool capture) const {
        const auto out = shell(capture ? "pactl get-source-volume " + line->sourceName()
                                       : "pactl get-sink-volume " + line->sinkName());
        std::smatch m;
        if (!out || !std::regex_search(
                        *out, m, std::regex(R"(front-left:\s*(\d+).*front-right:\s*(\d+))"))) {
            return std::nullopt;
        }
        return std::pair{static_cast<pa_volume_t>(std::stoul(m[1])),
                         static_cast<pa_volume_t>(std::stoul(m[2]))};
    }

    std::unique_ptr<PrivateLine> line;
    QueueSink sink;
    PulseTelqLib library;
};

TEST_F(PulseLibrary, FindsTheAdapterByItsShortNameAndNotItsMonitor) {
    ASSERT_EQ(init(line->shortName()), kOk);
    EXPECT_EQ(library.sourceName(), line->sourceName());
    EXPECT_EQ(library.sinkName(), line->sinkName());
    std::int32_t state = -1;
    EXPECT_EQ(library.GetVoiceDetStat(&state), kOk);
    EXPECT_EQ(state, 0);
}

TEST_F(PulseLibrary, AbsentAdapterFailsAndLeavesTheLibraryClosed) {
    EXPECT_EQ(init("TQLIBTEST no such adapter"), kErrNoDevice);
    VolumeBlock block;
    EXPECT_EQ(library.GetDevRecVolume(&block), kErrNotOpen);
    EXPECT_EQ(library.VoiceDetect(0), kErrNotOpen);
    EXPECT_EQ(init(line->shortName()), kOk) << "a failed Init must not block the next one";
}

// The line is read at a pace while nobody waits for the server, but every answer the library
// waits for is read at once: held to the interval, each round trip of a start-up waited for it.
// With an interval longer than the library's wait for the server, a held answer fails the call.
TEST_F(PulseLibrary, AnswersTheLibraryWaitsForAreReadAtOnceWhileTheLineIsReadAtAPace) {
    PulseTelqLibOptions options;
    options.readInterval = 60s;
    options.serverTimeout = 5s;
    PulseTelqLib paced(options);
    ASSERT_EQ(paced.Init(&sink, kThreadId, kMessage, line->shortName().c_str(), "SN-1"), kOk);
    ASSERT_EQ(paced.DevRemDetect(0), kOk);
    ASSERT_EQ(paced.VoiceDetect(0), kOk);
    for (int round = 0; round < 3; ++round) {
        VolumeBlock set{30, 40 + round, 20, 0}, read;
        ASSERT_EQ(paced.SetDevRecVolume(1, &set), kOk) << round;
        ASSERT_EQ(paced.GetDevRecVolume(&read), kOk) << round;
        EXPECT_EQ(read.recv, 40 + round);
        ASSERT_EQ(paced.GetDevPlayVolume(&read), kOk) << round;
    }
    paced.UnInit();
}

// Levels set reach the server as linear gains (channel / nominal) x (master / nominal) and read
// back as set.
struct VolumeCase {
    const char* name;
    bool capture;
    std::int32_t selector;
    VolumeBlock request;
    VolumeBlock held;
    double left;
    double right;
};

const VolumeCase kVolumeCases[] = {
    {"CaptureFactoryIsUnity", true, 1, {30, 30, 30, 0}, {30, 30, 30, 0}, 1.0, 1.0},
    {"CaptureChannels", true, 1, {30, 60, 15, 0}, {30, 60, 15, 0}, 2.0, 0.5},
    {"CaptureMasterScalesBoth", true, 0, {15, 0, 0, 7}, {15, 30, 30, 7}, 0.5, 0.5},
    {"PlaybackFactoryIsUnity", false, 1, {50, 50, 50, 0}, {50, 50, 50, 0}, 1.0, 1.0},
    {"PlaybackPlayerKeepsMaster", false, 1, {0, 25, 100, 0}, {50, 25, 100, 0}, 0.5, 2.0},
    {"PlaybackMasterZeroMutes", false, 0, {0, 0, 0, 0}, {0, 50, 50, 0}, 0.0, 0.0},
};

class PulseVolumes : public PulseLibrary, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(PulseVolumes, ReachTheServerAndReadBackAsSet) {
    const VolumeCase& c = GetParam();
    ASSERT_EQ(init(line->shortName()), kOk);
    VolumeBlock request = c.request;
    VolumeBlock read;
    if (c.capture) {
        ASSERT_EQ(library.SetDevRecVolume(c.selector, &request), kOk);
        ASSERT_EQ(library.GetDevRecVolume(&read), kOk);
    } else {
        ASSERT_EQ(library.SetDevPlayVolume(c.selector, &request), kOk);
        ASSERT_EQ(library.GetDevPlayVolume(&read), kOk);
    }
    EXPECT_EQ(read, c.held);
    const auto server = serverVolume(c.capture);
    ASSERT_TRUE(server);
    EXPECT_NEAR(server->first, pa_sw_volume_from_linear(c.left), 1);
    EXPECT_NEAR(server->second, pa_sw_volume_from_linear(c.right), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, PulseVolumes, ::testing::ValuesIn(kVolumeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PulseLibrary, VolumeChangedElsewhereReadsAsTheNearestLevel) {
    ASSERT_EQ(init(line->shortName()), kOk);
    // Receive at 45 and send at 12 of 30, with the master at its nominal level.
    const auto left = pa_sw_volume_from_linear(45.0 / 30.0);
    const auto right = pa_sw_volume_from_linear(12.0 / 30.0);
    ASSERT_TRUE(shell("pactl set-source-volume " + line->sourceName() + " " + std::to_string(left) +
                      " " + std::to_string(right)));
    VolumeBlock read;
    ASSERT_EQ(library.GetDevRecVolume(&read), kOk);
    EXPECT_EQ(read, (VolumeBlock{30, 45, 12, 0}));
}

// A call played into the line: voice within the detector's reach, then silence after it.
struct CallCase {
    const char* name;
    int side; // 0 receive (left), 1 send (right)
    double speechDbfs;
};

const CallCase kCallCases[] = {
    {"FarPartyOnReceive", 0, -26.0},
    {"QuietPartyOnSendAlone", 1, -46.0},
};

class PulseCalls : public PulseLibrary, public ::testing::WithParamInterface<CallCase> {
protected:
    bool forAudio() const override { return true; }
};

TEST_P(PulseCalls, PostVoiceThenSilenceInOrder) {
    const CallCase& c = GetParam();
    const test::Track speech = test::speak("hello, can you hear me", "en", c.speechDbfs);
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed to make the speech";
    test::Track sides[2] = {test::noise(5.0, -70.0, 1), test::noise(5.0, -70.0, 2)};
    const std::size_t onset = test::samplesFor(1.0);
    for (std::size_t i = 0; i < speech.size() && onset + i < sides[c.side].size(); ++i) {
        sides[c.side][onset + i] = static_cast<std::int16_t>(
            std::clamp(sides[c.side][onset + i] + speech[i], -32768, 32767));
    }
    test::TempDir dir;
    const auto wav = dir.path() / "call.wav";
    ASSERT_TRUE(test::writeWav(wav, test::interleave(sides[0], sides[1]), 2));

    ASSERT_EQ(init(line->shortName()), kOk);
    EXPECT_EQ(library.soundServer(), onPipeWire() ? "PipeWire" : "PulseAudio");
    ASSERT_EQ(library.VoiceDetect(0), kOk);
    const auto msNow = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const std::int64_t played = msNow();
    ASSERT_TRUE(line->play(wav));

    const auto voice = sink.next(10s);
    ASSERT_TRUE(voice) << "no voice reported";
    EXPECT_EQ(voice->message, kMessage);
    EXPECT_EQ(voice->wParam, kThreadId);
    EXPECT_EQ(voice->lParam, kNotifyVoice);
    const auto silence = sink.next(10s);
    ASSERT_TRUE(silence) << "no silence reported";
    EXPECT_EQ(silence->lParam, kNotifyNoVoice);
    std::int32_t state = -1;
    EXPECT_EQ(library.GetVoiceDetStat(&state), kOk);
    EXPECT_EQ(state, 0);
    EXPECT_FALSE(sink.next(500ms)) << "nothing more after the call";
    // When each side last carried voice: the speaking one within the call, the other never.
    const std::int64_t heard = library.lastVoiceMs(c.side);
    EXPECT_GE(heard, played + 1000) << "not before the speech began";
    EXPECT_LE(heard, msNow() - 1000) << "the hang-over and silence came after it";
    EXPECT_EQ(library.lastVoiceMs(1 - c.side), -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, PulseCalls, ::testing::ValuesIn(kCallCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The client's settings for one test: libpulse reads them when the library connects.
class ClientConfig {
public:
    explicit ClientConfig(const std::string& text) {
        const char* was = getenv("PULSE_CLIENTCONFIG");
        previous_ = was ? was : "";
        std::ofstream(dir_.path() / "client.conf") << text;
        setenv("PULSE_CLIENTCONFIG", (dir_.path() / "client.conf").c_str(), 1);
    }
    ~ClientConfig() { setenv("PULSE_CLIENTCONFIG", previous_.c_str(), 1); }

private:
    test::TempDir dir_;
    std::string previous_;
};

struct RemovalCase {
    const char* name;
    const char* clientConfig;
};

// Without shared memory (as with PipeWire's server) the line's audio comes over the socket the
// server's events come by; the library reads that socket at a pace, and must not leave an event
// queued behind seconds of audio.
const RemovalCase kRemovalCases[] = {
    {"SharedMemory", "autospawn = no\n"},
    {"AudioOnTheSocket", "autospawn = no\nenable-shm = no\nenable-memfd = no\n"},
};

class PulseRemoval : public PulseLibrary, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(PulseRemoval, RemovalDuringMonitoringIsPostedOnceWithinASecond) {
    const ClientConfig config(GetParam().clientConfig);
    ASSERT_EQ(init(line->shortName()), kOk);
    ASSERT_EQ(library.DevRemDetect(0), kOk);
    ASSERT_EQ(library.VoiceDetect(0), kOk);
    // Long enough for audio read too slowly to pile up on the socket.
    EXPECT_FALSE(sink.next(2s)) << "nothing before the removal";
    const auto removedAt = Clock::now();
    line->unplug();
    const auto removal = sink.next(5s);
    ASSERT_TRUE(removal) << "no removal reported";
    EXPECT_EQ(removal->lParam, kNotifyRemoved);
    EXPECT_LT(removal->at - removedAt, 1s);
    EXPECT_FALSE(sink.next(500ms)) << "removal is reported once";
}

INSTANTIATE_TEST_SUITE_P(Cases, PulseRemoval, ::testing::ValuesIn(kRemovalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PulseLibrary, WithoutRemovalMonitoringRemovalIsNotPosted) {
    ASSERT_EQ(init(line->shortName()), kOk);
    line->unplug();
    EXPECT_FALSE(sink.next(1s));
}

} // namespace
} // namespace telq::telqlib
