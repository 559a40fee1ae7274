/*
 * Tests how messages reach a window on the thread that runs Qt events, whether they come from that
 * thread, from a worker, from the device notification queue or from a timer. A Recorder notes what
 * its window's handler gets, and runEventsUntil pumps events until the expected messages are
 * there. That helper gives up silently at its deadline, so the checks after it decide whether a
 * test passes.
 */
#include "core/RecorderMessages.h"
#include "ui/MessageLayer.h"

#include <QCoreApplication>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace telq;
using namespace telq::ui;
using namespace std::chrono_literals;

namespace {

struct Received {
    std::uint32_t message;
    std::intptr_t wParam, lParam;
    bool operator==(const Received&) const = default;
};

// A window that records what it handles.
struct Recorder {
    std::vector<Received> got;
    // The handler writes to got through this, so got is declared first: members are destroyed in
    // reverse order, and the window goes before the vector.
    MessageWindow window{[this](std::uint32_t m, std::intptr_t w, std::intptr_t l) {
        got.push_back({m, w, l});
        return static_cast<std::int32_t>(l * 2);
    }};
};

void runEventsUntil(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace

TEST(MessageLayer, PostsArriveInOrderAndSendsReturnTheHandlersResult) {
    Recorder r;
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i)
            r.window.post(0x8064, 0, i);
    });
    worker.join();
    // Posted after the join, so it follows the worker's 0 to 99 and the index must equal lParam
    // all the way to 100.
    r.window.post(0x80C8, 0, 100);
    runEventsUntil([&] { return r.got.size() == 101; });
    ASSERT_EQ(r.got.size(), 101u);
    for (int i = 0; i <= 100; ++i)
        EXPECT_EQ(r.got[i].lParam, i);

    std::int32_t fromWorker = 0;
    std::thread sender([&] { fromWorker = r.window.send(0x80C8, 0, 21); });
    runEventsUntil([&] { return fromWorker != 0; });
    sender.join();
    EXPECT_EQ(fromWorker, 42);
    EXPECT_EQ(r.window.send(0x80C8, 0, 5), 10); // on this thread: at once
}

TEST(MessageLayer, AWorkerCanSendWhileTheUiThreadBlocksWaitingForIt) {
    Recorder r;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        r.window.send(msg::WM_RECORDER_EVENT, 0, msg::CMD_PlayerFinishedCMD);
        finished = true;
    });
    // Nothing in this test pumps events with runEventsUntil; the worker's send has to be served
    // while this thread sits in waitUntil.
    UiThread::waitUntil([&] { return finished.load(); }, 200ms);
    worker.join();
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].lParam, msg::CMD_PlayerFinishedCMD);
}

TEST(MessageLayer, DeviceNotificationsGoToTheNewestHookOwnerInOrder) {
    Recorder main, player;
    main.window.installHook();
    auto& queue = DeviceNotificationQueue::instance();
    std::thread library([&] {
        queue.post(msg::WM_DEVICE_NOTIFY, 7, msg::DEVICE_VOICE);
        queue.post(msg::WM_DEVICE_NOTIFY, 7, msg::DEVICE_NO_VOICE);
    });
    library.join();
    runEventsUntil([&] { return main.got.size() == 2; });
    // A posted WM_DEVICE_NOTIFY reaches the handler as WM_DEVICE_EVENT, with wParam and lParam
    // unchanged.
    EXPECT_EQ(main.got, (std::vector<Received>{{msg::WM_DEVICE_EVENT, 7, msg::DEVICE_VOICE},
                                               {msg::WM_DEVICE_EVENT, 7, msg::DEVICE_NO_VOICE}}));

    player.window.installHook();
    queue.post(msg::WM_DEVICE_NOTIFY, 7, msg::DEVICE_REMOVED);
    runEventsUntil([&] { return player.got.size() == 1; });
    // Still two: the newer hook took the notification instead of sharing it. Once the player's
    // hook is removed, the next one goes to main again.
    EXPECT_EQ(main.got.size(), 2u);
    player.window.removeHook();
    queue.post(msg::WM_DEVICE_NOTIFY, 7, msg::DEVICE_VOICE);
    runEventsUntil([&] { return main.got.size() == 3; });
    EXPECT_EQ(player.got.size(), 1u);
    main.window.removeHook();
}

TEST(MessageLayer, TimersFireByIdUntilKilled) {
    Recorder r;
    r.window.setTimer(msg::ID_TIMER_AUTOSTART, 1ms);
    runEventsUntil([&] { return !r.got.empty(); });
    r.window.killTimer(msg::ID_TIMER_AUTOSTART);
    // The 1 ms timer may fire more than once before it is killed, so the test asks for at least
    // one message and looks at the first.
    ASSERT_FALSE(r.got.empty());
    EXPECT_EQ(r.got[0], (Received{WM_TIMER, msg::ID_TIMER_AUTOSTART, 0}));
    EXPECT_FALSE(r.window.timerActive(msg::ID_TIMER_AUTOSTART));
    r.window.killTimer(msg::ID_TIMER_SILENCE); // never started: harmless
}

int main(int argc, char** argv) {
    // Must exist before the tests run, because they process Qt events; hence a main of its own.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
