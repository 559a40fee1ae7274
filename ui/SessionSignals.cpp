#include "ui/SessionSignals.h"

#include "ui/MessageLayer.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace telq::ui {

namespace {

int g_pipe[2] = {-1, -1};
// When the first signal came (monotonic milliseconds, never 0), 0 before.
std::atomic<std::int64_t> g_firstSignalAt{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

SessionSignals* g_current = nullptr;
// 0 until the display is lost, 1 while the owner finishes, 2 after.
std::atomic<int> g_displayLost{0};
std::mutex g_displayLostMutex;
std::condition_variable g_displayLostDone;
QtMessageHandler g_previousHandler = nullptr;

void onSignal(int sig) {
    // Only async-signal-safe calls here.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::int64_t now = std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + 1;
    std::int64_t first = 0;
    if (g_firstSignalAt.compare_exchange_strong(first, now)) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
        return;
    }
    if (now - first >= SessionSignals::kRepeatAfterMs)
        ::_exit(128 + sig); // asked again while the ending is stuck; the work file stays valid
}

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

// What Qt's xcb and Wayland plug-ins print just before they end the process.
bool isDisplayLoss(const QString& text) {
    return text.startsWith(QLatin1String("The X11 connection broke")) ||
           text.startsWith(QLatin1String("The Wayland connection broke")) ||
           text.startsWith(QLatin1String("The Wayland connection experienced a fatal error"));
}

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (g_previousHandler)
        g_previousHandler(type, context, text);
    if (type == QtWarningMsg && isDisplayLoss(text))
        SessionSignals::displayLost();
}

} // namespace

SessionSignals::SessionSignals(std::function<void()> onEnd, std::function<void()> onDisplayLost,
                               QObject* parent)
    : QObject(parent), onEnd_(std::move(onEnd)), onDisplayLost_(std::move(onDisplayLost)) {
    g_current = this;
    g_displayLost = 0;
    g_firstSignalAt = 0;
    g_previousHandler = qInstallMessageHandler(onQtMessage);
    // After everything set up before the window: runs before their destructors.
    static const bool registered = std::atexit(&SessionSignals::atExit) == 0;
    (void)registered;

    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char byte;
        while (::read(g_pipe[0], &byte, 1) > 0) {
        }
        notifier_->setEnabled(false);
        if (onEnd_)
            onEnd_();
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : kSignals)
        ::sigaction(s, &sa, nullptr);
}

SessionSignals::~SessionSignals() {
    // Once an ending has begun the handler stays for the rest of the teardown: systemd's SIGHUP
    // may come after the window has gone, and must not end the process half-way.
    if (g_firstSignalAt == 0) {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        for (int s : kSignals)
            ::sigaction(s, &sa, nullptr);
    }
    qInstallMessageHandler(g_previousHandler);
    g_previousHandler = nullptr;
    g_current = nullptr;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void SessionSignals::displayLost() {
    if (!QCoreApplication::instance() || !g_current)
        return;
    if (!UiThread::isCurrent()) {
        // A plug-in thread noticed first (Wayland's event thread), and ends the process when
        // this returns. The owner's objects belong to the event loop's thread: that thread
        // finishes, here or at its own warning, while this one waits.
        UiThread::callAsync([] { displayLost(); });
        std::unique_lock lock(g_displayLostMutex);
        g_displayLostDone.wait_for(lock, std::chrono::seconds(60),
                                   [] { return g_displayLost == 2; });
        return;
    }
    int notYet = 0;
    if (!g_current->onDisplayLost_ || !g_displayLost.compare_exchange_strong(notYet, 1))
        return;
    g_current->onDisplayLost_();
    {
        std::lock_guard lock(g_displayLostMutex);
        g_displayLost = 2;
    }
    g_displayLostDone.notify_all();
}

void SessionSignals::atExit() {
    // Only while the window runs: something called exit() from inside the event loop (a
    // display connection lost without the plug-in's warning).
    if (g_current && UiThread::isCurrent())
        displayLost();
}

} // namespace telq::ui
