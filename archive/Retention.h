#pragma once
// The retention rule: which recordings of the save folder to delete for their age ([Retention]
// KeepDays) or to keep the folder under a size (KeepGB), touching only this recorder's own when
// OwnOnly says so. The decision is a plan made from the folder's listing; the recorder, its
// settings page and `telq-host prune` all make it the same way, so a dry run lists exactly what
// a run deletes.
#include "archive/Folder.h"

#include <cstdint>
#include <ctime>
#include <functional>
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
    std::string name;        // the WAV
    std::string record;      // its call record's name, or empty when it has none
    std::uint64_t bytes = 0; // WAV and record together
    std::time_t start = 0;   // from the name
    std::int64_t ageDays = 0;
    RetentionReason reason = RetentionReason::Age;
};

struct RetentionPlan {
    std::string error;             // the folder could not be listed: nothing is planned
    std::string futureName;        // a recording dated after now: nothing is planned
    std::vector<Doomed> deletions; // oldest first
    std::uint64_t folderBytes = 0; // every file of the folder
    bool overLimit = false;        // still above KeepGB after every deletion the rule may make
    // Recordings kept because their record could not be read (it might protect them).
    std::vector<std::string> unreadable;
};

// The rule's plan for `folder` at `now`. `serialText` is the serial part of this recorder's
// names ("12345", "xTELQ"). Only files named as the recorder names recordings are considered;
// a protected call, and with ownOnly another recorder's, is never planned.
RetentionPlan planRetention(Folder& folder, const std::string& serialText,
                            const RetentionRule& rule, std::time_t now);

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
    RetentionRule rule;
    std::time_t now = 0;
    bool dryRun = false;
    // Asked before each deletion; false stops the run (the recorder is ending).
    std::function<bool()> goOn;
};

struct RetentionOutcome {
    std::string folder; // the location, without a password
    std::string error;  // the rule could not run here
    RetentionPlan plan;
    std::vector<Doomed> deleted;
    std::vector<std::string> failed; // "<name>: <why>"
};

// Opens the folder, plans, and (unless a dry run) deletes what the plan says: each WAV, then its
// record, each deletion logged. A call protected since the plan was made is left alone. The
// future-dated stop is logged by the caller, which knows whether it said so already.
RetentionOutcome runRetention(const RetentionJob& job, const RetentionLog& log);

// The log line for a run that a future-dated recording stopped.
std::string futureStopLogText(const RetentionOutcome& outcome);

// A log that adds lines to the recorder's operation log in `logFolder` (made when missing), for a
// program beside the recorder; null when the day's file cannot be opened.
RetentionLog operationLogIn(const std::string& logFolder);

} // namespace telq::archive
