// What the voice detector costs: an hour of synthetic line audio (line noise on both channels,
// voiced bursts in turn on each side, pauses, stretches of digital silence) fed in 20 ms pieces,
// as the capture stream delivers it. Prints CPU seconds per hour of audio and the share of one
// core.
#include "telqlib/VoiceDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

namespace {

constexpr int kRate = telq::telqlib::VoiceDetector::kSampleRate;
constexpr double kPi = 3.14159265358979323846;

// One minute of a call, interleaved: each side talks in 2 to 4 s turns of voiced syllables,
// with line noise at -70 dBFS under everything and 5 s of digital silence at the end.
std::vector<std::int16_t> oneMinuteOfCall(unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 32768.0 * std::pow(10.0, -70.0 / 20.0));
    std::uniform_real_distribution<double> turn(2.0, 4.0);
    const int total = 60 * kRate;
    const int silentFrom = 55 * kRate;
    std::vector<std::int16_t> out(2 * static_cast<std::size_t>(total));
    int side = 0;
    int turnEnd = static_cast<int>(turn(random) * kRate);
    double phase = 0.0;
    for (int i = 0; i < total; ++i) {
        if (i == turnEnd) {
            side = 1 - side;
            turnEnd = i + static_cast<int>((turn(random) + 0.8) * kRate);
        }
        const double t = static_cast<double>(i) / kRate;
        const bool talking = turnEnd - i > static_cast<int>(0.8 * kRate); // 0.8 s pause after
        const double syllable = std::max(0.0, std::sin(2 * kPi * 4.0 * t));
        const double pitch = 140.0 + 40.0 * std::sin(2 * kPi * 0.7 * t);
        phase += 2 * kPi * pitch / kRate;
        double voiced = 0.0;
        for (int h = 1; h <= 12; ++h) {
            voiced += std::sin(h * phase) / h;
        }
        for (int c = 0; c < 2; ++c) {
            double s = i < silentFrom ? noise(random) : 0.0;
            if (talking && c == side && i < silentFrom) {
                s += 3000.0 * syllable * voiced;
            }
            out[2 * static_cast<std::size_t>(i) + c] =
                static_cast<std::int16_t>(std::lround(std::clamp(s, -32768.0, 32767.0)));
        }
    }
    return out;
}

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

} // namespace

int main() {
    const auto minute = oneMinuteOfCall(1);
    telq::telqlib::VoiceDetector detector;
    std::vector<telq::telqlib::VoiceDetector::Change> changes;
    const std::size_t piece = 2 * kRate / 50; // 20 ms of both channels
    const double start = cpuSeconds();
    for (int m = 0; m < 60; ++m) {
        for (std::size_t at = 0; at < minute.size(); at += piece) {
            detector.feed(std::span(minute).subspan(at, std::min(piece, minute.size() - at)),
                          changes);
        }
    }
    const double used = cpuSeconds() - start;
    std::size_t voiceSegments = 0;
    for (const auto& c : changes) {
        voiceSegments += c.voice ? 1 : 0;
    }
    std::printf("audio: 3600 s of 8 kHz stereo, %zu voice segments\n", voiceSegments);
    std::printf("detector CPU: %.2f s per hour of audio, %.3f %% of one core\n", used,
                used / 3600.0 * 100.0);
    return 0;
}
