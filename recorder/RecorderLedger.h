#pragma once
// The recorder's own events in the ledger of its PC (archive/Ledger.h, docs/ledger.md), and the
// ledger's copy in the save folder. Each line is flushed to the disk as it is appended, which
// takes milliseconds: the appends run on a thread of their own, in the order they were asked
// for, so that no recording waits for one. The copy into the save folder runs on another thread,
// so that a share that does not answer holds up no line; it is tried again with the next copy
// asked for (each status beat asks for one).
//
// The cycle calls everything from the user-interface thread.
#include "archive/Ledger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace telq {

class RecorderLedger {
public:
    // `notify` runs on a writer thread when outcomes wait (takeOutcomes); it must only post.
    // `timeout`: each network wait of a share.
    RecorderLedger(std::string iniPath, std::function<void()> notify,
                   std::chrono::milliseconds timeout);
    // Stops the writers within about a second; what was not written by then is lost.
    ~RecorderLedger();
    RecorderLedger(const RecorderLedger&) = delete;
    RecorderLedger& operator=(const RecorderLedger&) = delete;

    // Opens the ledger of `pc` beside the INI file (its key is made at the first start) on the
    // writer thread. A ledger that cannot be opened is an outcome; nothing else stops.
    void start(const std::string& pc);
    bool started() const { return appender_.joinable(); }

    // One of this run's episodes, as the cycle holds it; 0: none.
    using Episode = std::uint64_t;

    // A recording starts on the line (or a stretch of tone or voice began there) at `startMs`,
    // milliseconds since the epoch.
    Episode episode(std::int64_t startMs);
    // The episode an earlier run left open for the recording `name` it left (recovered now): the
    // last `episode` of the ledger that no `saved` or `dropped` names and that began as the
    // recording's name says (up to half a minute before it; a name that says nothing: the last
    // one); none when the ledger has none. Each is given once.
    Episode leftOpen(const std::string& name);

    struct Saved {
        std::string call; // the file's name in the save folder
        std::uint64_t bytes = 0;
        std::string sha256;
        std::string record; // the record's name beside it
        std::string recordSha256;
    };
    void saved(Episode episode, const Saved& call);
    // A saved call renamed by a memo in the main window: its file `from` is now `to`, its record
    // `record` with that digest (both empty when it has none).
    void renamed(const std::string& from, const std::string& to, const std::string& record,
                 const std::string& recordSha256);
    // `reason`: archive::drop_reason.
    void dropped(Episode episode, std::string_view reason, double seconds);

    // Copies the ledger into the save location `location` once the lines asked for before this
    // are written.
    void publish(const std::string& location);
    // Waits up to `wait` until the lines asked for so far are on the disk: before a saved call's
    // work file goes, so that a kill never leaves a call without its line. False when not yet.
    bool flush(std::chrono::milliseconds wait);

    // What the log says: the ledger could not be opened, a line not written, the copy into the
    // save folder failed (the first failure of an outage), or works again.
    struct Outcome {
        bool failed = false;
        std::string text;
    };
    std::vector<Outcome> takeOutcomes();

    // The last lines written and copied into `location`, waiting up to `wait` for both; then the
    // writers stop (a copy stuck on a share is left to end on its own).
    void finish(const std::string& location, std::chrono::milliseconds wait);

    struct Shared; // with the writer threads, which may outlive this object

private:
    void stop(std::chrono::milliseconds wait);

    std::shared_ptr<Shared> shared_;
    std::thread appender_;
    std::thread publisher_;
    Episode next_ = 0;
    bool finished_ = false;
};

} // namespace telq
