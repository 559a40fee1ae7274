#pragma once
// The sound of a call for tests that encode it: two parties taking turns, each a voiced sound with
// a moving pitch and syllables four times a second, over faint line noise. As 16-bit stereo
// sample bytes at 8 kHz, for test::wavBytes.
#include "support/WavBytes.h"

#include <cmath>
#include <cstdint>

namespace telq::test {

inline Bytes callSound(double seconds) {
    const std::size_t frames = static_cast<std::size_t>(seconds * 8000);
    Bytes b;
    b.reserve(frames * 4);
    double phase[2] = {0, 0};
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 8000;
        const bool farTalks = std::fmod(t, 5.0) < 2.5;
        for (int c = 0; c < 2; ++c) {
            const double f0 = (c == 0 ? 140 : 220) * (1 + 0.1 * std::sin(2 * M_PI * 0.7 * t));
            phase[c] += 2 * M_PI * f0 / 8000;
            double v = 0;
            for (int k = 1; k <= 8; ++k)
                v += std::sin(k * phase[c]) / k;
            const double syllable = 0.5 * (1 - std::cos(2 * M_PI * std::fmod(t, 0.25) / 0.25));
            seed = seed * 1664525 + 1013904223;
            const double noise = (static_cast<double>(seed >> 16) / 65536.0 - 0.5) * 40;
            const bool talks = (c == 0) == farTalks;
            put16(b, static_cast<std::uint16_t>(
                         static_cast<std::int16_t>((talks ? 5000 * syllable * v : 0) + noise)));
        }
    }
    return b;
}

} // namespace telq::test
