#pragma once
// Converts this PC's own recordings, once they are old enough, from WAV to the archive's smaller
// format ([Archive] Format, CompressAfterDays, KeepProtectedAsWav). Host programs read the WAV at
// save, so a recording stays WAV for some days first. Each call goes through steps that leave one
// whole call whenever the run ends: the WAV is read whole (its digest checked against its
// record's), the new file is written as "<stem>.<ext>.part", read back and compared with the WAV;
// then, under the folder's lock of its calls and only while the call is as it was read, it is
// renamed without replacing anything, the record names it (with the WAV as its source), and only
// then the WAV goes. One run at a time acts on a folder (its own lock, on any PC); it first
// finishes or undoes what an earlier one left between those steps, and removes the temporary
// files earlier runs of this PC left.
#include "archive/CallAudio.h"
#include "archive/Folder.h"
#include "archive/Retention.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telq::archive {

struct CompressRule {
    CallFormat format = CallFormat::Wav;
    int afterDays = 0; // 0 (or less): never
    bool keepProtectedAsWav = false;

    bool active() const { return format != CallFormat::Wav && afterDays > 0; }
};

// The rule from the INI's texts: a format other than wav, opus or flac (any case) is WAV.
CompressRule compressRuleOf(std::string_view format, int afterDays, bool keepProtectedAsWav);

// The extension of a format's files: "wav", "opus", "flac".
std::string_view extensionOf(CallFormat format);

// Writes `audio`, from its start, as `format` into the local file `outPath` (made anew). Empty
// when done, else why not.
using CallEncoder =
    std::function<std::string(CallAudio& audio, CallFormat format, const std::string& outPath)>;

// The steps of one call's conversion, each reported when done (the tests end the process there).
enum class CompressStep {
    Read,          // the WAV is read whole, outside the folder, and matches its record
    Encoded,       // the new file is written and checked outside the folder
    PartWritten,   // "<stem>.<ext>.part" is in the folder
    Renamed,       // it is "<stem>.<ext>"
    RecordWritten, // the record names it
    WavRemoved,
};

struct CompressJob {
    std::string location; // the save folder, as the settings hold it
    std::string iniPath;  // for a share's credentials
    // Folders the conversion must never act on (the work folder, the outbox).
    std::vector<std::string> offLimits;
    std::string serialText;
    std::string pc = thisPcName();
    CompressRule rule;
    std::time_t now = 0;
    bool dryRun = false;
    bool trustClock = false; // convert even when the ages suggest this PC's clock is ahead
    // Where the WAV's copy and the new file are written and checked before it goes into the folder;
    // empty: $TMPDIR or /tmp.
    std::string scratch;
    // Asked before each call; false stops the run (the recorder is ending).
    std::function<bool()> goOn;
    std::function<void(CompressStep, const std::string& wavName)> stepDone;
    // This PC's ledger: a `converted` line once a call's new file and record are in place (also
    // for a conversion an earlier run left that this one finishes, unless that run wrote it),
    // then the ledger published into the folder. None: nothing is written.
    std::shared_ptr<CallLedger> ledger = nullptr;
};

struct Conversion {
    std::string wav;
    std::string name; // the new file
    std::time_t start = 0;
    std::int64_t ageDays = 0;
    std::uint64_t wavBytes = 0;
    std::uint64_t bytes = 0; // of the new file; 0 in a dry run
};

struct CompressOutcome {
    std::string folder; // the location, without a password
    std::string error;  // the conversion could not run here
    // A recording dated after now, or after every file time the folder reports: nothing was
    // converted (the clock that would judge the ages is wrong).
    std::string futureName;
    // Even this PC's newest recording is past the days: nothing was converted (this PC's clock
    // may be set forward), unless the job trusts the clock.
    std::string clockName;
    int afterDays = 0;               // the rule's, for the log
    std::vector<Conversion> planned; // a dry run's list, oldest first
    std::vector<Conversion> converted;
    std::vector<std::string> finished; // conversions an earlier run left, completed
    std::vector<std::string> undone;   // and those taken back (the WAV stays)
    std::vector<std::string> failed;   // "<name>: <why>"
    // "<name>: <why>" of calls that changed while they were converted (a memo, 保護), or whose
    // folder's calls another program held: left as they are for a later run.
    std::vector<std::string> postponed;
    // What runs that ended left and this one removed: scratch files (paths), temporary copies
    // beside this PC's calls (names).
    std::vector<std::string> tidied;
    // Recordings that cannot be told this PC's (a shared serial text, no record naming a PC).
    std::vector<std::string> unknownOwner;
    int ledgerLines = 0; // lines written into the job's ledger
    // What the ledger could not take (lines, or its copy in the folder), logged; the
    // conversions stand.
    std::vector<std::string> ledgerErrors = {};
};

// Opens the folder and converts (unless a dry run), each conversion and each failure logged.
CompressOutcome runCompress(const CompressJob& job, const CallEncoder& encode,
                            const RetentionLog& log);
// The same on a folder already open.
CompressOutcome runCompressIn(Folder& folder, const CompressJob& job, const CallEncoder& encode,
                              const RetentionLog& log);

// The log lines of a run that could not look at the folder or was stopped by a date in the
// future; what a run did it logged itself.
std::vector<std::pair<std::string, int>> compressLogLines(const CompressOutcome& outcome);

// The encoder of the archive's formats (Ogg Opus, FLAC).
CallEncoder archiveEncoder();

} // namespace telq::archive
