#pragma once
// Calls as the codecs' tests and benchmark hear them: a call's sound held in memory, and two
// parties taking turns on a line (speech from espeak-ng, line noise, and the echo a line adapter
// lets through from one lane into the other).
#include "archive/CallAudio.h"
#include "telqlib/LineSignals.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace telq::test {

// A call's interleaved frames in memory, read as a recording is.
class PcmAudio final : public archive::CallAudio {
public:
    PcmAudio(std::vector<std::int16_t> samples, int channels, int rate = kRate)
        : samples_(std::move(samples)), channels_(channels), rate_(rate) {}
    int channels() const override { return channels_; }
    int rate() const override { return rate_; }
    std::uint64_t frames() const override { return samples_.size() / channels_; }
    std::int64_t read(std::int16_t* out, std::size_t count) override {
        const std::size_t n = std::min<std::size_t>(count, frames() - pos_);
        std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(pos_ * channels_), n * channels_,
                    out);
        pos_ += n;
        return static_cast<std::int64_t>(n);
    }
    bool seek(std::uint64_t frame) override {
        pos_ = std::min<std::uint64_t>(frame, frames());
        return true;
    }
    const std::string& error() const override { return error_; }

private:
    std::vector<std::int16_t> samples_;
    int channels_;
    int rate_;
    std::uint64_t pos_ = 0;
    std::string error_;
};

// `b` delayed by `delay` samples and lowered by `db`, added into `a`.
inline void addEcho(Track& a, const Track& b, std::size_t delay, double db) {
    const double gain = std::pow(10.0, db / 20.0);
    for (std::size_t i = delay; i < a.size() && i - delay < b.size(); ++i)
        a[i] = static_cast<std::int16_t>(
            std::clamp(std::lround(a[i] + gain * b[i - delay]), -32768L, 32767L));
}

// Two parties taking turns for `seconds` (far: English, near: Japanese), each lane over its own
// line noise and carrying the other's echo; interleaved far, near. Empty without espeak-ng.
inline std::vector<std::int16_t> twoPartyTalk(double seconds) {
    static const std::vector<Track> farLines = {
        speak("Good morning, this is the office. How can I help you today?", "en", -20),
        speak("The order left the warehouse on Monday and should arrive tomorrow.", "en", -20),
        speak("Let me check the delivery number for you, one moment please.", "en", -20)};
    static const std::vector<Track> nearLines = {
        speak("こんにちは、先週の注文の件でお電話しました。", "ja", -22),
        speak("ありがとうございます。それでは明日お待ちしています。", "ja", -22)};
    for (const auto& line : farLines)
        if (line.empty())
            return {};
    for (const auto& line : nearLines)
        if (line.empty())
            return {};
    const std::size_t length = samplesFor(seconds);
    Track far = noise(seconds, -62, 11), near = noise(seconds, -64, 12);
    std::size_t at = samplesFor(0.3);
    for (std::size_t turn = 0; at < length; ++turn) {
        const Track& line = turn % 2 == 0 ? farLines[turn / 2 % farLines.size()]
                                          : nearLines[turn / 2 % nearLines.size()];
        mixInto(turn % 2 == 0 ? far : near, at, line);
        at += line.size() + samplesFor(turn % 3 == 0 ? 0.2 : 0.6);
    }
    far.resize(length);
    near.resize(length);
    const Track dryFar = far;
    addEcho(far, near, 24, -30);
    addEcho(near, dryFar, 16, -24);
    return interleave(far, near);
}

// Line noise alone on both lanes, each its own, for `seconds`.
inline std::vector<std::int16_t> lineNoise(double seconds) {
    return interleave(noise(seconds, -50, 21), noise(seconds, -52, 22));
}

} // namespace telq::test
