#pragma once
// Capture from a numbered capture device, in the manner of waveIn: the caller queues its own
// buffers; each comes back through the completion handler when it is full, or with what it holds
// on stop() (the one being filled) and reset() (all). The stream never follows a device to another
// one: an unplugged device is reported as WAVE_DEVICE_LOST.
#include "platform/audio/PulseConnection.h"
#include "platform/audio/Wave.h"

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace telq::audio {

class CompletionThread;

class WaveIn {
public:
    // kNoError and `out` open (stopped), or kErrBadFormat, kErrNotEnabled, kErrBadDeviceId,
    // kErrNoDriver (the device refused the stream).
    static int open(std::unique_ptr<WaveIn>& out, int device, const WaveFormat& format,
                    WaveProc proc,
                    const std::vector<std::string>& servers = PulseConnection::defaultServers());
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
    // Bytes captured while no buffer was queued, and so lost.
    std::uint64_t droppedBytes() const { return dropped_; }

private:
    WaveIn() = default;
    static void onState(pa_stream* s, void* self);
    static void onRead(pa_stream* s, std::size_t length, void* self);
    void markLost();
    void consume(const std::uint8_t* data, std::size_t length);
    void drain();
    void returnFront();

    std::unique_ptr<PulseConnection> connection_;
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
