#pragma once
// Capture from a numbered capture device, in the manner of waveIn: the caller queues its own
// buffers; each comes back through the completion handler when it is full, or with what it holds
// on stop() (the one being filled) and reset() (all). The stream never follows a device to another
// one: an unplugged device is reported as WAVE_DEVICE_LOST. Opened on a LineTap instead of a
// device, it opens no stream of its own: it fills its buffers from the tap, from a chosen frame
// on, and is lost when the tap's stream is. While no buffer is queued the frames wait in the tap's
// ring; only what the ring no longer holds when a buffer comes back is lost (a gap).
#include "platform/audio/LineTap.h"
#include "platform/audio/PulseConnection.h"
#include "platform/audio/Wave.h"

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace telq::audio {

class CompletionThread;

class WaveIn : private LineTap::Listener {
public:
    // kNoError and `out` open (stopped), or kErrBadFormat, kErrNotEnabled, kErrBadDeviceId,
    // kErrNoDriver (the device refused the stream).
    static int open(std::unique_ptr<WaveIn>& out, int device, const WaveFormat& format,
                    WaveProc proc,
                    const std::vector<std::string>& servers = PulseConnection::defaultServers());
    // On `tap` in its format, from frame `from` (moved to the oldest frame still held when it is
    // older): kNoError, or kErrNoDriver when the tap's stream is already lost.
    static int openTap(std::unique_ptr<WaveIn>& out, std::shared_ptr<LineTap> tap,
                       std::int64_t from, WaveProc proc);
    ~WaveIn(); // resets and closes when still open
    WaveIn(const WaveIn&) = delete;
    WaveIn& operator=(const WaveIn&) = delete;

    int prepareHeader(WaveHeader* header);
    int unprepareHeader(WaveHeader* header);
    int addBuffer(WaveHeader* header);
    int start();
    // Stops capturing; the buffer being filled comes back with what it holds, the empty ones stay.
    int stop();
    // Stops and returns every queued buffer, marked done; returns when the handler has seen them
    // (at once when called from the handler).
    int reset();
    // kErrStillPlaying while buffers are queued. Not from the handler.
    int close();

    bool deviceLost() const { return lost_; }
    const std::string& deviceName() const { return deviceName_; }
    // Bytes lost: on a stream of its own, captured while no buffer was queued; on a tap, gone
    // from the ring before a buffer could take them.
    std::uint64_t droppedBytes() const { return dropped_; }
    // A run of frames lost on a tap: `at` is the number of frames delivered before it, so the
    // place in what the buffers carried where the line jumps ahead by `frames`.
    struct Gap {
        std::int64_t at = 0;
        std::int64_t frames = 0;
        bool operator==(const Gap&) const = default;
    };
    // The gaps since the last call (oldest first).
    std::vector<Gap> takeGaps();
    // On a tap: the tap frame the next captured byte comes from (the end of what was captured);
    // -1 on a stream of its own.
    std::int64_t tapPosition() const;
    const LineTap* tap() const { return tap_.get(); }

private:
    class Guard;
    WaveIn() = default;
    void tapAdvanced() override;
    void tapLost() override;
    static void onState(pa_stream* s, void* self);
    static void onRead(pa_stream* s, std::size_t length, void* self);
    void markLost();
    void consume(const std::uint8_t* data, std::size_t length);
    void drain();
    void returnFront();
    void noteGap(std::int64_t frames);

    std::unique_ptr<PulseConnection> connection_;
    std::shared_ptr<LineTap> tap_;
    std::int64_t tapNext_ = 0;   // under the tap's lock
    std::int64_t delivered_ = 0; // frames copied into buffers; under the tap's lock
    std::vector<Gap> gaps_;      // under the tap's lock
    std::unique_ptr<CompletionThread> completions_;
    pa_stream* stream_ = nullptr;
    std::string deviceName_;
    std::deque<WaveHeader*> queue_;
    bool started_ = false;
    bool opened_ = false;
    bool closed_ = false;
    std::atomic<bool> lost_{false};
    std::atomic<std::uint64_t> dropped_{0};
};

} // namespace telq::audio
