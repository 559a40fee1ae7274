#include "platform/audio/PulseConnection.h"

#include "platform/RuntimeDir.h"
#include "platform/audio/AudioDevices.h"

#include <pulse/rtclock.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <type_traits>
#include <vector>

namespace telq::audio {

// The loop's interface as the context sees it: time and deferred events pass through, a file
// that becomes readable sooner than the interval after its last read waits (its input unwatched)
// until the interval is up, and is then read until it is empty. One timer ends every wait.
class PulseConnection::ReadPacer {
public:
    ReadPacer(pa_mainloop_api* loop, std::chrono::milliseconds interval)
        : loop_(loop), interval_(static_cast<pa_usec_t>(interval.count()) * PA_USEC_PER_MSEC) {
        api_ = *loop;
        api_.userdata = this;
        api_.io_new = &ReadPacer::ioNew;
        api_.io_enable = &ReadPacer::ioEnable;
        api_.io_free = &ReadPacer::ioFree;
        api_.io_set_destroy = &ReadPacer::ioSetDestroy;
        // libpulse hands every callback's interface back to the loop and checks it is its own,
        // so timers and deferred events are wrapped too, only to pass the right interface.
        api_.time_new = &ReadPacer::timeNew;
        api_.time_restart = [](pa_time_event* e, const timeval* tv) {
            Passed<pa_time_event>* t = Passed<pa_time_event>::of(e);
            t->pacer->loop_->time_restart(t->real, tv);
        };
        api_.time_free = [](pa_time_event* e) {
            Passed<pa_time_event>* t = Passed<pa_time_event>::of(e);
            t->pacer->loop_->time_free(t->real);
        };
        api_.time_set_destroy = [](pa_time_event* e, pa_time_event_destroy_cb_t destroy) {
            Passed<pa_time_event>::of(e)->destroy = destroy;
        };
        api_.defer_new = &ReadPacer::deferNew;
        api_.defer_enable = [](pa_defer_event* e, int on) {
            Passed<pa_defer_event>* d = Passed<pa_defer_event>::of(e);
            d->pacer->loop_->defer_enable(d->real, on);
        };
        api_.defer_free = [](pa_defer_event* e) {
            Passed<pa_defer_event>* d = Passed<pa_defer_event>::of(e);
            d->pacer->loop_->defer_free(d->real);
        };
        api_.defer_set_destroy = [](pa_defer_event* e, pa_defer_event_destroy_cb_t destroy) {
            Passed<pa_defer_event>::of(e)->destroy = destroy;
        };
        api_.quit = [](pa_mainloop_api* api, int retval) {
            pa_mainloop_api* loop = static_cast<ReadPacer*>(api->userdata)->loop_;
            loop->quit(loop, retval);
        };
    }

    pa_mainloop_api* api() { return &api_; }
    // Pacing starts once connected: the handshake's round trips go at the server's pace.
    void start() { active_ = true; }
    // While a thread waits for the server (the loop's lock held), nothing is held back: a reply
    // held for the interval made each round trip of a device's start-up up to 50 ms longer.
    void awaitStarted() {
        ++awaiting_;
        releaseAll();
    }
    void awaitEnded() { --awaiting_; }

private:
    struct Io {
        ReadPacer* pacer;
        pa_io_event* real = nullptr;
        pa_io_event_flags_t wanted;
        pa_io_event_cb_t callback;
        void* userdata;
        pa_io_event_destroy_cb_t destroy = nullptr;
        bool held = false;
        // Set while the file still has bytes waiting after a read: a paced read empties it.
        bool draining = false;
        pa_usec_t lastRead = 0;
    };

    // A timer or deferred event of the loop, seen by libpulse through this interface.
    template <typename Event> struct Passed {
        using Callback = std::conditional_t<std::is_same_v<Event, pa_time_event>,
                                            pa_time_event_cb_t, pa_defer_event_cb_t>;
        using Destroy = std::conditional_t<std::is_same_v<Event, pa_time_event>,
                                           pa_time_event_destroy_cb_t, pa_defer_event_destroy_cb_t>;
        ReadPacer* pacer;
        Event* real = nullptr;
        Callback callback;
        void* userdata;
        Destroy destroy = nullptr;

        static Passed* of(Event* e) { return reinterpret_cast<Passed*>(e); }
        Event* event() { return reinterpret_cast<Event*>(this); }
        static void destroyed(pa_mainloop_api*, Event*, void* userdata) {
            auto* p = static_cast<Passed*>(userdata);
            if (p->destroy)
                p->destroy(&p->pacer->api_, p->event(), p->userdata);
            delete p;
        }
    };

    static pa_time_event* timeNew(pa_mainloop_api* api, const timeval* tv,
                                  pa_time_event_cb_t callback, void* userdata) {
        auto* self = static_cast<ReadPacer*>(api->userdata);
        auto* t = new Passed<pa_time_event>{self, nullptr, callback, userdata};
        t->real = self->loop_->time_new(
            self->loop_, tv,
            [](pa_mainloop_api*, pa_time_event*, const timeval* tv, void* userdata) {
                auto* t = static_cast<Passed<pa_time_event>*>(userdata);
                t->callback(&t->pacer->api_, t->event(), tv, t->userdata);
            },
            t);
        if (!t->real) {
            delete t;
            return nullptr;
        }
        self->loop_->time_set_destroy(t->real, &Passed<pa_time_event>::destroyed);
        return t->event();
    }

    static pa_defer_event* deferNew(pa_mainloop_api* api, pa_defer_event_cb_t callback,
                                    void* userdata) {
        auto* self = static_cast<ReadPacer*>(api->userdata);
        auto* d = new Passed<pa_defer_event>{self, nullptr, callback, userdata};
        d->real = self->loop_->defer_new(
            self->loop_,
            [](pa_mainloop_api*, pa_defer_event*, void* userdata) {
                auto* d = static_cast<Passed<pa_defer_event>*>(userdata);
                d->callback(&d->pacer->api_, d->event(), d->userdata);
            },
            d);
        if (!d->real) {
            delete d;
            return nullptr;
        }
        self->loop_->defer_set_destroy(d->real, &Passed<pa_defer_event>::destroyed);
        return d->event();
    }

    static Io* io(pa_io_event* e) { return reinterpret_cast<Io*>(e); }
    static pa_io_event* event(Io* io) { return reinterpret_cast<pa_io_event*>(io); }

    static pa_io_event* ioNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t events,
                              pa_io_event_cb_t callback, void* userdata) {
        auto* self = static_cast<ReadPacer*>(api->userdata);
        auto* io = new Io{self, nullptr, events, callback, userdata};
        io->real = self->loop_->io_new(self->loop_, fd, events, &ReadPacer::ready, io);
        if (!io->real) {
            delete io;
            return nullptr;
        }
        self->loop_->io_set_destroy(io->real, &ReadPacer::destroyed);
        return event(io);
    }

    static void ioEnable(pa_io_event* e, pa_io_event_flags_t events) {
        Io* i = io(e);
        i->wanted = events;
        i->pacer->loop_->io_enable(i->real, i->held ? unread(events) : events);
    }

    static void ioFree(pa_io_event* e) {
        Io* i = io(e);
        ReadPacer& self = *i->pacer;
        std::erase(self.held_, i);
        self.loop_->io_free(i->real); // `destroyed` follows, from the loop
    }

    static void ioSetDestroy(pa_io_event* e, pa_io_event_destroy_cb_t destroy) {
        io(e)->destroy = destroy;
    }

    static void destroyed(pa_mainloop_api*, pa_io_event*, void* userdata) {
        Io* i = static_cast<Io*>(userdata);
        if (i->destroy)
            i->destroy(&i->pacer->api_, event(i), i->userdata);
        delete i;
    }

    static pa_io_event_flags_t unread(pa_io_event_flags_t events) {
        return static_cast<pa_io_event_flags_t>(events & ~PA_IO_EVENT_INPUT);
    }

    // libpulse takes one read() per callback: a wake-up after the interval lets the reads go on
    // until the file is empty, or data arriving faster than one frame per interval would queue
    // up on the socket, and whatever the server says after it (a removed device) with it.
    static void ready(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t events,
                      void* userdata) {
        Io* i = static_cast<Io*>(userdata);
        ReadPacer& self = *i->pacer;
        const bool failed = events & (PA_IO_EVENT_HANGUP | PA_IO_EVENT_ERROR);
        const bool paced =
            self.active_ && self.awaiting_ == 0 && (events & PA_IO_EVENT_INPUT) && !failed;
        if (paced && !i->draining) {
            const pa_usec_t now = pa_rtclock_now();
            if (now < i->lastRead + self.interval_) {
                self.hold(i, i->lastRead + self.interval_ - now);
                events = unread(events);
                if (!events)
                    return;
            } else {
                i->lastRead = now;
            }
        }
        i->callback(&self.api_, event(i), fd, events, i->userdata);
        // The event outlives its callback: the loop frees a freed one only before its next poll.
        if (paced)
            i->draining = pending(fd);
    }

    // Bytes still to read on `fd`; a file that cannot tell (an eventfd) counts as empty.
    static bool pending(int fd) {
        int bytes = 0;
        return ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0;
    }

    void hold(Io* i, pa_usec_t wait) {
        if (i->held)
            return;
        i->held = true;
        held_.push_back(i);
        loop_->io_enable(i->real, unread(i->wanted));
        if (timerSet_)
            return;
        timeval due;
        pa_timeval_add(pa_gettimeofday(&due), wait);
        if (timer_)
            loop_->time_restart(timer_, &due);
        else
            timer_ = loop_->time_new(loop_, &due, &ReadPacer::release, this);
        timerSet_ = timer_ != nullptr;
        if (!timerSet_)
            releaseAll(); // no timer: read at the server's pace rather than never
    }

    static void release(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        auto* self = static_cast<ReadPacer*>(userdata);
        self->timerSet_ = false;
        self->releaseAll();
    }

    void releaseAll() {
        for (Io* i : held_) {
            i->held = false;
            loop_->io_enable(i->real, i->wanted);
        }
        held_.clear();
    }

    pa_mainloop_api* loop_;
    pa_mainloop_api api_;
    pa_usec_t interval_;
    bool active_ = false;
    int awaiting_ = 0; // threads waiting for the server, under the loop's lock
    std::vector<Io*> held_;
    pa_time_event* timer_ = nullptr; // freed with the loop
    bool timerSet_ = false;
};

std::vector<std::string> PulseConnection::defaultServers() {
    std::vector<std::string> servers{""};
    if (auto dir = platform::runtimeDir())
        servers.push_back("unix:" + *dir + "/pulse/native");
    return servers;
}

int PulseConnection::open(std::unique_ptr<PulseConnection>& out,
                          const std::vector<std::string>& servers,
                          std::chrono::milliseconds timeout,
                          std::chrono::milliseconds readInterval) {
    out.reset();
    for (const auto& server : servers) {
        std::unique_ptr<PulseConnection> c(new PulseConnection);
        if (c->connect(server, timeout, readInterval) == kNoError) {
            out = std::move(c);
            return kNoError;
        }
    }
    return kErrNotEnabled;
}

int PulseConnection::connect(const std::string& server, std::chrono::milliseconds timeout,
                             std::chrono::milliseconds readInterval) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_)
        return kErrNoMem;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    if (readInterval.count() > 0) {
        pacer_ = std::make_unique<ReadPacer>(api, readInterval);
        api = pacer_->api();
    }
    context_ = pa_context_new(api, "telq");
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
    if (pacer_)
        pacer_->start();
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

pa_mainloop_api* PulseConnection::api() const {
    return pacer_ ? pacer_->api() : pa_threaded_mainloop_get_api(loop_);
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

PulseConnection::Awaiting::Awaiting(const PulseConnection& c) : pacer_(c.pacer_.get()) {
    if (pacer_)
        pacer_->awaitStarted();
}

PulseConnection::Awaiting::~Awaiting() {
    if (pacer_)
        pacer_->awaitEnded();
}

bool PulseConnection::waitFor(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) {
    const Awaiting awaiting(*this);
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
        api()->time_free(timer);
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
