#include "telqlib/ToneDetector.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

namespace telq::telqlib {

namespace {

constexpr double kBinHz =
    static_cast<double>(ToneDetector::kSampleRate) / ToneDetector::kWindowSamples; // 12.5 Hz
constexpr int kFrameMs = 1000 * ToneDetector::kFrameSamples / ToneDetector::kSampleRate;
// Frames a flag must disagree before its run ends: line noise may flicker a frame or two.
constexpr int kDebounceFrames = 3;
// A cadence entry matches a run within 20% and 80 ms (the window smears each edge by a frame or
// two, exchanges keep their cadence to about 10%).
constexpr double kCadenceTolerance = 0.2;
constexpr int kCadenceSlackMs = 80;
// The last burst a tone needs must hold this long before the tone counts.
constexpr int kConfirmMs = 150;

// The half-band low-pass's taps beside its centre (0.5), at offsets 1, 3, 5, 7 and 9: a windowed
// sinc (Blackman), flat to 1.4 kHz, 26 dB down at 2.6 kHz and 60 dB from 3 kHz on.
constexpr int kOddTaps = (ToneDetector::kFilterTaps + 1) / 4;
const std::array<float, kOddTaps>& oddTaps() {
    static const std::array<float, kOddTaps> taps = [] {
        constexpr int half = ToneDetector::kFilterTaps / 2;
        std::array<float, kOddTaps> t{};
        for (int m = 0; m < kOddTaps; ++m) {
            const int n = 2 * m + 1;
            const double x = std::numbers::pi * n / (half + 1);
            const double window = 0.42 + 0.5 * std::cos(x) + 0.08 * std::cos(2 * x);
            t[m] = static_cast<float>(std::sin(std::numbers::pi * n / 2) / (std::numbers::pi * n) *
                                      window);
        }
        return t;
    }();
    return taps;
}

// The low-pass's amplitude gain at `hz` (about 1 in the pass band).
double filterGain(double hz) {
    const auto& taps = oddTaps();
    double h = 0.5;
    for (int m = 0; m < kOddTaps; ++m)
        h += 2.0 * taps[m] *
             std::cos(2.0 * std::numbers::pi * hz * (2 * m + 1) / ToneDetector::kSampleRate);
    return h;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

template <typename T> std::optional<T> number(std::string_view text) {
    text = trim(text);
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

std::vector<ToneSpec> japaneseTones() {
    return {
        {LineTone::Dial, {400.0}, 4.0, {800}, 1},
        {LineTone::Ringback, {384.0, 416.0}, 6.0, {1000, 2000}, 2},
        {LineTone::Busy, {400.0}, 4.0, {500, 500}, 2},
    };
}

std::optional<ToneSpec> parseToneSpec(std::string_view row) {
    const auto fields = split(row, '|');
    if (fields.size() != 5)
        return std::nullopt;
    ToneSpec spec;
    const auto kind = lineToneFromWord(trim(fields[0]));
    if (!kind || *kind == LineTone::None)
        return std::nullopt;
    spec.kind = *kind;
    for (const auto part : split(fields[1], '+')) {
        const auto hz = number<double>(part);
        if (!hz || *hz < 100.0 || *hz > ToneSpec::kMaxFrequencyHz)
            return std::nullopt;
        spec.frequencies.push_back(*hz);
    }
    const auto tolerance = number<double>(fields[2]);
    if (spec.frequencies.size() > 2 || !tolerance || *tolerance < 0.0 || *tolerance > 100.0)
        return std::nullopt;
    spec.toleranceHz = std::min(*tolerance, ToneSpec::kMaxToleranceHz);
    for (const auto part : split(fields[3], '/')) {
        const auto ms = number<int>(part);
        if (!ms || *ms < 50 || *ms > 10000)
            return std::nullopt;
        spec.cadenceMs.push_back(*ms);
    }
    // A cadence is one hold time or whole on/off pairs.
    if (spec.cadenceMs.size() > 1 && spec.cadenceMs.size() % 2 != 0)
        return std::nullopt;
    const auto cycles = number<int>(fields[4]);
    if (!cycles || *cycles < 1 || *cycles > 10)
        return std::nullopt;
    spec.minCycles = *cycles;
    return spec;
}

std::string formatToneSpec(const ToneSpec& spec) {
    std::string text = lineToneCode(spec.kind);
    text = text.substr(0, text.find('_')) + "|";
    auto num = [](double v) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%g", v);
        return std::string(buffer);
    };
    for (std::size_t i = 0; i < spec.frequencies.size(); ++i)
        text += (i ? "+" : "") + num(spec.frequencies[i]);
    text += "|" + num(spec.toleranceHz) + "|";
    for (std::size_t i = 0; i < spec.cadenceMs.size(); ++i)
        text += (i ? "/" : "") + std::to_string(spec.cadenceMs[i]);
    return text + "|" + std::to_string(spec.minCycles);
}

ToneDetector::ToneDetector(const ToneDetectorSettings& settings) : settings_(settings) {
    auto binIndex = [&](int k) {
        for (std::size_t i = 0; i < bins_.size(); ++i)
            if (bins_[i].k == k)
                return static_cast<int>(i);
        Bin bin;
        bin.k = k;
        for (int n = 0; n < kFrameSamples / 2; ++n) {
            const double phase = 2.0 * std::numbers::pi * k * n / (kWindowSamples / 2);
            bin.cosTable[n] = static_cast<float>(std::cos(phase));
            bin.sinTable[n] = static_cast<float>(std::sin(phase));
        }
        const double gain = filterGain(k * kBinHz);
        bin.gain = gain * gain;
        for (int slot = 0; slot < kWindowFrames; ++slot)
            bin.rotation[slot] =
                std::polar(1.0, -2.0 * std::numbers::pi * k * slot / kWindowFrames);
        bins_.push_back(bin);
        return static_cast<int>(bins_.size() - 1);
    };
    for (const ToneSpec& spec : settings_.tones) {
        if (spec.frequencies.empty() || spec.cadenceMs.empty())
            continue;
        Track track{&spec, {}};
        for (const double f : spec.frequencies) {
            Band band;
            // Every bin whose own width reaches into the tolerance; at least the nearest one.
            const double reach = std::min(spec.toleranceHz, ToneSpec::kMaxToleranceHz) + kBinHz / 2;
            for (int k = static_cast<int>(std::ceil((f - reach) / kBinHz)); k * kBinHz <= f + reach;
                 ++k)
                if (k > 0 && k < kWindowSamples / 2)
                    band.bins.push_back(binIndex(k));
            if (band.bins.empty())
                band.bins.push_back(binIndex(static_cast<int>(std::lround(f / kBinHz))));
            track.bands.push_back(band);
        }
        tracks_.push_back(track);
    }
    power_.assign(bins_.size(), 0.0);
    const double fullScale = 32768.0 * 32768.0;
    minWindowEnergy_ = std::pow(10.0, settings_.minLevelDbfs / 10.0) * fullScale * kWindowSamples;
    quietFrameEnergy_ = minWindowEnergy_ / kWindowFrames / 10.0;
}

bool ToneDetector::feedFrame(const std::int16_t* samples) {
    const int slot = static_cast<int>(frames_ % kWindowFrames);
    // Independent lanes throughout, so that the sums vectorise.
    constexpr int kLanes = 8;
    constexpr int kHalf = kFrameSamples / 2;
    constexpr int kReach = kFilterTaps - 1;
    float squares[kLanes] = {};
    for (int n = 0; n < kFrameSamples; n += kLanes)
        for (int j = 0; j < kLanes; ++j) {
            const float a = samples[n + j];
            squares[j] += a * a;
        }
    double energy = 0.0;
    for (const float e : squares)
        energy += e;
    energy_[slot] = energy;
    double windowEnergy = 0.0;
    for (const double e : energy_)
        windowEnergy += e;
    // A frame far below the level a tone needs adds next to nothing to any window: it is taken
    // as silence, which spares the line at rest the filter and the transforms.
    const bool quiet = energy < quietFrameEnergy_;
    float x[kHalf];
    if (!quiet) {
        // The frame behind the previous one's tail, split into its even and odd samples: every
        // other output of the half-band filter is its centre tap on an odd sample plus the
        // other taps on even ones, sums over contiguous samples that vectorise.
        constexpr int kPhase = (kReach + kFrameSamples) / 2;
        float even[kPhase], odd[kPhase];
        for (int k = 0; k < kReach / 2; ++k) {
            even[k] = history_[2 * k];
            odd[k] = history_[2 * k + 1];
        }
        for (int k = 0; k < kHalf; ++k) {
            even[kReach / 2 + k] = samples[2 * k];
            odd[kReach / 2 + k] = samples[2 * k + 1];
        }
        const auto& taps = oddTaps();
        constexpr int kCentre = kReach / 4; // the centre of output 0 is odd[kCentre]
        for (int n = 0; n < kHalf; ++n)
            x[n] = 0.5f * odd[n + kCentre];
        for (int m = 0; m < kOddTaps; ++m)
            for (int n = 0; n < kHalf; ++n)
                x[n] += taps[m] * (even[n + kCentre + 1 + m] + even[n + kCentre - m]);
    }
    std::copy(samples + kFrameSamples - kReach, samples + kFrameSamples, history_.begin());
    for (std::size_t b = 0; b < bins_.size(); ++b) {
        Bin& bin = bins_[b];
        if (quiet) {
            bin.history[slot] = {};
        } else {
            float re[kLanes] = {}, im[kLanes] = {};
            for (int n = 0; n < kHalf; n += kLanes)
                for (int j = 0; j < kLanes; ++j) {
                    re[j] += x[n + j] * bin.cosTable[n + j];
                    im[j] += x[n + j] * bin.sinTable[n + j];
                }
            float r = 0.0f, i = 0.0f;
            for (int j = 0; j < kLanes; ++j) {
                r += re[j];
                i += im[j];
            }
            // The frame's place in the window: its first sample is (frames_ mod 8) x 80 in.
            bin.history[slot] = std::complex<double>(r, -i) * bin.rotation[slot];
        }
        if (windowEnergy < minWindowEnergy_) {
            power_[b] = 0.0;
            continue;
        }
        std::complex<double> sum;
        for (const auto& c : bin.history)
            sum += c;
        // Parseval over the unfiltered window: a sine on the bin gives 1, one the filter stops
        // next to nothing.
        power_[b] = 4.0 * std::norm(sum) / (kWindowSamples / 2 * windowEnergy * bin.gain);
    }
    ++frames_;
    bool any = false;
    for (Track& track : tracks_) {
        const bool t = frames_ >= kWindowFrames && tonal(track, windowEnergy);
        advance(track, t);
        any = any || t;
    }
    LineTone tone = LineTone::None;
    std::int64_t onset = -1;
    for (const Track& track : tracks_)
        if (track.detected) {
            tone = track.spec->kind;
            onset = track.firstBurst * kFrameSamples;
            break;
        }
    tone_ = tone;
    toneOnset_ = onset;
    return any;
}

void ToneDetector::feed(std::span<const std::int16_t> samples, std::vector<Change>& changes) {
    for (const std::int16_t s : samples) {
        pending_[filled_] = s;
        if (++filled_ < kFrameSamples)
            continue;
        filled_ = 0;
        const LineTone before = tone_;
        feedFrame(pending_.data());
        if (tone_ != before)
            changes.push_back({tone_, frames_ * kFrameSamples});
    }
}

bool ToneDetector::tonal(const Track& track, double energy) const {
    if (energy <= 0.0 || energy < minWindowEnergy_)
        return false;
    double total = 0.0, weakest = 1.0;
    for (const Band& band : track.bands) {
        double share = 0.0;
        for (const int b : band.bins)
            share += power_[b];
        total += share;
        weakest = std::min(weakest, share);
    }
    // Two components must both sound: one of them alone is a note, not this tone.
    return total >= settings_.minShare &&
           (track.bands.size() < 2 || weakest >= 0.25 * total / track.bands.size());
}

bool ToneDetector::matches(int frames, int expectedMs) const {
    return std::abs(frames * kFrameMs - expectedMs) <=
           expectedMs * kCadenceTolerance + kCadenceSlackMs;
}

bool ToneDetector::tooLong(int frames, int expectedMs) const {
    return frames * kFrameMs > expectedMs * (1.0 + kCadenceTolerance) + kCadenceSlackMs;
}

void ToneDetector::advance(Track& track, bool tonal) {
    const std::vector<int>& cadence = track.spec->cadenceMs;
    if (tonal != track.on) {
        if (++track.pending >= kDebounceFrames) {
            // The run changed where the disagreement began.
            const std::int64_t boundary = frames_ - kDebounceFrames;
            segmentEnded(track, track.on, static_cast<int>(boundary - track.segmentStart));
            track.on = tonal;
            track.segmentStart = boundary;
            track.pending = 0;
        }
    } else {
        track.pending = 0;
    }
    const int running = static_cast<int>(frames_ - track.segmentStart);
    if (cadence.size() == 1) {
        // Continuous: detected while it has sounded long enough.
        track.detected = track.on && running * kFrameMs >= cadence[0];
        track.firstBurst = track.detected ? track.segmentStart : -1;
        return;
    }
    if (track.synced && tooLong(running, cadence[track.phase])) {
        track.synced = false;
        track.detected = false;
    }
    if (!track.synced)
        return;
    const bool inOn = track.phase % 2 == 0;
    const int confirmMs = std::min(kConfirmMs, cadence[track.phase] / 2);
    if (track.bursts >= track.spec->minCycles && (!inOn || running * kFrameMs >= confirmMs))
        track.detected = true;
}

void ToneDetector::segmentEnded(Track& track, bool wasOn, int frames) {
    const std::vector<int>& cadence = track.spec->cadenceMs;
    if (cadence.size() == 1)
        return;
    if (track.synced && matches(frames, cadence[track.phase])) {
        track.phase = (track.phase + 1) % cadence.size();
        if (track.phase % 2 == 0)
            ++track.bursts; // the off has ended: the next burst begins in cadence
        return;
    }
    track.synced = false;
    track.detected = false;
    // A burst that fits the first entry starts a new count.
    if (wasOn && matches(frames, cadence[0])) {
        track.synced = true;
        track.phase = 1;
        track.bursts = 1;
        track.firstBurst = track.segmentStart;
    }
}

} // namespace telq::telqlib
