#pragma once
// The PCM wave format record (WAVEFORMATEX, 18 bytes on disk and in the shared block) and the
// reading of a recording-format name such as "8 kHz, stereo, 16-bit".
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace telq {

inline constexpr std::size_t kWaveFormatSize = 18;
inline constexpr std::uint16_t kWaveFormatPcm = 1;

struct WaveFormat {
    std::uint16_t wFormatTag = 0;
    std::uint16_t nChannels = 0;
    std::uint32_t nSamplesPerSec = 0;
    std::uint32_t nAvgBytesPerSec = 0;
    std::uint16_t nBlockAlign = 0;
    std::uint16_t wBitsPerSample = 0;
    std::uint16_t cbSize = 0;

    // The 18 bytes as stored in a "fmt " chunk and in RecWaveFormat: little-endian, no padding.
    std::array<std::uint8_t, kWaveFormatSize> toBytes() const;
    static WaveFormat fromBytes(const std::uint8_t* bytes);

    bool operator==(const WaveFormat&) const = default;
};

// Fills `format` from a format name, field by field in the order the name is read. Returns false
// for a format the recorder does not take: no rate or a rate below 8 kHz, no "mono"/"stereo", no
// bit count, fewer than 8 bits, or values too large for the record. Fields already filled when
// the name is refused keep their new values; the rest keep what they held.
bool waveFormatFromName(std::string_view name, WaveFormat& format);

} // namespace telq
