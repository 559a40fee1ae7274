// A capture opened on a line tap: it starts at a chosen frame of what the tap holds and follows
// it live, the same samples with nothing missing or repeated at the joint. The tap is written by
// the test, as the device library's stream writes it.
#include "LineFixture.h"
#include "TestSignal.h"
#include "platform/audio/LineTap.h"

#include <gtest/gtest.h>

namespace telq::audio::test {
namespace {

constexpr std::size_t kFrame = 4; // stereo 16-bit

std::shared_ptr<LineTap> makeTap(std::chrono::milliseconds length = 1000ms) {
    return std::make_shared<LineTap>(kLineFormat, length);
}

// Writes frames [from, to) of `call` in uneven pieces, some ending inside a frame.
void feed(LineTap& tap, const std::vector<std::uint8_t>& call, std::size_t from, std::size_t to) {
    std::size_t at = from * kFrame;
    const std::size_t end = to * kFrame;
    for (std::size_t piece = 157; at < end; piece = piece * 7 % 1301 + 1) {
        const std::size_t n = std::min(piece, end - at);
        tap.write(call.data() + at, n);
        at += n;
    }
}

struct TapCapture {
    // The test writes faster than the line runs: the buffers hold a whole call between them.
    TapCapture(std::shared_ptr<LineTap> tap, std::int64_t from, std::size_t bufferBytes = 48000)
        : buffers(3, bufferBytes) {
        rc = WaveIn::openTap(in, std::move(tap), from, completions.proc());
        if (rc != kNoError)
            return;
        completions.attach(in.get());
        for (auto& h : buffers.headers) {
            in->prepareHeader(&h);
            in->addBuffer(&h);
        }
    }
    // Stops as the capture writer does; the data it was given.
    std::vector<std::uint8_t> finish() {
        completions.setRequeue(false);
        in->stop();
        in->reset();
        for (auto& h : buffers.headers)
            in->unprepareHeader(&h);
        EXPECT_EQ(in->close(), kNoError);
        return completions.data;
    }
    Completions completions;
    Buffers buffers;
    std::unique_ptr<WaveIn> in;
    int rc = kErrError;
};

std::vector<std::uint8_t> frames(const std::vector<std::uint8_t>& call, std::size_t from,
                                 std::size_t to) {
    return {call.begin() + static_cast<long>(from * kFrame),
            call.begin() + static_cast<long>(to * kFrame)};
}

// Where the capture asks to start, against what the tap holds when it opens (frames; the tap
// holds 1 s = 8000 frames).
struct StartCase {
    const char* name;
    std::size_t fedBeforeOpen;
    std::int64_t from;
    std::size_t expectedFirst; // the first frame the capture delivers
};

const StartCase kStartCases[] = {
    {"FromAFrameStillHeld", 6000, 3600, 3600},
    {"FromNow", 6000, 6000, 6000},
    {"BeforeTheLineOpenedTakesWhatThereIs", 2000, -2400, 0},
    {"OlderThanTheRingTakesTheOldestHeld", 20000, 9000, 12000},
    {"AheadOfTheLineStartsNow", 3000, 5000, 3000},
};

class TapStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(TapStart, DeliversTheLineFromThereOnWithoutSeam) {
    const StartCase& c = GetParam();
    const auto call = makeCallSamples(30000);
    auto tap = makeTap();
    feed(*tap, call, 0, c.fedBeforeOpen);
    TapCapture cap(tap, c.from);
    ASSERT_EQ(cap.rc, kNoError);
    ASSERT_EQ(cap.in->start(), kNoError);
    feed(*tap, call, c.fedBeforeOpen, 30000);
    EXPECT_EQ(cap.in->tapPosition(), 30000);
    const auto got = cap.finish();
    EXPECT_EQ(got, frames(call, c.expectedFirst, 30000));
    EXPECT_EQ(cap.in->droppedBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TapStart, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A writer that falls behind: its three buffers (200 frames each) are out and none comes back
// while the line goes on; then it catches up, or the capture is stopped. The tap holds 8000 frames.
struct BehindCase {
    const char* name;
    std::size_t fedWhileBehind; // frames of line in all when the writer is back (or stops)
    bool catchUp;               // the buffers come back; else the capture is stopped
    std::vector<std::pair<std::size_t, std::size_t>> delivered; // runs of the line, in order
    std::vector<WaveIn::Gap> gaps;
};

const BehindCase kBehindCases[] = {
    {"AStallTheRingCoversLosesNothing", 8600, true, {{0, 8600}}, {}},
    {"PastTheRingTheLossIsOneGapAtItsPlace", 12000, true, {{0, 600}, {4000, 12000}}, {{600, 3400}}},
    {"AStopWhileBehindEndsWhereTheBuffersDid", 1000, false, {{0, 600}}, {{600, 400}}},
};

class WriterBehind : public ::testing::TestWithParam<BehindCase> {};

TEST_P(WriterBehind, TakesWhatTheRingStillHoldsAndReportsTheRest) {
    const BehindCase& c = GetParam();
    const auto call = makeCallSamples(12000);
    auto tap = makeTap();
    TapCapture cap(tap, 0, 200 * kFrame);
    cap.completions.setRequeue(false);
    ASSERT_EQ(cap.in->start(), kNoError);
    feed(*tap, call, 0, 1000);
    ASSERT_TRUE(cap.completions.waitFor([](auto& k) { return k.returned.size() == 3; }));
    feed(*tap, call, 1000, c.fedWhileBehind);
    EXPECT_EQ(cap.in->tapPosition(), 600) << "the capture jumped ahead of its buffers";

    std::vector<std::uint8_t> expected;
    for (const auto& [from, to] : c.delivered) {
        const auto run = frames(call, from, to);
        expected.insert(expected.end(), run.begin(), run.end());
    }
    if (c.catchUp) {
        cap.completions.setRequeue(true);
        for (auto& h : cap.buffers.headers)
            ASSERT_EQ(cap.in->addBuffer(&h), kNoError);
        ASSERT_TRUE(cap.completions.waitFor(
            [&](auto& k) { return k.data.size() + 200 * kFrame > expected.size(); }));
    }
    EXPECT_EQ(cap.finish(), expected);
    EXPECT_EQ(cap.in->takeGaps(), c.gaps);
    std::uint64_t lost = 0;
    for (const auto& g : c.gaps)
        lost += static_cast<std::uint64_t>(g.frames) * kFrame;
    EXPECT_EQ(cap.in->droppedBytes(), lost);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterBehind, ::testing::ValuesIn(kBehindCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineTapCapture, ALostStreamIsReportedOnceAndRefusesNewCaptures) {
    const auto call = makeCallSamples(4000);
    auto tap = makeTap();
    TapCapture cap(tap, 0);
    ASSERT_EQ(cap.in->start(), kNoError);
    feed(*tap, call, 0, 1000);
    tap->markLost();
    tap->markLost();
    feed(*tap, call, 1000, 2000); // nothing more comes
    const auto got = cap.finish();
    EXPECT_EQ(cap.completions.lost, 1);
    EXPECT_EQ(got, frames(call, 0, 1000));
    TapCapture late(tap, 0);
    EXPECT_EQ(late.rc, kErrNoDriver);
}

} // namespace
} // namespace telq::audio::test
