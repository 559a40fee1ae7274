#pragma once
// The shared block's fields as named values, for telq-host's status and watch output.
#include "core/SharedBlock.h"

#include <cstdint>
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
