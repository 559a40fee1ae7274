#include "telqlib/VoiceDetector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

// WebRTC's voice detector on its own, from the audio processing library we link: its processing
// module, with only voice detection on, ran this same detector on each frame behind a deinterleave
// and a float round trip that cost more than the decision. The library exports these functions
// but installs no header for them.
extern "C" {
struct WebRtcVadInst;
WebRtcVadInst* WebRtcVad_Create();
void WebRtcVad_Free(WebRtcVadInst* handle);
int WebRtcVad_Init(WebRtcVadInst* handle);
int WebRtcVad_set_mode(WebRtcVadInst* handle, int mode);
int WebRtcVad_Process(WebRtcVadInst* handle, int fs, const std::int16_t* frame, std::size_t length);
}

namespace telq::telqlib {

namespace {

constexpr int kFloorBlockFrames = 25; // 250 ms
// The processing module's default likelihood ("low") is the detector's mode 2.
constexpr int kVadMode = 2;

struct VadFree {
    void operator()(WebRtcVadInst* vad) const { WebRtcVad_Free(vad); }
};

double frameLevelDbfs(const std::int16_t* samples, int count) {
    double energy = 0.0;
    for (int i = 0; i < count; ++i) {
        energy += static_cast<double>(samples[i]) * samples[i];
    }
    const double mean = energy / count / (32768.0 * 32768.0);
    return mean > 0.0 ? 10.0 * std::log10(mean) : -200.0;
}

// The quietest frame level over a sliding window of non-zero audio, kept as the minima of short
// blocks so that a louder floor is followed within one window.
class FloorTracker {
public:
    FloorTracker(double initialDbfs, std::chrono::milliseconds window)
        : blocks_(std::max<std::size_t>(1, static_cast<std::size_t>(window.count() / 250)),
                  initialDbfs) {}

    double floor() const {
        const double stored = *std::min_element(blocks_.begin(), blocks_.end());
        return count_ > 0 ? std::min(stored, current_) : stored;
    }

    void add(double levelDbfs) {
        current_ = std::min(current_, levelDbfs);
        if (++count_ == kFloorBlockFrames) {
            blocks_[next_] = current_;
            next_ = (next_ + 1) % blocks_.size();
            current_ = std::numeric_limits<double>::infinity();
            count_ = 0;
        }
    }

private:
    std::vector<double> blocks_;
    std::size_t next_ = 0;
    double current_ = std::numeric_limits<double>::infinity();
    int count_ = 0;
};

} // namespace

class VoiceDetector::Channel {
public:
    explicit Channel(const VoiceDetectorSettings& settings)
        : settings_(settings), floor_(settings.initialFloorDbfs, settings.floorWindow) {
        vad_.reset(WebRtcVad_Create());
        if (!vad_ || WebRtcVad_Init(vad_.get()) != 0 ||
            WebRtcVad_set_mode(vad_.get(), kVadMode) != 0)
            throw std::bad_alloc();
    }

    // Judges one 10 ms frame with index `frame`; true while the channel is speaking.
    bool judge(const std::int16_t* samples, std::int64_t frame, std::int64_t hangoverFrames,
               bool tonal) {
        const int nonZero = static_cast<int>(
            std::count_if(samples, samples + kFrameSamples, [](std::int16_t s) { return s != 0; }));
        // Digital silence (a muted or idle link) says nothing about the line's noise: it must
        // neither lower the floor nor train the detector.
        if (nonZero * 2 >= kFrameSamples) {
            const double level = frameLevelDbfs(samples, kFrameSamples);
            const bool vad =
                WebRtcVad_Process(vad_.get(), kSampleRate, samples, kFrameSamples) == 1;
            const double floor = floor_.floor();
            // A tone is neither the line's noise nor speech.
            if (tonal) {
                startRun_ = 0;
            } else if (floor_.add(level); !speaking_) {
                const bool start = vad && level >= floor + settings_.startMarginDb &&
                                   level >= settings_.startLevelDbfs;
                startRun_ = start ? startRun_ + 1 : 0;
                if (startRun_ >= settings_.startFrames) {
                    speaking_ = true;
                    lastVoiceFrame_ = frame;
                    onsetFrame_ = frame - startRun_ + 1;
                    spoke_ = true;
                }
            } else if (vad && level >= floor + settings_.holdMarginDb &&
                       level >= settings_.holdLevelDbfs) {
                lastVoiceFrame_ = frame;
            }
        } else {
            startRun_ = 0;
        }
        if (speaking_ && frame - lastVoiceFrame_ >= hangoverFrames) {
            speaking_ = false;
            startRun_ = 0;
        }
        return speaking_;
    }

    bool speaking() const { return speaking_; }
    double floorDbfs() const { return floor_.floor(); }
    // Frame indexes; -1 before the channel first spoke.
    std::int64_t onsetFrame() const { return spoke_ ? onsetFrame_ : -1; }
    std::int64_t lastVoiceFrame() const { return spoke_ ? lastVoiceFrame_ : -1; }

private:
    const VoiceDetectorSettings& settings_;
    FloorTracker floor_;
    std::unique_ptr<WebRtcVadInst, VadFree> vad_;
    bool speaking_ = false;
    int startRun_ = 0;
    std::int64_t lastVoiceFrame_ = 0;
    std::int64_t onsetFrame_ = 0;
    bool spoke_ = false;
};

VoiceDetector::VoiceDetector(const VoiceDetectorSettings& settings)
    : settings_(settings),
      hangoverFrames_(std::max<std::int64_t>(1, settings.hangover.count() / 10)) {
    settings_.startFrames = std::max(1, settings_.startFrames);
    for (auto& channel : channels_) {
        channel = std::make_unique<Channel>(settings_);
    }
    if (settings_.tones.enabled)
        for (auto& tones : tones_)
            tones = std::make_unique<ToneDetector>(settings_.tones);
}

VoiceDetector::~VoiceDetector() = default;

bool VoiceDetector::channelVoice(int channel) const {
    return channels_[channel]->speaking();
}

std::int64_t VoiceDetector::lastVoiceEnd() const {
    std::int64_t last = -1;
    for (const auto& channel : channels_)
        last = std::max(last, channel->lastVoiceFrame());
    return last < 0 ? -1 : (last + 1) * kFrameSamples;
}

std::pair<std::int64_t, std::int64_t> VoiceDetector::channelRun(int channel) const {
    const Channel& c = *channels_[channel];
    if (c.onsetFrame() < 0)
        return {-1, -1};
    return {c.onsetFrame() * kFrameSamples, (c.lastVoiceFrame() + 1) * kFrameSamples};
}

double VoiceDetector::noiseFloorDbfs(int channel) const {
    return channels_[channel]->floorDbfs();
}

LineTone VoiceDetector::tone(int channel) const {
    return tones_[channel] ? tones_[channel]->tone() : LineTone::None;
}

void VoiceDetector::feed(std::span<const std::uint8_t> bytes, std::vector<Change>& changes) {
    auto sampleOf = [](std::uint8_t low, std::uint8_t high) {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | high << 8));
    };
    std::size_t i = 0;
    if (hasPendingByte_ && !bytes.empty()) {
        const std::int16_t sample = sampleOf(pendingByte_, bytes[0]);
        feed(std::span<const std::int16_t>(&sample, 1), changes);
        hasPendingByte_ = false;
        i = 1;
    }
    std::int16_t buffer[256];
    while (i + 1 < bytes.size()) {
        std::size_t n = 0;
        for (; n < std::size(buffer) && i + 1 < bytes.size(); ++n, i += 2) {
            buffer[n] = sampleOf(bytes[i], bytes[i + 1]);
        }
        feed(std::span<const std::int16_t>(buffer, n), changes);
    }
    if (i < bytes.size()) {
        pendingByte_ = bytes[i];
        hasPendingByte_ = true;
    }
}

void VoiceDetector::feed(std::span<const std::int16_t> samples, std::vector<Change>& changes) {
    for (const std::int16_t sample : samples) {
        frame_[pendingChannel_][filled_] = sample;
        if (++pendingChannel_ < kChannels) {
            continue;
        }
        pendingChannel_ = 0;
        if (++filled_ == kFrameSamples) {
            analyseFrame(changes);
            filled_ = 0;
        }
    }
}

void VoiceDetector::analyseFrame(std::vector<Change>& changes) {
    if (!tones_[0]) {
        const std::int16_t* const frames[kChannels] = {frame_[0], frame_[1]};
        const bool tonal[kChannels] = {};
        judgeFrame(frames, tonal, changes);
        return;
    }
    // The frame waits in its slot until the windows after it are known; a tonal window marks
    // every frame it covers.
    const int slot = static_cast<int>(analysed_ % (kDelayFrames + 1));
    for (int c = 0; c < kChannels; ++c) {
        std::memcpy(delayed_[c][slot], frame_[c], sizeof frame_[c]);
        delayedTonal_[c][slot] = false;
        if (tones_[c]->feedFrame(frame_[c]))
            std::fill(std::begin(delayedTonal_[c]), std::end(delayedTonal_[c]), true);
        if (tones_[c]->tone() != LineTone::None)
            lastToneEnd_ = (analysed_ + 1) * kFrameSamples;
    }
    ++analysed_;
    if (analysed_ <= kDelayFrames)
        return;
    const int oldest = static_cast<int>(analysed_ % (kDelayFrames + 1));
    const std::int16_t* const frames[kChannels] = {delayed_[0][oldest], delayed_[1][oldest]};
    const bool tonal[kChannels] = {delayedTonal_[0][oldest], delayedTonal_[1][oldest]};
    judgeFrame(frames, tonal, changes);
}

void VoiceDetector::judgeFrame(const std::int16_t* const (&frames)[kChannels],
                               const bool (&tonal)[kChannels], std::vector<Change>& changes) {
    bool voice = false;
    for (int c = 0; c < kChannels; ++c) {
        voice = channels_[c]->judge(frames[c], frames_, hangoverFrames_, tonal[c]) || voice;
    }
    ++frames_;
    if (voice != voice_) {
        voice_ = voice;
        std::int64_t onset = -1;
        if (voice) {
            // The channel (or channels) that started speaking on this frame.
            for (const auto& channel : channels_)
                if (channel->speaking() && channel->lastVoiceFrame() == frames_ - 1)
                    onset = onset < 0 ? channel->onsetFrame() * kFrameSamples
                                      : std::min(onset, channel->onsetFrame() * kFrameSamples);
        }
        changes.push_back({voice, frames_ * kFrameSamples, onset});
    }
}

} // namespace telq::telqlib
