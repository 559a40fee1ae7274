#include "platform/audio/PulseConnection.h"

#include "platform/RuntimeDir.h"
#include "platform/audio/AudioDevices.h"

#include <pulse/rtclock.h>

namespace telq::audio {

std::vector<std::string> PulseConnection::defaultServers() {
    std::vector<std::string> servers{""};
    if (auto dir = platform::runtimeDir())
        servers.push_back("unix:" + *dir + "/pulse/native");
    return servers;
}

int PulseConnection::open(std::unique_ptr<PulseConnection>& out,
                          const std::vector<std::string>& servers,
                          std::chrono::milliseconds timeout) {
    out.reset();
    for (const auto& server : servers) {
        std::unique_ptr<PulseConnection> c(new PulseConnection);
        if (c->connect(server, timeout) == kNoError) {
            out = std::move(c);
            return kNoError;
        }
    }
    return kErrNotEnabled;
}

int PulseConnection::connect(const std::string& server, std::chrono::milliseconds timeout) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_)
        return kErrNoMem;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "telq");
    if (!context_)
        return kErrNoMem;
    if (pa_threaded_mainloop_start(loop_) < 0)
        return kErrError;
    Lock lock(*this);
    pa_context_set_state_callback(context_, &PulseConnection::stateCallback, this);
    // No autospawn: a missing server is an answer, not something to start behind the user's back.
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return kErrNotEnabled;
    bool ok =
        waitFor([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, timeout);
    if (!ok)
        return kErrNotEnabled;
    server_ = server;
    ready_ = true;
    return kNoError;
}

PulseConnection::~PulseConnection() {
    if (context_) {
        {
            Lock lock(*this);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        context_ = nullptr;
    }
    if (loop_) {
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
}

bool PulseConnection::alive() const {
    Lock lock(*this);
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

void PulseConnection::stateCallback(pa_context* c, void* p) {
    auto* self = static_cast<PulseConnection*>(p);
    pa_context_state_t state = pa_context_get_state(c);
    if (self->ready_ && !PA_CONTEXT_IS_GOOD(state) && self->lostHandler_)
        self->lostHandler_();
    self->signal();
}

PulseConnection::Lock::Lock(const PulseConnection& c)
    : loop_(c.loop_), locked_(!pa_threaded_mainloop_in_thread(c.loop_)) {
    if (locked_)
        pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() {
    if (locked_)
        pa_threaded_mainloop_unlock(loop_);
}

namespace {
struct Deadline {
    pa_threaded_mainloop* loop;
    bool passed = false;
};
void deadlinePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* p) {
    auto* d = static_cast<Deadline*>(p);
    d->passed = true;
    pa_threaded_mainloop_signal(d->loop, 0);
}
} // namespace

bool PulseConnection::waitFor(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) {
    Deadline deadline{loop_};
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC,
        &deadlinePassed, &deadline);
    bool ok = false;
    for (;;) {
        if (done()) {
            ok = true;
            break;
        }
        if (deadline.passed || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
            break;
        pa_threaded_mainloop_wait(loop_);
    }
    if (timer)
        pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return ok;
}

namespace {
void operationChanged(pa_operation*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
} // namespace

bool PulseConnection::waitOperation(pa_operation* op, std::chrono::milliseconds timeout) {
    if (!op)
        return false;
    pa_operation_set_state_callback(op, &operationChanged, loop_);
    bool ok =
        waitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout) &&
        pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        pa_operation_cancel(op);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return ok;
}

} // namespace telq::audio
