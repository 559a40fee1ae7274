#pragma once
// Window messages over Qt's event loop: post (queued, in order), send (runs before it returns,
// also from other threads), per-window timers with fixed ids, and the stack of hook owners that
// receive the device library's notifications.
//
// Calls from worker threads that must run on the user-interface thread (a send, a message box)
// go through one queue that the event loop drains and that the user-interface thread's blocking
// waits drain too, so a worker never waits for a user-interface thread that waits for the worker.
#include "core/NotificationSink.h"
#include "core/RecorderMessages.h"

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

namespace telq::ui {

// Runs work on the user-interface thread (the thread that created the QApplication).
class UiThread {
public:
    static bool isCurrent();
    // Runs `work` there and waits for it; runs it at once when called there. A `deferrable` call
    // (a command from another program) waits until the thread is back in its event loop, so it
    // never runs in the middle of a blocking wait; other calls (a worker's message box or
    // notification) are run by blocking waits too.
    static void call(const std::function<void()>& work, bool deferrable = false);
    // Queues `work` for that thread and returns at once (blocking waits run it too).
    static void callAsync(std::function<void()> work);
    // Runs what other threads have queued; the event loop runs everything, blocking waits leave
    // deferrable calls for later.
    static void drainCalls(bool includeDeferrable = true);
    // Blocks the user-interface thread until `done()` holds, looking every `step`, while still
    // running what other threads queue. No window message is handled meanwhile.
    static void waitUntil(const std::function<bool()>& done, std::chrono::milliseconds step,
                          bool includeDeferrable = false);
    // Blocks for `duration`, running queued calls meanwhile.
    static void sleep(std::chrono::milliseconds duration);
};

using MessageHandler =
    std::function<std::int32_t(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam)>;

inline constexpr std::uint32_t WM_TIMER = msg::WM_TIMER;

// A window's message endpoint. Lives on the user-interface thread.
class MessageWindow : public QObject {
public:
    explicit MessageWindow(MessageHandler handler, QObject* parent = nullptr);
    ~MessageWindow() override;

    // Queued; handled in order by the event loop. Safe from any thread.
    void post(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam);
    // Handled before it returns; the handler's result. Safe from any thread.
    std::int32_t send(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam);

    // One-shot or repeating timer keyed by `id`, delivered as WM_TIMER (wParam = id) through the
    // event loop. Setting a running id restarts it. Returns the id.
    int setTimer(int id, std::chrono::milliseconds interval);
    void killTimer(int id);
    bool timerActive(int id) const;

    // The newest window that installed a hook receives WM_DEVICE_EVENT for every notification.
    void installHook();
    void removeHook();
    bool hasHook() const { return hooked_; }

protected:
    bool event(QEvent* e) override;

private:
    MessageHandler handler_;
    std::map<int, QTimer*> timers_;
    bool hooked_ = false;
};

// The device library's notification target: each notification is queued for the user-interface
// thread and handed, in order, to the newest hook owner as WM_DEVICE_EVENT.
class DeviceNotificationQueue : public NotificationSink {
public:
    void post(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam) override;
    static DeviceNotificationQueue& instance();
};

MessageWindow* currentHookOwner();

} // namespace telq::ui
