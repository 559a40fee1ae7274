#include "ui/SessionSignals.h"

#include <QSocketNotifier>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace telq::ui {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_signals{0};

void onSignal(int) {
    // Only async-signal-safe calls here.
    if (g_signals.fetch_add(1) > 0)
        ::_exit(128 + SIGTERM); // a second signal: at once; the work file stays valid
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
}

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

} // namespace

SessionSignals::SessionSignals(std::function<void()> onEnd, QObject* parent)
    : QObject(parent), onEnd_(std::move(onEnd)) {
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
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    for (int s : kSignals)
        ::sigaction(s, &sa, nullptr);
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    g_signals = 0;
}

} // namespace telq::ui
