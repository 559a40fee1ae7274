#include "core/WavReader.h"

#include <algorithm>
#include <cstring>

namespace telq {
namespace {

std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool is(const std::uint8_t* p, const char* id) {
    return std::memcmp(p, id, 4) == 0;
}

WavHeaderCheck refuse(std::int32_t result, std::string_view text) {
    return {result, text, {}};
}

} // namespace

WavHeaderCheck checkWavHeader(std::span<const std::uint8_t> file) {
    // A file shorter than the header is checked as if it ended in zeros; it cannot pass the
    // RIFF size check below, which needs the whole RIFF chunk inside the file.
    std::uint8_t head[kWavHeaderCopySize] = {};
    if (!file.empty())
        std::memcpy(head, file.data(), std::min(file.size(), sizeof head));

    if (!is(head, "RIFF"))
        return refuse(-2, wavtext::kNotRiff);
    const std::uint32_t riffSize = get32(head + 4);
    if (riffSize <= 40 || std::uint64_t{riffSize} + 8 > file.size())
        return refuse(-3, wavtext::kNotWavFile);
    if (!is(head + 8, "WAVE") && !is(head + 8, "wave"))
        return refuse(-4, wavtext::kNotWave);
    if (!is(head + 12, "fmt ") && !is(head + 12, "FMT "))
        return refuse(-5, wavtext::kNotFmt);

    WavHeader h;
    h.format = WaveFormat::fromBytes(head + 20);
    h.format.cbSize = 0;
    if (h.format.wFormatTag != kWaveFormatPcm)
        return refuse(-6, wavtext::kNotPcm);
    h.riffSize = riffSize;

    // The RIFF check above puts at least 49 bytes in the file, so the "fact" size is inside it;
    // from here on every position is checked against the end of the file.
    std::uint64_t pos = 36;
    if (is(head + 36, "fact"))
        pos += 8 + std::uint64_t{get32(file.data() + 40)};

    for (std::size_t i = 0; i < kDataSearchPositions; ++i, ++pos) {
        if (pos + 4 > file.size())
            return refuse(-3, wavtext::kNotWavFile);
        const std::uint8_t* p = file.data() + pos;
        if (!is(p, "data") && !is(p, "DATA"))
            continue;
        if (pos + 8 > file.size())
            return refuse(-3, wavtext::kNotWavFile);
        h.dataLength = get32(p + 4);
        h.dataOffset = static_cast<std::size_t>(pos + 8);
        if (h.dataOffset + std::uint64_t{h.dataLength} > file.size())
            return refuse(-3, wavtext::kNotWavFile);
        return {0, {}, h};
    }
    return refuse(-7, {});
}

} // namespace telq
