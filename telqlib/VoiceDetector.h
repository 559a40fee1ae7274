#pragma once
// Voice on a telephone line: interleaved s16le stereo at 8000 Hz (left = receive, the far party;
// right = send, the near party), fed in chunks of any size. Each channel is judged on its own by
// WebRTC's voice detector, gated by the channel's level over its own noise floor; the line has
// voice while either channel has, and falls silent only after a hang-over without speech on both.
//
// With tone detection on, each channel also runs a ToneDetector: a frame that carries one of the
// exchange's tones is no voice on its channel (it neither starts nor holds voice, nor teaches the
// noise floor), speech over the tone still is. Telling a frame needs the tone window after it,
// so the voice decisions then run 70 ms (the window less one frame) behind the line.
#include "telqlib/ToneDetector.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace telq::telqlib {

struct VoiceDetectorSettings {
    // Time without speech on both channels before the line counts as silent; it bridges the
    // pauses between words and sentences.
    std::chrono::milliseconds hangover{1000};
    // A channel starts speaking on `startFrames` 10 ms frames in a row that WebRTC calls voice
    // and that are `startMarginDb` over the channel's noise floor and above `startLevelDbfs`.
    double startMarginDb = 12.0;
    double startLevelDbfs = -55.0;
    int startFrames = 3;
    // Once speaking, any voice frame over these lower thresholds renews the hang-over.
    double holdMarginDb = 6.0;
    double holdLevelDbfs = -60.0;
    // The floor assumed before a channel has shown its own; a quieter floor replaces it at once,
    // a louder one once the floor window has passed.
    double initialFloorDbfs = -60.0;
    // The floor is the quietest frame of this much recent non-zero audio.
    std::chrono::milliseconds floorWindow{2000};
    // The exchange's tones (off unless enabled).
    ToneDetectorSettings tones;
};

class VoiceDetector {
public:
    static constexpr int kSampleRate = 8000;
    static constexpr int kChannels = 2;
    static constexpr int kFrameSamples = kSampleRate / 100; // 10 ms per channel

    struct Change {
        bool voice;
        // Sample frames (one per channel pair) since the start, at the end of the 10 ms frame
        // on which the change was decided.
        std::int64_t position;
        // For voice: where the first voiced frame of the run that decided it begins.
        std::int64_t onset = -1;
        bool operator==(const Change&) const = default;
    };

    explicit VoiceDetector(const VoiceDetectorSettings& settings = {});
    ~VoiceDetector();
    VoiceDetector(const VoiceDetector&) = delete;
    VoiceDetector& operator=(const VoiceDetector&) = delete;

    // Raw s16le bytes in any split: a partial sample or frame waits for the next call. The
    // decided changes are appended to `changes`.
    void feed(std::span<const std::uint8_t> bytes, std::vector<Change>& changes);
    // Interleaved samples (native order); an odd count keeps the last sample for the next call.
    void feed(std::span<const std::int16_t> samples, std::vector<Change>& changes);

    bool voice() const { return voice_; }
    // Sample frames judged so far.
    std::int64_t position() const { return frames_ * kFrameSamples; }
    // Whether the channel (0 receive, 1 send) is speaking, and its noise floor in dBFS.
    bool channelVoice(int channel) const;
    // Where the last frame judged voice on either channel ends (-1 before any): speech runs at
    // least to here.
    std::int64_t lastVoiceEnd() const;
    // The channel's latest run of speech in sample frames: from its first voiced frame to the end
    // of its last voiced frame so far (the hang-over is not part of it). {-1, -1} before any.
    std::pair<std::int64_t, std::int64_t> channelRun(int channel) const;
    double noiseFloorDbfs(int channel) const;
    // The exchange tone detected on the channel now (None with tone detection off).
    LineTone tone(int channel) const;
    // Where the last detected tone was heard on either channel (the line's position while one
    // is detected); -1 before any.
    std::int64_t lastToneEnd() const { return lastToneEnd_; }

    const VoiceDetectorSettings& settings() const { return settings_; }

private:
    class Channel;

    void analyseFrame(std::vector<Change>& changes);
    void judgeFrame(const std::int16_t* const (&frames)[kChannels], const bool (&tonal)[kChannels],
                    std::vector<Change>& changes);

    // Tone detection: the frames not yet judged, with whether a tonal window covered them.
    static constexpr int kDelayFrames = ToneDetector::kWindowFrames - 1;
    std::unique_ptr<ToneDetector> tones_[kChannels];
    std::int16_t delayed_[kChannels][kDelayFrames + 1][kFrameSamples] = {};
    bool delayedTonal_[kChannels][kDelayFrames + 1] = {};
    std::int64_t analysed_ = 0;
    std::int64_t lastToneEnd_ = -1;

    VoiceDetectorSettings settings_;
    std::int64_t hangoverFrames_;
    std::unique_ptr<Channel> channels_[kChannels];
    std::int16_t frame_[kChannels][kFrameSamples] = {};
    int filled_ = 0;         // sample frames in frame_
    int pendingChannel_ = 0; // a left sample waits for its right partner
    std::uint8_t pendingByte_ = 0;
    bool hasPendingByte_ = false;
    std::int64_t frames_ = 0;
    bool voice_ = false;
};

} // namespace telq::telqlib
