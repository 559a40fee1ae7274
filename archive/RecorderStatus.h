#pragma once
// A recorder's status record: a small UTF-8 JSON file of each recorder in its save folder,
// `.telq/recorders/<pc>.json`, replaced whole every heartbeat and at once on every change that
// matters, so that the web archive (and an administrator's tools) see every recorder, also one that
// has stopped. Fields are documented in docs/status-record.md.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace telq::archive {

inline constexpr int kRecorderStatusSchema = 1;
// A real one is about a kilobyte; a larger one is refused.
inline constexpr std::size_t kRecorderStatusMaxBytes = 64 * 1024;
// The folder of the status records under the save folder, and the hidden folder that holds it,
// which the listings of calls, retention, the conversion and the index leave alone.
inline constexpr std::string_view kTelqFolder = ".telq";
inline constexpr std::string_view kRecordersFolder = ".telq/recorders";
// The heartbeat when the INI does not set one ([Status] HeartbeatSec).
inline constexpr int kDefaultHeartbeatSec = 60;

// The disk-space guard's level, as the record names it.
namespace disk_level {
inline constexpr std::string_view kEnough = "enough";
inline constexpr std::string_view kLow = "low";
inline constexpr std::string_view kFull = "full";
} // namespace disk_level

struct RecorderStatus {
    int schema = kRecorderStatusSchema;
    std::string pc;        // the host name, as the call records give it in `pc`
    std::string serial;    // the serial text of its recordings' names
    std::string extension; // the extension number
    std::string device;    // the adapter's device name, empty without one
    std::string version;   // the recorder's version
    std::string started;   // when the program started (ISO 8601 with offset, the PC's clock)
    std::string time;      // when this record was written (the PC's clock)
    std::uint64_t seq = 0; // counts the records of one start, from 1
    int heartbeatSec = kDefaultHeartbeatSec;
    bool running = true; // false in the last record a program writes as it ends

    int recState = 0;          // RecState of the shared block
    int mode = 0;              // RecMode
    bool adapter = false;      // the adapter is there
    std::string soundServer;   // the sound server's name, e.g. "PulseAudio", "PipeWire"
    std::string lastVoiceFar;  // the last voice on each lane, empty when none since the start
    std::string lastVoiceNear; //

    std::string today;               // the day the figures below count, YYYY-MM-DD
    std::int64_t callsToday = 0;     // calls saved today
    std::int64_t talkFarMsToday = 0; // their talk time per lane
    std::int64_t talkNearMsToday = 0;

    std::string lastCall;     // the last saved call's name, empty when none since the start
    std::string lastCallTime; // when it was saved

    std::int64_t outboxCount = 0; // recordings waiting for a share
    std::uint64_t outboxBytes = 0;
    std::string outboxOldest; // when the oldest of them was recorded, empty when none wait

    // Free space in bytes, -1 when unknown (a save folder on a share reports none).
    std::int64_t workFreeBytes = -1;
    std::int64_t saveFreeBytes = -1;
    std::string diskLevel{disk_level::kEnough}; // the disk-space guard's level
    std::int64_t minutesLeft = -1;              // recording time left, -1 unknown

    bool lastSaveFailed = false; // the last save or delivery failed
    std::string lastError;       // the last error's text, empty when none since the start
    std::string lastErrorTime;

    bool operator==(const RecorderStatus&) const = default;
};

// The record's name in kRecordersFolder: "<pc>.json"; empty when `pc` fits no file name.
std::string statusFileName(std::string_view pc);

std::string toJson(const RecorderStatus& status);

struct ParsedStatus {
    std::optional<RecorderStatus> status;
    std::string error; // why it was refused
};

// Reads a record; `fileName` is its name in the folder, whose stem must be its `pc`.
ParsedStatus parseRecorderStatus(std::string_view json, std::string_view fileName);

// An ISO 8601 time as the records write it ("2026-12-14T12:35:53.250+09:00", or with Z), as
// seconds since the epoch; nothing for a text that is no such time (a 13th month, 30 February).
std::optional<std::time_t> parseIsoTime(std::string_view text);

} // namespace telq::archive
