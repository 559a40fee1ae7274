#pragma once
// The picture of a call: for each party (left channel = far, right = near) the lowest and highest
// sample in each of `columns` equal slices of the file, for drawing two lanes of a waveform.
#include "archive/CallAudio.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telq::archive {

struct Peak {
    std::int16_t low = 0;
    std::int16_t high = 0;
};

struct CallPicture {
    std::int64_t durationMs = 0;
    std::vector<Peak> far;  // `columns` entries
    std::vector<Peak> near; // the same for a mono file
};

// Reads the file once; nullopt with `error` when it is not a PCM WAV that can be read. A header
// that states more data than the file holds is drawn from what the file holds.
std::optional<CallPicture> drawCall(const std::string& wavPath, int columns, std::string& error);
// The same from a call's sound in any format and folder, read once from its start; nullopt with
// `error` when a read fails (a share that stops answering).
std::optional<CallPicture> drawCall(CallAudio& audio, int columns, std::string& error);

} // namespace telq::archive
