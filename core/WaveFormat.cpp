#include "core/WaveFormat.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace telq {
namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// White space as the C library's scanf sees it in the "C" locale.
bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Like sscanf "%lf" but independent of the process locale (Qt sets it from the environment, and
// a German locale would read "11.025" as 11).
bool scanReal(std::string_view s, double& value) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc{} && end != s.data();
}

// Like sscanf "%hd", refusing values outside int16 instead of leaving them undefined.
bool scanShort(std::string_view s, std::int16_t& value) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end == s.data() || v < std::numeric_limits<std::int16_t>::min() ||
        v > std::numeric_limits<std::int16_t>::max())
        return false;
    value = static_cast<std::int16_t>(v);
    return true;
}

std::string_view afterComma(std::string_view s) {
    auto comma = s.find(',');
    return comma == std::string_view::npos ? s : s.substr(comma + 1);
}

} // namespace

std::array<std::uint8_t, kWaveFormatSize> WaveFormat::toBytes() const {
    std::array<std::uint8_t, kWaveFormatSize> b{};
    put16(&b[0], wFormatTag);
    put16(&b[2], nChannels);
    put32(&b[4], nSamplesPerSec);
    put32(&b[8], nAvgBytesPerSec);
    put16(&b[12], nBlockAlign);
    put16(&b[14], wBitsPerSample);
    put16(&b[16], cbSize);
    return b;
}

WaveFormat WaveFormat::fromBytes(const std::uint8_t* b) {
    WaveFormat f;
    f.wFormatTag = get16(b);
    f.nChannels = get16(b + 2);
    f.nSamplesPerSec = get32(b + 4);
    f.nAvgBytesPerSec = get32(b + 8);
    f.nBlockAlign = get16(b + 12);
    f.wBitsPerSample = get16(b + 14);
    f.cbSize = get16(b + 16);
    return f;
}

bool waveFormatFromName(std::string_view name, WaveFormat& format) {
    // A name copied out of a fixed cell may carry its terminator.
    name = name.substr(0, name.find('\0'));

    double kHz = 0.0;
    if (!scanReal(name, kHz))
        kHz = 0.0;
    // NaN and infinity would make the conversion below undefined.
    if (!std::isfinite(kHz) || kHz < 8.0)
        return false;
    const double samples = std::trunc(kHz * 1000.0);
    if (samples > std::numeric_limits<std::uint32_t>::max())
        return false;
    format.nSamplesPerSec = static_cast<std::uint32_t>(samples);

    std::string_view rest = afterComma(name);
    bool channelsNamed = false;
    if (rest.find("mono") != std::string_view::npos) {
        format.nChannels = 1;
        channelsNamed = true;
    }
    if (rest.find("stereo") != std::string_view::npos) {
        format.nChannels = 2;
        channelsNamed = true;
    }
    if (!channelsNamed)
        return false;

    std::int16_t bits = 0;
    if (!scanShort(trimmed(afterComma(rest)), bits))
        return false;
    format.wBitsPerSample = static_cast<std::uint16_t>(bits);
    // Under 8 bits the block would be 0 bytes: no buffer size, and a division by zero when the
    // length of a recording is computed.
    if (bits < 8)
        return false;

    const auto block = static_cast<std::uint16_t>(bits / 8 * format.nChannels);
    const std::uint64_t avg = std::uint64_t{block} * format.nSamplesPerSec;
    if (avg > std::numeric_limits<std::uint32_t>::max())
        return false;
    format.wFormatTag = kWaveFormatPcm;
    format.nBlockAlign = block;
    format.nAvgBytesPerSec = static_cast<std::uint32_t>(avg);
    format.cbSize = 0;
    return true;
}

} // namespace telq
