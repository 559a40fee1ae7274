#pragma once
// Runs the archive's daily work on a thread of its own, so that a slow share never holds up the
// window or a recording: the conversion of old recordings to the archive's format, then the
// retention rule. The recorder starts it at start-up and once a day.
#include "archive/Compress.h"
#include "archive/Retention.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace telq {

// What a person is told about a run: the main window's status text, a tray notification (none
// when `title` is empty) and, where the run has not logged it itself, log lines.
struct RetentionNotice {
    std::string status;
    std::string title;
    std::string message;
    bool warning = false;
    std::vector<std::pair<std::string, int>> log; // text and number
};

// What earlier runs have told already; each is told again only after a run without it.
struct RetentionTold {
    bool future = false;       // a recording dated in the future stopped the rule
    bool clock = false;        // every recording it may touch was past KeepDays
    bool unknownOwner = false; // recordings that cannot be told this PC's were kept
};

// The notice for a run; nothing when it deleted nothing, nothing stood in its way, or what stood
// in its way was told already. A run that could not look at the folder leaves `told` as it was.
std::optional<RetentionNotice> retentionNotice(const archive::RetentionOutcome& outcome,
                                               const archive::RetentionRule& rule,
                                               RetentionTold& told);

class RetentionRunner {
public:
    using Done = std::function<void(const archive::RetentionOutcome&)>;

    RetentionRunner() = default;
    // Stops the run: no further deletion, log line or `done`. Waits at most a second for the
    // thread; one stuck in a network call is left to end on its own.
    ~RetentionRunner();
    RetentionRunner(const RetentionRunner&) = delete;
    RetentionRunner& operator=(const RetentionRunner&) = delete;

    // Starts a run unless one is still going (false then): `compress` first when given, then the
    // retention rule when it is active. `log` and `done` are called on the run's thread, never
    // after the runner is destroyed.
    bool start(archive::RetentionJob job, archive::RetentionLog log, Done done,
               std::optional<archive::CompressJob> compress = std::nullopt);
    bool running() const;

private:
    struct Shared {
        std::mutex mutex;
        bool stopped = false;
        archive::RetentionLog log;
        Done done;
        std::atomic<bool> finished{false};
    };
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

} // namespace telq
