#pragma once
// The shared block's fields as named values, for telq-host's status and watch output.
#include "core/SharedBlock.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telq::host {

struct Entry {
    std::string name;
    bool isText = false;
    std::int64_t number = 0;
    std::string text; // UTF-8
    bool operator==(const Entry&) const = default;
};

// Every field of the layout table in offset order; the device tables stand as the first
// capture and playback records, RecStartTime as a date and time.
std::vector<Entry> blockEntries(const SharedBlock& block);

// The fields `watch` follows: RecState, StatusMessage, StatusCode, targetFileName,
// SavedFilePath.
std::vector<Entry> watchedEntries(const SharedBlock& block);

// The exchange tones on the line as the recorder answered CMD_TELQ_LineToneCMD: LineToneRecv and
// LineToneSend, each "none", "busy tone", ...; "unknown" without an answer.
std::vector<Entry> lineToneEntries(std::optional<std::int32_t> answer);

// The recorder's status record in the save folder as it answered CMD_TELQ_StatusWrittenCMD
// (seconds since it was last written, -1 none) and CMD_TELQ_StatusErrorCMD (why the last one
// could not be, an errno value, 0 none): StatusWritten, when by this PC's clock with its offset as
// the record gives it ("none" since the recorder started, "unknown" without an answer), and
// StatusError, empty when it was written, else why not ("unknown" without an answer).
std::vector<Entry> statusRecordEntries(std::optional<std::int32_t> secondsAgo,
                                       std::optional<std::int32_t> error, std::time_t now);

// "name = value", texts with control characters and backslashes escaped.
std::string formatLine(const Entry& entry);
// "\"name\":value" for a JSON object.
std::string formatJsonMember(const Entry& entry);
std::string jsonString(std::string_view utf8);

// The files waiting in the outbox `folder` (0 when it is absent); names starting with "." are
// not recordings.
std::size_t countWaiting(const std::string& folder);

// Local time with milliseconds, "2024-06-01T09:30:00.250".
std::string timestamp();

} // namespace telq::host
