#pragma once
// Playback to a numbered playback device, in the manner of waveOut: buffers written are played in
// order, and each comes back through the completion handler (WOM_DONE) once the server has played
// it (or, for the buffers it holds in full, once it has had their length and a grace to play them:
// a server that stops playing does not keep them for ever). The stream never follows a device to
// another one: an unplugged device is reported as WAVE_DEVICE_LOST.
#include "platform/audio/PulseConnection.h"
#include "platform/audio/Wave.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace telq::audio {

class CompletionThread;

class WaveOut {
public:
    // kNoError and `out` open (playing as soon as buffers are written), or kErrBadFormat,
    // kErrNotEnabled, kErrBadDeviceId, kErrNoDriver (the device refused the stream).
    static int open(std::unique_ptr<WaveOut>& out, int device, const WaveFormat& format,
                    WaveProc proc,
                    const std::vector<std::string>& servers = PulseConnection::defaultServers());
    ~WaveOut(); // resets and closes when still open
    WaveOut(const WaveOut&) = delete;
    WaveOut& operator=(const WaveOut&) = delete;

    int prepareHeader(WaveHeader* header);
    int unprepareHeader(WaveHeader* header);
    int write(WaveHeader* header);
    int pause();
    int restart();
    // Stops and returns every pending buffer, marked done; returns when the handler has seen them
    // (at once when called from the handler). A paused device stays paused.
    int reset();
    // kErrStillPlaying while buffers are pending. Not from the handler.
    int close();

    bool deviceLost() const { return lost_; }
    const std::string& deviceName() const { return deviceName_; }
    // Times the server ran out of data while buffers were pending (each leaves a gap of silence).
    int underruns() const { return underruns_; }

private:
    struct Pending {
        WaveHeader* header;
        std::uint32_t handedOver; // bytes given to the server so far
        std::int64_t end;         // stream position just after the buffer's last byte
    };

    WaveOut() = default;
    int connectStream();
    void dropStream();
    static void onState(pa_stream* s, void* self);
    static void onWritable(pa_stream* s, std::size_t length, void* self);
    static void onTimer(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self);
    static void onTiming(pa_stream* s, int success, void* self);
    static void onUnderflow(pa_stream* s, void* self);
    void markLost();
    void feed();
    void returnPlayed();
    void padStalledTail(const pa_timing_info& t);
    std::int64_t heardOfHandedOverTail(const pa_timing_info& t, std::int64_t heard);
    void armTimer();

    std::unique_ptr<PulseConnection> connection_;
    std::unique_ptr<CompletionThread> completions_;
    pa_sample_spec spec_{};
    pa_stream* stream_ = nullptr;
    pa_time_event* timer_ = nullptr;
    bool timerArmed_ = false;
    std::string deviceName_;
    std::deque<Pending> pending_;
    std::int64_t queuedBytes_ = 0;    // stream position after the last buffer written
    std::int64_t lastReadIndex_ = -1; // the server's read position at the previous poll
    pa_usec_t drainedAt_ = 0;         // when the server was first seen holding all we gave it
    pa_usec_t drainedLatency_ = 0;    // the sink's latency then
    pa_usec_t tailDeadline_ = 0;      // when a handed-over tail counts as played in any case
    bool paused_ = false;
    bool opened_ = false;
    bool closed_ = false;
    std::atomic<bool> lost_{false};
    std::atomic<int> underruns_{0};
};

} // namespace telq::audio
