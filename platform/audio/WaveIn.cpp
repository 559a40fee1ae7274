/*
 * Fills caller-owned buffers with captured sound, either from a PulseAudio record stream or from a
 * shared tap, and hands them back through the completion thread. Stream data goes from onRead()
 * through drain() and consume(); tap data is copied by tapAdvanced(). Both paths fill the front of
 * one queue and give a finished buffer back through returnFront(). Queue and state flags are
 * guarded by the lock of whichever source is in use. Waits for the handler happen outside that
 * lock, because the handler may call back into the object.
 */
#include "platform/audio/WaveIn.h"

#include "platform/audio/CompletionThread.h"
#include "platform/audio/StreamSetup.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace telq::audio {

namespace {
constexpr pa_usec_t kFragment = 20 * PA_USEC_PER_MSEC;
}

// The device's lock: the stream's main loop, or the tap's.
class WaveIn::Guard {
public:
    // Exactly one lock is taken, chosen by tap_, so a tap or a connection must be set before a
    // Guard is built.
    explicit Guard(const WaveIn& w) {
        if (w.tap_)
            tap_.emplace(w.tap_->lock());
        else
            pulse_.emplace(*w.connection_);
    }

private:
    std::optional<std::unique_lock<std::mutex>> tap_;
    std::optional<PulseConnection::Lock> pulse_;
};

int WaveIn::openTap(std::unique_ptr<WaveIn>& out, std::shared_ptr<LineTap> tap, std::int64_t from,
                    WaveProc proc) {
    out.reset();
    if (!tap)
        return kErrBadDeviceId;
    std::unique_ptr<WaveIn> w(new WaveIn);
    w->completions_ = std::make_unique<CompletionThread>(std::move(proc));
    // Set before the Guard below, which picks its lock by this member.
    w->tap_ = std::move(tap);
    {
        Guard guard(*w);
        if (w->tap_->lost())
            return kErrNoDriver;
        // With frames 300 to 900 in the ring, a `from` of 100 becomes 300 and one of 1000 becomes
        // 900, so reading never starts outside what the tap has.
        w->tapNext_ = std::clamp(from, w->tap_->oldestLocked(), w->tap_->position());
        w->tap_->attachLocked(w.get());
        w->opened_ = true;
    }
    w->completions_->post(WIM_OPEN, nullptr);
    out = std::move(w);
    return kNoError;
}

std::int64_t WaveIn::tapPosition() const {
    if (!tap_)
        return -1;
    Guard guard(*this);
    return tapNext_;
}

// Under the tap's lock: moves what the tap holds past tapNext_ into the queued buffers. With no
// buffer queued the frames stay in the ring for the next one (the writer is behind, not gone).
void WaveIn::tapAdvanced() {
    if (!started_ || lost_)
        return;
    // At least 1, because it divides below.
    const std::int64_t frameBytes = std::max<std::int64_t>(1, tap_->format().nBlockAlign);
    while (!queue_.empty()) {
        if (const std::int64_t oldest = tap_->oldestLocked(); tapNext_ < oldest) {
            // Overrun: the ring no longer holds these frames.
            noteGap(oldest - tapNext_);
            tapNext_ = oldest;
        }
        const std::int64_t end = tap_->position();
        if (tapNext_ >= end)
            return;
        WaveHeader* h = queue_.front();
        // Whole frames only. With 2-byte frames an empty 640-byte buffer has room for 320; if 500
        // are waiting, it takes 320 and goes back, and the loop puts the other 180 in the next
        // buffer.
        const std::int64_t room = (h->dwBufferLength - h->dwBytesRecorded) / frameBytes;
        const std::int64_t n = std::min(room, end - tapNext_);
        if (n > 0) {
            tap_->copyLocked(tapNext_, h->lpData + h->dwBytesRecorded, n);
            h->dwBytesRecorded += static_cast<std::uint32_t>(n * frameBytes);
            tapNext_ += n;
            delivered_ += n;
        }
        // Also true when both are 0: a remainder smaller than one frame can take nothing more, so
        // the buffer goes back rather than blocking the queue.
        if (n == room)
            returnFront();
    }
}

void WaveIn::noteGap(std::int64_t frames) {
    dropped_ += static_cast<std::uint64_t>(frames * std::max<int>(1, tap_->format().nBlockAlign));
    // Losses with nothing delivered between them are one jump in the line: 100 frames and then 50,
    // both at 4800 delivered, become the single gap {4800, 150}.
    if (!gaps_.empty() && gaps_.back().at == delivered_)
        gaps_.back().frames += frames;
    else
        gaps_.push_back({delivered_, frames});
}

std::vector<WaveIn::Gap> WaveIn::takeGaps() {
    if (!tap_)
        return {};
    Guard guard(*this);
    // Leaves the list empty, so a gap is handed out once.
    return std::exchange(gaps_, {});
}

void WaveIn::tapLost() {
    markLost();
}

int WaveIn::open(std::unique_ptr<WaveIn>& out, int device, const WaveFormat& format, WaveProc proc,
                 const std::vector<std::string>& servers) {
    out.reset();
    pa_sample_spec spec{};
    if (int rc = detail::sampleSpecOf(format, spec); rc != kNoError)
        return rc;
    std::unique_ptr<WaveIn> w(new WaveIn);
    if (int rc = detail::connectToDevice(servers, DeviceKind::Capture, device, w->connection_,
                                         w->deviceName_);
        rc != kNoError)
        return rc;
    w->completions_ = std::make_unique<CompletionThread>(std::move(proc));

    PulseConnection& c = *w->connection_;
    // Declared after `w`, so an early return releases the lock before the destructor of `w` takes
    // it again.
    PulseConnection::Lock lock(c);
    w->stream_ = pa_stream_new(c.context(), "TEL-Q capture", &spec, nullptr);
    if (!w->stream_)
        return kErrNoMem;
    pa_stream_set_state_callback(w->stream_, &WaveIn::onState, w.get());
    pa_stream_set_read_callback(w->stream_, &WaveIn::onRead, w.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // The fragment is 20 ms of sound: at 8000 Hz, 16-bit mono, that is 320 bytes. The fields set
    // to -1 are left to the server.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // DONT_MOVE: when the device goes, the stream must fail, not carry on from another device.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(w->stream_, w->deviceName_.c_str(), &attr, flags) < 0 ||
        !detail::waitStreamReady(c, w->stream_)) {
        return kErrNoDriver; // the destructor releases the stream
        return kErrNoDriver;
    }
    WaveIn* self = w.get();
    // The raw pointer stays valid when `w` is moved into `out`, since the object itself does not
    // move; close() removes the handler.
    c.setLostHandler([self] { self->markLost(); });
    // Until this is set markLost() stays silent, so a failure while opening is reported by the
    // return code alone.
    w->opened_ = true;
    w->completions_->post(WIM_OPEN, nullptr);
    out = std::move(w);
    return kNoError;
}

// After a failed open, opened_ is false and only the parts that exist are released. reset() comes
// before close(), which refuses while buffers are queued.
WaveIn::~WaveIn() {
    if (opened_ && !closed_) {
        reset();
        close();
    }
    if (tap_) {
        Guard guard(*this);
        // Reached after close() and after a failed openTap() too, so the tap may be asked to
        // detach a listener that is not attached.
        tap_->detachLocked(this);
    }
    if (stream_) {
        PulseConnection::Lock lock(*connection_);
        // Callbacks go first: disconnecting ends the stream, and onState() would take that for a
        // lost device.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    completions_.reset();
    connection_.reset();
}

void WaveIn::onState(pa_stream* s, void* p) {
    auto* self = static_cast<WaveIn*>(p);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
        self->markLost();
    // Wakes a wait such as waitStreamReady(), for good and bad states alike.
    self->connection_->signal();
}

void WaveIn::markLost() {
    // Stream state and connection handler can both report the same loss; the exchange lets the
    // first one post the message.
    if (opened_ && !lost_.exchange(true))
        completions_->post(WAVE_DEVICE_LOST, nullptr);
}

void WaveIn::onRead(pa_stream*, std::size_t, void* p) {
    static_cast<WaveIn*>(p)->drain();
}

// With the lock held: moves everything the server has sent into the queued buffers.
void WaveIn::drain() {
    for (;;) {
        std::size_t readable = pa_stream_readable_size(stream_);
        if (readable == 0 || readable == static_cast<std::size_t>(-1))
            return;
        const void* data = nullptr;
        std::size_t length = 0;
        if (pa_stream_peek(stream_, &data, &length) < 0 || length == 0)
            return;
        // A hole (no data) keeps its place in time as silence.
        consume(static_cast<const std::uint8_t*>(data), length);
        // Dropped only after consume() has copied it, because the peeked memory belongs to the
        // stream until then.
        pa_stream_drop(stream_);
    }
}

// Spreads one fragment over as many buffers as it needs. If 300 bytes arrive when a 640-byte
// buffer holds 500, 140 complete it and 160 go to the next buffer, or are counted as dropped if
// there is none. Null `data` stands for a hole.
void WaveIn::consume(const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        if (queue_.empty()) {
            dropped_ += length;
            return;
        }
        WaveHeader* h = queue_.front();
        std::size_t n = std::min<std::size_t>(length, h->dwBufferLength - h->dwBytesRecorded);
        if (data) {
            std::memcpy(h->lpData + h->dwBytesRecorded, data, n);
            data += n;
        } else {
            std::memset(h->lpData + h->dwBytesRecorded, 0, n);
        }
        h->dwBytesRecorded += static_cast<std::uint32_t>(n);
        length -= n;
        if (h->dwBytesRecorded == h->dwBufferLength)
            returnFront();
    }
}

void WaveIn::returnFront() {
    WaveHeader* h = queue_.front();
    queue_.pop_front();
    h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    // Posted rather than called, since the device's lock is held here and the handler may want it
    // for addBuffer().
    completions_->post(WIM_DATA, h);
}

int WaveIn::prepareHeader(WaveHeader* h) {
    Guard guard(*this);
    return prepareWaveHeader(h, closed_);
}

int WaveIn::unprepareHeader(WaveHeader* h) {
    Guard guard(*this);
    return unprepareWaveHeader(h);
}

int WaveIn::addBuffer(WaveHeader* h) {
    Guard guard(*this);
    // A header already queued is refused here, so it cannot be in the queue twice.
    if (int r = checkQueueable(h, closed_, lost_); r != kNoError)
        return r;
    h->dwBytesRecorded = 0;
    h->dwFlags = (h->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    queue_.push_back(h);
    // This may fill the header and return it before addBuffer() itself returns.
    if (tap_)
        tapAdvanced(); // what waited in the ring for a buffer
    return kNoError;
}

int WaveIn::start() {
    Guard guard(*this);
    if (closed_)
        return kErrInvalHandle;
    if (lost_)
        return kErrNoDriver;
    if (tap_) {
        // What the tap already holds from tapNext_ on is delivered at once.
        started_ = true;
        tapAdvanced();
        return kNoError;
    }
    if (!started_ && !detail::corkStream(*connection_, stream_, false))
        return lost_ ? kErrNoDriver : kErrError;
    started_ = true;
    return kNoError;
}

int WaveIn::stop() {
    Guard guard(*this);
    if (closed_)
        return kErrInvalHandle;
    if (started_ && !lost_ && !tap_) {
        // Corked before draining, so that what had already arrived still reaches the buffers and
        // no new sound follows it.
        detail::corkStream(*connection_, stream_, true);
        drain();
    }
    if (started_ && !lost_ && tap_) {
        tapAdvanced();
        // Line up to the stop that no buffer took (every one was out): missing from the end.
        // tapNext_ stays at the end of what was delivered.
        if (const std::int64_t untaken = tap_->position() - tapNext_; untaken > 0)
            noteGap(untaken);
    }
    started_ = false;
    // One partly filled buffer at most can exist, and it is at the front, because buffers are
    // filled in order.
    if (!queue_.empty() && queue_.front()->dwBytesRecorded > 0)
        returnFront();
    return kNoError;
}

int WaveIn::reset() {
    {
        Guard guard(*this);
        if (closed_)
            return kErrInvalHandle;
        // On a tap nothing is copied or flushed: tapNext_ keeps its place, and a later start()
        // goes on from there if the ring still holds it.
        if (!lost_ && !tap_) {
            if (started_) {
                detail::corkStream(*connection_, stream_, true);
                drain();
            }
            // What the server still holds belongs to before the reset.
            connection_->waitOperation(pa_stream_flush(stream_, nullptr, nullptr));
        }
        started_ = false;
        while (!queue_.empty())
            returnFront();
    }
    // Outside the lock: a handler blocked in addBuffer() could otherwise never finish, and this
    // wait would not end.
    completions_->waitDelivered();
    return kNoError;
}

int WaveIn::close() {
    // The handler's own thread would be waiting below for itself to finish.
    if (completions_->onThisThread())
        return kErrError;
    {
        Guard guard(*this);
        if (closed_)
            return kErrInvalHandle;
        if (!queue_.empty())
            return kErrStillPlaying;
        // From here on, queueing, starting, stopping and resetting return kErrInvalHandle.
        closed_ = true;
        if (tap_) {
            tap_->detachLocked(this);
            started_ = false;
        } else {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
            connection_->setLostHandler(nullptr);
        }
    }
    // Posted once the source is detached, so no captured data can be queued behind it.
    completions_->post(WIM_CLOSE, nullptr);
    completions_->waitDelivered();
    return kNoError;
}

} // namespace telq::audio
