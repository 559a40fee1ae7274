#include "ui/MessageLayer.h"

#include "core/RecorderMessages.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace telq::ui {
namespace {

const QEvent::Type kMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type kNotifyEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

struct MessageEvent : QEvent {
    MessageEvent(QEvent::Type type, std::uint32_t m, std::intptr_t w, std::intptr_t l)
        : QEvent(type), message(m), wParam(w), lParam(l) {}
    std::uint32_t message;
    std::intptr_t wParam, lParam;
};

struct PendingCall {
    std::function<void()> work;
    bool deferrable = false;
    bool done = false;
    bool owned = false; // queued by callAsync: nobody waits, the drain deletes it
};

bool hasEligible(bool includeDeferrable);

std::mutex callMutex;
std::condition_variable callChanged;
std::deque<PendingCall*> pendingCalls;

// Receives the drain and notification events on the user-interface thread.
class Dispatcher : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() == kDrainEvent) {
            UiThread::drainCalls(true);
            return true;
        }
        if (e->type() == kNotifyEvent) {
            auto* m = static_cast<MessageEvent*>(e);
            if (MessageWindow* owner = currentHookOwner())
                owner->send(msg::WM_DEVICE_EVENT, m->wParam, m->lParam);
            return true;
        }
        return QObject::event(e);
    }
};

Dispatcher& dispatcher() {
    // Created on first use; moved to the application's thread so its events run there.
    static Dispatcher* d = [] {
        auto* created = new Dispatcher;
        if (QCoreApplication::instance())
            created->moveToThread(QCoreApplication::instance()->thread());
        return created;
    }();
    return *d;
}

std::vector<MessageWindow*>& hookStack() {
    static std::vector<MessageWindow*> stack;
    return stack;
}

} // namespace

bool UiThread::isCurrent() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

namespace {
bool hasEligible(bool includeDeferrable) {
    return std::any_of(pendingCalls.begin(), pendingCalls.end(),
                       [&](const PendingCall* c) { return includeDeferrable || !c->deferrable; });
}
} // namespace

void UiThread::call(const std::function<void()>& work, bool deferrable) {
    if (isCurrent() || !QCoreApplication::instance()) {
        work();
        return;
    }
    PendingCall pending{work, deferrable};
    {
        std::lock_guard lock(callMutex);
        pendingCalls.push_back(&pending);
    }
    callChanged.notify_all();
    QCoreApplication::postEvent(&dispatcher(), new QEvent(kDrainEvent));
    std::unique_lock lock(callMutex);
    callChanged.wait(lock, [&] { return pending.done; });
}

void UiThread::callAsync(std::function<void()> work) {
    auto* pending = new PendingCall{std::move(work), false, false, true};
    {
        std::lock_guard lock(callMutex);
        pendingCalls.push_back(pending);
    }
    callChanged.notify_all();
    QCoreApplication::postEvent(&dispatcher(), new QEvent(kDrainEvent));
}

void UiThread::drainCalls(bool includeDeferrable) {
    for (;;) {
        PendingCall* next = nullptr;
        {
            std::lock_guard lock(callMutex);
            auto it = std::find_if(pendingCalls.begin(), pendingCalls.end(), [&](PendingCall* c) {
                return includeDeferrable || !c->deferrable;
            });
            if (it == pendingCalls.end())
                return;
            next = *it;
            pendingCalls.erase(it);
        }
        next->work();
        if (next->owned) {
            delete next;
            continue;
        }
        {
            std::lock_guard lock(callMutex);
            next->done = true;
        }
        callChanged.notify_all();
    }
}

void UiThread::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds step,
                         bool includeDeferrable) {
    for (;;) {
        drainCalls(includeDeferrable);
        if (done())
            return;
        std::unique_lock lock(callMutex);
        callChanged.wait_for(lock, step, [&] { return hasEligible(includeDeferrable); });
    }
}

void UiThread::sleep(std::chrono::milliseconds duration) {
    auto end = std::chrono::steady_clock::now() + duration;
    waitUntil([&] { return std::chrono::steady_clock::now() >= end; },
              std::chrono::milliseconds(10));
}

MessageWindow::MessageWindow(MessageHandler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {}

MessageWindow::~MessageWindow() {
    removeHook();
}

void MessageWindow::post(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam) {
    QCoreApplication::postEvent(this, new MessageEvent(kMessageEvent, message, wParam, lParam));
}

std::int32_t MessageWindow::send(std::uint32_t message, std::intptr_t wParam,
                                 std::intptr_t lParam) {
    std::int32_t result = 0;
    UiThread::call([&] { result = handler_(message, wParam, lParam); });
    return result;
}

bool MessageWindow::event(QEvent* e) {
    if (e->type() == kMessageEvent) {
        auto* m = static_cast<MessageEvent*>(e);
        handler_(m->message, m->wParam, m->lParam);
        return true;
    }
    return QObject::event(e);
}

int MessageWindow::setTimer(int id, std::chrono::milliseconds interval) {
    QTimer*& timer = timers_[id];
    if (!timer) {
        timer = new QTimer(this);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, this, [this, id] { handler_(WM_TIMER, id, 0); });
    }
    timer->start(interval);
    return id;
}

void MessageWindow::killTimer(int id) {
    if (auto it = timers_.find(id); it != timers_.end())
        it->second->stop();
}

bool MessageWindow::timerActive(int id) const {
    auto it = timers_.find(id);
    return it != timers_.end() && it->second->isActive();
}

void MessageWindow::installHook() {
    if (hooked_)
        return;
    hookStack().push_back(this);
    hooked_ = true;
}

void MessageWindow::removeHook() {
    if (!hooked_)
        return;
    auto& stack = hookStack();
    stack.erase(std::remove(stack.begin(), stack.end(), this), stack.end());
    hooked_ = false;
}

MessageWindow* currentHookOwner() {
    auto& stack = hookStack();
    return stack.empty() ? nullptr : stack.back();
}

void DeviceNotificationQueue::post(std::uint32_t message, std::intptr_t wParam,
                                   std::intptr_t lParam) {
    if (message != msg::WM_DEVICE_NOTIFY)
        return;
    QCoreApplication::postEvent(&dispatcher(),
                                new MessageEvent(kNotifyEvent, message, wParam, lParam));
}

DeviceNotificationQueue& DeviceNotificationQueue::instance() {
    static DeviceNotificationQueue queue;
    return queue;
}

} // namespace telq::ui
