#pragma once
// The recorder's status record (archive/RecorderStatus.h, docs/status-record.md): what the
// recording cycle knows of itself, gathered here and written whole into
// <save folder>/.telq/recorders/<pc>.json on a thread of its own, through the folder code the
// recordings use (a local folder, or the delivery's SMB client). A save folder that does not
// answer holds up nothing but the next record; each record hands over the newest state only.
//
// The cycle calls everything from the user-interface thread, except noteError (any thread).
#include "archive/CallRecord.h"
#include "archive/RecorderStatus.h"
#include "core/Clock.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace telq {

// What the cycle reads at each record, besides what it noted as it happened.
struct StatusNow {
    std::string location; // the save location as the settings give it
    int recState = 0;
    int mode = 0;
    bool adapter = false;
    std::string serial; // the serial text of the recordings' names
    std::string extension;
    std::string device;                     // empty without the adapter
    std::int64_t lastVoiceMs[2] = {-1, -1}; // far, near; ms since the epoch, -1 none
    std::int64_t outboxCount = 0;
    std::uint64_t outboxBytes = 0;
    std::time_t outboxOldest = -1; // when the oldest recording waiting there began, -1 none
    std::int64_t workFreeBytes = -1;
    std::int64_t saveFreeBytes = -1;
    std::string diskLevel{archive::disk_level::kEnough};
    std::int64_t minutesLeft = -1;
};

struct StatusPlaces {
    std::string iniPath;                      // a share's credentials file lies beside it
    std::string outboxFolder;                 // today's calls that wait there for a share count too
    std::chrono::milliseconds timeout{10000}; // each network wait of a share
};

class StatusReporter {
public:
    // `notify` runs on the writer thread when outcomes wait (takeOutcomes); it must only post.
    StatusReporter(const Clock& clock, StatusPlaces places, std::function<void()> notify);
    // Stops the writer without a last record, within about a second whatever the share does.
    ~StatusReporter();
    StatusReporter(const StatusReporter&) = delete;
    StatusReporter& operator=(const StatusReporter&) = delete;

    // Starts the writer: the records of this run, from now. `pc` names the record's file.
    void start(const std::string& pc, int heartbeatSec, const std::string& soundServer);
    bool started() const { return thread_.joinable() || ended_; }

    // A call saved now (its record as written beside it): the last call, and today's calls.
    void noteSaved(const archive::CallRecord& record);
    // A saved call's file is now named `to` (a memo, the share's name once delivered).
    void noteRenamed(const std::string& from, const std::string& to);
    // The last save or delivery failed, or went.
    void noteSaveOutcome(bool failed);
    // A failure the log recorded (from any thread).
    void noteError(std::string_view text);

    // Whether `now` differs from the last record, or something noted since, in what is written
    // at once: the state, the adapter, the disk's level, the outbox, a call saved, a failure.
    bool changedSince(const StatusNow& now) const;
    // Hands a record of `now` to the writer (a record waiting for it is replaced).
    void report(const StatusNow& now);
    // The last record of the run (running false): waits up to `wait` for it to be written, then
    // the writer stops.
    void finish(const StatusNow& now, std::chrono::milliseconds wait);

    // For the hosts: seconds since a record was last written (-1: none since the start), and
    // why the last one could not be (an errno value; 0 when it was, or none was tried yet).
    std::int32_t secondsSinceWritten() const;
    std::int32_t lastWriteError() const;

    // What the log says: a record could not be written (the first failure of an outage, with
    // why), or can be again.
    struct Outcome {
        bool failed = false;
        std::string where;  // the record's path or share address (no password)
        std::string reason; // why it failed
    };
    std::vector<Outcome> takeOutcomes();

    struct Shared; // with the writer thread, which may outlive the reporter

private:
    archive::RecorderStatus compose(const StatusNow& now) const;
    void stopWriter(std::chrono::milliseconds wait);

    const Clock& clock_;
    archive::RecorderStatus identity_; // what every record of the run says alike
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    bool ended_ = false;
    // What the last record handed over said, for changedSince (user-interface thread).
    bool reported_ = false;
    StatusNow last_;
};

} // namespace telq
