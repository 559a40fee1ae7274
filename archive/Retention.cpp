#include "archive/Retention.h"

#include "archive/CallRecord.h"
#include "archive/RecordingName.h"
#include "core/FileOps.h"
#include "core/OperationLog.h"
#include "delivery/SaveLocation.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace telq::archive {

namespace {

// Records are a few kilobytes; one much larger is no record of ours.
constexpr std::size_t kMaxRecordBytes = 1 << 20;
// A recording named this long after the newest file time the folder reports was named by a clock
// ahead of the folder's: more than a call's length and a time zone's difference.
constexpr std::time_t kAheadOfFolder = 86400;
// The deletions hold the lock of the folder's calls this long at a time, and wait for it this
// long (a memo or 保護 holds it for a moment).
constexpr std::chrono::seconds kHoldCallsFor{1};
constexpr std::chrono::seconds kCallsLockWait{15};
// A copy of a record this much older than now is no longer on its way to its name.
constexpr std::time_t kCopyOnItsWay = 600;

// A call record as read just now.
struct RecordLook {
    enum class State { Missing, Unreadable, Read } state = State::Missing;
    bool isProtected = false;
    std::string pc;
};

// `listed`: the folder listed the record, so a failed read is a record that cannot be read (or
// has just gone), not one that is missing.
RecordLook lookAt(Folder& folder, const std::string& wav, const std::string& record, bool listed) {
    RecordLook look;
    std::string json;
    if (!folder.read(record, kMaxRecordBytes, json)) {
        look.state = listed ? RecordLook::State::Unreadable : RecordLook::State::Missing;
        return look;
    }
    ParsedRecord parsed = parseCallRecord(json, wav);
    if (!parsed.record) {
        look.state = RecordLook::State::Unreadable;
        return look;
    }
    look.state = RecordLook::State::Read;
    look.isProtected = parsed.record->isProtected;
    look.pc = parsed.record->pc;
    return look;
}

using Owner = CallOwner;

Owner ownerOf(const std::string& nameSerial, const RecordLook& look, const RecorderIdentity& me) {
    return ownerOfCall(nameSerial, look.state == RecordLook::State::Read ? look.pc : std::string(),
                       me);
}

struct Candidate {
    std::string name;
    std::string record;              // listed beside it, or empty
    std::vector<std::string> others; // the call's other files of its stem
    std::uint64_t bytes = 0;
    std::time_t start = 0;
    std::string serial;
    std::vector<std::string> recordParts; // copies of its record beside it
    bool recordBusy = false;              // one of them is on its way to the record's name
    std::string leftCopy; // one that a writer that ended left, for a record that is missing
    std::optional<RecordLook> look;
    std::optional<Owner> owner;
};

std::int64_t ageDays(std::time_t start, std::time_t now) {
    return static_cast<std::int64_t>((now - start) / 86400);
}

// A share's replace writes "<name>.<host>-<pid>.part" and renames it over the old file, which
// goes first: while it exists, the record it replaces may be missing.
std::string recordOfPart(const std::string& name) {
    constexpr std::string_view kPart = ".part";
    constexpr std::string_view kJson = ".json.";
    if (name.size() <= kPart.size() ||
        name.compare(name.size() - kPart.size(), kPart.size(), kPart) != 0)
        return {};
    const std::size_t json = name.rfind(kJson);
    return json == std::string::npos ? std::string() : name.substr(0, json + kJson.size() - 1);
}

} // namespace

std::string thisPcName() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

CallOwner ownerOfCall(const std::string& nameSerial, const std::string& recordPc,
                      const RecorderIdentity& me) {
    if (!recordPc.empty())
        return !me.pc.empty() && recordPc == me.pc ? CallOwner::Mine : CallOwner::Other;
    if (nameSerial != me.serialText)
        return CallOwner::Other;
    return sharedSerialText(me.serialText) ? CallOwner::Unknown : CallOwner::Mine;
}

bool sharedSerialText(const std::string& serialText) {
    return serialText.empty() || serialText == "00000" || serialText == "xTELQ";
}

RetentionPlan planRetention(Folder& folder, const RecorderIdentity& me, const RetentionRule& rule,
                            std::time_t now, bool trustClock) {
    RetentionPlan plan;
    std::vector<FolderEntry> entries;
    if (!folder.list(entries, plan.error))
        return plan;
    std::map<std::string, std::uint64_t> sizes;
    std::map<std::string, std::vector<FolderEntry>> copies; // a record, and its copies beside it
    std::int64_t folderTime = 0;
    for (const FolderEntry& e : entries) {
        sizes[e.name] = e.size;
        plan.folderBytes += e.size;
        folderTime = std::max(folderTime, e.mtime);
        if (std::string record = recordOfPart(e.name); !record.empty())
            copies[record].push_back(e);
    }

    std::vector<Candidate> all;
    std::time_t latest = 0;
    for (const FolderEntry& e : entries) {
        std::optional<RecordingName> parsed = parseRecordingName(e.name);
        if (!parsed)
            continue;
        const std::time_t start = startTime(*parsed);
        // Any recording, also another PC's: a date after now, or after the last time the folder
        // itself wrote a file, means a clock is wrong.
        const bool future = start > now || (folderTime > 0 && start > folderTime + kAheadOfFolder);
        if (future && (plan.futureName.empty() || start > latest)) {
            plan.futureName = e.name;
            latest = start;
        }
        Candidate c{e.name, {}, {}, e.size, start, parsed->serial, {}, false, {}, {}, {}};
        const std::string record = recordNameFor(e.name);
        if (auto it = sizes.find(record); it != sizes.end()) {
            c.record = it->first;
            c.bytes += it->second;
        }
        if (auto it = copies.find(record); it != copies.end())
            for (const FolderEntry& copy : it->second) {
                c.recordParts.push_back(copy.name);
                // A replacement takes a moment: a copy this old was left by one that ended.
                if (copy.mtime + kCopyOnItsWay >= now)
                    c.recordBusy = true;
                else if (c.record.empty())
                    c.leftCopy = copy.name;
            }
        all.push_back(std::move(c));
    }
    if (!plan.futureName.empty() || !rule.active())
        return plan;
    // Files of one stem beside one record (a WAV and the Opus it is converted to) are one call:
    // weighed once by the file its record names, counted and deleted with all of its files.
    {
        // Only a stem with a converted file can have two.
        std::map<std::string, std::vector<std::size_t>> byRecord;
        for (const Candidate& c : all)
            if (formatOfName(c.name) != "wav")
                byRecord[recordNameFor(c.name)];
        for (std::size_t i = 0; !byRecord.empty() && i < all.size(); ++i)
            if (auto it = byRecord.find(recordNameFor(all[i].name)); it != byRecord.end())
                it->second.push_back(i);
        std::vector<char> passedOver(all.size(), 0);
        for (const auto& [record, group] : byRecord) {
            if (group.size() < 2)
                continue;
            std::vector<std::string> names;
            for (std::size_t i : group)
                names.push_back(all[i].name);
            std::string json;
            if (!all[group.front()].record.empty() && !folder.read(record, kMaxRecordBytes, json))
                json.clear();
            const std::string call = callOfStem(names, json);
            const auto kept = std::find_if(group.begin(), group.end(),
                                           [&](std::size_t i) { return all[i].name == call; });
            Candidate& c = all[*kept];
            for (std::size_t i : group) {
                if (i == *kept)
                    continue;
                passedOver[i] = 1;
                c.others.push_back(all[i].name);
                c.bytes += sizes[all[i].name];
            }
        }
        std::vector<Candidate> calls;
        calls.reserve(all.size());
        for (std::size_t i = 0; i < all.size(); ++i)
            if (!passedOver[i])
                calls.push_back(std::move(all[i]));
        all = std::move(calls);
    }
    std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
        return a.start != b.start ? a.start < b.start : a.name < b.name;
    });

    // Records are read only where the rule needs them, each once.
    auto look = [&](Candidate& c) -> const RecordLook& {
        // A share removes the old record before its copy takes the name: a copy left then is the
        // record.
        if (!c.look)
            c.look = !c.record.empty()     ? lookAt(folder, c.name, c.record, true)
                     : !c.leftCopy.empty() ? lookAt(folder, c.name, c.leftCopy, true)
                                           : RecordLook{};
        return *c.look;
    };
    auto owner = [&](Candidate& c) {
        if (!rule.ownOnly)
            return Owner::Mine;
        if (!c.owner)
            c.owner = ownerOf(c.serial, look(c), me);
        return *c.owner;
    };
    const std::int64_t dayLimit = static_cast<std::int64_t>(rule.keepDays) * 86400;

    // This PC's clock decides every age. When even the newest recording the rule may touch is past
    // KeepDays, a clock set forward is likelier than a folder nobody recorded into for so long.
    if (rule.keepDays > 0 && !trustClock) {
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (owner(*it) != Owner::Mine)
                continue;
            if (now - it->start > dayLimit)
                plan.clockName = it->name;
            break;
        }
        if (!plan.clockName.empty())
            return plan;
    }

    auto take = [&](Candidate& c, RetentionReason reason) {
        // While a copy of its record is on its way, the record may be about to say more.
        if (c.recordBusy) {
            plan.unreadable.push_back(c.name);
            return false;
        }
        switch (look(c).state) {
        case RecordLook::State::Unreadable:
            plan.unreadable.push_back(c.name);
            return false;
        case RecordLook::State::Read:
            if (c.look->isProtected)
                return false;
            break;
        case RecordLook::State::Missing:
            break;
        }
        plan.deletions.push_back({c.name, c.record, c.others, c.bytes, c.start,
                                  ageDays(c.start, now), reason, c.recordParts});
        return true;
    };
    // Oldest first; another PC's is passed over, one that cannot be told apart is kept and said.
    auto weigh = [&](Candidate& c, RetentionReason reason) {
        switch (owner(c)) {
        case Owner::Mine:
            return take(c, reason);
        case Owner::Unknown:
            plan.unknownOwner.push_back(c.name);
            return false;
        case Owner::Other:
            return false;
        }
        return false;
    };

    if (rule.keepGB > 0) {
        if (!rule.ownOnly) {
            plan.countedBytes = plan.folderBytes;
        } else {
            for (Candidate& c : all)
                if (owner(c) == Owner::Mine)
                    plan.countedBytes += c.bytes;
        }
    }
    std::uint64_t remaining = plan.countedBytes;
    std::size_t next = 0;
    if (rule.keepDays > 0) {
        for (; next < all.size() && now - all[next].start > dayLimit; ++next)
            if (weigh(all[next], RetentionReason::Age))
                remaining -= std::min(remaining, all[next].bytes);
    }
    if (rule.keepGB > 0) {
        const std::uint64_t limit = static_cast<std::uint64_t>(rule.keepGB) * kBytesPerGB;
        for (; next < all.size() && remaining > limit; ++next)
            if (weigh(all[next], RetentionReason::Size))
                remaining -= std::min(remaining, all[next].bytes);
        plan.overLimit = remaining > limit;
    }
    return plan;
}

std::string ruleInWords(const Doomed& d, const RetentionRule& rule) {
    return d.reason == RetentionReason::Age ? "KeepDays=" + std::to_string(rule.keepDays)
                                            : "KeepGB=" + std::to_string(rule.keepGB);
}

std::string deletionLogText(const Doomed& d, const RetentionRule& rule) {
    const std::string which = ruleInWords(d, rule);
    return "保存期間の規則により録音を削除しました：" + d.name + "（経過 " +
           std::to_string(d.ageDays) + " 日、" + which + "）";
}

std::string futureStopLogText(const RetentionOutcome& outcome) {
    return "保存先 " + outcome.folder + " に未来の日付の録音 " + outcome.plan.futureName +
           " があるため、保存期間の規則による削除をしませんでした。PCの時計を確認してください。";
}

std::string clockStopLogText(const RetentionOutcome& outcome, const RetentionRule& rule) {
    return "保存先 " + outcome.folder + " の" + (rule.ownOnly ? "このPCの" : "") + "最新の録音 " +
           outcome.plan.clockName + " も保存期間（KeepDays=" + std::to_string(rule.keepDays) +
           "）を過ぎているため、保存期間の規則による削除をしませんでした。"
           "PCの時計が進んでいないか確認してください。";
}

std::string unknownOwnerLogText(const RetentionOutcome& outcome) {
    const std::vector<std::string>& names = outcome.plan.unknownOwner;
    if (names.empty())
        return {};
    const std::optional<RecordingName> first = parseRecordingName(names.front());
    const std::string serial = first ? first->serial : std::string();
    return "保存先 " + outcome.folder + " の録音 " + std::to_string(names.size()) +
           " 件は、このPCの録音か見分けられないため削除しません（シリアル番号 " + serial +
           " は他のPCと共通で、録音したPCを記した通話記録がありません）。例：" + names.front();
}

RetentionOutcome runRetention(const RetentionJob& job, const RetentionLog& log) {
    RetentionOutcome out;
    out.folder = delivery::withoutPassword(job.location);
    if (!delivery::looksRemote(job.location))
        for (const std::string& off : job.offLimits)
            if (!off.empty() && fileops::isSameOrInside(job.location, off)) {
                out.error = "保存先 " + out.folder +
                            " は録音の作業用フォルダーのため、保存期間の規則を適用しません。";
                return out;
            }
    if (!job.rule.active())
        return out;
    OpenedFolder opened = openFolder(job.location, job.iniPath);
    if (!opened.folder) {
        out.error = "保存先 " + out.folder + " を開けません：" + opened.error;
        return out;
    }
    return runRetentionIn(*opened.folder, job, log);
}

RetentionOutcome runRetentionIn(Folder& folder, const RetentionJob& job, const RetentionLog& log) {
    RetentionOutcome out;
    out.folder = delivery::withoutPassword(job.location);
    if (!job.rule.active())
        return out;
    const RecorderIdentity me{job.serialText, job.pc};
    out.plan = planRetention(folder, me, job.rule, job.now, job.trustClock);
    if (!out.plan.error.empty()) {
        out.error = "保存先 " + out.folder + " の一覧を読めません：" + out.plan.error;
        return out;
    }
    if (job.dryRun || !out.plan.futureName.empty() || !out.plan.clockName.empty())
        return out;
    auto ledgerTrouble = [&](const std::string& why) {
        out.ledgerErrors.push_back(why);
        if (log)
            log("保存期間の規則による削除：" + why, -1);
    };
    std::unique_ptr<FolderLock> calls;
    auto lockedSince = std::chrono::steady_clock::now();
    for (const Doomed& planned : out.plan.deletions) {
        if (job.goOn && !job.goOn())
            break;
        if (!calls || std::chrono::steady_clock::now() - lockedSince > kHoldCallsFor) {
            calls.reset();
            LockResult taken = folder.lock(FolderLockKind::Calls, kCallsLockWait);
            if (!taken.lock) {
                const std::string why = taken.busy ? "保存先の通話を別の処理が変更しています"
                                                   : "保存先をロックできません：" + taken.error;
                out.failed.push_back(planned.name + ": " + why);
                if (log)
                    log("保存期間の規則による削除を中断しました（" + why + "）", -1);
                break;
            }
            calls = std::move(taken.lock);
            lockedSince = std::chrono::steady_clock::now();
        }
        // The record as it is now, also for a call listed without one: it may have been written,
        // protected or replaced since the listing. A listed record that has gone is being
        // replaced.
        Doomed d = planned;
        const std::string record = recordNameFor(d.name);
        const RecordLook now = lookAt(folder, d.name, record, !d.record.empty());
        if (now.state == RecordLook::State::Unreadable || now.isProtected)
            continue;
        if (job.rule.ownOnly) {
            const std::optional<RecordingName> name = parseRecordingName(d.name);
            if (!name || ownerOf(name->serial, now, me) != Owner::Mine)
                continue;
        }
        d.record = now.state == RecordLook::State::Read ? record : std::string();
        std::string why;
        // The call's other files first: one that stays is left with the call whole beside it.
        bool othersGone = true;
        for (const std::string& other : d.others)
            if (!folder.remove(other, why)) {
                othersGone = false;
                out.failed.push_back(other + ": " + why);
                if (log)
                    log("保存期間の規則による録音の削除に失敗しました：" + other + "（" + why +
                            "）",
                        -1);
                break;
            }
        if (!othersGone)
            continue;
        if (!folder.remove(d.name, why)) {
            out.failed.push_back(d.name + ": " + why);
            if (log)
                log("保存期間の規則による録音の削除に失敗しました：" + d.name + "（" + why + "）",
                    -1);
            continue;
        }
        out.deleted.push_back(d);
        if (log)
            log(deletionLogText(d, job.rule), 0);
        // Once the call is gone: its record that might stay is no call.
        if (job.ledger) {
            const nlohmann::json fields = {
                {"call", d.name}, {"rule", ruleInWords(d, job.rule)}, {"by", "retention"}};
            if (std::string why = job.ledger->write(ledger_event::kDeleted, fields); why.empty())
                ++out.ledgerLines;
            else
                ledgerTrouble(why);
        }

        if (!d.record.empty() && !folder.remove(d.record, why)) {
            out.failed.push_back(d.record + ": " + why);
            if (log)
                log("保存期間の規則による通話記録の削除に失敗しました：" + d.record + "（" + why +
                        "）",
                    -1);
        }
        for (const std::string& part : d.recordParts)
            folder.remove(part, why);
    }
    calls.reset();
    // Also with nothing deleted: a run that was stopped after its lines left them unpublished.
    if (job.ledger)
        if (std::string why = job.ledger->publish(folder); !why.empty())
            ledgerTrouble(why);
    return out;
}

RetentionLog operationLogIn(const std::string& logFolder) {
    ::mkdir(logFolder.c_str(), 0755);
    auto opened = std::make_shared<OperationLog>();
    if (!opened->openToAppend(logFolder + "/" +
                              OperationLog::fileNameFor(Clock::system().localNow())))
        return {};
    return [opened](const std::string& text, int number) { opened->write(text, number); };
}

} // namespace telq::archive
