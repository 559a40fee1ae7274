#include "core/WavReader.h"

#include <algorithm>
#include <cstring>

namespace telq {
namespace {

std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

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

WavHeaderCheck checkWavHeader(std::uint64_t fileSize, const WavByteReader& read) {
    // A file shorter than the header is checked as if it ended in zeros; it cannot pass the
    // RIFF size check below, which needs the whole RIFF chunk inside the file. The four bytes
    // after the header hold a "fact" chunk's size.
    std::uint8_t head[kWavHeaderCopySize + 4] = {};
    const std::size_t headLength =
        static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, sizeof head));
    if (headLength > 0 && !read(0, {head, headLength}))
        return refuse(-3, wavtext::kNotWavFile);

    if (!is(head, "RIFF"))
        return refuse(-2, wavtext::kNotRiff);
    const std::uint32_t riffSize = get32(head + 4);
    if (riffSize <= 40 || std::uint64_t{riffSize} + 8 > fileSize)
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
        pos += 8 + std::uint64_t{get32(head + 40)};

    // Every position searched, with the size after it, in one read.
    std::uint8_t window[kDataSearchPositions + 7] = {};
    const std::uint64_t windowStart = pos;
    const std::size_t windowLength =
        pos >= fileSize
            ? 0
            : static_cast<std::size_t>(std::min<std::uint64_t>(fileSize - pos, sizeof window));
    if (windowLength > 0 && !read(windowStart, {window, windowLength}))
        return refuse(-3, wavtext::kNotWavFile);

    for (std::size_t i = 0; i < kDataSearchPositions; ++i, ++pos) {
        if (pos + 4 > fileSize)
            return refuse(-3, wavtext::kNotWavFile);
        const std::uint8_t* p = window + (pos - windowStart);
        if (!is(p, "data") && !is(p, "DATA"))
            continue;
        if (pos + 8 > fileSize)
            return refuse(-3, wavtext::kNotWavFile);
        h.dataLength = get32(p + 4);
        h.dataOffset = static_cast<std::size_t>(pos + 8);
        if (h.dataOffset + std::uint64_t{h.dataLength} > fileSize)
            return refuse(-3, wavtext::kNotWavFile);
        return {0, {}, h};
    }
    return refuse(-7, {});
}

WavChunks walkWavChunks(std::uint64_t fileSize, const WavByteReader& read) {
    constexpr std::uint16_t kExtensible = 0xFFFE;
    WavChunks out;
    std::uint8_t riff[12];
    if (fileSize < sizeof riff)
        return out;
    if (!read(0, riff)) {
        out.result = WavChunks::Result::ReadError;
        return out;
    }
    if (!is(riff, "RIFF") || !is(riff + 8, "WAVE"))
        return out;
    // The RIFF size is not trusted: the chunks are walked to the end of the file. Each step moves
    // on by at least 8 bytes, and no sum below can pass 64 bits.
    out.result = WavChunks::Result::NoData;
    std::uint64_t at = sizeof riff;
    for (int i = 0; i < kMaxWavChunks && fileSize >= 8 && at <= fileSize - 8; ++i) {
        std::uint8_t chunk[8];
        if (!read(at, chunk)) {
            out.result = WavChunks::Result::ReadError;
            return out;
        }
        const std::uint32_t length = get32(chunk + 4);
        const std::uint64_t body = at + 8;
        const std::uint64_t held = fileSize - body;
        if (is(chunk, "fmt ") && length >= 16 && held >= 16) {
            // The 16 bytes every format has, its cbSize, and an extensible format's sub-format
            // tag (24 bytes further), as far as the chunk and the file hold them.
            std::uint8_t f[26] = {};
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>({length, std::uint64_t{sizeof f}, held}));
            if (!read(body, {f, n})) {
                out.result = WavChunks::Result::ReadError;
                return out;
            }
            out.hasFormat = true;
            out.format = WaveFormat::fromBytes(f);
            out.subFormat = out.format.wFormatTag == kExtensible && n >= 26 ? get16(f + 24) : 0;
        } else if (is(chunk, "data")) {
            out.result = WavChunks::Result::Found;
            out.dataChunk = at;
            out.dataOffset = body;
            out.dataLength = length;
            out.dataHeld = length == 0 || length > held ? held : length;
            return out;
        }
        at = body + length + (length & 1);
    }
    return out;
}

WavHeaderCheck checkWavHeader(std::span<const std::uint8_t> file) {
    return checkWavHeader(file.size(), [file](std::uint64_t offset, std::span<std::uint8_t> out) {
        if (offset > file.size() || out.size() > file.size() - offset)
            return false;
        std::memcpy(out.data(), file.data() + offset, out.size());
        return true;
    });
}

} // namespace telq
