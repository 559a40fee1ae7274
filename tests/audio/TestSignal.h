#pragma once
// A stereo test call: a tone on the receive side (left), noise on the send side (right), so that a
// swapped, shifted or resampled capture cannot match by chance.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace telq::audio::test {

inline std::vector<std::uint8_t> makeCallSamples(std::uint32_t frames, std::uint32_t seed = 1) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(frames * 4);
    std::uint32_t state = seed;
    auto put = [&](std::int16_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    };
    for (std::uint32_t i = 0; i < frames; ++i) {
        double t = i / 8000.0;
        put(static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * 440 * t) + 50));
        state = state * 1664525u + 1013904223u;
        put(static_cast<std::int16_t>(static_cast<std::int32_t>(state >> 16) % 12000 - 6000));
    }
    return bytes;
}

// 8 kHz stereo 16-bit PCM WAV.
inline void writeWav(const std::string& path, const std::vector<std::uint8_t>& samples) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](std::uint16_t v) {
        f.put(static_cast<char>(v & 0xFF));
        f.put(static_cast<char>(v >> 8));
    };
    auto size = static_cast<std::uint32_t>(samples.size());
    f.write("RIFF", 4);
    u32(36 + size);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(8000);
    u32(32000);
    u16(4);
    u16(16);
    f.write("data", 4);
    u32(size);
    f.write(reinterpret_cast<const char*>(samples.data()), size);
}

// Where `needle` starts in `haystack`, or -1.
inline long findExact(const std::vector<std::uint8_t>& haystack,
                      const std::vector<std::uint8_t>& needle) {
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    return it == haystack.end() ? -1 : static_cast<long>(it - haystack.begin());
}

// For a failure message: where the first and last 100 ms of `needle` were found, if at all.
inline std::string whereParts(const std::vector<std::uint8_t>& haystack,
                              const std::vector<std::uint8_t>& needle) {
    const std::size_t part = std::min<std::size_t>(3200, needle.size());
    std::vector<std::uint8_t> head(needle.begin(), needle.begin() + part);
    std::vector<std::uint8_t> tail(needle.end() - part, needle.end());
    long h = findExact(haystack, head), t = findExact(haystack, tail);
    return "captured " + std::to_string(haystack.size()) + " bytes; start found at " +
           std::to_string(h) + ", end at " + std::to_string(t) + " (expected " +
           (h < 0 ? std::string("?") : std::to_string(h + needle.size() - part)) + ")";
}

} // namespace telq::audio::test
