#pragma once
// Every recorder as the web archive sees it: the status records in the folder's
// `.telq/recorders/`, each with its file time as the folder reports it, and the calls the folder
// holds, judged into the conditions of Conditions.h. Each condition's beginning and clearing is
// told once to a handler (the alerts), and what holds since when is kept in the state folder, so
// that a restart tells nothing anew.
//
//   RecorderMonitor monitor({.thresholds = config.conditions, .stateFile = keptIn});
//   monitor.load();
//   monitor.onChange([&](const ConditionChange& c) { alerts.send(c); });
//   monitor.read(*recordersFolder); // only the records whose size or time changed
//   monitor.setCalls(CallFacts::of(calls, config.conditions, clock.now()));
//   monitor.judge(); // begins and clears, told to the handler
//   for (const RecorderView& r : monitor.snapshot()) ...
//
// The conditions, per recorder (thresholds from [Alerts], ServiceConfig.h):
// - silent: its record's file time is more than SilentBeats × its heartbeat_sec ago, by the
//   server's clock. Its state reads 停止 when the record said the program ended (running false),
//   応答なし otherwise; silent either way. Since: the last report.
// - adapter: the record says the adapter is not there (not judged of a program that ended).
// - outbox: the oldest call of its outbox was recorded more than OutboxMinutes before the record.
// - disk: the record's disk level is low or full.
// - clock: the record's time and its file time differ by more than ClockSeconds.
// - one lane: its last OneLaneCalls calls of at least OneLaneSeconds (those with a call record)
//   carried no talk on the same lane.
// - no calls: it recorded calls on each of the last NoCallsDays working days (Monday to Friday,
//   the server's local time) before today; its usual hours are the hours of day it recorded
//   calls in on those days; since its last call at least NoCallsHours of its usual hours on
//   working days have passed; and at least NoCallsOthers other PCs recorded calls in the last
//   NoCallsHours hours. A public holiday without calls keeps it from holding for a week.
// - save: the record says its last save or delivery failed.
// A condition that cannot be judged (the record unreadable, the calls not listed yet) stays as it
// was; while the records' folder cannot be listed nothing is judged.
//
// Thread-safe: read, setCalls and judge on any thread; the handler is called on the thread that
// judged, one change at a time, in order.
#include "archive/CallList.h"
#include "archive/Folder.h"
#include "core/Clock.h"
#include "web/Conditions.h"
#include "web/ServiceConfig.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telq::web {

// A recorder that has not reported for this long may be hidden by an admin.
inline constexpr std::time_t kHideAfterSeconds = 7 * 24 * 3600;

// What the conditions need of the calls of each PC (PCs compare without regard to ASCII case).
class CallFacts {
public:
    struct LaneCall {
        std::int64_t start = 0;
        std::int64_t farMs = 0;
        std::int64_t nearMs = 0;
    };
    struct Pc {
        std::int64_t lastStart = 0; // its newest call
        std::string lastName;       // that call's WAV
        bool any = false;
        // Newest first, at most OneLaneCalls: its calls of at least OneLaneSeconds with talk
        // times.
        std::vector<LaneCall> recent;
        // Per local day (days since 1970-01-01) the hours of day (bit 0: 00:00–00:59) it recorded
        // calls in, for the days the no-calls condition looks at.
        std::map<std::int64_t, std::uint32_t> hours;
    };

    CallFacts() = default;
    // Days before `now` older than the no-calls condition looks at are not kept.
    CallFacts(const ConditionThresholds& thresholds, std::time_t now);
    static CallFacts of(const archive::CallList& calls, const ConditionThresholds& thresholds,
                        std::time_t now);

    void add(std::string_view pc, std::string_view name, std::int64_t start,
             std::int64_t durationMs, std::int64_t talkFarMs, std::int64_t talkNearMs);
    void add(const archive::CallRow& c) {
        add(c.pc, c.name, c.start, c.durationMs, c.talkFarMs, c.talkNearMs);
    }

    const Pc* find(std::string_view pc) const;
    const std::map<std::string, Pc, std::less<>>& pcs() const { return pcs_; }
    bool known() const { return known_; }

private:
    std::size_t laneCalls_ = 3;
    std::int64_t laneMs_ = 30000;
    std::int64_t keepSince_ = 0;
    bool known_ = false;
    std::map<std::string, Pc, std::less<>> pcs_; // by PC in lower case
};

// One recorder as the page shows it.
struct RecorderRow {
    RecorderView view;
    std::string file;         // its record's name in the folder
    std::string lastCallName; // its newest call in the folder; empty when none
    std::int64_t lastCallStart = 0;
    // Per condition that holds: what it is, in Japanese.
    std::array<std::string, kConditions.size()> texts{};
};

// Japanese names: of a condition ("応答なし", "アダプタなし", …) and of a RecState ("待機中", …).
std::string_view conditionLabel(Condition c);
std::string recStateText(int recState);

// The folder a served location names (a local path, or an smb:// location with its credentials
// file), or its subfolder `below` ("a/b"). Null with `error` when it cannot be opened.
std::unique_ptr<archive::Folder> openServedFolder(const std::string& location,
                                                  const std::string& credentials,
                                                  std::string_view below, std::string& error);
// Its folder of the status records, `.telq/recorders`.
std::unique_ptr<archive::Folder> openRecordersFolder(const std::string& location,
                                                     const std::string& credentials,
                                                     std::string& error);

struct RecordsRead {
    archive::ReadOutcome outcome = archive::ReadOutcome::Read; // Missing: no recorder reports yet
    std::string error;
    int read = 0; // records read because they are new or changed
};

enum class HideOutcome { Hidden, NoSuchRecorder, TooRecent, NotKept };

class RecorderMonitor {
public:
    struct Setup {
        ConditionThresholds thresholds = {};
        const Clock* clock = nullptr; // the system's when null
        std::string stateFile = {};   // what holds since when, and the hidden; empty: none
        bool keep = true;             // false: the state file is read, never written (health)
    };
    explicit RecorderMonitor(Setup setup);
    ~RecorderMonitor();
    RecorderMonitor(const RecorderMonitor&) = delete;
    RecorderMonitor& operator=(const RecorderMonitor&) = delete;

    // Reads the state file; a missing one is no error. Empty, or why it could not be used (then
    // nothing is kept: the conditions begin anew).
    std::string load();
    void onChange(std::function<void(const ConditionChange&)> handler);

    // Lists the records' folder and reads each record that is new, whose size or time changed,
    // or that changed in the last seconds (two replacements within a second may keep both).
    // A record that went from the folder is kept as last seen (a share's replacement leaves its
    // name missing for a moment).
    RecordsRead read(archive::Folder& records);
    void setCalls(CallFacts facts);
    // Judges every recorder now and tells each change.
    void judge();

    // Every recorder, hidden ones too, newest trouble first.
    std::vector<RecorderView> snapshot() const;
    std::shared_ptr<const std::vector<RecorderRow>> rows() const;
    // Whether the records were listed at least once (nothing is judged before).
    bool known() const;
    // Hides a recorder that has not reported for kHideAfterSeconds until it reports again.
    HideOutcome hide(const std::string& pc);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace telq::web
