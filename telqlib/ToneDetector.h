#pragma once
// The exchange's call-progress tones on one channel of the line (8000 Hz, 10 ms frames).
//
// Each frame adds its DFT coefficients at the table's frequencies to a window of the last 80 ms
// (12.5 Hz bins; longer than one 62.5 ms period of the ringback's 16 Hz modulation), taken at
// 4 kHz after a half-band low-pass (the tones lie far below 2 kHz, and half the samples cost half
// the time; without the filter a 3.6 kHz whistle folds onto 400 Hz). The window
// is tonal for a tone when the bins within its tolerance hold most of the window's energy (each
// of a two-frequency tone's components a fair part of it) at a level the line can carry. The
// on/off runs of that flag are matched against the tone's cadence; a tone counts as detected once
// its minimum number of bursts has been seen in cadence, and stays detected while the cadence
// holds.
//
// Tonal windows also tell the voice detector which frames carry a tone rather than speech: a
// tone must not start or hold a recording, speech over it must.
#include "core/LineTone.h"

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace telq::telqlib {

struct ToneSpec {
    // The widest band a row may ask for. A ringback row written as its 400 Hz carrier needs its
    // 16 Hz sidebands (384 + 416 Hz) and an exchange's few Hz of drift; a wider band takes in
    // mains hum 50 Hz off (350, 450 Hz) and notes held near the tone, which would then silence
    // a call. Rows asking more are read with this (what they meant still works).
    static constexpr double kMaxToleranceHz = 20.0;
    // The highest tone the detector hears: the low-pass is flat to here, and what folds onto it
    // from above 2 kHz is at least 25 dB down.
    static constexpr double kMaxFrequencyHz = 1400.0;

    LineTone kind = LineTone::None;
    // One frequency, or two sounding together (the ringback's 400 Hz modulated by 16 Hz is the
    // pair 384 + 416 Hz).
    std::vector<double> frequencies;
    double toleranceHz = 4.0;
    // On and off times in ms, repeated. A single value is a continuous tone, detected once it has
    // sounded that long.
    std::vector<int> cadenceMs;
    // Bursts heard in cadence before the tone counts (continuous tones: 1).
    int minCycles = 2;
    bool operator==(const ToneSpec&) const = default;
};

// Japan: dial tone 400 Hz continuous; ringback 400 Hz x 16 Hz, 1 s on / 2 s off; busy (and
// congestion, which sounds the same) 400 Hz, 0.5 s on / 0.5 s off.
std::vector<ToneSpec> japaneseTones();

// One row of the INI's tone table, "kind|Hz[+Hz]|tolerance Hz|on/off[/on/off...]|min cycles",
// e.g. "busy|400|4|500/500|2" or "dial|400|4|800|1". nullopt when it does not read as one; a
// tolerance over kMaxToleranceHz (up to 100) is read as kMaxToleranceHz.
std::optional<ToneSpec> parseToneSpec(std::string_view row);
std::string formatToneSpec(const ToneSpec& spec);

struct ToneDetectorSettings {
    bool enabled = false;
    std::vector<ToneSpec> tones = japaneseTones();
    // The quietest window counted (dBFS, the voice detector's scale: a full-scale sine is -3).
    // -30 dBm at the line reads about -36 dBFS at the adapter's nominal gain.
    double minLevelDbfs = -50.0;
    // Share of the window's energy the tone's bins must hold.
    double minShare = 0.6;
};

class ToneDetector {
public:
    static constexpr int kSampleRate = 8000;
    static constexpr int kFrameSamples = 80;
    static constexpr int kWindowFrames = 8;
    static constexpr int kWindowSamples = kFrameSamples * kWindowFrames;
    // The half-band low-pass before the 2:1 decimation: 19 taps, of which the odd ones beside
    // the centre are zero.
    static constexpr int kFilterTaps = 19;

    struct Change {
        LineTone tone;
        // Sample position at the end of the frame that decided it.
        std::int64_t position;
        bool operator==(const Change&) const = default;
    };

    explicit ToneDetector(const ToneDetectorSettings& settings);
    ToneDetector(const ToneDetector&) = delete;
    ToneDetector& operator=(const ToneDetector&) = delete;

    // One 10 ms frame of this channel; true when the window ending with it is tonal for any tone
    // of the table.
    bool feedFrame(const std::int16_t* samples);
    // Mono samples in any split; the detected tone's changes are appended.
    void feed(std::span<const std::int16_t> samples, std::vector<Change>& changes);

    LineTone tone() const { return tone_; }
    // Where the detected tone's first burst in cadence began (sample position); -1 without one.
    std::int64_t toneOnset() const { return toneOnset_; }
    std::int64_t frames() const { return frames_; }

private:
    struct Band {
        std::vector<int> bins; // indexes into bins_
    };
    struct Track {
        const ToneSpec* spec;
        std::vector<Band> bands;
        bool on = false;
        int pending = 0;
        std::int64_t segmentStart = 0; // frame
        bool synced = false;
        std::size_t phase = 0; // the cadence entry the current segment should match
        int bursts = 0;
        std::int64_t firstBurst = -1; // frame
        bool detected = false;
    };
    struct Bin {
        int k; // frequency k x 12.5 Hz
        std::array<float, kFrameSamples / 2> cosTable{}, sinTable{};
        // The low-pass's power gain at the bin, taken out again so that a tone reads its own
        // share of the window.
        double gain = 1.0;
        // The phase of a frame's first sample in the window, per slot.
        std::array<std::complex<double>, kWindowFrames> rotation{};
        std::array<std::complex<double>, kWindowFrames> history{};
    };

    bool tonal(const Track& track, double energy) const;
    void advance(Track& track, bool tonal);
    void segmentEnded(Track& track, bool wasOn, int frames);
    bool matches(int frames, int expectedMs) const;
    bool tooLong(int frames, int expectedMs) const;

    ToneDetectorSettings settings_;
    std::vector<Bin> bins_;
    std::vector<double> power_; // per bin, this window
    std::vector<Track> tracks_;
    double minWindowEnergy_ = 0.0;  // the window's energy at the minimum level
    double quietFrameEnergy_ = 0.0; // a frame this quiet is taken as nothing
    std::array<double, kWindowFrames> energy_{};
    // The previous frame's last samples, which the filter reaches back to.
    std::array<std::int16_t, kFilterTaps - 1> history_{};
    std::int64_t frames_ = 0;
    LineTone tone_ = LineTone::None;
    std::int64_t toneOnset_ = -1;
    std::array<std::int16_t, kFrameSamples> pending_{};
    int filled_ = 0;
};

} // namespace telq::telqlib
