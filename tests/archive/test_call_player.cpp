// The player against a real PulseAudio server: a null sink stands for the desktop's speakers and
// is made the default output; its monitor and the virtual adapter's are recorded to hear where
// the sound went.
#include "archive/CallPlayer.h"
#include "platform/audio/AudioDevices.h"
#include "platform/audio/PulseConnection.h"
#include "support/MonitorRecording.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>

namespace telq::archive {
namespace {

using namespace std::chrono_literals;
using audio::PulseConnection;

constexpr const char* kDesk = "telq_test_desk";
constexpr const char* kAdapterSink = "telq_line"; // scripts/virtual-line
constexpr std::uint32_t kRate = 8000;

// A stereo 16-bit WAV at 8 kHz: `left(frame)` in [-1, 1], the right channel silent.
void writeCall(const std::string& path, std::size_t frames,
               const std::function<double(std::size_t)>& left) {
    test::Bytes samples;
    for (std::size_t f = 0; f < frames; ++f) {
        test::put16(samples, static_cast<std::uint16_t>(std::lround(left(f) * 12000)));
        test::put16(samples, 0);
    }
    const test::Bytes b = test::wavBytes(samples);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

double sine(double hz, std::size_t frame) {
    return std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / kRate);
}

int loudest(const std::vector<std::int16_t>& v) {
    int m = 0;
    for (auto s : v)
        m = std::max(m, std::abs(static_cast<int>(s)));
    return m;
}

// Where the sound is: the first and one past the last sample louder than a quiet voice.
std::pair<std::size_t, std::size_t> soundSpan(const std::vector<std::int16_t>& v) {
    std::size_t first = v.size(), last = 0;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (std::abs(static_cast<int>(v[i])) > 2000) {
            first = std::min(first, i);
            last = i + 1;
        }
    return {first, std::max(first, last)};
}

// Waits until `r` holds `frames` of line after its last sound; false after a generous limit.
bool lineAfterSound(test::MonitorRecording& r, std::size_t frames) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const auto left = r.channel(0);
        if (left.size() >= soundSpan(left).second + frames)
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The tone's frequency over [from, to) from its upward zero crossings.
double frequency(const std::vector<std::int16_t>& v, std::size_t from, std::size_t to) {
    int crossings = 0;
    std::size_t firstUp = 0, lastUp = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        if (v[i - 1] < 0 && v[i] >= 0) {
            if (crossings++ == 0)
                firstUp = i;
            lastUp = i;
        }
    if (crossings < 2)
        return 0;
    return (crossings - 1) * static_cast<double>(kRate) / static_cast<double>(lastUp - firstUp);
}

// What the player reports, as the window's thread would see it.
struct Seen {
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::int64_t> positions;
    int finished = 0;
    std::vector<std::string> failures;
    bool onCallerThread = false;
    std::thread::id caller = std::this_thread::get_id();

    CallPlayer::Events events() {
        auto note = [this](const std::function<void()>& f) {
            std::lock_guard lock(m);
            onCallerThread |= std::this_thread::get_id() == caller;
            f();
            changed.notify_all();
        };
        return {[this, note](std::int64_t ms) { note([&] { positions.push_back(ms); }); },
                [this, note] { note([&] { ++finished; }); },
                [this, note](const std::string& why) { note([&] { failures.push_back(why); }); }};
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m);
        return changed.wait_for(lock, timeout, done);
    }
};

class CallPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (PulseConnection::open(c_) != audio::kNoError)
            GTEST_SKIP() << "no PulseAudio server (run the test through scripts/test)";
        {
            PulseConnection::Lock lock(*c_);
            c_->waitOperation(pa_context_get_server_info(
                c_->context(),
                [](pa_context*, const pa_server_info* i, void* p) {
                    if (i && i->default_sink_name)
                        *static_cast<std::string*>(p) = i->default_sink_name;
                },
                &oldDefault_));
            const std::string args = std::string("sink_name=") + kDesk +
                                     " rate=8000 channels=2 format=s16le"
                                     " sink_properties=device.description=Desk";
            c_->waitOperation(pa_context_load_module(
                c_->context(), "module-null-sink", args.c_str(),
                [](pa_context*, std::uint32_t index, void* p) {
                    *static_cast<std::uint32_t*>(p) = index;
                },
                &module_));
            ASSERT_NE(module_, PA_INVALID_INDEX) << "a null sink cannot be loaded";
            ASSERT_TRUE(c_->waitOperation(
                pa_context_set_default_sink(c_->context(), kDesk, nullptr, nullptr)));
        }
        // A null sink loaded idle renders seconds ahead, and the first sound played into it would
        // wait that long: listening at a short latency, then a suspend and resume, set its clock
        // back to now and keep it there.
        desk_ = std::make_unique<test::MonitorRecording>(*c_, kDesk);
        adapter_ = std::make_unique<test::MonitorRecording>(*c_, kAdapterSink);
        ASSERT_TRUE(desk_->ready());
        ASSERT_TRUE(adapter_->ready());
        PulseConnection::Lock lock(*c_);
        for (int suspend : {1, 0})
            c_->waitOperation(
                pa_context_suspend_sink_by_name(c_->context(), kDesk, suspend, nullptr, nullptr));
    }
    void TearDown() override {
        if (!c_)
            return;
        desk_.reset();
        adapter_.reset();
        unloadDesk();
        PulseConnection::Lock lock(*c_);
        if (!oldDefault_.empty())
            c_->waitOperation(
                pa_context_set_default_sink(c_->context(), oldDefault_.c_str(), nullptr, nullptr));
    }
    void unloadDesk() {
        PulseConnection::Lock lock(*c_);
        if (module_ != PA_INVALID_INDEX)
            c_->waitOperation(pa_context_unload_module(c_->context(), module_, nullptr, nullptr));
        module_ = PA_INVALID_INDEX;
    }

    std::unique_ptr<PulseConnection> c_;
    std::unique_ptr<test::MonitorRecording> desk_, adapter_;
    std::string oldDefault_;
    std::uint32_t module_ = PA_INVALID_INDEX;
    test::TempDir dir_;
};

TEST_F(CallPlayerTest, PlaysOnTheDefaultOutputNotTheAdapterAndKeepsThePitchWhenFaster) {
    // A second of a 500 Hz tone on the far party's side.
    writeCall(dir_ / "call.wav", kRate, [](std::size_t f) { return sine(500, f); });
    struct Case {
        double speed;
        double seconds; // how long the tone must last on the speakers
    };
    for (const Case c : {Case{1.0, 1.0}, Case{2.0, 0.5}}) {
        SCOPED_TRACE(c.speed);
        desk_->clear();
        adapter_->clear();
        Seen seen;
        {
            CallPlayer player(seen.events());
            ASSERT_EQ(player.open(dir_ / "call.wav"), "");
            EXPECT_EQ(player.durationMs(), 1000);
            player.setSpeed(c.speed);
            EXPECT_EQ(player.speed(), c.speed);
            player.play();
            EXPECT_TRUE(player.playing());
            ASSERT_TRUE(seen.waitFor([&] { return seen.finished > 0 || !seen.failures.empty(); }))
                << "the end was never reached";
            ASSERT_TRUE(seen.failures.empty()) << seen.failures.front();
            EXPECT_FALSE(player.playing());
            EXPECT_EQ(player.positionMs(), 1000);
        }
        // The monitor's last fragments: 100 ms of line recorded after the sound, however late
        // a loaded machine delivers them.
        EXPECT_TRUE(lineAfterSound(*desk_, 800)) << "the monitor stopped recording";
        EXPECT_FALSE(seen.onCallerThread);
        EXPECT_EQ(seen.positions.back(), 1000);

        const auto left = desk_->channel(0);
        const auto [from, to] = soundSpan(left);
        ASSERT_LT(from, to) << "nothing reached the default output";
        EXPECT_NEAR(static_cast<double>(to - from) / kRate, c.seconds, 0.2 * c.seconds);
        EXPECT_NEAR(frequency(left, from, to), 500, 15);
        EXPECT_LT(loudest(desk_->channel(1)), 200) << "the near party's silence stays silent";
        EXPECT_LT(loudest(adapter_->channel(0)), 200) << "the call went into the telephone line";
        EXPECT_LT(loudest(adapter_->channel(1)), 200);
    }
}

TEST_F(CallPlayerTest, PauseAndSeekMoveThePositionAndThePlayingWithIt) {
    // Ten seconds: 400 Hz for the first five, 1000 Hz for the last five.
    writeCall(dir_ / "long.wav", 10 * kRate,
              [](std::size_t f) { return sine(f < 5 * kRate ? 400 : 1000, f); });
    Seen seen;
    CallPlayer player(seen.events());
    ASSERT_EQ(player.open(dir_ / "long.wav"), "");
    player.play();
    ASSERT_TRUE(
        seen.waitFor([&] { return !seen.positions.empty() && seen.positions.back() >= 400; }));
    player.pause();
    EXPECT_FALSE(player.playing());
    std::this_thread::sleep_for(100ms); // the pause reaches the player's thread
    const std::int64_t paused = player.positionMs();
    EXPECT_GE(paused, 400);
    EXPECT_LT(paused, 3000);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(player.positionMs(), paused) << "the position moved while paused";

    player.seek(6000);
    EXPECT_EQ(player.positionMs(), 6000);
    desk_->clear();
    player.play();
    ASSERT_TRUE(seen.waitFor([&] { return seen.positions.back() >= 6500; }));
    EXPECT_LT(player.positionMs(), 8500);
    const auto left = desk_->channel(0);
    const auto [from, to] = soundSpan(left);
    ASSERT_LT(from, to);
    EXPECT_NEAR(frequency(left, from, to), 1000, 30) << "not played from the seek";

    // A new speed goes on from where playing was, at that speed.
    const std::int64_t before = player.positionMs();
    std::size_t mark = 0;
    {
        std::lock_guard lock(seen.m);
        mark = seen.positions.size();
    }
    player.setSpeed(1.5);
    ASSERT_TRUE(seen.waitFor([&] { return seen.positions.back() >= before + 600; }));
    {
        std::lock_guard lock(seen.m);
        for (std::size_t i = mark; i < seen.positions.size(); ++i)
            EXPECT_GE(seen.positions[i], before - 300) << "went back after the speed changed";
    }
    player.seek(60000);
    EXPECT_EQ(player.positionMs(), 10000) << "a seek stays within the file";
    ASSERT_TRUE(seen.waitFor([&] { return seen.finished > 0; }));
    player.play(); // from the start again
    ASSERT_TRUE(
        seen.waitFor([&] { return seen.positions.back() > 0 && seen.positions.back() < 2000; }));
    EXPECT_TRUE(player.playing());

    // Closing while playing silences the speakers at once (within the stream's latency).
    player.close();
    EXPECT_FALSE(player.playing());
    std::this_thread::sleep_for(400ms);
    desk_->clear();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(loudest(desk_->channel(0)), 200) << "still playing after close()";

    ASSERT_EQ(player.open(dir_ / "long.wav"), "");
    player.play();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(seen.failures.empty());
    // Destroyed while playing: the sanitizers check that it ends cleanly.
}

TEST_F(CallPlayerTest, TheOutputGoingAwayStopsPlayingWithTheReason) {
    writeCall(dir_ / "call.wav", 5 * kRate, [](std::size_t f) { return sine(500, f); });
    Seen seen;
    CallPlayer player(seen.events());
    ASSERT_EQ(player.open(dir_ / "call.wav"), "");
    player.play();
    ASSERT_TRUE(seen.waitFor([&] { return !seen.positions.empty(); }));
    unloadDesk();
    ASSERT_TRUE(seen.waitFor([&] { return !seen.failures.empty(); }));
    EXPECT_FALSE(player.playing());
    EXPECT_EQ(seen.finished, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(loudest(adapter_->channel(0)), 200) << "the call moved to the telephone line";
}

TEST(CallPlayer, OpeningTellsWhyAFileCannotBePlayedAndCloseForgetsIt) {
    test::TempDir dir;
    std::ofstream(dir / "text.wav") << "not a recording";
    CallPlayer player({});
    for (const char* name : {"text.wav", "missing.wav"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(player.open(dir / name), "");
        EXPECT_EQ(player.durationMs(), 0);
        player.play();
        EXPECT_FALSE(player.playing());
    }
    // A header that states more than the file holds: the length is what it holds.
    test::Bytes file = test::wavBytes(test::Bytes(8000 * 4, 0));
    test::set32(file, 42, 80000 * 4);
    std::ofstream(dir / "cut.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    ASSERT_EQ(player.open(dir / "cut.wav"), "");
    EXPECT_EQ(player.durationMs(), 1000);
    player.seek(700);
    EXPECT_EQ(player.positionMs(), 700);
    player.close();
    EXPECT_EQ(player.durationMs(), 0);
    EXPECT_EQ(player.positionMs(), 0);
}

} // namespace
} // namespace telq::archive
