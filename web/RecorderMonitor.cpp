/*
 * Turns the status files that recorders leave in a folder into conditions that begin and end, and
 * into sorted rows for the recorders' page. read() lists the folder and fetches changed records,
 * setCalls() supplies what the archived calls say, and judge() weighs both, saves the outcome,
 * rebuilds the rows and then tells the handler what changed. load() belongs before the first
 * read(), which uses up what it restored. The monitor's methods share one State: its mutex guards
 * the data and is released during folder reads and handler calls, while two further mutexes keep
 * listings and judgements one at a time.
 */
#include "web/RecorderMonitor.h"

#include "archive/RecorderStatus.h"
#include "archive/SmbFolder.h"
#include "delivery/Credentials.h"
#include "delivery/SaveLocation.h"
#include "web/Pages.h"
#include "web/Users.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace telq::web {

namespace {

using Json = nlohmann::ordered_json;
// persist() writes this number and load() refuses a state file with another one or with none.
constexpr int kStateSchema = 1;
// The per-condition arrays have this length and are indexed through at(), so the enumerators must
// run from 0 without gaps, below this number.
constexpr std::size_t kN = kConditions.size();
// A record read within this long of its file time is read again even when its size and time
// look the same: it may have been replaced again within the same second.
constexpr std::time_t kRecentSeconds = 2;

std::size_t at(Condition c) {
    return static_cast<std::size_t>(c);
}

// Bytes outside A-Z stay as they are, so UTF-8 text passes through whole and the locale plays no
// part.
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return out;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(int y, int m, int d) {
    // The year is counted from March, which puts a leap day at its end: 2026-02-10 becomes year
    // 2025, month index 11.
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // (153 * index + 2) / 5 is the number of days before a month counted from March: 0 for March,
    // 31 for April, 61 for May.
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// 0 Sunday … 6 Saturday; day 0 was a Thursday.
int weekdayOf(std::int64_t day) {
    // day % 7 can be as low as -6, and adding 11 keeps the sum positive: day 0 gives 4 (Thursday),
    // day -1 gives 3 (Wednesday).
    return static_cast<int>(((day % 7) + 11) % 7);
}

// Monday to Friday; a public holiday counts as a working day too.
bool workingDay(std::int64_t day) {
    const int w = weekdayOf(day);
    return w >= 1 && w <= 5;
}

struct LocalHour {
    std::int64_t day = 0;
    int hour = 0;
    std::time_t start = 0; // the hour's first second
};

// The start is found by taking the minutes and seconds off t: 09:05:30 goes back 330 seconds to
// 09:00:00.
LocalHour localHour(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return {daysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday), tm.tm_hour,
            t - tm.tm_min * 60 - tm.tm_sec};
}

std::string number(std::int64_t n) {
    return std::to_string(n);
}

// "3 分", "90 秒", "2 時間".
std::string spanText(std::int64_t seconds) {
    // The largest unit that divides evenly is used, so nothing is rounded: 5400 seconds is no
    // whole number of hours and becomes "90 分".
    if (seconds % 3600 == 0)
        return number(seconds / 3600) + " 時間";
    if (seconds % 60 == 0)
        return number(seconds / 60) + " 分";
    return number(seconds) + " 秒";
}

std::string clearText(Condition c) {
    switch (c) {
    case Condition::Silent:
        return "報告が届きました";
    case Condition::Adapter:
        return "アダプタが戻りました";
    case Condition::Outbox:
        return "送信待ちの通話が送られました";
    case Condition::Disk:
        return "空き容量が戻りました";
    case Condition::Clock:
        return "PC の時計のずれが直りました";
    case Condition::OneLane:
        return "両側の声が録音されました";
    case Condition::NoCalls:
        return "通話なしの状態は解消しました";
    case Condition::Save:
        return "保存または送信ができるようになりました";
    case Condition::Ledger:
        // verdict() does not judge this condition, so judge() has no end of it to announce.
        return {};
    }
    return {};
}

} // namespace

std::string_view conditionLabel(Condition c) {
    switch (c) {
    case Condition::Silent:
        return "応答なし";
    case Condition::Adapter:
        return "アダプタなし";
    case Condition::Outbox:
        return "送信待ち";
    case Condition::Disk:
        return "空き容量不足";
    case Condition::Clock:
        return "時計のずれ";
    case Condition::OneLane:
        return "片側無音";
    case Condition::NoCalls:
        return "通話なし";
    case Condition::Save:
        return "保存失敗";
    case Condition::Ledger:
        return "台帳の検証";
    }
    return {};
}

std::string recStateText(int recState) {
    switch (recState) {
    case 0:
        return "待機中";
    case 1:
        return "録音準備中";
    case 2:
        return "録音中";
    case 3:
        return "録音停止中";
    }
    // A state number not known here is shown as it is, for example "状態 7".
    return "状態 " + number(recState);
}

std::unique_ptr<archive::Folder> openRecordersFolder(const std::string& location,
                                                     const std::string& credentials,
                                                     std::string& error) {
    return openServedFolder(location, credentials, archive::kRecordersFolder, error);
}

// Opens `below` under the configured location, on a local path or a share. On failure it returns
// null and says why in `error`; an empty `below` opens the location itself.
std::unique_ptr<archive::Folder> openServedFolder(const std::string& location,
                                                  const std::string& credentials,
                                                  std::string_view below, std::string& error) {
    std::optional<delivery::SaveLocation> where = delivery::parseSaveLocation(location);
    if (location.empty() || !where) {
        error = "not a folder nor a share: " + delivery::withoutPassword(location);
        return nullptr;
    }
    if (!where->remote) {
        std::string path = where->local;
        // Trailing slashes go before `below` is joined on: "/srv/calls//" becomes "/srv/calls".
        // The size check keeps a bare "/" from becoming empty.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return std::make_unique<archive::LocalFolder>(
            below.empty() ? path : path + "/" + std::string(below));
    }
    // Without a credentials file the share is opened with no login. A file that is named but
    // cannot be read fails the whole call instead of falling back to that.
    std::optional<delivery::Credentials> login;
    if (!credentials.empty()) {
        delivery::CredentialsResult read = delivery::readCredentials(credentials);
        if (!read.error.empty()) {
            error = read.error;
            return nullptr;
        }
        login = std::move(read.credentials);
    }
    if (!below.empty())
        where->folder =
            where->folder.empty() ? std::string(below) : where->folder + "/" + std::string(below);
    return std::make_unique<archive::SmbFolder>(*where, std::move(login));
}

// --- the calls ----------------------------------------------------------------------------------

CallFacts::CallFacts(const ConditionThresholds& t, std::time_t now)
    : laneCalls_(static_cast<std::size_t>(std::max(1, t.oneLaneCalls))),
      laneMs_(static_cast<std::int64_t>(t.oneLaneSeconds) * 1000),
      // The working days the no-calls condition looks at, with the weekends between them.
      keepSince_(static_cast<std::int64_t>(now) -
                 (static_cast<std::int64_t>(t.noCallsDays) / 5 + 2) * 7 * 86400),
      known_(true) {}

// `now` and the thresholds fix how much is kept of each recorder, so facts are built afresh from
// the whole list rather than aged in place.
CallFacts CallFacts::of(const archive::CallList& calls, const ConditionThresholds& thresholds,
                        std::time_t now) {
    CallFacts facts(thresholds, now);
    for (std::size_t i = 0; i < calls.size(); ++i)
        facts.add(calls[i]);
    return facts;
}

void CallFacts::add(std::string_view pcName, std::string_view name, std::int64_t start,
                    std::int64_t durationMs, std::int64_t talkFarMs, std::int64_t talkNearMs) {
    if (pcName.empty())
        return; // a call without a record: no recorder of its own
    // Keys are stored in lowercase, so "PC-A" and "pc-a" share one entry. The name is tried as
    // given first, which spares the lowercase copy when it already matches.
    auto it = pcs_.find(pcName);
    if (it == pcs_.end()) {
        const std::string key = lowerAscii(pcName);
        it = pcs_.find(key);
        if (it == pcs_.end())
            it = pcs_.emplace(key, Pc{}).first;
    }
    Pc& pc = it->second;
    // Calls may come in any order. Of two with the same start, the one added first keeps its name
    // here.
    if (!pc.any || start > pc.lastStart) {
        pc.any = true;
        pc.lastStart = start;
        pc.lastName = std::string(name);
    }
    // Short calls say little about a dead lane and are left out, as are calls whose talk time is
    // negative.
    if (durationMs >= laneMs_ && talkFarMs >= 0 && talkNearMs >= 0) {
        // `recent` stays sorted newest first and holds at most laneCalls_ calls. With room for
        // three and starts 50, 40, 30, a call at 45 goes in before 40 and pushes 30 out, while a
        // call at 20 finds no place and is dropped.
        auto place = std::find_if(pc.recent.begin(), pc.recent.end(),
                                  [&](const LaneCall& c) { return c.start < start; });
        if (pc.recent.size() < laneCalls_ || place != pc.recent.end()) {
            pc.recent.insert(place, {start, talkFarMs, talkNearMs});
            if (pc.recent.size() > laneCalls_)
                pc.recent.pop_back();
        }
    }
    // The limit lies (noCallsDays / 5 + 2) weeks back, so ten working days keep 28 days: enough
    // for the weekends between them, without holding hours for the whole archive.
    if (start >= keepSince_) {
        const LocalHour h = localHour(static_cast<std::time_t>(start));
        // One bit for each local hour in which a call began: a call at 09:40 sets bit 9. How long
        // it lasted does not matter.
        pc.hours[h.day] |= 1u << h.hour;
    }
}

// Ignores ASCII case, as add() does. The pointer leads into this object's own map and must not
// outlive it, so State uses it under its mutex.
const CallFacts::Pc* CallFacts::find(std::string_view pc) const {
    auto it = pcs_.find(pc);
    if (it == pcs_.end())
        it = pcs_.find(lowerAscii(pc));
    return it == pcs_.end() ? nullptr : &it->second;
}

namespace {

// Whether `pc` has been without calls for the hours of its usual hours while others were not.
bool noCalls(const CallFacts& facts, const std::string& pc, std::time_t now,
             const ConditionThresholds& t) {
    const CallFacts::Pc* mine = facts.find(pc);
    if (!mine || !mine->any)
        return false;
    // Today is left out of the habit, being unfinished; the walk back starts at yesterday.
    const std::int64_t today = localHour(now).day;
    std::uint32_t usual = 0;
    int days = 0;
    for (std::int64_t d = today - 1; days < t.noCallsDays; --d) {
        if (!workingDay(d))
            continue;
        // Every one of the last noCallsDays working days must have had a call. A single one
        // without gives false, which also ends the walk for a recorder with little history.
        const auto it = mine->hours.find(d);
        if (it == mine->hours.end())
            return false;
        usual |= it->second;
        ++days;
    }
    const std::int64_t needed = static_cast<std::int64_t>(t.noCallsHours) * 3600;
    // Its usual hours on working days since its last call (which lies within the days above).
    std::int64_t quiet = 0;
    // Walks from the last call to now in steps that end on the hour, adding up the usual hours.
    // With usual hours 9, 10, 13 and 14, a last call at 10:40 and now 15:00, it adds 20 minutes,
    // skips 11 and 12, then adds 120: 140 minutes, enough for a threshold of two hours.
    for (std::time_t from = static_cast<std::time_t>(mine->lastStart);
         from < now && quiet < needed;) {
        const LocalHour h = localHour(from);
        std::time_t next = h.start + 3600;
        // Keeps the walk moving: a `next` that is not past `from` would repeat the same step for
        // ever.
        if (next <= from)
            next = from + 3600;
        const std::time_t to = std::min(next, now);
        if (workingDay(h.day) && (usual >> h.hour & 1u))
            quiet += to - from;
        from = to;
    }
    if (quiet < needed)
        return false;
    // Counts the other recorders with a call in the last noCallsHours by the clock, not by usual
    // hours. On a day when the whole office is quiet there are none, and this recorder is not
    // singled out.
    int others = 0;
    // The map's keys are lowercase; comparing with the name as given could count the recorder
    // among the others.
    const std::string mineKey = lowerAscii(pc);
    for (const auto& [key, other] : facts.pcs())
        if (key != mineKey && other.any && other.lastStart >= now - needed)
            ++others;
    return others >= t.noCallsOthers;
}

} // namespace

// --- the monitor --------------------------------------------------------------------------------

struct RecorderMonitor::State {
    explicit State(Setup s)
        : setup(std::move(s)), clock(setup.clock ? *setup.clock : Clock::system()) {}

    // What is known of one record file. Of this, persist() saves the condition starts and
    // hiddenAt; the rest is read again after a restart.
    struct Seen {
        std::string file, pc;
        std::int64_t reportedAt = 0;
        // Together with readSize, readTime and readAt this lets read() skip a file that has not
        // changed.
        bool readOnce = false; // read at readSize/readTime
        std::uint64_t readSize = 0;
        std::int64_t readTime = 0;
        std::int64_t readAt = 0;                       // when, by the clock
        std::optional<archive::RecorderStatus> status; // as read last; nothing when unreadable
        std::optional<archive::RecorderStatus> good;   // the last record that could be read
        std::string error;
        // When each condition began, indexed by at(); empty while it does not hold.
        std::array<std::optional<std::time_t>, kN> since{};
        std::array<std::string, kN> texts{};
        std::optional<std::int64_t> hiddenAt; // the report it was hidden at
    };
    // What load() restored for one recorder, held by PC name rather than file name until the first
    // listing shows which recorders still exist.
    struct Kept {
        std::array<std::optional<std::time_t>, kN> since{};
        std::optional<std::int64_t> hiddenAt;
    };
    // The outcome of one judgement. Not judged differs from false: false ends a running condition,
    // not judged leaves it as it was.
    struct Verdict {
        std::array<std::optional<bool>, kN> holds{}; // nothing: not judged now
        std::array<std::string, kN> texts{};
    };

    // Must stay declared before clock, whose initialiser reads it: members are initialised in the
    // order of their declaration.
    Setup setup;
    const Clock& clock;
    // The lock order is reading or judging first, then mutex.
    std::mutex reading; // one listing at a time
    std::mutex judging; // judge and its changes, one at a time, in order
    mutable std::mutex mutex;
    std::function<void(const ConditionChange&)> handler;
    std::map<std::string, Seen> recorders; // by record file
    std::map<std::string, Kept> kept;      // loaded, until the first listing
    bool listed = false;                   // at least once
    bool current = false;                  // the last listing worked
    // Something besides a condition's change needs saving; the next judge() writes it.
    bool dirty = false;
    std::string keepError; // said once
    CallFacts facts;
    // The list behind this pointer is never altered, only replaced, so a page can go on using the
    // one it took without a lock.
    std::shared_ptr<const std::vector<RecorderRow>> rows =
        std::make_shared<const std::vector<RecorderRow>>();

    Verdict verdict(const Seen& r, std::time_t now) const;
    std::string persist();
    void rebuildRows();
};

RecorderMonitor::State::Verdict RecorderMonitor::State::verdict(const Seen& r,
                                                                std::time_t now) const {
    const ConditionThresholds& t = setup.thresholds;
    Verdict v;
    auto set = [&](Condition c, bool holds, std::string text = {}) {
        v.holds[at(c)] = holds;
        if (holds)
            v.texts[at(c)] = std::move(text);
    };
    // The last readable record, not the current one, so that a damaged file does not lose the
    // recorder's own heartbeat interval.
    const archive::RecorderStatus* last = r.good ? &*r.good : nullptr;
    const std::int64_t beat = last ? last->heartbeatSec : archive::kDefaultHeartbeatSec;
    // With three beats of 60 seconds the limit is 180: a record 180 seconds old still passes, one
    // of 181 is silent.
    const std::int64_t limit = static_cast<std::int64_t>(t.silentBeats) * beat;
    // This changes just the wording: a recorder that reported its own end still counts as silent
    // once the limit has passed.
    const bool ended = last && !last->running;
    set(Condition::Silent, static_cast<std::int64_t>(now) - r.reportedAt > limit,
        ended ? std::string("録音機が終了し、報告がありません")
              : spanText(limit) + "以上報告がありません");

    // These conditions need a record that can be read now. Without one they stay unjudged, so an
    // unreadable file neither starts nor ends them.
    if (const archive::RecorderStatus* s = r.status ? &*r.status : nullptr) {
        set(Condition::Adapter, s->running && !s->adapter, "アダプタが見つかりません");
        // Both times come from the record itself, so a wrong PC clock does not distort the wait.
        // With a limit of 10 minutes, a record of 10:15 whose oldest call is from 10:04 waits 660
        // seconds and holds. If either time cannot be parsed, the condition does not hold.
        const auto time = archive::parseIsoTime(s->time);
        const auto oldest = archive::parseIsoTime(s->outboxOldest);
        const bool waits = s->outboxCount > 0 && time && oldest &&
                           *time - *oldest > static_cast<std::int64_t>(t.outboxMinutes) * 60;
        set(Condition::Outbox, waits,
            "送信待ちの通話が " + spanText(static_cast<std::int64_t>(t.outboxMinutes) * 60) +
                "以上送られていません（" + number(s->outboxCount) + " 件）");
        // Full and low are the same condition with different texts, so going from one to the other
        // changes the text without announcing anything new.
        const bool full = s->diskLevel == archive::disk_level::kFull;
        set(Condition::Disk, full || s->diskLevel == archive::disk_level::kLow,
            full ? "空き容量がなく、録音できません"
                 : "空き容量が少なくなっています" +
                       (s->minutesLeft >= 0
                            ? "（録音できるのは残り約 " + number(s->minutesLeft) + " 分）"
                            : std::string()));
        // The record's own time less the file's time: 09:02:00 in a file stamped 09:00:00 gives
        // 120, a PC clock that is ahead. A time that cannot be parsed counts as no skew.
        const std::int64_t skew = time ? *time - r.reportedAt : 0;
        set(Condition::Clock, std::abs(skew) > t.clockSeconds,
            "PC の時計がサーバーより " + number(std::abs(skew)) + " 秒" +
                (skew > 0 ? "進んでいます" : "遅れています"));
        set(Condition::Save, s->lastSaveFailed,
            "最後の保存または送信に失敗しました" +
                (s->lastError.empty() ? std::string() : "：" + s->lastError));
    }

    // While the calls are not known, OneLane and NoCalls stay unjudged, and what was restored of
    // them from before a restart remains.
    if (facts.known()) {
        const CallFacts::Pc* pc = facts.find(r.pc);
        bool farSilent = false, nearSilent = false;
        if (pc && pc->recent.size() >= static_cast<std::size_t>(t.oneLaneCalls)) {
            // A lane is silent when not one of the recent long calls has talk on it; a single call
            // with talk ends the condition. If both lanes are silent, the text names the far
            // party.
            farSilent = std::all_of(pc->recent.begin(), pc->recent.end(),
                                    [](const CallFacts::LaneCall& c) { return c.farMs == 0; });
            nearSilent = std::all_of(pc->recent.begin(), pc->recent.end(),
                                     [](const CallFacts::LaneCall& c) { return c.nearMs == 0; });
        }
        set(Condition::OneLane, farSilent || nearSilent,
            "最近の通話 " + number(t.oneLaneCalls) + " 件で" + (farSilent ? "相手" : "自分") +
                "の声が録音されていません。配線を確認してください");
        set(Condition::NoCalls, noCalls(facts, r.pc, now, t),
            "いつもの時間帯に " + number(t.noCallsHours) +
                " 時間以上通話が録音されていません（ほかの録音機では録音されています）");
    }
    return v;
}

// Writes the whole state each time, so the caller must hold the mutex. It returns an empty string
// both on success and when the setup keeps no state, which is why hide() checks for the latter
// itself.
std::string RecorderMonitor::State::persist() {
    dirty = false;
    if (!setup.keep || setup.stateFile.empty())
        return {};
    Json list = Json::array();
    for (const auto& [file, r] : recorders) {
        Json conditions = Json::object();
        // Conditions are saved by name, so the file does not depend on the enumerators' order.
        for (Condition c : kConditions)
            if (r.since[at(c)])
                conditions[std::string(conditionName(c))] = *r.since[at(c)];
        // A recorder with nothing to remember is left out of the file.
        if (conditions.empty() && !r.hiddenAt)
            continue;
        Json j;
        j["pc"] = r.pc;
        if (r.hiddenAt)
            j["hidden_report"] = *r.hiddenAt;
        j["conditions"] = std::move(conditions);
        list.push_back(std::move(j));
    }
    Json all;
    all["schema"] = kStateSchema;
    all["recorders"] = std::move(list);
    // A record's name on a share may be no UTF-8: kept with U+FFFD, never refused.
    const int err = writePrivately(setup.stateFile,
                                   all.dump(1, ' ', false, Json::error_handler_t::replace) + "\n");
    std::string error = err ? setup.stateFile + ": " + std::strerror(err) : std::string();
    // A lasting failure is printed once rather than at each save. A success clears keepError, so
    // the same failure is printed again if it returns later.
    if (error != keepError && !error.empty())
        std::fprintf(stderr, "telq-archive: %s\n", error.c_str());
    keepError = error;
    return error;
}

// Builds a new list and swaps it in at the end; the caller holds the mutex.
void RecorderMonitor::State::rebuildRows() {
    auto out = std::make_shared<std::vector<RecorderRow>>();
    out->reserve(recorders.size());
    for (const auto& [file, r] : recorders) {
        RecorderRow row;
        RecorderView& v = row.view;
        v.pc = r.pc;
        v.status = r.status;
        v.statusError = r.error;
        v.reportedAt = static_cast<std::time_t>(r.reportedAt);
        v.since = r.since;
        v.hidden = r.hiddenAt.has_value();
        const bool silent = r.since[at(Condition::Silent)].has_value();
        const archive::RecorderStatus* shown = r.status ? &*r.status : nullptr;
        // A recorder that ended its run shows as stopped even when it is silent as well. If its
        // file cannot be read now, the last good record decides, though not before the recorder is
        // silent.
        if ((shown && !shown->running) || (!shown && silent && r.good && !r.good->running))
            v.state = "停止";
        else if (silent)
            v.state = "応答なし";
        else if (!shown)
            v.state = "記録を読めません";
        else if (!shown->adapter)
            v.state = "アダプタなし";
        else
            v.state = recStateText(shown->recState);
        row.file = file;
        if (const CallFacts::Pc* pc = facts.find(r.pc); pc && pc->any) {
            row.lastCallName = pc->lastName;
            row.lastCallStart = pc->lastStart;
        }
        row.texts = r.texts;
        out->push_back(std::move(row));
    }
    // The latest start among the row's conditions, or nothing when it has none.
    auto newest = [](const RecorderRow& row) {
        std::optional<std::time_t> n;
        for (const auto& s : row.view.since)
            if (s && (!n || *s > *n))
                n = s;
        return n;
    };
    // Rows with trouble come first, by their latest start, then by PC name. With starts 100 and
    // 300 for A, 200 for B and none for C, the order is A, B, C.
    std::stable_sort(out->begin(), out->end(), [&](const RecorderRow& a, const RecorderRow& b) {
        const auto na = newest(a), nb = newest(b);
        if (na.has_value() != nb.has_value())
            return na.has_value();
        if (na && *na != *nb)
            return *na > *nb;
        return a.view.pc < b.view.pc;
    });
    rows = std::move(out);
}

RecorderMonitor::RecorderMonitor(Setup setup) : state_(std::make_unique<State>(std::move(setup))) {}

RecorderMonitor::~RecorderMonitor() = default;

// Returns an empty string on success and also when there is no file yet, as on a first start;
// otherwise it returns the reason.
std::string RecorderMonitor::load() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    s.kept.clear();
    if (s.setup.stateFile.empty())
        return {};
    std::ifstream in(s.setup.stateFile, std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return {};
        return s.setup.stateFile + ": " + std::strerror(errno);
    }
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The false makes a syntax error yield a discarded value, tested below, instead of an
    // exception.
    const Json j = Json::parse(bytes.str(), nullptr, false);
    // All or nothing: entries already taken are dropped when a later one is refused.
    auto refused = [&](const std::string& why) {
        s.kept.clear();
        return s.setup.stateFile + ": " + why;
    };
    if (j.is_discarded() || !j.is_object() || !j.contains("recorders") ||
        !j["recorders"].is_array())
        return refused("not the recorders' state");
    if (j.value("schema", 0) != kStateSchema)
        return refused("schema not known here");
    for (const Json& r : j["recorders"]) {
        if (!r.is_object() || !r.contains("pc") || !r["pc"].is_string())
            return refused("a recorder without its pc");
        State::Kept k;
        if (r.contains("hidden_report")) {
            if (!r["hidden_report"].is_number_integer())
                return refused("hidden_report is no time");
            k.hiddenAt = r["hidden_report"].get<std::int64_t>();
        }
        if (r.contains("conditions") && r["conditions"].is_object())
            for (const auto& [name, since] : r["conditions"].items()) {
                const auto c = conditionNamed(name);
                if (!c || !since.is_number_integer())
                    return refused("condition " + name + " is not known here");
                k.since[at(*c)] = static_cast<std::time_t>(since.get<std::int64_t>());
            }
        s.kept[r["pc"].get<std::string>()] = k;
    }
    return {};
}

void RecorderMonitor::onChange(std::function<void(const ConditionChange&)> handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

// Brings the recorders up to date but judges nothing; conditions and rows change at the next
// judge(). A folder that is missing counts as an empty listing, not as a failure.
RecordsRead RecorderMonitor::read(archive::Folder& folder) {
    State& s = *state_;
    std::lock_guard reading(s.reading);
    RecordsRead result;
    std::vector<archive::FolderEntry> entries;
    result.outcome = folder.listOrMissing(entries, result.error);
    if (result.outcome == archive::ReadOutcome::Failed) {
        std::lock_guard lock(s.mutex);
        // Stops judge() until a listing works again; the rows stay as they were.
        s.current = false;
        return result;
    }
    result.error.clear();
    // The length check also drops a file named just ".json", which would give a recorder with an
    // empty name.
    std::erase_if(entries, [](const archive::FolderEntry& e) {
        return e.name.size() <= 5 || !e.name.ends_with(".json");
    });
    // Taken before the files are read, so readAt errs to the early side and a doubtful file is
    // read once more.
    const std::time_t now = s.clock.now();
    // These point into `entries`, which must not change from here on.
    std::vector<const archive::FolderEntry*> wanted;
    {
        std::lock_guard lock(s.mutex);
        for (const archive::FolderEntry& e : entries) {
            const auto it = s.recorders.find(e.name);
            // A file stamped 99 and read at 100 is read again, as 99 is not below 98. Read at 102
            // it is settled, and is skipped while size and time stay the same.
            const bool same = it != s.recorders.end() && it->second.readOnce &&
                              it->second.readSize == e.size && it->second.readTime == e.mtime &&
                              e.mtime < it->second.readAt - kRecentSeconds;
            if (!same)
                wanted.push_back(&e);
        }
    }
    // Read without the lock: a share takes a while, and the page reads the rows meanwhile.
    struct Got {
        const archive::FolderEntry* entry;
        archive::ReadOutcome outcome;
        std::string bytes, error;
    };
    std::vector<Got> got;
    got.reserve(wanted.size());
    for (const archive::FolderEntry* e : wanted) {
        Got g{e, archive::ReadOutcome::Read, {}, {}};
        g.outcome =
            folder.readOrMissing(e->name, archive::kRecorderStatusMaxBytes + 1, g.bytes, g.error);
        got.push_back(std::move(g));
    }
    std::lock_guard lock(s.mutex);
    // Finds the recorder or creates it. A new one takes over what was kept under its PC name, so a
    // condition that began before a restart keeps its start and is not announced again.
    auto seen = [&](const archive::FolderEntry& e) -> State::Seen& {
        auto it = s.recorders.find(e.name);
        if (it != s.recorders.end())
            return it->second;
        State::Seen r;
        r.file = e.name;
        r.pc = e.name.substr(0, e.name.size() - 5);
        if (auto k = s.kept.find(r.pc); k != s.kept.end()) {
            r.since = k->second.since;
            r.hiddenAt = k->second.hiddenAt;
        }
        return s.recorders.emplace(e.name, std::move(r)).first->second;
    };
    // File times are renewed for skipped files too. A recorder whose file has gone keeps its entry
    // and its last time, so it turns silent instead of vanishing.
    for (const archive::FolderEntry& e : entries) {
        State::Seen& r = seen(e);
        r.reportedAt = e.mtime;
        if (r.hiddenAt && r.reportedAt > *r.hiddenAt) { // it reports again
            r.hiddenAt.reset();
            s.dirty = true;
        }
    }
    for (Got& g : got) {
        State::Seen& r = seen(*g.entry);
        if (g.outcome == archive::ReadOutcome::Missing)
            continue; // replaced or removed since the listing: the next one tells
        ++result.read;
        if (g.outcome == archive::ReadOutcome::Failed) {
            // Tried again at the next listing.
            r.status.reset();
            r.error = "読めません：" + g.error;
            // Without this an unchanged file would be skipped next time and the error would stay.
            r.readOnce = false;
            continue;
        }
        // Set for a record that does not parse as well: it is not fetched again until its size or
        // time changes, apart from the recent-file rule.
        r.readOnce = true;
        r.readSize = g.entry->size;
        r.readTime = g.entry->mtime;
        r.readAt = now;
        archive::ParsedStatus parsed = archive::parseRecorderStatus(g.bytes, r.file);
        if (parsed.status) {
            // The copy must come before the move on the next line, which empties parsed.status.
            r.good = parsed.status;
            r.status = std::move(parsed.status);
            r.error.clear();
        } else {
            r.status.reset();
            r.error = parsed.error;
        }
    }
    if (!s.listed && !s.kept.empty())
        s.dirty = true; // what was kept of recorders no longer there goes
    s.kept.clear();
    s.listed = true;
    s.current = true;
    return result;
}

void RecorderMonitor::setCalls(CallFacts facts) {
    std::lock_guard lock(state_->mutex);
    state_->facts = std::move(facts);
}

void RecorderMonitor::judge() {
    State& s = *state_;
    // Held until the handler has returned, so the changes of two overlapping calls arrive in
    // order.
    std::lock_guard judging(s.judging);
    std::vector<ConditionChange> changes;
    std::function<void(const ConditionChange&)> handler;
    {
        std::lock_guard lock(s.mutex);
        if (!s.current)
            return; // a folder that does not answer is no recorder's silence
        const std::time_t now = s.clock.now();
        for (auto& [file, r] : s.recorders) {
            State::Verdict v = s.verdict(r, now);
            for (Condition c : kConditions) {
                const std::size_t i = at(c);
                if (!v.holds[i])
                    continue;
                // Announced just once, when it begins. Silence is dated back to the last report:
                // with a report at 1000, a limit of 180 and a judgement at 1200, it began at 1000.
                if (*v.holds[i] && !r.since[i]) {
                    const std::time_t since =
                        c == Condition::Silent ? static_cast<std::time_t>(r.reportedAt) : now;
                    r.since[i] = since;
                    changes.push_back({r.pc, c, true, since, now, r.pc + "：" + v.texts[i]});
                } else if (!*v.holds[i] && r.since[i]) {
                    // The change carries the original start, so it has to be built before that is
                    // cleared.
                    changes.push_back(
                        {r.pc, c, false, *r.since[i], now, r.pc + "：" + clearText(c)});
                    r.since[i].reset();
                }
                // Renewed at each judgement, so figures such as the number of waiting calls stay
                // current while the condition lasts.
                r.texts[i] = r.since[i] ? v.texts[i] : std::string();
            }
        }
        // Saved before the handler runs, so a restart after an announcement does not repeat it. A
        // failed save does not hold the announcement back.
        if (!changes.empty() || s.dirty)
            s.persist();
        s.rebuildRows();
        handler = s.handler;
    }
    // The mutex is released by now, so the handler may call rows() or snapshot(). It must not call
    // judge(), whose own mutex is still held.
    if (handler)
        for (const ConditionChange& c : changes)
            handler(c);
}

// Copies the views of one finished list, hidden recorders included with their flag set.
std::vector<RecorderView> RecorderMonitor::snapshot() const {
    std::vector<RecorderView> out;
    const auto all = rows();
    out.reserve(all->size());
    for (const RecorderRow& r : *all)
        out.push_back(r.view);
    return out;
}

std::shared_ptr<const std::vector<RecorderRow>> RecorderMonitor::rows() const {
    std::lock_guard lock(state_->mutex);
    return state_->rows;
}

// Stays true when later listings fail, unlike `current`.
bool RecorderMonitor::known() const {
    std::lock_guard lock(state_->mutex);
    return state_->listed;
}

// The name must match exactly, case included. Hiding lasts until the recorder reports again.
HideOutcome RecorderMonitor::hide(const std::string& pc) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    auto it = std::find_if(s.recorders.begin(), s.recorders.end(),
                           [&](const auto& r) { return r.second.pc == pc; });
    if (it == s.recorders.end())
        return HideOutcome::NoSuchRecorder;
    State::Seen& r = it->second;
    if (static_cast<std::int64_t>(s.clock.now()) - r.reportedAt < kHideAfterSeconds)
        return HideOutcome::TooRecent;
    // Without a state file the hiding would be lost at the next restart, so it is refused.
    if (!s.setup.keep || s.setup.stateFile.empty())
        return HideOutcome::NotKept;
    const auto before = r.hiddenAt;
    // Remembers the report rather than a plain flag: read() lifts the hiding as soon as the file's
    // time is later than this.
    r.hiddenAt = r.reportedAt;
    if (!s.persist().empty()) {
        // Put back so that memory matches the state that could not be saved; `before` may itself
        // hold an earlier hiding.
        r.hiddenAt = before;
        return HideOutcome::NotKept;
    }
    // Shows the change at once instead of at the next judge().
    s.rebuildRows();
    return HideOutcome::Hidden;
}

} // namespace telq::web
