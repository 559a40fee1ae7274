#pragma once
// WAV files built byte by byte, for tests that need exact or deliberately broken headers.
#include <cstdint>
#include <string_view>
#include <vector>

namespace telq::test {

using Bytes = std::vector<std::uint8_t>;

inline void put(Bytes& b, std::string_view text) {
    b.insert(b.end(), text.begin(), text.end());
}
inline void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}
inline void set32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Sample bytes that differ from their neighbours and are never zero.
inline Bytes samples(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251 + 1);
    return b;
}

struct WavSpec {
    std::uint16_t tag = 1, channels = 2;
    std::uint32_t rate = 8000;
    std::uint16_t bits = 16;
    std::uint32_t fmtSize = 18; // the recorder's own files carry 18
    Bytes between{};            // chunks between "fmt " and "data"
    std::string_view riff = "RIFF", wave = "WAVE", fmt = "fmt ", data = "data";
};

// A WAV file of `sampleBytes`, with the RIFF size matching the file.
inline Bytes wavBytes(const Bytes& sampleBytes, const WavSpec& s = {}) {
    Bytes b;
    put(b, s.riff);
    put32(b, 0);
    put(b, s.wave);
    put(b, s.fmt);
    put32(b, s.fmtSize);
    const auto align = static_cast<std::uint16_t>(s.channels * (s.bits / 8));
    Bytes fmt;
    put16(fmt, s.tag);
    put16(fmt, s.channels);
    put32(fmt, s.rate);
    put32(fmt, s.rate * align);
    put16(fmt, align);
    put16(fmt, s.bits);
    fmt.resize(s.fmtSize, 0);
    b.insert(b.end(), fmt.begin(), fmt.end());
    b.insert(b.end(), s.between.begin(), s.between.end());
    put(b, s.data);
    put32(b, static_cast<std::uint32_t>(sampleBytes.size()));
    b.insert(b.end(), sampleBytes.begin(), sampleBytes.end());
    set32(b, 4, static_cast<std::uint32_t>(b.size() - 8));
    return b;
}

} // namespace telq::test
