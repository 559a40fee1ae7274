#pragma once
// Records what a sink plays, from its monitor, as 8 kHz stereo 16-bit: to hear where a sound
// went (the desktop's speakers, the telephone line).
#include "platform/audio/PulseConnection.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace telq::test {

class MonitorRecording {
public:
    static constexpr std::uint32_t kRate = 8000;

    // Records `sink`'s monitor from now on; ready() says whether the stream runs.
    MonitorRecording(audio::PulseConnection& c, const std::string& sink) : c_(c) {
        audio::PulseConnection::Lock lock(c_);
        const pa_sample_spec spec{PA_SAMPLE_S16NE, kRate, 2};
        stream_ = pa_stream_new(c_.context(), "test monitor", &spec, nullptr);
        pa_stream_set_read_callback(stream_, &MonitorRecording::onRead, this);
        pa_stream_set_state_callback(
            stream_,
            [](pa_stream*, void* conn) { static_cast<audio::PulseConnection*>(conn)->signal(); },
            &c_);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec));
        const std::string monitor = sink + ".monitor";
        pa_stream_connect_record(stream_, monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY);
        c_.waitFor([this] { return pa_stream_get_state(stream_) == PA_STREAM_READY; },
                   std::chrono::seconds(5));
    }
    ~MonitorRecording() {
        audio::PulseConnection::Lock lock(c_);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    MonitorRecording(const MonitorRecording&) = delete;
    MonitorRecording& operator=(const MonitorRecording&) = delete;

    bool ready() {
        audio::PulseConnection::Lock lock(c_);
        return pa_stream_get_state(stream_) == PA_STREAM_READY;
    }
    // Forgets what was recorded so far.
    void clear() {
        audio::PulseConnection::Lock lock(c_);
        samples_.clear();
    }
    // One channel (0 left, 1 right) of what was recorded so far.
    std::vector<std::int16_t> channel(int which) {
        audio::PulseConnection::Lock lock(c_);
        std::vector<std::int16_t> out;
        for (std::size_t i = static_cast<std::size_t>(which); i < samples_.size(); i += 2)
            out.push_back(samples_[i]);
        return out;
    }
    // Seconds recorded so far.
    double seconds() {
        audio::PulseConnection::Lock lock(c_);
        return static_cast<double>(samples_.size()) / 2 / kRate;
    }
    // The loudest sample of either channel so far.
    int loudest() {
        audio::PulseConnection::Lock lock(c_);
        int m = 0;
        for (auto s : samples_)
            m = std::max(m, std::abs(static_cast<int>(s)));
        return m;
    }
    // Seconds of sound louder than `level` on either channel: 20 ms pieces with a sample above it.
    double secondsAbove(int level) {
        audio::PulseConnection::Lock lock(c_);
        constexpr std::size_t kPiece = 2 * kRate / 50;
        std::size_t loud = 0;
        for (std::size_t at = 0; at < samples_.size(); at += kPiece) {
            const auto end = samples_.begin() +
                             static_cast<std::ptrdiff_t>(std::min(samples_.size(), at + kPiece));
            if (std::any_of(samples_.begin() + static_cast<std::ptrdiff_t>(at), end,
                            [level](std::int16_t s) { return std::abs(s) > level; }))
                ++loud;
        }
        return static_cast<double>(loud) / 50;
    }

private:
    static void onRead(pa_stream* s, std::size_t, void* p) {
        auto* self = static_cast<MonitorRecording*>(p);
        const void* data = nullptr;
        std::size_t n = 0;
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) == 0) {
            if (n == 0)
                break;
            const std::size_t count = n / sizeof(std::int16_t);
            if (data) {
                const auto* v = static_cast<const std::int16_t*>(data);
                self->samples_.insert(self->samples_.end(), v, v + count);
            } else {
                self->samples_.insert(self->samples_.end(), count, 0); // a hole
            }
            pa_stream_drop(s);
        }
    }

    audio::PulseConnection& c_;
    pa_stream* stream_ = nullptr;
    std::vector<std::int16_t> samples_;
};

} // namespace telq::test
