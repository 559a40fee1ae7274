#include "archive/Retention.h"

#include "archive/CallRecord.h"
#include "archive/RecordingName.h"
#include "core/FileOps.h"
#include "core/OperationLog.h"
#include "delivery/SaveLocation.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace telq::archive {

namespace {

// Records are a few kilobytes; one much larger is no record of ours.
constexpr std::size_t kMaxRecordBytes = 1 << 20;

struct Candidate {
    std::string name;
    std::string record;
    std::uint64_t bytes = 0;
    std::time_t start = 0;
};

enum class Protection { None, Protected, Unreadable };

Protection protectionOf(Folder& folder, const Candidate& c) {
    if (c.record.empty())
        return Protection::None;
    std::string json;
    if (!folder.read(c.record, kMaxRecordBytes, json))
        return Protection::Unreadable;
    ParsedRecord parsed = parseCallRecord(json, c.name);
    if (!parsed.record)
        return Protection::Unreadable;
    return parsed.record->isProtected ? Protection::Protected : Protection::None;
}

std::int64_t ageDays(std::time_t start, std::time_t now) {
    return static_cast<std::int64_t>((now - start) / 86400);
}

} // namespace

RetentionPlan planRetention(Folder& folder, const std::string& serialText,
                            const RetentionRule& rule, std::time_t now) {
    RetentionPlan plan;
    std::vector<FolderEntry> entries;
    if (!folder.list(entries, plan.error))
        return plan;
    std::map<std::string, std::uint64_t> sizes;
    for (const FolderEntry& e : entries) {
        sizes[e.name] = e.size;
        plan.folderBytes += e.size;
    }

    std::vector<Candidate> own;
    std::time_t latest = 0;
    for (const FolderEntry& e : entries) {
        std::optional<RecordingName> parsed = parseRecordingName(e.name);
        if (!parsed)
            continue;
        const std::time_t start = startTime(*parsed);
        // Any recording, also another PC's: a date after now means a clock is wrong.
        if (start > now && (plan.futureName.empty() || start > latest)) {
            plan.futureName = e.name;
            latest = start;
        }
        if (rule.ownOnly && parsed->serial != serialText)
            continue;
        Candidate c{e.name, {}, e.size, start};
        if (auto it = sizes.find(recordNameFor(e.name)); it != sizes.end()) {
            c.record = it->first;
            c.bytes += it->second;
        }
        own.push_back(std::move(c));
    }
    if (!plan.futureName.empty() || !rule.active())
        return plan;
    std::sort(own.begin(), own.end(), [](const Candidate& a, const Candidate& b) {
        return a.start != b.start ? a.start < b.start : a.name < b.name;
    });

    // The records are read only for what would go, oldest first.
    auto take = [&](const Candidate& c, RetentionReason reason) {
        switch (protectionOf(folder, c)) {
        case Protection::Protected:
            return false;
        case Protection::Unreadable:
            plan.unreadable.push_back(c.name);
            return false;
        case Protection::None:
            break;
        }
        plan.deletions.push_back(
            {c.name, c.record, c.bytes, c.start, ageDays(c.start, now), reason});
        return true;
    };
    std::uint64_t remaining = plan.folderBytes;
    std::size_t next = 0;
    if (rule.keepDays > 0) {
        const std::int64_t limit = static_cast<std::int64_t>(rule.keepDays) * 86400;
        for (; next < own.size() && now - own[next].start > limit; ++next)
            if (take(own[next], RetentionReason::Age))
                remaining -= own[next].bytes;
    }
    if (rule.keepGB > 0) {
        const std::uint64_t limit = static_cast<std::uint64_t>(rule.keepGB) * kBytesPerGB;
        for (; next < own.size() && remaining > limit; ++next)
            if (take(own[next], RetentionReason::Size))
                remaining -= own[next].bytes;
        plan.overLimit = remaining > limit;
    }
    return plan;
}

std::string deletionLogText(const Doomed& d, const RetentionRule& rule) {
    const std::string which = d.reason == RetentionReason::Age
                                  ? "KeepDays=" + std::to_string(rule.keepDays)
                                  : "KeepGB=" + std::to_string(rule.keepGB);
    return "保存期間の規則により録音を削除しました：" + d.name + "（経過 " +
           std::to_string(d.ageDays) + " 日、" + which + "）";
}

std::string futureStopLogText(const RetentionOutcome& outcome) {
    return "保存先 " + outcome.folder + " に未来の日付の録音 " + outcome.plan.futureName +
           " があるため、保存期間の規則による削除をしませんでした。PCの時計を確認してください。";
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
    Folder& folder = *opened.folder;
    out.plan = planRetention(folder, job.serialText, job.rule, job.now);
    if (!out.plan.error.empty()) {
        out.error = "保存先 " + out.folder + " の一覧を読めません：" + out.plan.error;
        return out;
    }
    if (job.dryRun || !out.plan.futureName.empty())
        return out;
    for (const Doomed& d : out.plan.deletions) {
        if (job.goOn && !job.goOn())
            break;
        // Protected (or rewritten) since the plan was made: it stays.
        if (!d.record.empty() &&
            protectionOf(folder, {d.name, d.record, d.bytes, d.start}) != Protection::None)
            continue;
        std::string why;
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
        if (!d.record.empty() && !folder.remove(d.record, why)) {
            out.failed.push_back(d.record + ": " + why);
            if (log)
                log("保存期間の規則による通話記録の削除に失敗しました：" + d.record + "（" + why +
                        "）",
                    -1);
        }
    }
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
