#pragma once
// The disk-space guard's decisions, apart from the file system: whether the work folder and the
// save folder still hold what recording needs, from free-space figures the caller measured.
// A recording writes 32,000 bytes a second into the work folder, and its finished file is then
// copied into a local save folder, so each file system is judged by the seconds of recording its
// free space still takes.
#include <cstdint>
#include <optional>
#include <string>

namespace telq::diskguard {

inline constexpr std::uint64_t kBytesPerSecond = 32000;
// Kept free on top of the recordings: the header rewrite, log lines, the file system's own
// blocks.
inline constexpr std::uint64_t kHeadroomBytes = 256 * 1024;
// The guard looks this often, at rest and while recording.
inline constexpr int kCheckIntervalMs = 2000;
// What a recording needs beyond the next look: three looks' worth, since a look may come late
// behind other work on the same thread.
inline constexpr std::int64_t kAheadSeconds = 6;
// Below this much recording time the user is warned.
inline constexpr std::int64_t kWarnMinutes = 10;

// One folder's file system as statvfs and stat saw it.
struct Space {
    std::uint64_t freeBytes = 0; // what an ordinary user may still write
    std::uint64_t device = 0;    // tells whether two folders share a file system
};

// Measures `folder`; nothing when it cannot be read.
std::optional<Space> measure(const std::string& folder);

enum class Level { Enough, Low, Full };
enum class Where { Work, Save };

struct Figures {
    std::optional<Space> work;
    std::optional<Space> save;        // nothing for a save folder on a share
    std::uint64_t recordingBytes = 0; // the recording in the work folder, to be copied at its end
    std::uint64_t waitingBytes = 0;   // other recordings waiting to be copied into the save folder
    bool recording = false;
    std::int64_t secondsToMaximum = 0; // the rest of the maximum length (the whole when at rest)
    std::int64_t minimumSeconds = 0;   // a shorter recording is discarded
};

struct Verdict {
    // Full: while recording, the next seconds may not fit (stop now); at rest, a recording long
    // enough to be kept would not fit (do not start).
    Level level = Level::Enough;
    Where where = Where::Work;     // the folder that decided it
    std::int64_t minutesLeft = -1; // recording time the tighter folder still takes; -1 unknown
};

Verdict judge(const Figures& f);

// The texts the recorder shows: what happened, which folder, what to do.
std::string warningText(const Verdict& v, const std::string& folder);
std::string stoppedText(const Verdict& v, const std::string& folder);
std::string refusedText(const Verdict& v, const std::string& folder);
std::string recoveredText(const Verdict& v);

} // namespace telq::diskguard
