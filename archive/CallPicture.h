#pragma once
// The picture of a call: for each party (left channel = far, right = near) the lowest and highest
// sample in each of `columns` equal slices of the file, for drawing two lanes of a waveform.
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

} // namespace telq::archive
