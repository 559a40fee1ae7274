#pragma once
// Test signals for the voice detector: speech from espeak-ng at 8 kHz, line noise, digital
// silence, put together per channel and interleaved as the adapter delivers them.
#include "support/TempDir.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace telq::test {

inline constexpr int kRate = 8000;

using Track = std::vector<std::int16_t>;

inline std::size_t samplesFor(double seconds) {
    return static_cast<std::size_t>(seconds * kRate + 0.5);
}

// Speech from espeak-ng (`voice` "en", "ja", ...), 8 kHz mono, leading and trailing quiet cut,
// scaled to `rmsDbfs`. Empty when espeak-ng or sox is missing.
Track speak(const std::string& text, const std::string& voice, double rmsDbfs);

// White noise of the given RMS level; the same seed gives the same noise.
Track noise(double seconds, double rmsDbfs, unsigned seed);
Track zeros(double seconds);

double rmsDbfs(const Track& track);

// Left and right side by side; the shorter one is padded with zeros.
std::vector<std::int16_t> interleave(const Track& left, const Track& right);

// The same samples with every byte in s16le order.
std::vector<std::uint8_t> toBytes(const std::vector<std::int16_t>& samples);

bool writeWav(const std::filesystem::path& path, const std::vector<std::int16_t>& interleaved,
              int channels);

} // namespace telq::test
