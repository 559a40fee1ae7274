/*
 * Verifies the ledgers on a background thread, daily or on request, and reports findings that the
 * run before did not have. start reads the last result from disk and begins loop, which sleeps
 * until a run is due or asked for and then calls runOnce to verify, store and publish. One mutex
 * guards the request count, the flags and the view that last copies. It is released during a run,
 * so callers need not wait for the verify to end.
 */
#include "web/LedgerWatch.h"

#include "web/Users.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace telq::web {

namespace {

using Json = nlohmann::ordered_json;

// Identifies a finding across runs. The line breaks keep fields apart: pc "a1" with seq 2 and pc
// "a" with seq 12 would otherwise both read "a12".
std::string findingKey(const archive::Finding& f) {
    return std::string(archive::findingKindName(f.kind)) + '\n' + f.pc + '\n' +
           std::to_string(f.seq) + '\n' + f.call;
}

} // namespace

std::string ledgerRunPath(const std::string& stateDir) {
    return (std::filesystem::path(stateDir) / "ledger-verify.json").string();
}

// At 23:00 with minuteOfDay 150, today's 02:30 has passed, so the loop moves on to tomorrow's. A
// time equal to `now` counts as passed too.
std::time_t nextDailyRun(std::time_t now, int minuteOfDay) {
    std::tm t{};
    ::localtime_r(&now, &t);
    t.tm_hour = minuteOfDay / 60;
    t.tm_min = minuteOfDay % 60;
    t.tm_sec = 0;
    t.tm_isdst = -1;
    std::time_t at = std::mktime(&t);
    while (at <= now) {
        ++t.tm_mday;
        // mktime rewrites the fields it is given: it turns day 32 into the next month, and may
        // shift an hour that a clock change skips. Hour and minute are therefore set afresh for
        // the new day.
        t.tm_hour = minuteOfDay / 60;
        t.tm_min = minuteOfDay % 60;
        t.tm_isdst = -1;
        at = std::mktime(&t);
    }
    return at;
}

// `told` is filled by load before the thread exists and belongs to that thread afterwards, which
// is why runOnce reads it without the lock.
struct LedgerWatch::State {
    LedgerWatchSetup setup;
    mutable std::mutex mutex;
    mutable std::condition_variable wake;
    LedgerRunView view;
    std::set<std::string> told; // the findings of the run before
    int asked = 0;              // runs asked for and not yet begun
    bool busy = false;
    bool stopping = false;
    std::thread thread;

    void log(const std::string& line) {
        if (setup.log)
            setup.log(line);
    }

    // start calls this with the mutex held, so a log handler called from here must not call back
    // into the watch.
    void load() {
        std::ifstream in(ledgerRunPath(setup.stateDir), std::ios::binary);
        if (!in)
            return;
        std::stringstream text;
        text << in.rdbuf();
        // With exceptions off, a broken text parses to a discarded value, which the object test
        // below catches.
        const nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
        if (!j.is_object()) {
            log(ledgerRunPath(setup.stateDir) + " could not be read; its findings are told anew");
            return;
        }
        view.ran = true;
        view.at = j.value("at", std::int64_t{0});
        view.seconds = j.value("seconds", 0.0);
        view.status = j.value("status", 0);
        view.error = j.value("error", std::string());
        for (const auto& f : j.value("findings", nlohmann::json::array()))
            if (auto finding = findingOf(f)) {
                told.insert(findingKey(*finding));
                view.findings.push_back(std::move(*finding));
            }
        view.summary = summaryOf(j.value("summary", nlohmann::json::array()));
        for (const auto& e : j.value("errors", nlohmann::json::array()))
            if (e.is_string())
                view.errors.push_back(e.get<std::string>());
        for (const auto& e : j.value("ledgers", nlohmann::json::array()))
            if (e.is_string())
                view.ledgers.push_back(e.get<std::string>());
    }

    void keep(const LedgerRunView& v) {
        Json j;
        j["at"] = static_cast<std::int64_t>(v.at);
        j["seconds"] = v.seconds;
        j["status"] = v.status;
        j["error"] = v.error;
        Json findings = Json::array();
        for (const archive::Finding& f : v.findings)
            findings.push_back(findingJson(f));
        j["findings"] = std::move(findings);
        j["summary"] = summaryJson(v.summary);
        j["errors"] = v.errors;
        j["ledgers"] = v.ledgers;
        const std::string path = ledgerRunPath(setup.stateDir);
        // Bytes that are not valid UTF-8 are replaced in the dump; the default handler would
        // throw.
        if (const int err =
                writePrivately(path, j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
            err != 0)
            log(path + ": " + std::strerror(err) + "; the last verify is kept in memory only");
    }

    void runOnce() {
        VerifyRunSetup s;
        s.folder = setup.folder;
        s.credentials = setup.credentials;
        s.stateDir = setup.stateDir;
        const auto began = std::chrono::steady_clock::now();
        VerifyRun run = runLedgerVerify(s);
        LedgerRunView v;
        v.ran = true;
        v.at = run.at;
        v.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // Asked for before the moves below take the report's contents away.
        v.status = run.status();
        v.error = run.error;
        v.findings = std::move(run.report.findings);
        v.summary = std::move(run.report.summary);
        v.errors = std::move(run.report.errors);
        v.ledgers = std::move(run.report.ledgers);
        keep(v);
        // A run that could not read the ledgers tells nothing new, and forgets nothing told.
        std::set<std::string> now;
        std::size_t fresh = 0;
        if (v.error.empty()) {
            for (const archive::Finding& f : v.findings) {
                const std::string key = findingKey(f);
                // `now` replaces `told` after a readable run, so a finding that disappears and
                // later returns counts as new again.
                now.insert(key);
                if (!told.count(key)) {
                    ++fresh;
                    if (setup.onNewFinding)
                        setup.onNewFinding(f);
                }
            }
        }
        log(v.error.empty()
                ? "ledgers verified: " + std::to_string(v.ledgers.size()) + " ledgers, " +
                      std::to_string(v.findings.size()) + " findings (" + std::to_string(fresh) +
                      " new)" +
                      (v.errors.empty() ? std::string()
                                        : ", " + std::to_string(v.errors.size()) + " not read")
                : "the ledgers could not be verified: " + v.error);
        std::lock_guard lock(mutex);
        if (v.error.empty())
            told = std::move(now);
        // The fresh view has no next time; without this copy it would show none until loop works
        // it out again.
        v.next = view.next;
        view = std::move(v);
    }

    void loop() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (asked == 0) {
                if (setup.verifyAtMinute >= 0) {
                    view.next = nextDailyRun(std::time(nullptr), setup.verifyAtMinute);
                    const auto due = std::chrono::system_clock::from_time_t(view.next);
                    // False means the due time came with nothing asked for. A request that comes
                    // earlier ends the wait, and the next time is then worked out anew after that
                    // run.
                    if (!wake.wait_until(lock, due, [&] { return stopping || asked > 0; }) &&
                        !stopping)
                        ++asked; // the night's run
                } else {
                    wake.wait(lock, [&] { return stopping || asked > 0; });
                }
                continue;
            }
            // Three requests made during a run lead to one further run, not three.
            asked = 0; // those asked for while one waited are this one
            // Set under the same lock that clears `asked`, so last and waitIdle never see an idle
            // moment between the two.
            busy = true;
            lock.unlock();
            runOnce();
            lock.lock();
            busy = false;
            wake.notify_all();
        }
    }
};

LedgerWatch::LedgerWatch(LedgerWatchSetup setup) : s_(std::make_unique<State>()) {
    s_->setup = std::move(setup);
}

LedgerWatch::~LedgerWatch() {
    stop();
}

void LedgerWatch::start() {
    std::lock_guard lock(s_->mutex);
    // A second start changes nothing while the thread exists.
    if (s_->thread.joinable())
        return;
    s_->load();
    s_->thread = std::thread([this] { s_->loop(); });
}

void LedgerWatch::runNow() {
    std::lock_guard lock(s_->mutex);
    ++s_->asked;
    s_->wake.notify_all();
}

void LedgerWatch::stop() {
    {
        // Set under the mutex so that the change cannot fall between loop's test of the flag and
        // its sleep, where the wake-up would be lost.
        std::lock_guard lock(s_->mutex);
        s_->stopping = true;
    }
    s_->wake.notify_all();
    // Joined without the lock, since the thread needs it to finish its run and leave loop.
    if (s_->thread.joinable())
        s_->thread.join();
}

LedgerRunView LedgerWatch::last() const {
    std::lock_guard lock(s_->mutex);
    LedgerRunView v = s_->view;
    v.running = s_->busy || s_->asked > 0;
    return v;
}

// Shares the condition with loop, which signals it when a run ends; false when the time runs out
// first.
bool LedgerWatch::waitIdle(double seconds) const {
    std::unique_lock lock(s_->mutex);
    return s_->wake.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return !s_->busy && s_->asked == 0; });
}

} // namespace telq::web
