#include "LineFixture.h"

#include <thread>

namespace telq::audio::test {
namespace {

// Unplugging the adapter: open devices report the loss at once instead of moving to another
// device or waiting for ever; the adapter is plugged back in afterwards.
class Removal : public LineTest {
protected:
    void TearDown() override {
        if (removed_) {
            EXPECT_EQ(runLineScript("attach"), 0);
        }
        LineTest::TearDown();
    }
    void remove() {
        removedAt_ = std::chrono::steady_clock::now();
        removed_ = true;
        ASSERT_EQ(runLineScript("remove"), 0);
    }
    bool removed_ = false;
    std::chrono::steady_clock::time_point removedAt_;
};

TEST_F(Removal, CaptureAndPlaybackReportTheLoss) {
    Completions capture, playback;
    Buffers in(3, kLineFormat.nAvgBytesPerSec), out(2, 2 * kLineFormat.nAvgBytesPerSec);
    std::unique_ptr<WaveIn> wi;
    std::unique_ptr<WaveOut> wo;
    ASSERT_EQ(WaveIn::open(wi, micId_, kLineFormat, capture.proc()), kNoError);
    ASSERT_EQ(WaveOut::open(wo, speakersId_, kLineFormat, playback.proc()), kNoError);
    capture.attach(wi.get());
    for (auto& h : in.headers) {
        wi->prepareHeader(&h);
        wi->addBuffer(&h);
    }
    ASSERT_EQ(wi->start(), kNoError);
    for (auto& h : out.headers) {
        wo->prepareHeader(&h);
        wo->write(&h);
    }
    std::this_thread::sleep_for(300ms);

    remove();
    auto lost = [](Completions& s) { return s.lost > 0; };
    ASSERT_TRUE(capture.waitFor(lost, 10s)) << "the capture did not report the removal";
    ASSERT_TRUE(playback.waitFor(lost, 10s)) << "the playback did not report the removal";
    auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(capture.lostAt - removedAt_);
    std::cout << "removal reported after " << latency.count() << " ms (script included)\n";
    EXPECT_LT(latency, 5s);
    EXPECT_TRUE(wi->deviceLost());
    EXPECT_TRUE(wo->deviceLost());

    // A lost device refuses new work, but gives back what it holds and closes cleanly.
    capture.setRequeue(false);
    EXPECT_EQ(wi->start(), kErrNoDriver);
    EXPECT_EQ(wi->stop(), kNoError);
    EXPECT_EQ(wi->reset(), kNoError);
    EXPECT_EQ(wi->close(), kNoError);
    EXPECT_EQ(wo->pause(), kErrNoDriver);
    EXPECT_EQ(wo->reset(), kNoError);
    EXPECT_EQ(playback.returned.size(), 2u);
    EXPECT_EQ(wo->close(), kNoError);
    EXPECT_EQ(capture.lost, 1);
    for (auto& h : in.headers)
        EXPECT_FALSE(h.dwFlags & WHDR_INQUEUE);

    // Opening a device that is gone: the number no longer names the adapter.
    EXPECT_EQ(findDevice(DeviceKind::Capture, kVirtualMic), -1);
}

} // namespace
} // namespace telq::audio::test
