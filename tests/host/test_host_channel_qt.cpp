#include "core/RecorderMessages.h"
#include "host/HostTestSupport.h"
#include "ui/HostChannelQt.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>

using namespace telq;
using namespace telq::test;
using Status = platform::HostCallResult::Status;

namespace {

void runEventsUntil(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

struct Window {
    std::vector<std::intptr_t> handled;
    bool offUiThread = false;
    std::function<void(std::intptr_t)> also;
    ui::MessageWindow window{[this](std::uint32_t, std::intptr_t, std::intptr_t l) {
        offUiThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
        handled.push_back(l);
        if (also)
            also(l);
        return static_cast<std::int32_t>(l + 1);
    }};
};

class HostChannelQt : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir / "telq-recorder.sock";
    Recording log;

    platform::HostCallResult call(bool sent, std::intptr_t code) {
        return platform::hostCall(path, sent, msg::WM_RECORDER_COMMAND, 0, code, 20s);
    }
};

TEST_F(HostChannelQt, PostsAndSendsAreHandledByTheWindowOnTheUiThread) {
    Window w;
    ui::HostChannelQt channel(w.window, log.log());
    ASSERT_EQ(channel.start(path), 0);

    std::atomic<bool> done{false};
    platform::HostCallResult posted, sent;
    std::thread host([&] {
        posted = call(false, msg::CMD_TELQ_RecStartCMD);
        sent = call(true, msg::CMD_TELQ_RecStopCMD);
        done = true;
    });
    runEventsUntil([&] { return done.load(); });
    host.join();
    EXPECT_EQ(posted.status, Status::Ok);
    EXPECT_EQ(sent.result, msg::CMD_TELQ_RecStopCMD + 1);
    const std::vector<std::intptr_t> expected = {msg::CMD_TELQ_RecStartCMD,
                                                 msg::CMD_TELQ_RecStopCMD};
    EXPECT_EQ(w.handled, expected);
    EXPECT_FALSE(w.offUiThread);
}

TEST_F(HostChannelQt, StopHandlesAWaitingSendFirst) {
    Window w;
    ui::HostChannelQt channel(w.window, log.log());
    ASSERT_EQ(channel.start(path), 0);
    platform::HostCallResult sent;
    std::thread host([&] { sent = call(true, 7); });
    // The send waits for this thread, which does not run its events until stop().
    ASSERT_TRUE(eventually([&] { return channel.deliveriesInFlight() == 1; }));
    channel.stop();
    EXPECT_EQ(w.handled, std::vector<std::intptr_t>{7});
    host.join();
    EXPECT_EQ(sent.status, Status::Ok);
    EXPECT_EQ(sent.result, 8);
}

TEST_F(HostChannelQt, AHandlerOfASentCommandCanStopTheChannel) {
    Window w;
    ui::HostChannelQt channel(w.window, log.log());
    ASSERT_EQ(channel.start(path), 0);
    std::chrono::steady_clock::duration stopTook{};
    w.also = [&](std::intptr_t l) {
        if (l != msg::CMD_TELQ_StopCMD)
            return;
        auto start = std::chrono::steady_clock::now();
        channel.stop();
        stopTook = std::chrono::steady_clock::now() - start;
    };
    std::atomic<bool> done{false};
    platform::HostCallResult sent;
    std::thread host([&] {
        sent = call(true, msg::CMD_TELQ_StopCMD);
        done = true;
    });
    runEventsUntil([&] { return done.load(); });
    host.join();
    EXPECT_FALSE(channel.running());
    EXPECT_EQ(sent.status, Status::Ok);
    EXPECT_EQ(sent.result, msg::CMD_TELQ_StopCMD + 1);
    // It does not wait for its own caller (that would take the 5 s safety bound).
    EXPECT_LT(stopTook, 4s);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
