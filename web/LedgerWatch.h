#pragma once
// The web archive's own runs of the ledgers' verify (web/VerifyRun.h): every night at
// [Ledger] VerifyAt and when an admin asks, on a thread of its own, one at a time. The last run
// (when, its findings, its summary) is kept in STATE/ledger-verify.json, so that the page shows it
// after a restart and a finding already told is not told again: each finding that the run before
// did not have goes to the handler once.
#include "archive/LedgerVerify.h"
#include "web/VerifyRun.h"

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace telq::web {

struct LedgerWatchSetup {
    std::string folder, credentials, stateDir;
    int verifyAtMinute = -1; // minutes after local midnight; -1: only when asked
    // From the watch's thread, one at a time: each new finding, and a line for the service's log.
    std::function<void(const archive::Finding&)> onNewFinding;
    std::function<void(const std::string&)> log;
};

// What the page shows.
struct LedgerRunView {
    bool ran = false; // a run has ended (in this process or before it)
    std::time_t at = 0;
    double seconds = 0;
    int status = 0;    // VerifyRun::status()
    std::string error; // why it could not run
    std::vector<archive::Finding> findings;
    std::vector<archive::DaySummary> summary;
    std::vector<std::string> errors; // what could not be read
    std::vector<std::string> ledgers;
    bool running = false; // one runs now, or is asked for
    std::time_t next = 0; // the next nightly run; 0: none
};

// STATE/ledger-verify.json
std::string ledgerRunPath(const std::string& stateDir);

// The first time at `minuteOfDay` (local) after `now`.
std::time_t nextDailyRun(std::time_t now, int minuteOfDay);

class LedgerWatch {
public:
    explicit LedgerWatch(LedgerWatchSetup setup);
    ~LedgerWatch(); // stop()
    LedgerWatch(const LedgerWatch&) = delete;
    LedgerWatch& operator=(const LedgerWatch&) = delete;

    // Reads the last run kept and starts the thread.
    void start();
    // A run as soon as the one under way (if any) has ended; returns at once.
    void runNow();
    // Waits for a run under way to end, then ends the thread.
    void stop();
    LedgerRunView last() const;
    // Waits until the runs asked for so far have ended, up to `seconds`; whether they have.
    bool waitIdle(double seconds) const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

} // namespace telq::web
