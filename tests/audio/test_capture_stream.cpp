/*
 * Runs a live capture on the line's microphone through open, start, stop, reset and close,
 * checking which buffers come back, in what order and how full. A test builds an OpenCapture,
 * which opens the device and queues its headers, then starts the capture itself and reads the
 * results from `completions`. Requeueing is switched off before the final stop or reset, so that
 * returned buffers stay out of the queue and close() can succeed.
 */
#include "LineFixture.h"
#include "TestSignal.h"

#include <algorithm>
#include <thread>

namespace telq::audio::test {
namespace {

using Capture = LineTest;

// `rc` must be checked before `in` is used, since a failed open returns early with nothing queued.
// Members are destroyed in reverse order, so `in` goes first, while the headers and the callback
// target it was given still exist.
struct OpenCapture {
    OpenCapture(int device, std::size_t count, std::size_t bytes) : buffers(count, bytes) {
        rc = WaveIn::open(in, device, kLineFormat, completions.proc());
        if (rc != kNoError)
            return;
        completions.attach(in.get());
        for (auto& h : buffers.headers) {
            in->prepareHeader(&h);
            in->addBuffer(&h);
        }
    }
    Completions completions;
    Buffers buffers;
    std::unique_ptr<WaveIn> in;
    int rc = kErrError;
};

TEST_F(Capture, PlayedCallArrivesByteForByte) {
    OpenCapture c(micId_, 3, kLineFormat.nAvgBytesPerSec);
    ASSERT_EQ(c.rc, kNoError);
    EXPECT_EQ(c.in->deviceName(), "telq_line_mic");
    ASSERT_EQ(c.in->start(), kNoError);

    // At 4 bytes a frame this is 48000 bytes, more than one 32000-byte buffer holds, so the match
    // also proves that nothing is lost where one buffer ends and the next begins.
    const auto call = makeCallSamples(12000); // 1.5 s
    const std::string wav = ::testing::TempDir() + "/telq-capture-call.wav";
    writeWav(wav, call);
    ASSERT_EQ(runLineScript("play " + wav), 0);
    std::this_thread::sleep_for(300ms);

    c.completions.setRequeue(false);
    EXPECT_EQ(c.in->stop(), kNoError);
    EXPECT_EQ(c.in->reset(), kNoError);
    EXPECT_EQ(c.in->close(), kNoError);
    EXPECT_EQ(c.in->droppedBytes(), 0u);
    EXPECT_EQ(c.completions.lost, 0);

    // Byte for byte on PulseAudio; as heard where the server resamples (PipeWire).
    long at = findPlayed(c.completions.data, call);
    EXPECT_GE(at, 0) << "the played samples are not in the capture: "
                     << whereParts(c.completions.data, call);
    // A frame is 4 bytes; an offset of 2 would mean the two sides had changed places.
    EXPECT_EQ(at % 4, 0) << "the capture is not frame-aligned";
}

TEST_F(Capture, StopAndResetReturnPartialBuffers) {
    const std::size_t bytes = kLineFormat.nAvgBytesPerSec; // one second each
    OpenCapture c(micId_, 3, bytes);
    ASSERT_EQ(c.rc, kNoError);
    c.completions.setRequeue(false);
    ASSERT_EQ(c.in->start(), kNoError);
    std::this_thread::sleep_for(300ms);

    // stop() returns the buffer being filled, with what it holds; the empty ones stay queued.
    ASSERT_EQ(c.in->stop(), kNoError);
    // The buffer is waited for here, whereas after reset() below the list is read at once.
    ASSERT_TRUE(c.completions.waitFor([](auto& s) { return !s.returned.empty(); }));
    auto first = c.completions.returned.front();
    EXPECT_EQ(first.header, &c.buffers.headers[0]);
    EXPECT_GT(first.bytes, 0u);
    // About 300 ms of a one-second buffer: near 9600 of 32000 bytes.
    EXPECT_LT(first.bytes, bytes);
    EXPECT_EQ(first.bytes % 4, 0u);
    EXPECT_TRUE(first.flags & WHDR_DONE);
    EXPECT_FALSE(first.flags & WHDR_INQUEUE);
    EXPECT_EQ(c.in->close(), kErrStillPlaying); // two are still queued
    EXPECT_EQ(c.in->unprepareHeader(&c.buffers.headers[1]), kErrStillPlaying);

    // reset() returns the rest before it returns, in queue order.
    ASSERT_EQ(c.in->reset(), kNoError);
    ASSERT_EQ(c.completions.returned.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(c.completions.returned[i].header, &c.buffers.headers[i]);
        EXPECT_TRUE(c.completions.returned[i].flags & WHDR_DONE);
    }
    for (auto& h : c.buffers.headers)
        EXPECT_EQ(c.in->unprepareHeader(&h), kNoError);
    EXPECT_EQ(c.in->close(), kNoError);
    EXPECT_EQ(c.in->close(), kErrInvalHandle);
    EXPECT_EQ(c.completions.messages.front(), WIM_OPEN);
    EXPECT_EQ(c.completions.messages.back(), WIM_CLOSE);
}

TEST_F(Capture, ResetWhileCapturingReturnsTheBufferBeingFilled) {
    OpenCapture c(micId_, 2, kLineFormat.nAvgBytesPerSec);
    ASSERT_EQ(c.rc, kNoError);
    c.completions.setRequeue(false);
    ASSERT_EQ(c.in->start(), kNoError);
    std::this_thread::sleep_for(300ms);
    // With no stop() first, reset() itself must hand back the part-filled buffer, followed by the
    // untouched one with 0 bytes.
    ASSERT_EQ(c.in->reset(), kNoError);
    ASSERT_EQ(c.completions.returned.size(), 2u);
    EXPECT_GT(c.completions.returned[0].bytes, 0u);
    EXPECT_EQ(c.completions.returned[1].bytes, 0u);
    EXPECT_EQ(c.in->close(), kNoError);
}

TEST_F(Capture, BuffersNeedPreparing) {
    // No headers are queued, so close() succeeds at the end without a reset().
    OpenCapture c(micId_, 0, 0);
    ASSERT_EQ(c.rc, kNoError);
    std::vector<std::uint8_t> data(64);
    WaveHeader h{data.data(), 64, 0, 0, 0};
    EXPECT_EQ(c.in->addBuffer(&h), kErrUnprepared);
    WaveHeader empty{};
    EXPECT_EQ(c.in->prepareHeader(&empty), kErrInvalParam);
    EXPECT_EQ(c.in->close(), kNoError);
}

} // namespace
} // namespace telq::audio::test
