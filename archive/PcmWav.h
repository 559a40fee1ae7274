#pragma once
// The sound of a PCM WAV as the player and the picture read it: the chunks are walked from the
// start of the file, and the data chunk's length is taken only where the file holds it (a
// recording cut off by a crash states a length it never reached, or none at all).
#include "core/WavReader.h"
#include "core/WaveFormat.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace telq::archive {

struct PcmWav {
    WaveFormat format; // PCM, 8, 16, 24 or 32 bits
    std::uint64_t dataOffset = 0;
    std::uint64_t frames = 0; // whole frames the file holds

    std::int64_t durationMs() const {
        return static_cast<std::int64_t>(frames * 1000 / format.nSamplesPerSec);
    }
};

// From the file open at `fd`; nullopt with `error` when it is no PCM WAV that can be read.
std::optional<PcmWav> readPcmWav(int fd, std::string& error);
// The same from a chunk walk done elsewhere (a file on a share).
std::optional<PcmWav> pcmWavOf(const WavChunks& chunks, std::string& error);

// `samples` samples of `format` at `in` as 16-bit samples (the upper bits of wider ones).
void toInt16(const WaveFormat& format, const std::uint8_t* in, std::size_t samples,
             std::int16_t* out);

} // namespace telq::archive
