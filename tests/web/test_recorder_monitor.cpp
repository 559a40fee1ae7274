// The recorders' conditions judged from status records in a real folder and from calls: each
// begins past its threshold and clears once, told once each way; what holds survives a restart.
#include "web/RecorderMonitor.h"

#include "support/TempDir.h"
#include "web/RecorderRecords.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace telq::web {
namespace {

using namespace test_kit;
namespace fs = std::filesystem;

// Drives a RecorderMonitor through whole rounds on a clock the test moves by hand. Beats write
// status records into a temporary folder and calls collect in a list; judge() then reads the
// folder, hands over the call facts, judges, and returns the changes told through the callback. A
// table of edges runs one shared test over the conditions, just inside a threshold, just past it
// and back. The remaining tests cover unreadable, replaced and vanished records, failing listings,
// restarts, hiding and row order. Thresholds must be set before the monitor is first used.
constexpr std::time_t kHour = 3600, kDay = 86400;
constexpr std::time_t kMonday11 = 1797213600; // 2026-12-14 11:00 in Tokyo, a Monday
// Local midnight, the base for the times of day below. Tokyo has no daylight saving, so going back
// whole days of 86400 seconds lands on midnight again.
constexpr std::time_t kMonday = kMonday11 - 11 * kHour;

struct Call {
    std::string pc, name;
    std::int64_t start = 0, durationMs = 0, farMs = 0, nearMs = 0;
};

// One office in a temporary folder. The time zone is set because records carry local time and the
// no-calls condition depends on local hours and weekdays. Only the state folder is made here; a
// test that writes no record has no records folder at all.
struct MonitorFixture : ::testing::Test {
    MonitorFixture() {
        ::setenv("TZ", "Asia/Tokyo", 1);
        ::tzset();
        fs::create_directories(dir / "state");
    }

    // Builds the monitor on first use, so a test can still change the thresholds before that. It
    // gets the address of the clock and so sees each later move of it.
    RecorderMonitor& monitor() {
        if (!monitor_) {
            monitor_ = std::make_unique<RecorderMonitor>(RecorderMonitor::Setup{
                .thresholds = thresholds, .clock = &clock, .stateFile = stateFile});
            // A state file that is not there yet has to load without an error, since the first
            // monitor of a test finds none.
            EXPECT_EQ(monitor_->load(), "");
            monitor_->onChange([this](const ConditionChange& c) {
                changes.push_back(c);
                told.push_back(c.pc + " " + std::string(conditionName(c.condition)) +
                               (c.begins ? " begins" : " clears"));
            });
        }
        return *monitor_;
    }
    // Drops the monitor only. The next monitor() builds another that loads the state file, while
    // the records, calls and clock stay as they were.
    void restart() { monitor_.reset(); }

    // A record of `pc` written now, as its last one changed by `change`.
    void beat(const std::string& pc = "desk-1",
              const std::function<void(archive::RecorderStatus&)>& change = {}) {
        // A beat goes on from the last record of this PC, or from a resting one at first. What
        // `change` did is stored in `last` and so stays in later beats until another change undoes
        // it.
        auto it = last.find(pc);
        archive::RecorderStatus s =
            it == last.end() ? restingRecorder(pc, clock.now()) : it->second;
        // Set before `change` runs, so a change can shift the record's time away from the clock.
        // The next plain beat sets it right again.
        s.time = archive::isoLocalTime(clock.now());
        ++s.seq;
        if (change)
            change(s);
        last[pc] = s;
        writeStatus(records, s, clock.now());
    }

    void call(const std::string& pc, std::time_t start, std::int64_t ms, std::int64_t farMs,
              std::int64_t nearMs) {
        calls.push_back(
            {pc, "call-" + std::to_string(calls.size()) + ".wav", start, ms, farMs, nearMs});
    }
    // A call at ten past each hour from `from` to `to` (local hours) of the day `day` starts.
    void callsEachHour(const std::string& pc, std::time_t day, int from, int to) {
        // Both ends count: from 9 to 15 gives seven calls, the first at 09:10 and the last at
        // 15:10.
        for (int h = from; h <= to; ++h)
            call(pc, day + h * kHour + 600, 60000, 20000, 20000);
    }

    // Reads the folder and judges; what was told meanwhile.
    std::vector<std::string> judge() {
        archive::LocalFolder folder(records);
        const RecordsRead read = monitor().read(folder);
        EXPECT_NE(read.outcome, archive::ReadOutcome::Failed) << read.error;
        // The facts are built anew from the whole list each time, against the present clock, so
        // calls a test adds or erases between two rounds take effect.
        CallFacts facts(thresholds, clock.now());
        for (const Call& c : calls)
            facts.add(c.pc, c.name, c.start, c.durationMs, c.farMs, c.nearMs);
        monitor().setCalls(std::move(facts));
        // Emptied just before judging, so the result holds this round's changes only. A test that
        // needs a change later must copy it before the next round.
        told.clear();
        changes.clear();
        monitor().judge();
        return told;
    }

    // Finds a recorder by the exact spelling of its name and returns a copy, which a later judging
    // does not alter. No such recorder gives nullopt.
    std::optional<RecorderView> view(const std::string& pc) {
        for (const RecorderView& v : monitor().snapshot())
            if (v.pc == pc)
                return v;
        return std::nullopt;
    }

    // Members are built in the order they are declared, and the two paths below are made from
    // `dir`, so it has to stay ahead of them.
    test::TempDir dir;
    std::string records = dir / "save/.telq/recorders";
    std::string stateFile = dir / "state/recorders.json";
    ManualClock clock{kMonday11};
    ConditionThresholds thresholds;
    std::vector<Call> calls;
    std::map<std::string, archive::RecorderStatus> last;
    std::vector<std::string> told;
    std::vector<ConditionChange> changes;
    // Declared last and therefore destroyed first, while the clock it points to still exists.
    std::unique_ptr<RecorderMonitor> monitor_;
};

using Step = std::function<void(MonitorFixture&)>;

// One row of the threshold table. The three steps run one after the other on the same fixture,
// each starting from the world the step before it left. `settings` changes the thresholds before
// the monitor is built; left empty, the defaults hold.
struct Edge {
    std::string name;
    Condition condition;
    Step within; // the world just inside the threshold: nothing holds
    Step beyond; // just past it: the condition begins
    Step back;   // as it should be: it clears
    std::function<void(ConditionThresholds&)> settings = {};
};

// GoogleTest prints a parameter through this operator, so a failure shows the row's name.
std::ostream& operator<<(std::ostream& out, const Edge& e) {
    return out << e.name;
}

Step beatWith(std::function<void(archive::RecorderStatus&)> change) {
    return [change](MonitorFixture& f) { f.beat("desk-1", change); };
}
// Moves the clock without writing a record, which is how a recorder falls silent.
Step advance(std::time_t seconds) {
    return [seconds](MonitorFixture& f) { f.clock.advance(seconds); };
}
// Runs a, then b on the world a left. Nesting it chains more than two steps.
Step both(Step a, Step b) {
    return [a, b](MonitorFixture& f) {
        a(f);
        b(f);
    };
}
// The table below copies this at start-up. Objects of one source file are initialised in order, so
// it must stay above the table.
const Step kBeat = [](MonitorFixture& f) { f.beat(); };

// desk-1 recorded from 09:00 to 16:00 on the five working days before Monday 2026-12-14 and
// once today at 09:00; desk-2 and desk-3 recorded today at `othersAt`.
Step usualOffice(std::time_t othersAt, std::time_t desk1Last = kMonday + 9 * kHour) {
    // The times are captured by value, because the step runs long after usualOffice has returned.
    return [=](MonitorFixture& f) {
        for (int d = 3; d <= 7; ++d) // Friday 11th back to Monday 7th
            f.callsEachHour("desk-1", kMonday - d * kDay, 9, 15);
        // With a `desk1Last` of Friday 15:00 this is not the newest call: the loop has already
        // added one at 15:10, and the silence is counted from that one.
        f.call("desk-1", desk1Last, 60000, 20000, 20000);
        f.call("desk-2", othersAt, 60000, 20000, 20000);
        f.call("Desk-3", othersAt, 60000, 20000, 20000); // PCs compare without regard to case
    };
}
Step at(std::time_t t) {
    // Jumps to a fixed time and beats at once, so that desk-1 does not count as silent after the
    // jump.
    return [t](MonitorFixture& f) {
        f.clock.set(t);
        f.beat();
    };
}

// A call of desk-1 just before now, `ms` long, with the lanes' talk.
Step callOf(std::int64_t ms, std::int64_t farMs, std::int64_t nearMs) {
    // Each call starts 120 seconds after the one before, which fixes their order, and the beat
    // keeps desk-1 within its 180 seconds. In the row on thirty seconds, the call of 29999 ms does
    // not count: the two of 30000 ms before it are the first and second one-sided calls, and the
    // next is the third.
    return [=](MonitorFixture& f) {
        f.clock.advance(120);
        f.beat();
        f.call("desk-1", f.clock.now() - 100, ms, farMs, nearMs);
    };
}

// Each row gives name, condition, within, beyond, back and, if needed, settings. The steps sit on
// both sides of the limit: with a beat of 60 seconds and three beats allowed, 180 seconds of
// silence are still fine and one more begins the condition. With a beat of 20 seconds the same
// holds at 60 and 61.
const Edge kEdges[] = {
    {"SilentAfterThreeBeats", Condition::Silent, advance(180), advance(1), kBeat},
    {"SilentAfterThreeOfItsOwnBeats", Condition::Silent,
     both(beatWith([](auto& s) { s.heartbeatSec = 20; }), advance(60)), advance(1), kBeat},
    {"SilentAfterTheBeatsOfTheSettings", Condition::Silent, advance(120), advance(1), kBeat,
     [](ConditionThresholds& t) { t.silentBeats = 2; }},
    {"SilentAlsoWhenTheProgramEnded", Condition::Silent,
     both(beatWith([](auto& s) { s.running = false; }), advance(180)), advance(1),
     beatWith([](auto& s) { s.running = true; })},
    {"AdapterGone", Condition::Adapter, kBeat, beatWith([](auto& s) { s.adapter = false; }),
     beatWith([](auto& s) { s.adapter = true; })},
    {"OutboxWaitingTenMinutes", Condition::Outbox, beatWith([](auto& s) {
         // The beat has just set s.time to now, so the oldest file has waited 600 seconds, exactly
         // ten minutes, and that is still within.
         s.outboxCount = 2;
         s.outboxOldest = archive::isoLocalTime(*archive::parseIsoTime(s.time) - 600);
     }),
     beatWith([](auto& s) {
         // The count of 2 is carried over from the beat before; only the age grows, to 601
         // seconds.
         s.outboxOldest = archive::isoLocalTime(*archive::parseIsoTime(s.time) - 601);
     }),
     beatWith([](auto& s) {
         s.outboxCount = 0;
         s.outboxOldest.clear();
     })},
    {"OutboxWaitingTheMinutesOfTheSettings", Condition::Outbox, beatWith([](auto& s) {
         s.outboxCount = 1;
         s.outboxOldest = archive::isoLocalTime(*archive::parseIsoTime(s.time) - 300);
     }),
     beatWith([](auto& s) {
         // One second past five minutes. The step after this sets only the count to 0 and leaves
         // the old time in the record, so the empty outbox alone must clear the condition.
         s.outboxOldest = archive::isoLocalTime(*archive::parseIsoTime(s.time) - 301);
     }),
     beatWith([](auto& s) { s.outboxCount = 0; }),
     [](ConditionThresholds& t) { t.outboxMinutes = 5; }},
    {"DiskLow", Condition::Disk, kBeat, beatWith([](auto& s) { s.diskLevel = "low"; }),
     beatWith([](auto& s) { s.diskLevel = "enough"; })},
    {"DiskFull", Condition::Disk, kBeat, beatWith([](auto& s) { s.diskLevel = "full"; }),
     beatWith([](auto& s) { s.diskLevel = "enough"; })},
    {"ClockAhead", Condition::Clock, beatWith([](auto& s) {
         // Only the time inside the record moves; the clock passed on when it is written stays
         // put. A difference of 120 seconds is allowed, 121 is not.
         s.time = archive::isoLocalTime(*archive::parseIsoTime(s.time) + 120);
     }),
     beatWith(
         [](auto& s) { s.time = archive::isoLocalTime(*archive::parseIsoTime(s.time) + 121); }),
     kBeat},
    {"ClockBehind", Condition::Clock, beatWith([](auto& s) {
         s.time = archive::isoLocalTime(*archive::parseIsoTime(s.time) - 120);
     }),
     beatWith(
         [](auto& s) { s.time = archive::isoLocalTime(*archive::parseIsoTime(s.time) - 121); }),
     kBeat},
    {"ClockByTheSecondsOfTheSettings", Condition::Clock,
     beatWith([](auto& s) { s.time = archive::isoLocalTime(*archive::parseIsoTime(s.time) + 30); }),
     beatWith([](auto& s) { s.time = archive::isoLocalTime(*archive::parseIsoTime(s.time) + 31); }),
     kBeat, [](ConditionThresholds& t) { t.clockSeconds = 30; }},
    {"OneLaneInTheThirdCall", Condition::OneLane,
     both(callOf(300000, 50000, 40000), both(callOf(30000, 0, 9000), callOf(45000, 0, 20000))),
     callOf(30000, 0, 12000), callOf(60000, 10000, 12000)},
    {"OneLaneCountsCallsOfThirtySecondsOnly", Condition::OneLane,
     both(callOf(60000, 8000, 9000),
          both(callOf(30000, 9000, 0), both(callOf(30000, 7000, 0), callOf(29999, 5000, 0)))),
     callOf(30000, 6000, 0), callOf(31000, 0, 9000)},
    {"OneLaneOverTheCallsOfTheSettings", Condition::OneLane,
     both(callOf(60000, 8000, 9000), callOf(40000, 0, 9000)), callOf(40000, 0, 7000),
     callOf(40000, 3000, 7000), [](ConditionThresholds& t) { t.oneLaneCalls = 2; }},
    {"NoCallsForFourOfItsHours", Condition::NoCalls,
     both(usualOffice(kMonday + 12 * kHour), at(kMonday + 13 * kHour - 1)),
     at(kMonday + 13 * kHour),
     [](MonitorFixture& f) { f.call("desk-1", f.clock.now(), 60000, 9000, 9000); }},
    // Its last call Friday 15:10: 50 minutes then, and Monday from 09:00.
    {"NoCallsCountsNoWeekend", Condition::NoCalls,
     both(usualOffice(kMonday + 10 * kHour, kMonday - 3 * kDay + 15 * kHour),
          at(kMonday + 12 * kHour + 600 - 1)),
     at(kMonday + 12 * kHour + 600),
     [](MonitorFixture& f) { f.call("desk-1", f.clock.now() - 60, 60000, 9000, 9000); }},
    // Desk-3's call at 08:59:59 is older than the last four hours.
    {"NoCallsOnlyWhileTwoOthersRecord", Condition::NoCalls,
     both(usualOffice(kMonday + 9 * kHour - 1),
          both([](MonitorFixture& f) { f.call("desk-2", kMonday + 12 * kHour, 60000, 9000, 9000); },
               at(kMonday + 13 * kHour))),
     [](MonitorFixture& f) {
         // The clock stays at 13:00. Until now only desk-2 had a call since 09:00; this one at
         // 12:30 makes desk-3 the second other recorder, and that alone begins the condition.
         f.call("desk-3", kMonday + 12 * kHour + 1800, 60000, 9000, 9000);
         f.beat();
     },
     [](MonitorFixture& f) { f.call("desk-1", f.clock.now(), 60000, 9000, 9000); }},
    {"NoCallsOnlyOfARecorderWithCallsEachWorkingDay", Condition::NoCalls,
     both(
         [](MonitorFixture& f) {
             // usualOffice returns a step, which is run here at once so that the calls exist
             // before some are erased.
             usualOffice(kMonday + 12 * kHour)(f);
             // Nothing on Wednesday the 9th.
             std::erase_if(f.calls, [](const Call& c) {
                 // From Wednesday's midnight up to but not including Thursday's, which removes
                 // desk-1's seven calls of that day.
                 return c.pc == "desk-1" && c.start >= kMonday - 5 * kDay &&
                        c.start < kMonday - 4 * kDay;
             });
         },
         at(kMonday + 13 * kHour)),
     [](MonitorFixture& f) {
         // From 9 to 9 is a single call at 09:10, enough to give Wednesday its call back.
         f.callsEachHour("desk-1", kMonday - 5 * kDay, 9, 9);
         f.beat();
     },
     [](MonitorFixture& f) { f.call("desk-1", f.clock.now(), 60000, 9000, 9000); }},
    {"NoCallsForTheHoursOfTheSettings", Condition::NoCalls,
     both(usualOffice(kMonday + 10 * kHour), at(kMonday + 11 * kHour - 1)),
     at(kMonday + 11 * kHour),
     [](MonitorFixture& f) { f.call("desk-1", f.clock.now(), 60000, 9000, 9000); },
     [](ConditionThresholds& t) { t.noCallsHours = 2; }},
    {"SaveFailed", Condition::Save, kBeat, beatWith([](auto& s) {
         // The error text stays in the record when the flag is taken back, so the clearing rests
         // on lastSaveFailed alone.
         s.lastSaveFailed = true;
         s.lastError = "保存先に書き込めません";
     }),
     beatWith([](auto& s) { s.lastSaveFailed = false; })},
};

// MonitorFixture is already a ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
struct ConditionEdge : MonitorFixture, ::testing::WithParamInterface<Edge> {};

TEST_P(ConditionEdge, BeginsPastItsThresholdAndClearsEachToldOnce) {
    const Edge& e = GetParam();
    // Must come before the first judge(), which builds the monitor with the thresholds as they are
    // then.
    if (e.settings)
        e.settings(thresholds);
    const std::string name(conditionName(e.condition));
    beat();
    ASSERT_EQ(judge(), std::vector<std::string>{}) << "a recorder at rest";

    e.within(*this);
    EXPECT_EQ(judge(), std::vector<std::string>{}) << "within the threshold";
    ASSERT_TRUE(view("desk-1"));
    EXPECT_FALSE(view("desk-1")->holds(e.condition));

    e.beyond(*this);
    // Read after the step, since many steps move the clock.
    const std::time_t judged = clock.now();
    ASSERT_EQ(judge(), std::vector<std::string>{"desk-1 " + name + " begins"});
    // A copy, because the next judge() empties `changes`.
    const ConditionChange began = changes.at(0);
    EXPECT_EQ(began.at, judged);
    EXPECT_EQ(began.since, e.condition == Condition::Silent ? view("desk-1")->reportedAt : judged)
        << "silent since its last report; the others since they were seen";
    EXPECT_TRUE(began.text.starts_with("desk-1：")) << began.text;
    EXPECT_TRUE(view("desk-1")->holds(e.condition));
    EXPECT_EQ(view("desk-1")->since[static_cast<std::size_t>(e.condition)], began.since);
    EXPECT_EQ(judge(), std::vector<std::string>{}) << "told once";

    e.back(*this);
    // The whole list is compared, so a step that set off or cleared some other condition as well
    // would fail here.
    ASSERT_EQ(judge(), std::vector<std::string>{"desk-1 " + name + " clears"});
    EXPECT_FALSE(changes.at(0).begins);
    EXPECT_EQ(changes.at(0).since, began.since) << "a clearing says since when it held";
    EXPECT_FALSE(view("desk-1")->holds(e.condition));
    EXPECT_EQ(judge(), std::vector<std::string>{});
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Conditions, ConditionEdge, ::testing::ValuesIn(kEdges),
                         [](const auto& info) { return info.param.name; });

TEST_F(MonitorFixture, ItsStateIsTheRecordersInJapanese) {
    const std::pair<std::function<void(archive::RecorderStatus&)>, std::string> cases[] = {
        {[](auto& s) { s.recState = 0; }, "待機中"},
        {[](auto& s) { s.recState = 1; }, "録音準備中"},
        {[](auto& s) { s.recState = 2; }, "録音中"},
        {[](auto& s) { s.recState = 3; }, "録音停止中"},
        {[](auto& s) {
             s.recState = 2;
             s.adapter = false;
         },
         "アダプタなし"},
        {[](auto& s) { s.running = false; }, "停止"},
    };
    for (const auto& [change, state] : cases) {
        // Each case starts over from a resting record; otherwise the missing adapter of one case
        // would be carried into the next by `last`.
        beat("desk-1", [&](auto& s) {
            s = restingRecorder("desk-1", clock.now());
            change(s);
        });
        judge();
        EXPECT_EQ(view("desk-1")->state, state);
    }
    // The last case left a record with running false, and 181 seconds are one past the three
    // beats. Only when a running recorder goes quiet does the state become 応答なし.
    clock.advance(181);
    judge();
    EXPECT_EQ(view("desk-1")->state, "停止") << "silent after its end: still 停止";
    beat("desk-1", [](auto& s) { s.running = true; });
    clock.advance(181);
    judge();
    EXPECT_EQ(view("desk-1")->state, "応答なし");
}

TEST_F(MonitorFixture, ARecordThatCannotBeReadIsShownAsSuchAndKeepsWhatHeld) {
    beat("desk-1", [](auto& s) { s.adapter = false; });
    beat("desk-2");
    ASSERT_EQ(judge(), std::vector<std::string>{"desk-1 adapter begins"});

    // Torn, foreign, or another PC's record under its name.
    test::writeFile(records + "/desk-1.json", "{\"schema\": 1, \"pc\": \"desk-1\", \"ti");
    // writeFile stamps the system's time, so the file is set to the test's clock, by which its age
    // is judged.
    setFileTime(records + "/desk-1.json", clock.now());
    // A well-formed record, but it names desk-9 while its file is desk-2.json.
    archive::RecorderStatus other = restingRecorder("desk-9", clock.now());
    test::writeFile(records + "/desk-2.json", archive::toJson(other));
    setFileTime(records + "/desk-2.json", clock.now());
    test::writeFile(records + "/notes.txt", "not a record");
    EXPECT_EQ(judge(), std::vector<std::string>{}) << "nothing judged of an unreadable record";
    ASSERT_EQ(monitor().snapshot().size(), 2u) << "neither dropped; no other file taken";
    for (const char* pc : {"desk-1", "desk-2"}) {
        const auto v = view(pc);
        ASSERT_TRUE(v) << pc;
        EXPECT_FALSE(v->status) << pc;
        EXPECT_EQ(v->state, "記録を読めません") << pc;
        EXPECT_FALSE(v->statusError.empty()) << pc;
    }
    EXPECT_EQ(view("desk-2")->statusError, "field pc does not name its file");
    EXPECT_TRUE(view("desk-1")->holds(Condition::Adapter)) << "kept as it was";

    // A name on a share that is no UTF-8 is one more recorder whose record cannot be read.
    const std::string odd = "desk-\xff";
    // The byte 0xFF occurs nowhere in valid UTF-8.
    test::writeFile(records + "/" + odd + ".json", "{}");
    setFileTime(records + "/" + odd + ".json", clock.now());
    EXPECT_EQ(judge(), std::vector<std::string>{});
    ASSERT_TRUE(view(odd));
    EXPECT_EQ(view(odd)->state, "記録を読めません");

    // Silence is judged by the file's time whatever it holds.
    clock.advance(181);
    // The missing adapter of desk-1 still holds but was told before, so only the silences are new.
    EXPECT_EQ(judge(), (std::vector<std::string>{"desk-1 silent begins", "desk-2 silent begins",
                                                 odd + " silent begins"}));
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character; the raw 0xFF byte would
    // make the JSON text invalid.
    EXPECT_NE(test::readFile(stateFile).find("desk-\xEF\xBF\xBD"), std::string::npos)
        << "kept, its name's byte replaced";
    EXPECT_EQ(view("desk-1")->state, "応答なし");
    // One readable record settles both: its fresh file time ends the silence, and its content ends
    // the adapter condition.
    beat("desk-1", [](auto& s) { s.adapter = true; });
    EXPECT_EQ(judge(), (std::vector<std::string>{"desk-1 silent clears", "desk-1 adapter clears"}));
    ASSERT_EQ(monitor().snapshot().size(), 3u);
    EXPECT_EQ(view("desk-1")->statusError, "");
}

TEST_F(MonitorFixture, ARecordReplacedWithinTheSameSecondIsReadAgain) {
    beat();
    const auto before = fs::file_size(records + "/desk-1.json");
    judge();
    // Replaced in the second it was read, by one of the same size: the same size and time.
    beat("desk-1", [](auto& s) {
        s.diskLevel = "low"; // three bytes shorter than "enough"
        s.extension = "201999";
    });
    // The test only means something if the sizes match: "low" is three bytes shorter, and "201999"
    // three longer than "201". With an equal file time too, neither size nor time gives the change
    // away.
    ASSERT_EQ(fs::file_size(records + "/desk-1.json"), before);
    EXPECT_EQ(judge(), std::vector<std::string>{"desk-1 disk begins"});
    clock.advance(10);
    EXPECT_EQ(judge(), std::vector<std::string>{});
    beat("desk-1", [](auto& s) {
        s.diskLevel = "enough";
        s.extension = "201";
    });
    EXPECT_EQ(judge(), std::vector<std::string>{"desk-1 disk clears"});
}

TEST_F(MonitorFixture, ARecordGoneFromTheFolderIsKeptAsLastSeen) {
    beat("desk-1");
    beat("desk-2");
    judge();
    // A share's replacement removes the old name before the new one is there.
    fs::remove(records + "/desk-1.json");
    EXPECT_EQ(judge(), std::vector<std::string>{});
    ASSERT_TRUE(view("desk-1"));
    EXPECT_EQ(view("desk-1")->state, "待機中");
    clock.advance(181);
    // desk-2 reports again so that the silence told is desk-1's alone.
    beat("desk-2");
    EXPECT_EQ(judge(), std::vector<std::string>{"desk-1 silent begins"}) << "as any silent one";
}

// A folder whose listing fails on demand: a share that stops answering.
class FailingFolder : public archive::LocalFolder {
public:
    using LocalFolder::LocalFolder;
    bool fail = false;
    bool list(std::vector<archive::FolderEntry>& out, std::string& error) override {
        if (fail) {
            error = "the server does not answer";
            return false;
        }
        return LocalFolder::list(out, error);
    }
    // Goes through list() as well, so the switch works for either way of listing, and a failure
    // comes out as Failed and never as Missing.
    archive::ReadOutcome listOrMissing(std::vector<archive::FolderEntry>& out,
                                       std::string& error) override {
        return list(out, error) ? archive::ReadOutcome::Read : archive::ReadOutcome::Failed;
    }
};

TEST_F(MonitorFixture, AFolderThatCannotBeListedJudgesNothing) {
    // This test calls read() and judge() on the monitor itself, since the fixture's judge() reads
    // through a plain LocalFolder and expects it not to fail. `told` is therefore never emptied
    // here and holds all changes since the start.
    FailingFolder folder(records);
    folder.fail = true;
    EXPECT_EQ(monitor().read(folder).outcome, archive::ReadOutcome::Failed);
    monitor().judge();
    EXPECT_FALSE(monitor().known());
    EXPECT_TRUE(told.empty());

    beat("desk-1");
    folder.fail = false;
    monitor().read(folder);
    monitor().judge();
    EXPECT_TRUE(monitor().known());
    folder.fail = true;
    // Far beyond the 180 seconds after which desk-1 would count as silent if it were judged.
    clock.advance(3600);
    const RecordsRead read = monitor().read(folder);
    EXPECT_EQ(read.outcome, archive::ReadOutcome::Failed);
    EXPECT_EQ(read.error, "the server does not answer");
    monitor().judge();
    EXPECT_EQ(told, std::vector<std::string>{})
        << "an hour without a listing is no recorder's silence";
    // Judged once the folder answers again.
    folder.fail = false;
    monitor().read(folder);
    monitor().judge();
    EXPECT_EQ(told, std::vector<std::string>{"desk-1 silent begins"});
}

TEST_F(MonitorFixture, NoRecordsFolderIsNoRecorder) {
    archive::LocalFolder folder(records);
    // A missing folder is an answer, unlike a failed listing: the monitor then knows its state,
    // and the state is that there are no recorders.
    EXPECT_EQ(monitor().read(folder).outcome, archive::ReadOutcome::Missing);
    monitor().judge();
    EXPECT_TRUE(monitor().known());
    EXPECT_TRUE(monitor().snapshot().empty());
}

TEST_F(MonitorFixture, ARestartTellsOnlyWhatChangedMeanwhile) {
    fs::create_directories(dir / "state");
    beat("desk-1", [](auto& s) { s.adapter = false; });
    beat("desk-2", [](auto& s) { s.diskLevel = "low"; });
    beat("desk-3");
    ASSERT_EQ(judge(), (std::vector<std::string>{"desk-1 adapter begins", "desk-2 disk begins"}));
    const std::time_t began = clock.now();
    // The state file may be read and written by its owner only.
    EXPECT_EQ(fs::status(stateFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    restart();
    clock.advance(60);
    beat("desk-1", [](auto& s) { s.adapter = false; });
    beat("desk-2", [](auto& s) { s.diskLevel = "enough"; });
    beat("desk-3");
    // The adapter of desk-1 is missing on both sides of the restart and is not told again; desk-2
    // recovered in between and is told.
    EXPECT_EQ(judge(), std::vector<std::string>{"desk-2 disk clears"});
    EXPECT_EQ(changes.at(0).since, began) << "since when it held before the restart";
    EXPECT_EQ(view("desk-1")->since[static_cast<std::size_t>(Condition::Adapter)], began);

    // A state folder that cannot be read: everything begins anew, and says so.
    restart();
    test::writeFile(stateFile, "{broken");
    // Built by hand, because monitor() expects load() to succeed.
    RecorderMonitor fresh({.thresholds = thresholds, .clock = &clock, .stateFile = stateFile});
    EXPECT_NE(fresh.load(), "");
}

TEST_F(MonitorFixture, ARecorderSilentForAWeekCanBeHiddenUntilItReportsAgain) {
    fs::create_directories(dir / "state");
    beat("desk-1");
    beat("desk-2");
    judge();
    EXPECT_EQ(monitor().hide("desk-1"), HideOutcome::TooRecent);
    EXPECT_EQ(monitor().hide("desk-9"), HideOutcome::NoSuchRecorder);
    // desk-2 keeps reporting through the week, so it does not fall silent and the last round tells
    // of desk-1 alone.
    clock.advance(kHideAfterSeconds - 1);
    beat("desk-2");
    judge();
    EXPECT_EQ(monitor().hide("desk-1"), HideOutcome::TooRecent) << "a second short of a week";
    clock.advance(1);
    beat("desk-2");
    judge();
    ASSERT_EQ(monitor().hide("desk-1"), HideOutcome::Hidden);
    EXPECT_TRUE(view("desk-1")->hidden);
    EXPECT_TRUE(view("desk-1")->holds(Condition::Silent)) << "hidden, not deleted";
    EXPECT_TRUE(fs::exists(records + "/desk-1.json"));

    restart();
    // The view is taken after a full round, so the mark has survived both the loading and a
    // judging of the same old record.
    judge();
    EXPECT_TRUE(view("desk-1")->hidden) << "kept in the state folder";

    clock.advance(60);
    beat("desk-1");
    EXPECT_EQ(judge(), std::vector<std::string>{"desk-1 silent clears"});
    EXPECT_FALSE(view("desk-1")->hidden) << "shown again once it reports";
    // That the recorder is shown again must be stored as well, or a restart would hide it once
    // more.
    restart();
    judge();
    EXPECT_FALSE(view("desk-1")->hidden);
}

TEST_F(MonitorFixture, TheRowsShowTheNewestTroubleFirst) {
    beat("desk-a");
    beat("desk-b");
    beat("desk-c");
    beat("desk-d");
    judge();
    beat("desk-c", [](auto& s) { s.diskLevel = "low"; });
    judge();
    clock.advance(30);
    beat("desk-a");
    beat("desk-b", [](auto& s) { s.lastSaveFailed = true; });
    // The plain beat carries the low disk over from `last`, so the trouble of desk-c goes on and
    // keeps its earlier start.
    beat("desk-c");
    beat("desk-d");
    call("Desk-D", clock.now() - 50, 40000, 9000, 9000);
    judge();
    std::vector<std::string> order;
    for (const RecorderRow& r : *monitor().rows())
        order.push_back(r.view.pc);
    // desk-b's trouble began 30 seconds after desk-c's and so leads. The two without trouble
    // follow by name.
    EXPECT_EQ(order, (std::vector<std::string>{"desk-b", "desk-c", "desk-a", "desk-d"}));
    const RecorderRow& d = monitor().rows()->back();
    EXPECT_EQ(d.lastCallName, calls.back().name) << "its newest call, PCs without regard to case";
    EXPECT_EQ(d.lastCallStart, calls.back().start);
    const RecorderRow& b = monitor().rows()->front();
    // The texts are indexed by condition, as the since times are.
    EXPECT_EQ(b.texts[static_cast<std::size_t>(Condition::Save)],
              "最後の保存または送信に失敗しました");
}

} // namespace
} // namespace telq::web
