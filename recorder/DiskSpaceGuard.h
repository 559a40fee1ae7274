#pragma once
// The recorder's disk-space guard: the work folder and a local save folder are measured before
// each start and every few seconds (DiskGuard's levels decide); a recording is stopped and saved
// while its next seconds still fit, so that no write of it fails. Each warning is said once.
//
// Runs on the user-interface thread.
#include "recorder/DiskGuard.h"
#include "recorder/RecorderCore.h"
#include "recorder/RecorderView.h"

#include <cstdint>
#include <string>

namespace telq {

class DiskSpaceGuard {
public:
    // What the guard asks of the recording cycle.
    class Cycle {
    public:
        // The cycle's recording thread runs, and whether its stop is under way.
        virtual bool recordingThread() const = 0;
        virtual bool stopping() const = 0;
        // The work file the running recording writes; "" when none is being written.
        virtual std::string recordingFile() const = 0;
        // Stops the running recording and saves it, as the maximum length does.
        virtual void stopForSpace() = 0;
        // Space came back at rest: a call refused for want of room may still be on the line.
        virtual void spaceReturned() = 0;

    protected:
        ~Cycle() = default;
    };

    // `outboxFolder`: recordings there wait to be copied into a local save folder.
    DiskSpaceGuard(Cycle& cycle, RecorderCore& core, RecorderView& view, MessagePort& port,
                   std::string outboxFolder);

    // A look now, then the timer (ID_TIMER_DISKSPACE) for a look every few seconds.
    void start();
    // Warns once when space runs low, stops a recording that would not fit, reports the stop
    // once the recorder is at rest and says when space has come back.
    void check();
    // False when there is no room for a recording: the start is refused with the status text.
    bool roomToRecord();
    // The recording time the tighter folder still takes, for the hosts; -1 when unknown.
    std::int32_t freeMinutes() const;
    // The present judgement of the work folder and a local save folder.
    diskguard::Verdict judge() const;

    // What the last look found, with the free space of the two folders as it is now (-1 where
    // it is not known: a save folder on a share, a folder that cannot be measured).
    struct Look {
        diskguard::Level level = diskguard::Level::Enough;
        std::int64_t minutesLeft = -1;
        std::int64_t workFreeBytes = -1;
        std::int64_t saveFreeBytes = -1;
    };
    Look lastLook() const;
    // The level the last look found (nothing measured).
    diskguard::Level level() const { return level_; }

private:
    // Says once that space is low: status text, log and tray; again only after it was enough.
    void warnOnce(const diskguard::Verdict& v);
    std::string guardedFolder(const diskguard::Verdict& v) const;
    bool recording() const; // a recording is being written (the block says so)
    bool atRest() const;
    void log(const std::string& text, int number);
    void setStatusMessage(const std::string& text);

    Cycle& cycle_;
    RecorderCore& core_;
    RecorderView& view_;
    MessagePort& port_;
    std::string outbox_;
    diskguard::Level level_ = diskguard::Level::Enough; // as the last look found it
    std::int64_t minutesLeft_ = -1;                     // the same
    std::string stopText_; // a stop for lack of space, said once the recorder is at rest
    bool noRoom_ = false;  // a look at rest or a start found no room: its return is said
};

} // namespace telq
