#include "platform/audio/WaveOut.h"

#include "platform/audio/CompletionThread.h"
#include "platform/audio/StreamSetup.h"

#include <pulse/rtclock.h>

#include <algorithm>

namespace telq::audio {

namespace {
// Generous: a late client thread on a loaded machine must not leave gaps in the sound.
constexpr pa_usec_t kTargetLatency = 400 * PA_USEC_PER_MSEC;
// How often the server's play position is asked for while buffers are pending.
constexpr pa_usec_t kPollInterval = 20 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kTailPadding = 20 * PA_USEC_PER_MSEC; // see padStalledTail()
// Beyond the time the handed-over tail takes to play: a server late by more has stopped playing.
constexpr pa_usec_t kTailGrace = 2 * PA_USEC_PER_SEC + kTargetLatency;
} // namespace

int WaveOut::open(std::unique_ptr<WaveOut>& out, int device, const WaveFormat& format,
                  WaveProc proc, const std::vector<std::string>& servers) {
    out.reset();
    std::unique_ptr<WaveOut> w(new WaveOut);
    if (int rc = detail::sampleSpecOf(format, w->spec_); rc != kNoError)
        return rc;
    if (int rc = detail::connectToDevice(servers, DeviceKind::Playback, device, w->connection_,
                                         w->deviceName_);
        rc != kNoError)
        return rc;
    w->completions_ = std::make_unique<CompletionThread>(std::move(proc));

    PulseConnection& c = *w->connection_;
    PulseConnection::Lock lock(c);
    if (int rc = w->connectStream(); rc != kNoError) {
        return rc;
    }
    w->timer_ = pa_context_rttime_new(c.context(), pa_rtclock_now() + kPollInterval,
                                      &WaveOut::onTimer, w.get());
    w->timerArmed_ = true;
    WaveOut* self = w.get();
    c.setLostHandler([self] { self->markLost(); });
    w->opened_ = true;
    w->completions_->post(WOM_OPEN, nullptr);
    out = std::move(w);
    return kNoError;
}

WaveOut::~WaveOut() {
    if (opened_ && !closed_) {
        reset();
        close();
    }
    if (connection_) {
        PulseConnection::Lock lock(*connection_);
        if (timer_)
            connection_->api()->time_free(timer_);
        timer_ = nullptr;
        dropStream();
    }
    completions_.reset();
    connection_.reset();
}

// With the lock held.
int WaveOut::connectStream() {
    stream_ = pa_stream_new(connection_->context(), "TEL-Q playback", &spec_, nullptr);
    if (!stream_)
        return kErrNoMem;
    pa_stream_set_state_callback(stream_, &WaveOut::onState, this);
    pa_stream_set_write_callback(stream_, &WaveOut::onWritable, this);
    pa_stream_set_underflow_callback(stream_, &WaveOut::onUnderflow, this);
    pa_buffer_attr attr{};
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatency, &spec_));
    // DONT_MOVE: when the device goes, the stream must fail, not play on another device.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                (paused_ ? PA_STREAM_START_CORKED : 0));
    if (pa_stream_connect_playback(stream_, deviceName_.c_str(), &attr, flags, nullptr, nullptr) <
            0 ||
        !detail::waitStreamReady(*connection_, stream_)) {
        dropStream();
        return kErrNoDriver;
    }
    return kNoError;
}

// With the lock held.
void WaveOut::dropStream() {
    if (!stream_)
        return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

void WaveOut::onState(pa_stream* s, void* p) {
    auto* self = static_cast<WaveOut*>(p);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
        self->markLost();
    self->connection_->signal();
}

void WaveOut::markLost() {
    if (opened_ && !lost_.exchange(true))
        completions_->post(WAVE_DEVICE_LOST, nullptr);
}

void WaveOut::onUnderflow(pa_stream*, void* p) {
    auto* self = static_cast<WaveOut*>(p);
    // The end of the last buffer is no underrun: nothing more was given.
    bool starved = false;
    for (auto& pending : self->pending_)
        starved |= pending.handedOver < pending.header->dwBufferLength;
    if (starved)
        ++self->underruns_;
}

void WaveOut::onWritable(pa_stream*, std::size_t, void* p) {
    static_cast<WaveOut*>(p)->feed();
}

// With the lock held: hands the server as much of the pending buffers as it takes.
void WaveOut::feed() {
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
        return;
    std::size_t writable = pa_stream_writable_size(stream_);
    if (writable == static_cast<std::size_t>(-1))
        return;
    bool wrote = false;
    for (auto& p : pending_) {
        if (writable == 0)
            break;
        std::uint32_t left = p.header->dwBufferLength - p.handedOver;
        if (left == 0)
            continue;
        std::size_t n = std::min<std::size_t>(left, writable);
        if (pa_stream_write(stream_, p.header->lpData + p.handedOver, n, nullptr, 0,
                            PA_SEEK_RELATIVE) < 0)
            return;
        p.handedOver += static_cast<std::uint32_t>(n);
        writable -= n;
        wrote = true;
    }
    // The tail may be shorter than the pre-buffer the server waits for: start it anyway.
    if (wrote && !pending_.empty() &&
        pending_.back().handedOver == pending_.back().header->dwBufferLength) {
        if (pa_operation* op = pa_stream_trigger(stream_, nullptr, nullptr))
            pa_operation_unref(op);
    }
}

void WaveOut::armTimer() {
    if (timer_ && !timerArmed_) {
        pa_context_rttime_restart(connection_->context(), timer_, pa_rtclock_now() + kPollInterval);
        timerArmed_ = true;
    }
}

void WaveOut::onTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* p) {
    auto* self = static_cast<WaveOut*>(p);
    self->timerArmed_ = false;
    if (self->pending_.empty() || !self->stream_)
        return;
    if (pa_operation* op = pa_stream_update_timing_info(self->stream_, &WaveOut::onTiming, self))
        pa_operation_unref(op);
    self->armTimer();
}

void WaveOut::onTiming(pa_stream* s, int success, void* p) {
    auto* self = static_cast<WaveOut*>(p);
    if (success && s == self->stream_)
        self->returnPlayed();
}

// With the lock held: returns the buffers the server has played.
void WaveOut::returnPlayed() {
    const pa_timing_info* t = pa_stream_get_timing_info(stream_);
    if (!t || t->read_index_corrupt)
        return;
    // The server has taken the data up to read_index, but the sink still holds sink_usec of it;
    // closing before that has been heard would cut the end.
    std::int64_t heard =
        t->read_index - static_cast<std::int64_t>(pa_usec_to_bytes(t->sink_usec, &spec_));
    padStalledTail(*t);
    heard = std::max(heard, heardOfHandedOverTail(*t, heard));
    while (!pending_.empty() && pending_.front().end <= heard) {
        WaveHeader* h = pending_.front().header;
        pending_.pop_front();
        h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
        completions_->post(WOM_DONE, h);
    }
}

// With the lock held, once every buffer is in the server's hands: how much of it has been heard
// by the clock, where the server's positions no longer tell. pipewire-pulse keeps reporting its
// sink's latency for a stream it has read to the end, so read_index less that latency never
// reaches the end: once the server holds nothing more of ours, what the sink still held is heard
// after that latency. And a server that stops playing altogether (starved or stuck) must not
// keep the playback going for ever: the tail gets what is left of it to play, and a grace.
std::int64_t WaveOut::heardOfHandedOverTail(const pa_timing_info& t, std::int64_t heard) {
    const bool allHandedOver =
        !pending_.empty() && pending_.back().handedOver == pending_.back().header->dwBufferLength;
    if (paused_ || !allHandedOver) {
        drainedAt_ = tailDeadline_ = 0;
        return heard;
    }
    const pa_usec_t now = pa_rtclock_now();
    if (tailDeadline_ == 0) {
        const auto left = static_cast<std::uint64_t>(
            queuedBytes_ - std::clamp<std::int64_t>(heard, 0, queuedBytes_));
        tailDeadline_ = now + pa_bytes_to_usec(left, &spec_) + kTailGrace;
    }
    if (t.read_index >= queuedBytes_ && drainedAt_ == 0) {
        drainedAt_ = now;
        drainedLatency_ = t.sink_usec;
    }
    if ((drainedAt_ != 0 && now >= drainedAt_ + drainedLatency_) || now >= tailDeadline_)
        return queuedBytes_;
    return heard;
}

// With the lock held. pipewire-pulse stops reading a drained stream a few frames short of its end
// (less than one of its periods) and waits for more that never comes: those frames would never be
// heard and the last buffer never returned. Once such a stream has stalled with every buffer
// handed over, a little silence after them lets the server play them out.
void WaveOut::padStalledTail(const pa_timing_info& t) {
    const bool allHandedOver =
        !pending_.empty() && pending_.back().handedOver == pending_.back().header->dwBufferLength;
    const bool stalled = !t.playing && t.read_index > 0 && t.read_index < t.write_index &&
                         t.read_index == lastReadIndex_;
    lastReadIndex_ = t.read_index;
    if (paused_ || !allHandedOver || !stalled)
        return;
    // PCM as WAVE has it: 8-bit samples are unsigned, silence is their midpoint.
    const std::vector<std::uint8_t> silence(pa_usec_to_bytes(kTailPadding, &spec_),
                                            spec_.format == PA_SAMPLE_U8 ? 0x80 : 0);
    if (pa_stream_write(stream_, silence.data(), silence.size(), nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return;
    queuedBytes_ += static_cast<std::int64_t>(silence.size());
    if (pa_operation* op = pa_stream_trigger(stream_, nullptr, nullptr))
        pa_operation_unref(op);
}

int WaveOut::prepareHeader(WaveHeader* h) {
    PulseConnection::Lock lock(*connection_);
    return prepareWaveHeader(h, closed_);
}

int WaveOut::unprepareHeader(WaveHeader* h) {
    PulseConnection::Lock lock(*connection_);
    return unprepareWaveHeader(h);
}

int WaveOut::write(WaveHeader* h) {
    PulseConnection::Lock lock(*connection_);
    if (int r = checkQueueable(h, closed_, lost_); r != kNoError)
        return r;
    h->dwFlags = (h->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    queuedBytes_ += h->dwBufferLength;
    pending_.push_back({h, 0, queuedBytes_});
    feed();
    armTimer();
    return kNoError;
}

int WaveOut::pause() {
    PulseConnection::Lock lock(*connection_);
    if (closed_)
        return kErrInvalHandle;
    if (lost_)
        return kErrNoDriver;
    if (!paused_ && !detail::corkStream(*connection_, stream_, true))
        return lost_ ? kErrNoDriver : kErrError;
    paused_ = true;
    return kNoError;
}

int WaveOut::restart() {
    PulseConnection::Lock lock(*connection_);
    if (closed_)
        return kErrInvalHandle;
    if (lost_)
        return kErrNoDriver;
    if (paused_ && !detail::corkStream(*connection_, stream_, false))
        return lost_ ? kErrNoDriver : kErrError;
    paused_ = false;
    return kNoError;
}

int WaveOut::reset() {
    {
        PulseConnection::Lock lock(*connection_);
        if (closed_)
            return kErrInvalHandle;
        for (auto& p : pending_) {
            p.header->dwFlags = (p.header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
            completions_->post(WOM_DONE, p.header);
        }
        pending_.clear();
        queuedBytes_ = 0;
        lastReadIndex_ = -1;
        drainedAt_ = tailDeadline_ = 0;
        // A fresh stream drops what the server still holds and counts positions from zero again.
        if (!lost_) {
            dropStream();
            if (connectStream() != kNoError)
                markLost();
        }
    }
    completions_->waitDelivered();
    return kNoError;
}

int WaveOut::close() {
    if (completions_->onThisThread())
        return kErrError;
    {
        PulseConnection::Lock lock(*connection_);
        if (closed_)
            return kErrInvalHandle;
        if (!pending_.empty())
            return kErrStillPlaying;
        closed_ = true;
        if (timer_)
            connection_->api()->time_free(timer_);
        timer_ = nullptr;
        dropStream();
        connection_->setLostHandler(nullptr);
    }
    completions_->post(WOM_CLOSE, nullptr);
    completions_->waitDelivered();
    return kNoError;
}

} // namespace telq::audio
