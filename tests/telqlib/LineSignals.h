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

// The Japanese exchange's tones at `rmsDbfs` while they sound: dial tone 400 Hz continuous,
// ringback 400 Hz x 16 Hz (384 + 416 Hz) 1 s on / 2 s off, busy 400 Hz 0.5 s on / 0.5 s off.
// `shiftHz` moves every frequency (a tone the table must not take).
enum class ExchangeTone { Dial, Ringback, Busy };
Track exchangeTone(ExchangeTone tone, double seconds, double rmsDbfs, double shiftHz = 0.0);

// White noise of the given RMS level; the same seed gives the same noise.
Track noise(double seconds, double rmsDbfs, unsigned seed);
Track zeros(double seconds);

double rmsDbfs(const Track& track);

// `b` added into `a` from sample `at` on (clipped), `a` lengthened where needed.
void mixInto(Track& a, std::size_t at, const Track& b);
// The track scaled to an RMS level.
Track scaledTo(const Track& track, double rmsDbfs);

// Left and right side by side; the shorter one is padded with zeros.
std::vector<std::int16_t> interleave(const Track& left, const Track& right);

// The same samples with every byte in s16le order.
std::vector<std::uint8_t> toBytes(const std::vector<std::int16_t>& samples);

bool writeWav(const std::filesystem::path& path, const std::vector<std::int16_t>& interleaved,
              int channels);

} // namespace telq::test
