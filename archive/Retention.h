#pragma once
// The retention rule: which recordings of the save folder to delete for their age ([Retention]
// KeepDays) or to keep them under a size (KeepGB), touching (and with KeepGB counting) only this
// PC's own when OwnOnly says so. The decision is a plan made from the folder's listing; the
// recorder, its settings page and `telq-host prune` all make it the same way, so a dry run lists
// exactly what a run deletes.
#include "archive/CallLedger.h"
#include "archive/Folder.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace telq::archive {

struct RetentionRule {
    int keepDays = 0; // 0 (or less): no age limit
    int keepGB = 0;   // 0 (or less): no size limit; 1 GB = 2^30 bytes
    bool ownOnly = true;

    bool active() const { return keepDays > 0 || keepGB > 0; }
};

inline constexpr std::uint64_t kBytesPerGB = 1ull << 30;

enum class RetentionReason { Age, Size };

struct Doomed {
    std::string name;   // the WAV, or the Opus or FLAC it was converted to
    std::string record; // its call record's name, or empty when it has none
    // The call's other files of its stem (callOfStem): a WAV beside the Opus its record names,
    // or a conversion of the WAV that was not finished. Deleted with it.
    std::vector<std::string> others;
    std::uint64_t bytes = 0; // its files and record together
    std::time_t start = 0;   // from the name
    std::int64_t ageDays = 0;
    RetentionReason reason = RetentionReason::Age;
    // Copies of its record a writer left beside it ("<record>.<host>-<pid>.part"), which go
    // with it.
    std::vector<std::string> recordParts = {};
};

// Who "this PC" is: the serial part of its recordings' names ("12345", "xTELQ") and the host name
// its call records carry in `pc`.
struct RecorderIdentity {
    std::string serialText;
    std::string pc;
};

// The host name as the recorder writes it into a call record's `pc`.
std::string thisPcName();

// Whose a recording is: this PC's when `recordPc` (its readable record's `pc`, empty when none
// names one) is `me.pc`, or with no such record when its name's serial text is `me.serialText`
// and that is no shared serial text; Unknown when the serial text is shared.
enum class CallOwner { Mine, Other, Unknown };
CallOwner ownerOfCall(const std::string& nameSerial, const std::string& recordPc,
                      const RecorderIdentity& me);

// True for a serial text that many recorders name their recordings with: the settings' default
// "00000", and "xTELQ" of a recorder without an adapter.
bool sharedSerialText(const std::string& serialText);

struct RetentionPlan {
    std::string error; // the folder could not be listed: nothing is planned
    // A recording dated after now, or after every file time the folder reports: nothing is
    // planned.
    std::string futureName;
    // With KeepDays, the newest recording the rule may touch is itself past KeepDays: every one
    // would go, as when this PC's clock is set forward. Nothing is planned unless the clock is
    // trusted (`telq-host prune --force`).
    std::string clockName;
    std::vector<Doomed> deletions; // oldest first
    std::uint64_t folderBytes = 0; // every file of the folder
    // What KeepGB bounds: with ownOnly this PC's recordings and their records, else every file.
    std::uint64_t countedBytes = 0;
    bool overLimit = false; // still above KeepGB after every deletion the rule may make
    // Recordings kept because their record could not be read (it might protect them), or while
    // a copy of it is on its way to its name (written in the last minutes).
    std::vector<std::string> unreadable;
    // With ownOnly, recordings the rule would weigh that cannot be told this PC's or another's
    // (named with a shared serial text and no record naming their PC): kept.
    std::vector<std::string> unknownOwner;
};

// The rule's plan for `folder` at `now`. Only files named as the recorder names recordings are
// considered; a protected call, and with ownOnly one not known to be this PC's, is never planned.
// A recording is this PC's when its record's `pc` is `me.pc`, or, with no record naming a PC,
// when its name carries `me.serialText` and that is no shared serial text. `trustClock` skips the
// check that this PC's clock is not set forward (`clockName`).
RetentionPlan planRetention(Folder& folder, const RecorderIdentity& me, const RetentionRule& rule,
                            std::time_t now, bool trustClock = false);

// The rule that deletes `d`, in the INI's words: "KeepDays=90", "KeepGB=5".
std::string ruleInWords(const Doomed& d, const RetentionRule& rule);
// One log line per deletion: its name, its age and the rule that deleted it.
std::string deletionLogText(const Doomed& d, const RetentionRule& rule);

using RetentionLog = std::function<void(const std::string& text, int number)>;

struct RetentionJob {
    std::string location; // the save folder, as the settings hold it
    std::string iniPath;  // for a share's credentials
    // Folders the rule must never act on (the work folder, the outbox): a location that is one
    // of them or inside one is refused.
    std::vector<std::string> offLimits;
    std::string serialText;
    std::string pc = thisPcName();
    RetentionRule rule;
    std::time_t now = 0;
    bool dryRun = false;
    bool trustClock = false; // delete even when the plan suggests this PC's clock is ahead
    // Asked before each deletion; false stops the run (the recorder is ending).
    std::function<bool()> goOn;
    // This PC's ledger: a `deleted` line per deleted call, then the ledger published into the
    // folder. None: nothing is written.
    std::shared_ptr<CallLedger> ledger = nullptr;
};

struct RetentionOutcome {
    std::string folder; // the location, without a password
    std::string error;  // the rule could not run here
    RetentionPlan plan;
    std::vector<Doomed> deleted;
    std::vector<std::string> failed; // "<name>: <why>"
    int ledgerLines = 0;             // lines written into the job's ledger
    // What the ledger could not take (lines, or its copy in the folder), logged; the deletions
    // stand.
    std::vector<std::string> ledgerErrors = {};
};

// Opens the folder, plans, and (unless a dry run) deletes what the plan says: each WAV, then its
// record, each deletion logged. The deletions hold the lock of the folder's calls (taken again
// every second, so that a memo or 保護 waits no longer). Just before each deletion the call's
// record is read again: a call whose record has since become protected, unreadable, another
// PC's, or has gone (being rewritten), is left alone. The stops (future date, clock) are logged by
// the caller, which knows whether it said so already.
RetentionOutcome runRetention(const RetentionJob& job, const RetentionLog& log);
// The same on a folder already open.
RetentionOutcome runRetentionIn(Folder& folder, const RetentionJob& job, const RetentionLog& log);

// The log line for a run that a future-dated recording stopped.
std::string futureStopLogText(const RetentionOutcome& outcome);
// The log line for a run stopped because every recording it may touch is past KeepDays.
std::string clockStopLogText(const RetentionOutcome& outcome, const RetentionRule& rule);
// The log line for recordings kept because they cannot be told this PC's; empty when none.
std::string unknownOwnerLogText(const RetentionOutcome& outcome);

// A log that adds lines to the recorder's operation log in `logFolder` (made when missing), for a
// program beside the recorder; null when the day's file cannot be opened.
RetentionLog operationLogIn(const std::string& logFolder);

} // namespace telq::archive
