#pragma once
// Repairs the sizes of a recording whose writer never finished it (the process was killed, the
// power went): the RIFF and data sizes are set from the file's length, with the pad byte an odd
// data length needs. The sample data is left as it is.
#include "core/WaveFormat.h"

#include <cstdint>
#include <string>

namespace telq {

struct WavRepair {
    enum class Result {
        Repaired, // sizes now match the file (also when they already did)
        NotWav,   // no RIFF/WAVE file with a format and a data chunk: left untouched
        IoError,  // could not be read or written
    };
    Result result = Result::NotWav;
    WaveFormat format;
    std::uint64_t dataBytes = 0; // sample bytes, without the pad byte
};

WavRepair repairWavSizes(const std::string& path);

} // namespace telq
