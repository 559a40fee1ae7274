#include "LineFixture.h"
#include "TestSignal.h"

#include <thread>

namespace telq::audio::test {
namespace {

using Playback = LineTest;

struct OpenPlayback {
    explicit OpenPlayback(int device) { rc = WaveOut::open(out, device, kLineFormat, done.proc()); }
    int write(WaveHeader& h) {
        out->prepareHeader(&h);
        return out->write(&h);
    }
    static auto doneCount(std::size_t n) {
        return [n](Completions& s) { return s.returned.size() >= n; };
    }
    Completions done;
    std::unique_ptr<WaveOut> out;
    int rc = kErrError;
};

TEST_F(Playback, BuffersCompleteInOrderAndArriveOnTheLine) {
    // Listen on the adapter's capture side, which carries the sink's monitor unchanged.
    Completions heard;
    Buffers capture(3, kLineFormat.nAvgBytesPerSec);
    std::unique_ptr<WaveIn> in;
    ASSERT_EQ(WaveIn::open(in, micId_, kLineFormat, heard.proc()), kNoError);
    heard.attach(in.get());
    for (auto& h : capture.headers) {
        in->prepareHeader(&h);
        in->addBuffer(&h);
    }
    ASSERT_EQ(in->start(), kNoError);

    Buffers play(3, 0); // before the device, which gives them back when a check fails
    OpenPlayback p(speakersId_);
    ASSERT_EQ(p.rc, kNoError);
    std::vector<std::uint8_t> all;
    for (std::size_t i = 0; i < 3; ++i) {
        play.storage[i] = makeCallSamples(4000, static_cast<std::uint32_t>(i + 7)); // 0.5 s each
        play.headers[i].lpData = play.storage[i].data();
        play.headers[i].dwBufferLength = static_cast<std::uint32_t>(play.storage[i].size());
        all.insert(all.end(), play.storage[i].begin(), play.storage[i].end());
    }
    auto started = std::chrono::steady_clock::now();
    for (auto& h : play.headers)
        ASSERT_EQ(p.write(h), kNoError);
    ASSERT_TRUE(p.done.waitFor(OpenPlayback::doneCount(3)));
    auto took = std::chrono::steady_clock::now() - started;
    // Played in real time: not before the 1.5 s of sound could have been played.
    EXPECT_GE(took, 1400ms);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p.done.returned[i].header->dwUser, i);
        EXPECT_TRUE(p.done.returned[i].flags & WHDR_DONE);
    }
    EXPECT_EQ(p.out->underruns(), 0);
    EXPECT_EQ(p.out->close(), kNoError);

    std::this_thread::sleep_for(300ms);
    heard.setRequeue(false);
    in->stop();
    in->reset();
    EXPECT_EQ(in->close(), kNoError);
    EXPECT_GE(findPlayed(heard.data, all), 0) // as heard where the server resamples
        << "the played buffers are not on the line: " << whereParts(heard.data, all);
    EXPECT_EQ(in->droppedBytes(), 0u);
}

TEST_F(Playback, PauseHoldsAndRestartFinishes) {
    Buffers b(1, 2 * kLineFormat.nAvgBytesPerSec);
    OpenPlayback p(speakersId_);
    ASSERT_EQ(p.rc, kNoError);
    ASSERT_EQ(p.write(b.headers[0]), kNoError);
    ASSERT_EQ(p.out->pause(), kNoError);
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(p.done.returned.empty()) << "a paused device finished its buffer";
    ASSERT_EQ(p.out->restart(), kNoError);
    EXPECT_TRUE(p.done.waitFor(OpenPlayback::doneCount(1)));
    EXPECT_EQ(p.out->close(), kNoError);
}

TEST_F(Playback, ResetReturnsPendingBuffersAndPlaysOnAfterwards) {
    Buffers b(3, 2 * kLineFormat.nAvgBytesPerSec);
    OpenPlayback p(speakersId_);
    ASSERT_EQ(p.rc, kNoError);
    ASSERT_EQ(p.write(b.headers[0]), kNoError);
    ASSERT_EQ(p.write(b.headers[1]), kNoError);
    EXPECT_EQ(p.out->close(), kErrStillPlaying);
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(p.out->reset(), kNoError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "reset waited for the sound";
    ASSERT_EQ(p.done.returned.size(), 2u);
    EXPECT_EQ(p.done.returned[0].header, &b.headers[0]);
    EXPECT_EQ(p.done.returned[1].header, &b.headers[1]);

    // After a reset the device plays new buffers again.
    b.storage[2].resize(kLineFormat.nAvgBytesPerSec / 4);
    b.headers[2].dwBufferLength = static_cast<std::uint32_t>(b.storage[2].size());
    b.headers[2].lpData = b.storage[2].data();
    ASSERT_EQ(p.write(b.headers[2]), kNoError);
    EXPECT_TRUE(p.done.waitFor(OpenPlayback::doneCount(3)));
    EXPECT_EQ(p.out->close(), kNoError);
}

TEST_F(Playback, ABufferAServerThatStopsPlayingHoldsStillComesBack) {
    // The line's sink suspended under the stream: the server takes the buffer and plays none of
    // it. The buffer must still come back, or its owner would wait for ever.
    // pipewire-pulse's suspension does not hold the stream, and afterwards its monitor no longer
    // feeds the line's capture: every later test of the line would hear silence.
    if (serverResamples())
        GTEST_SKIP() << "a suspended sink holds no stream on PipeWire";
    Buffers b(1, kLineFormat.nAvgBytesPerSec / 4);
    OpenPlayback p(speakersId_);
    ASSERT_EQ(p.rc, kNoError);
    ASSERT_EQ(linePactl("suspend-sink telq_line 1"), 0);
    struct Resume {
        ~Resume() {
            if (linePactl("suspend-sink telq_line 0") != 0)
                ADD_FAILURE() << "the line's sink could not be resumed";
        }
    } resume;
    ASSERT_EQ(p.write(b.headers[0]), kNoError);
    EXPECT_TRUE(p.done.waitFor(OpenPlayback::doneCount(1), 20s)) << "the buffer never came back";
    EXPECT_EQ(p.out->close(), kNoError);
}

} // namespace
} // namespace telq::audio::test
