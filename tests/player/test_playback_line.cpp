// The playback engine on the virtual line adapter: what it plays arrives on the adapter's capture
// side (the playback device's monitor) sample for sample, and a stop ends it at the next buffer.
#include "PlayRig.h"
#include "audio/LineFixture.h"
#include "audio/TestSignal.h"
#include "core/RecorderMessages.h"
#include "host/HostTestSupport.h"
#include "mock/FakeTelqLib.h"
#include "platform/HostNotice.h"
#include "platform/audio/PulseDevices.h"
#include "support/RecordingSink.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

using namespace telq;
using namespace telq::test;
using audio::test::Completions;
using audio::test::findPlayed;
using audio::test::makeCallSamples;
using audio::test::silentAsHeard;
using audio::test::whereParts;

namespace {

class PlaybackLine : public audio::test::LineTest {
protected:
    void SetUp() override {
        LineTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The application playback level comes from the device library; unity unless set.
        telqlib::setBackend(std::make_unique<telqlib::FakeTelqLib>());
    }
    void TearDown() override {
        telqlib::setBackend(nullptr);
        LineTest::TearDown();
    }

    // Captures the adapter's monitor from before `play` runs to a little after. Both ends are
    // counted in captured line, not in time waited: a starved capture client catches up with
    // the server's buffer, and a late one must not lose the start or the end.
    Bytes heardWhile(const std::function<void()>& play) {
        const std::uint32_t piece = audio::test::kLineFormat.nAvgBytesPerSec / 10;
        Completions heard;
        // Two seconds queued: the capture goes on while the test's thread is held up.
        audio::test::Buffers capture(20, piece);
        std::unique_ptr<audio::WaveIn> in;
        EXPECT_EQ(audio::WaveIn::open(in, micId_, audio::test::kLineFormat, heard.proc()),
                  audio::kNoError);
        if (!in)
            return {};
        heard.attach(in.get());
        for (auto& h : capture.headers) {
            in->prepareHeader(&h);
            in->addBuffer(&h);
        }
        EXPECT_EQ(in->start(), audio::kNoError);
        // The line is being heard before anything is played into it.
        EXPECT_TRUE(heard.waitFor([](auto& c) { return !c.data.empty(); }))
            << "the capture never started";
        play();
        // Half a second of line after the end, past what a piece still being filled holds.
        const std::size_t atEnd = heard.dataSize();
        EXPECT_TRUE(heard.waitFor([&](auto& c) { return c.data.size() >= atEnd + 6 * piece; }))
            << "the capture stopped";
        heard.setRequeue(false);
        in->stop();
        in->reset();
        in->close();
        return heard.data;
    }

    audio::PulseDeviceList devices;
    PlayRig rig{&devices};
};

TEST_F(PlaybackLine, PlaysTheDataSampleExactWithTheFinalBlockPaddedWithZeros) {
    struct Case {
        const char* name;
        std::uint32_t frames;
        std::int32_t lastBlkMark;
    } cases[] = {
        {"two and a half seconds", 20000, 102}, // two full blocks, then half a second
        {"shorter than a second", 3200, 100},   // the first block is the final one
        {"exactly three seconds", 24000, 100},  // the final block is a second of zeros
        {"not whole frames", 8001, 101},        // one full block; odd tail
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = makeCallSamples(c.frames, c.frames);
        if (c.frames == 8001)
            data.resize(data.size() - 2); // half a frame short
        const std::string path = rig.dir / "call.wav";
        writeBytes(path, wavBytes(data));
        const std::uint32_t block = 32000;
        const std::size_t padded = (data.size() / block + 1) * block;

        const auto started = std::chrono::steady_clock::now();
        const Bytes heard = heardWhile([&] {
            ASSERT_EQ(rig.start(path), 0) << rig.mesText();
            ASSERT_TRUE(rig.waitEnded()) << rig.mesText();
        });
        if (HasFatalFailure())
            return; // the play above failed: the checks below would only repeat it
        EXPECT_EQ(rig.control.LastBlkMark, c.lastBlkMark);
        EXPECT_EQ(rig.flagAtEnd(), 1);
        // The end follows the final block's completion: the padded length has been played.
        EXPECT_GE(rig.endSeen() - started, std::chrono::milliseconds(padded * 1000 / block - 200));
        EXPECT_EQ(rig.control.hWO, nullptr);
        EXPECT_EQ(rig.control.hwavFile, -1);

        // Sample-exact on PulseAudio; as heard where the server resamples (PipeWire).
        const long at = findPlayed(heard, data);
        ASSERT_GE(at, 0) << whereParts(heard, data);
        // After the data: the rest of the final block, all zeros (no stale block replayed).
        const std::size_t tailEnd = std::min(heard.size(), at + padded);
        EXPECT_TRUE(silentAsHeard(heard, static_cast<std::size_t>(at) + data.size(), tailEnd));
        EXPECT_GE(heard.size(), at + padded - 800) << "the padding was cut short";
    }
}

TEST_F(PlaybackLine, AStopRequestEndsThePlaybackAtTheNextBuffer) {
    const std::string path = rig.dir / "long.wav";
    writeBytes(path, wavBytes(makeCallSamples(8000 * 10)));
    ASSERT_EQ(rig.start(path), 0);
    std::this_thread::sleep_for(1500ms);
    const auto requested = std::chrono::steady_clock::now();
    rig.control.PlayingFlag = 0;
    ASSERT_TRUE(rig.waitEnded(10s));
    const auto stopped = rig.endSeen() - requested;
    EXPECT_LT(stopped, 2500ms) << "the stop waited for more than the next buffer";
    EXPECT_EQ(rig.flagAtEnd(), -1);
    EXPECT_EQ(rig.mesTextAtEnd().rfind("::停止ボタンがおされました。hWO=", 0), 0u)
        << rig.mesTextAtEnd();
    EXPECT_EQ(rig.control.hWO, nullptr);
    std::printf("stop request to end event: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count()));
}

TEST_F(PlaybackLine, AFinalBlockTheDeviceRefusesStillEndsThePlayback) {
    // The final block is refused while earlier blocks are queued: it never comes back, so the
    // last buffer that does must end the playback.
    struct Case {
        const char* name;
        std::uint32_t frames;
        int refusedWrite; // 1-based
        const char* box;
    } cases[] = {
        {"an initial final block", 12000, 2, "最後のﾀﾞﾐｰキューエラー = 11 [dｗUser]=1 dｗUser=1"},
        {"a refilled final block", 28000, 4, "最後のﾀﾞﾐｰキューエラー = 11 [dｗUser]=0 dｗUser=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = rig.dir / "refused.wav";
        writeBytes(path, wavBytes(makeCallSamples(c.frames)));
        std::atomic<int> writes{0};
        rig.control.m_playWrite = [&](audio::WaveHeader* h) {
            return ++writes == c.refusedWrite ? audio::kErrInvalParam : rig.control.hWO->write(h);
        };
        ASSERT_EQ(rig.start(path), 0) << rig.mesText();
        ASSERT_TRUE(rig.waitEnded(15s)) << "the playback never ended: " << rig.mesText();
        EXPECT_EQ(rig.flagAtEnd(), 1);
        ASSERT_FALSE(rig.boxes.shown().empty());
        EXPECT_EQ(rig.boxes.shown().back(), c.box);
        EXPECT_EQ(rig.control.hWO, nullptr);
        rig.control.m_playWrite = nullptr;
    }
}

TEST_F(PlaybackLine, AFileShortenedWhileItPlaysEndsThePlaybackAndNothingElse) {
    // Another program cuts the file while its first blocks are queued: the next refill finds
    // the data gone and ends the playback instead of touching what is no longer there.
    struct Case {
        const char* name;
        off_t keep; // bytes left of the file
    } cases[] = {
        {"cut inside the data", 46 + 32000 + 100},
        {"emptied", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = rig.dir / "shrinking.wav";
        writeBytes(path, wavBytes(makeCallSamples(8000 * 8)));
        ASSERT_EQ(rig.start(path), 0) << rig.mesText();
        const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::ftruncate(writer, c.keep), 0);
        ::close(writer);
        ASSERT_TRUE(rig.waitEnded(10s)) << rig.mesText();
        EXPECT_EQ(rig.flagAtEnd(), -1);
        EXPECT_EQ(rig.mesTextAtEnd(), "::WAVE ファイルの読み込みに失敗しました。 (" + path + ")");
        EXPECT_EQ(rig.control.hWO, nullptr);
        EXPECT_EQ(rig.control.hwavFile, -1);
    }
}

TEST_F(PlaybackLine, ADataChunkOfTwoGigabytesOrMorePlays) {
    // A sparse file: the data chunk claims 2 GiB and a little more, all of it inside the file.
    const std::uint32_t length = 0x80000000u + 64000;
    Bytes head = wavBytes({});
    set32(head, head.size() - 4, length);
    set32(head, 4, static_cast<std::uint32_t>(head.size() - 8 + length));
    const std::string path = rig.dir / "huge.wav";
    writeBytes(path, head);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(head.size() + length)), 0);
    ASSERT_EQ(rig.start(path), 0) << rig.mesText();
    rig.control.PlayingFlag = 0;
    ASSERT_TRUE(rig.waitEnded(10s));
    EXPECT_EQ(rig.flagAtEnd(), -1);
}

TEST_F(PlaybackLine, TheApplicationLevelScalesTheStream) {
    RecordingSink sink;
    ASSERT_EQ(TELQ_Init(&sink, 0, msg::WM_DEVICE_NOTIFY, "TEL-Q Audio", "S1"), 0);
    telqlib::VolumeBlock app{100, 50, 100, 0}; // receive at half, send unchanged
    ASSERT_EQ(TELQ_SetAppPlayVolume(1, &app), 0);
    Bytes data = makeCallSamples(4000, 3);
    Bytes expected = data;
    for (std::size_t i = 0; i + 3 < expected.size(); i += 4) {
        auto left = static_cast<std::int16_t>(expected[i] | expected[i + 1] << 8);
        const auto half = static_cast<std::int16_t>(std::lround(left * 0.5));
        expected[i] = static_cast<std::uint8_t>(half & 0xFF);
        expected[i + 1] = static_cast<std::uint8_t>((half >> 8) & 0xFF);
    }
    const std::string path = rig.dir / "half.wav";
    writeBytes(path, wavBytes(data));
    const Bytes heard = heardWhile([&] {
        ASSERT_EQ(rig.start(path), 0);
        ASSERT_TRUE(rig.waitEnded());
    });
    EXPECT_GE(findPlayed(heard, expected), 0) << whereParts(heard, expected);
}

TEST_F(PlaybackLine, NoticesReachAWatcherAndADeadWatcherStopsNothing) {
    // A private runtime folder for the watcher's socket; the audio server stays where it is.
    const bool oldServer = std::getenv("PULSE_SERVER") != nullptr;
    const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = oldRuntime ? oldRuntime : "";
    if (!oldServer)
        if (auto rt = platform::runtimeDir())
            ::setenv("PULSE_SERVER", ("unix:" + *rt + "/pulse/native").c_str(), 1);
    TempDir run;
    ::setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);

    Recording watcher;
    platform::HostChannelServer endpoint(watcher.deliver(), watcher.log(),
                                         platform::playNoticeOptions());
    ASSERT_EQ(endpoint.start(*platform::notifyEndpointPath(4242)), 0);
    const std::string path = rig.dir / "short.wav";
    writeBytes(path, wavBytes(makeCallSamples(2000)));

    rig.block().set(shm::hNotifyWnd, 4242);
    ASSERT_EQ(rig.start(path), 0);
    ASSERT_TRUE(rig.waitEnded());
    // The device's open (posted), the set-up and the start (sent).
    const std::vector<Delivered> expected = {{false, msg::WM_PLAY_NOTICE, 99, 33018},
                                             {true, msg::WM_PLAY_NOTICE, 99, 33018},
                                             {true, msg::WM_PLAY_NOTICE, 99, 33018}};
    EXPECT_TRUE(eventually([&] { return watcher.delivered().size() == 3; }));
    auto got = watcher.delivered();
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.sent < b.sent; });
    EXPECT_EQ(got, expected);

    endpoint.stop();
    rig.block().set(shm::hNotifyWnd, 4242); // the watcher has gone without clearing it
    EXPECT_EQ(rig.start(path), 0);
    EXPECT_TRUE(rig.waitEnded());
    EXPECT_EQ(rig.flagAtEnd(), 1);

    if (oldRuntime)
        ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    if (!oldServer)
        ::unsetenv("PULSE_SERVER");
}

} // namespace
