#pragma once
// Reads back what a recording's name says: <serial>-<start>_<start>_<serial no>_<extension no>
// __STEREO_<memo>.wav, where <start> is the local date and time YYYYMMDDhhmmss. A name numbered
// on a collision ("...(2).wav") keeps its number in the memo part. A call converted for the
// archive ends in ".opus" or ".flac" instead.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace telq::archive {

struct RecordingName {
    std::string serial;    // the serial text, "xTELQ" without an adapter
    std::tm start{};       // local time, as named (tm_isdst -1)
    long serialNumber = 0; // the number after the second date
    long extension = 0;
    std::string memo; // what follows "__STEREO_" before the extension
};

std::optional<RecordingName> parseRecordingName(std::string_view fileName);

// The start in seconds since the epoch, taking the name's time as local time.
std::time_t startTime(const RecordingName& name);

} // namespace telq::archive
