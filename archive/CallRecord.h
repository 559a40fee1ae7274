#pragma once
// The call record: a UTF-8 JSON file beside each saved recording, with the same stem, that other
// programs can read. It is written after the WAV and renamed into place, so a reader that sees it
// knows the WAV is complete. Fields are documented in docs/call-record.md.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telq::archive {

inline constexpr int kCallRecordSchema = 1;

// A record larger than this is refused: a real one is a few kilobytes (an hour of voice segments,
// some tens). A reader need read no more than one byte past it.
inline constexpr std::size_t kCallRecordMaxBytes = 1 << 20;
// The longest memo a record may hold; the recorder's own are 64 bytes of Shift-JIS.
inline constexpr std::size_t kCallRecordMaxMemo = 4096;
// The longest any other text field may be.
inline constexpr std::size_t kCallRecordMaxText = 1024;

// How a recording started and ended, as the record names them.
namespace started_by {
inline constexpr std::string_view kVoice = "voice";
inline constexpr std::string_view kButton = "button";
inline constexpr std::string_view kHost = "host";
} // namespace started_by
namespace ended_by {
inline constexpr std::string_view kSilence = "silence";
inline constexpr std::string_view kButton = "button";
inline constexpr std::string_view kHost = "host";
inline constexpr std::string_view kMaxLength = "max_length";
inline constexpr std::string_view kRemoval = "removal";
inline constexpr std::string_view kSessionEnd = "session_end";
inline constexpr std::string_view kRecovered = "recovered";
} // namespace ended_by

// [start_ms, end_ms) in the file's time.
using Segment = std::pair<std::int64_t, std::int64_t>;

// A field this version does not know (another program's, a newer recorder's): kept as it was
// read, so that a rewrite (a memo, 保護) leaves it in place.
struct UnknownField {
    std::string parent; // "" at the top, else "segments", "talk_ms" or "source"
    std::string name;
    std::string json; // its value as JSON text

    bool operator==(const UnknownField&) const = default;
};

struct CallRecord {
    int schema = kCallRecordSchema;
    std::string file; // the recording's name: the WAV's, or the file it was converted to
    // "wav", "opus" or "flac", written always; empty here when it is what `file`'s extension says.
    std::string format;
    std::string start; // ISO 8601 with offset
    std::string end;
    std::int64_t durationMs = 0; // the WAV's length
    std::string startedBy;
    std::string endedBy;
    int mode = 0;
    std::string extension;
    std::string serial;
    std::string device;
    std::string pc;
    std::string memo;
    std::int64_t preRollMs = 0;
    std::int64_t cutMs = 0;
    std::vector<Segment> far; // the left channel
    std::vector<Segment> near;
    std::int64_t talkFarMs = 0;
    std::int64_t talkNearMs = 0;
    std::uint64_t bytes = 0;
    std::string sha256; // of `file`, lower-case hex
    // The WAV a converted call was made from: its name, size and digest. Empty file: none.
    std::string sourceFile;
    std::uint64_t sourceBytes = 0;
    std::string sourceSha256;
    std::string recorder;
    bool isProtected = false;
    std::vector<UnknownField> unknown; // written after the known fields, in the order read

    bool operator==(const CallRecord&) const = default;
};

// The record's name beside a recording: "<stem>.json".
std::string recordNameFor(std::string_view wavName);

// Whether `name` is one file's name that leads nowhere else: not empty, "." or "..", without "/"
// or control characters (NUL among them); in a folder on a share (a Windows file server's names)
// also without \ : * ? " < > |. The one rule for what a memo may put into a recording's name and
// for the names a record gives (`file`, `source`), so that every name a memo makes is one its
// record can give.
bool fitsAFileName(std::string_view name, bool onShare);

// The format a recording's name says: "wav", "opus", "flac", or empty for any other name.
std::string formatOfName(std::string_view fileName);

// Local time with its offset, e.g. "2026-12-14T12:35:53.250+09:00".
std::string isoLocalTime(std::time_t t, int milliseconds = 0);

// The sum of the segments' lengths.
std::int64_t talkTime(const std::vector<Segment>& segments);

std::string toJson(const CallRecord& record);

// A call's files of one stem side by side with one record: its WAV and the Opus or FLAC it is
// being converted to (or was, by a run that stopped before it was done). They are one call, the
// file the record (`recordJson`; empty when there is none or it cannot be read) names, else the
// WAV, else the first of `names`. Every reader lists, counts and deletes that one call.
std::string callOfStem(const std::vector<std::string>& names, std::string_view recordJson);

struct ParsedRecord {
    std::optional<CallRecord> record;
    std::string error; // why it was refused: not JSON, a wrong type, newer schema, a path...
};

// Reads a record written for `wavName`, as readers of shared files do: a missing field takes its
// default (the WAV's name gives `file`, `memo`, `extension`, `serial` and `start`; `talk_ms` is
// the sum of `segments`), and a field not known here is kept in `unknown`. Refused: text that is
// no JSON object or larger than kCallRecordMaxBytes, a newer schema, a field of the wrong type, a
// text over its cap, and a `file` that is not `wavName` itself. The call is then listed from its
// WAV alone.
ParsedRecord parseCallRecord(std::string_view json, std::string_view wavName);

// The record as JSON text again for its recording's new name `wavName`, with `memoAdded` added to
// its memo (a memo rename; empty when the name was only numbered). Text that is not a record
// object comes back as it is.
std::string retargetCallRecord(std::string_view json, const std::string& wavName,
                               const std::string& memoAdded);

// Writes `record` to `path` through a temporary file beside it, flushed, then renamed into place.
// 0 or an errno value.
int writeCallRecord(const std::string& path, const CallRecord& record);

// The file's SHA-256 as lower-case hex and its size; nullopt when it cannot be read.
struct FileDigest {
    std::string sha256;
    std::uint64_t bytes = 0;
};
std::optional<FileDigest> digestFile(const std::string& path);

// The same digest taken a block at a time, from bytes a copy or a send reads anyway.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const unsigned char* data, std::size_t size);
    // The digest of everything given so far; nullopt when hashing failed. Ends this digest.
    std::optional<FileDigest> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The record as JSON text again with the WAV's size and digest from `digest`. Text that is not a
// record object comes back as it is.
std::string withDigest(std::string_view json, const FileDigest& digest);

} // namespace telq::archive
