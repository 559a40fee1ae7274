#include "archive/PcmWav.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace telq::archive {
namespace {

constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;
constexpr int kMaxChunks = 1000; // before the data; a real file has a handful

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool readAt(int fd, std::uint64_t offset, void* out, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(out);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        offset += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool usable(const WaveFormat& f) {
    const bool bits = f.wBitsPerSample == 8 || f.wBitsPerSample == 16 || f.wBitsPerSample == 24 ||
                      f.wBitsPerSample == 32;
    return bits && f.nChannels >= 1 && f.nChannels <= 8 && f.nSamplesPerSec >= 1000 &&
           f.nSamplesPerSec <= 384000 && f.nBlockAlign == f.nChannels * (f.wBitsPerSample / 8);
}

} // namespace

std::optional<PcmWav> readPcmWav(int fd, std::string& error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::string("ファイルを読めません: ") + std::strerror(errno);
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint8_t riff[12];
    if (size < sizeof riff || !readAt(fd, 0, riff, sizeof riff) ||
        std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        error = "WAVEファイルではありません。";
        return std::nullopt;
    }
    // The RIFF size is not trusted either: the chunks are walked to the end of the file.
    std::optional<WaveFormat> format;
    std::uint64_t at = sizeof riff;
    for (int i = 0; i < kMaxChunks && at + 8 <= size; ++i) {
        std::uint8_t chunk[8];
        if (!readAt(fd, at, chunk, sizeof chunk))
            break;
        const std::uint32_t length = le32(chunk + 4);
        const std::uint64_t body = at + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && length >= 16 && body + 16 <= size) {
            std::uint8_t f[40] = {};
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>({length, std::uint64_t{sizeof f}, size - body}));
            if (!readAt(fd, body, f, n))
                break;
            WaveFormat w = WaveFormat::fromBytes(f);
            // An extensible format names PCM in the first two bytes of its sub-format.
            if (w.wFormatTag == kWaveFormatExtensible && n >= 26)
                w.wFormatTag = le16(f + 24);
            w.cbSize = 0;
            if (w.wFormatTag != kWaveFormatPcm || !usable(w)) {
                error = "PCM 形式のWAVEファイルではありません。";
                return std::nullopt;
            }
            format = w;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!format)
                break;
            const std::uint64_t held = size - body;
            const std::uint64_t bytes = length == 0 || length > held ? held : length;
            PcmWav wav;
            wav.format = *format;
            wav.dataOffset = body;
            wav.frames = bytes / format->nBlockAlign;
            return wav;
        }
        at = body + length + (length & 1);
    }
    error = "WAVEファイルに音声データがありません。";
    return std::nullopt;
}

void toInt16(const WaveFormat& format, const std::uint8_t* in, std::size_t samples,
             std::int16_t* out) {
    switch (format.wBitsPerSample) {
    case 8:
        for (std::size_t i = 0; i < samples; ++i)
            out[i] = static_cast<std::int16_t>((in[i] - 128) * 256);
        break;
    case 16:
        for (std::size_t i = 0; i < samples; ++i)
            out[i] = static_cast<std::int16_t>(le16(in + 2 * i));
        break;
    case 24:
        for (std::size_t i = 0; i < samples; ++i)
            out[i] = static_cast<std::int16_t>(le16(in + 3 * i + 1));
        break;
    case 32:
        for (std::size_t i = 0; i < samples; ++i)
            out[i] = static_cast<std::int16_t>(le16(in + 4 * i + 2));
        break;
    default:
        break;
    }
}

} // namespace telq::archive
