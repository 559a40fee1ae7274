/*
 * Turns an open WAVE file into a PCM format, a data offset and a frame count, and converts raw
 * samples to 16 bits. readPcmWav has walkWavChunks fetch bytes through readAt, then hands the
 * chunks to pcmWavOf, which accepts or refuses them. toInt16 works on bytes already in memory and
 * handles the four widths that usable admits.
 */
#include "archive/PcmWav.h"

#include "core/WavReader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace telq::archive {
namespace {

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Succeeds only when all n bytes arrive: short reads continue where they stopped, and end of file
// counts as failure. pread leaves the descriptor's own position alone.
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

// The block size must match exactly, so 24-bit stereo needs 2 * 3 = 6. This also keeps zero out of
// the division in pcmWavOf.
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
    const WavChunks chunks = walkWavChunks(static_cast<std::uint64_t>(st.st_size),
                                           [fd](std::uint64_t offset, std::span<std::uint8_t> out) {
                                               return readAt(fd, offset, out.data(), out.size());
                                           });
    return pcmWavOf(chunks, error);
}

std::optional<PcmWav> pcmWavOf(const WavChunks& chunks, std::string& error) {
    if (chunks.result == WavChunks::Result::NotWav) {
        error = "WAVEファイルではありません。";
        return std::nullopt;
    }
    if (chunks.hasFormat) {
        WaveFormat w = chunks.format;
        // An extensible format names PCM in the first two bytes of its sub-format.
        if (chunks.subFormat != 0)
            w.wFormatTag = chunks.subFormat;
        w.cbSize = 0;
        if (w.wFormatTag != kWaveFormatPcm || !usable(w)) {
            error = "PCM 形式のWAVEファイルではありません。";
            return std::nullopt;
        }
        // The format is judged first, so a non-PCM file without audio gets the format error.
        if (chunks.result == WavChunks::Result::Found) {
            PcmWav wav;
            wav.format = w;
            wav.dataOffset = chunks.dataOffset;
            // A partial last frame is dropped: 1003 bytes at 4 per frame give 250 frames.
            wav.frames = chunks.dataHeld / w.nBlockAlign;
            return wav;
        }
    }
    error = "WAVEファイルに音声データがありません。";
    return std::nullopt;
}

// `samples` counts single values across all channels, not frames.
void toInt16(const WaveFormat& format, const std::uint8_t* in, std::size_t samples,
             std::int16_t* out) {
    switch (format.wBitsPerSample) {
    case 8:
        // 8-bit samples are unsigned around 128: 0 becomes -32768 and 255 becomes 32512.
        for (std::size_t i = 0; i < samples; ++i)
            out[i] = static_cast<std::int16_t>((in[i] - 128) * 256);
        break;
    case 16:
        for (std::size_t i = 0; i < samples; ++i)
            out[i] = static_cast<std::int16_t>(le16(in + 2 * i));
        break;
    case 24:
        // Keeps the upper two bytes without rounding: 0x1234FF becomes 0x1234.
        for (std::size_t i = 0; i < samples; ++i)
            out[i] = static_cast<std::int16_t>(le16(in + 3 * i + 1));
        break;
    case 32:
        for (std::size_t i = 0; i < samples; ++i)
            out[i] = static_cast<std::int16_t>(le16(in + 4 * i + 2));
        break;
    // Any other width leaves `out` unwritten.
    default:
        break;
    }
}

} // namespace telq::archive
