/*
 * Judges every recorder once and reports the result as a plugin line or a JSON object, with the
 * status as return value. The calls come from the rescanned index and the reports from the records
 * folder; both are fed to a monitor, which is judged and then read through a snapshot. The
 * snapshot is folded into lists of PC names per condition, and status, summary and counts are all
 * derived from those lists. Whatever prevents a judgement ends in UNKNOWN, so missing data does
 * not pass for good health.
 */
#include "tools/HealthCommand.h"

#include "archive/CallIndex.h"
#include "archive/CallList.h"
#include "archive/CallRecord.h"
#include "tools/TerminalText.h"
#include "web/RecorderMonitor.h"
#include "web/Users.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace telq::tools {

namespace {

using Json = nlohmann::ordered_json;
constexpr std::size_t kNamesShown = 5; // of each condition, on the line

// Any value outside the three cases, kHealthUnknown included, is named UNKNOWN.
const char* statusName(int status) {
    switch (status) {
    case kHealthOk:
        return "OK";
    case kHealthWarning:
        return "WARNING";
    case kHealthCritical:
        return "CRITICAL";
    }
    return "UNKNOWN";
}

// The reason goes to standard output, where the normal result is printed too, so a reader finds an
// answer there in both cases. The JSON form has only status, code and summary, so its readers must
// not expect counts or recorders when the code is 3.
int unknown(const std::string& why, bool json) {
    if (json) {
        Json j;
        j["status"] = statusName(kHealthUnknown);
        j["code"] = kHealthUnknown;
        j["summary"] = why;
        std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    } else {
        std::printf("UNKNOWN - %s\n", printable(why).c_str());
    }
    return kHealthUnknown;
}

// Keeps the line short when many recorders share a condition: seven PCs a to g give "a, b, c, d,
// e, +2", and exactly five give no remainder.
std::string names(const std::vector<std::string>& pcs) {
    std::string out;
    for (std::size_t i = 0; i < pcs.size() && i < kNamesShown; ++i)
        out += (i ? ", " : "") + printable(pcs[i]);
    if (pcs.size() > kNamesShown)
        out += ", +" + std::to_string(pcs.size() - kNamesShown);
    return out;
}

} // namespace

int health(const web::ServiceConfig& config, bool json) {
    if (config.folder.empty())
        return unknown("no folder: set Folder in the settings or give --folder", json);
    std::error_code ec;
    if (!std::filesystem::is_directory(config.stateDir, ec))
        return unknown(config.stateDir + ": no such folder (see --state)", json);

    // The calls, through the service's index: what changed since its last rescan is read.
    std::string error;
    std::unique_ptr<archive::Folder> folder =
        web::openServedFolder(config.folder, config.credentials, {}, error);
    if (!folder)
        return unknown(error, json);
    const std::string indexPath = config.stateDir + "/calls.sqlite";
    if (error = web::keepPrivate(indexPath, true); !error.empty())
        return unknown(error, json);
    archive::CallIndex index;
    if (error = index.open(indexPath); !error.empty())
        return unknown(error, json);
    // The rescan must succeed before the calls are loaded, or the recorders would be judged by
    // outdated calls.
    const archive::RescanResult rescan = index.rescan(*folder, false);
    if (!rescan.ok)
        return unknown("the folder cannot be read: " + folder->key() + ": " + rescan.error, json);
    const archive::CallList calls = archive::CallList::load(index, {folder->key()});

    // The records, judged as the service does, with what it keeps; nothing is written back.
    web::RecorderMonitor monitor({.thresholds = config.conditions,
                                  .clock = nullptr,
                                  .stateFile = config.stateDir + "/recorders.json",
                                  .keep = false});
    // A failed load is only a warning on standard error: the judgement goes on without the kept
    // conditions, and standard output still holds a single result.
    if (error = monitor.load(); !error.empty())
        std::fprintf(stderr, "telq-archive: %s\n", error.c_str());
    std::unique_ptr<archive::Folder> records =
        web::openRecordersFolder(config.folder, config.credentials, error);
    if (!records)
        return unknown(error, json);
    const web::RecordsRead read = monitor.read(*records);
    if (read.outcome == archive::ReadOutcome::Failed)
        return unknown("the recorders' records cannot be read: " + read.error, json);
    // One reading of the clock is used for the call facts and for every age in the list, so the
    // figures agree with each other.
    const std::time_t now = std::time(nullptr);
    // Order matters: the records and the call facts go in first, judge() works on them, and the
    // snapshot is taken last.
    monitor.setCalls(web::CallFacts::of(calls, config.conditions, now));
    monitor.judge();

    // Indexed by the numeric value of the condition, so the values in kConditions must run from 0
    // without gaps up to its size minus one.
    std::vector<std::vector<std::string>> holding(web::kConditions.size());
    std::size_t shown = 0, hidden = 0;
    Json list = Json::array();
    for (const web::RecorderView& v : monitor.snapshot()) {
        Json r;
        r["pc"] = v.pc;
        r["state"] = v.state;
        r["reported_at"] = archive::isoLocalTime(v.reportedAt);
        r["seconds_since_report"] = static_cast<std::int64_t>(now - v.reportedAt);
        r["hidden"] = v.hidden;
        if (!v.statusError.empty())
            r["record_error"] = v.statusError;
        Json held = Json::object();
        // The start time is dereferenced only for a condition that holds, so JSON readers see just
        // the active conditions, each with the time it began.
        for (web::Condition c : web::kConditions)
            if (v.holds(c))
                held[std::string(web::conditionName(c))] =
                    archive::isoLocalTime(*v.since[static_cast<std::size_t>(c)]);
        r["conditions"] = std::move(held);
        list.push_back(std::move(r));
        // A hidden recorder has been silent for a week and was put aside by an admin.
        if (v.hidden) {
            // Hidden recorders stay in the JSON list but are skipped here, before the name lists
            // are filled. They therefore cannot raise the status and do not count as recorders in
            // the summary.
            ++hidden;
            continue;
        }
        ++shown;
        for (web::Condition c : web::kConditions)
            if (v.holds(c))
                holding[static_cast<std::size_t>(c)].push_back(v.pc);
    }
    auto count = [&](web::Condition c) { return holding[static_cast<std::size_t>(c)].size(); };

    int status = kHealthOk;
    // The worst condition decides: one Silent or Save makes the result CRITICAL whatever else
    // holds, and any other condition alone gives WARNING. With no condition held by a shown
    // recorder the status stays OK, also when there are no recorders at all. The casts give
    // std::max two arguments of the same type.
    for (web::Condition c : web::kConditions)
        if (count(c) > 0)
            status = std::max(status, c == web::Condition::Silent || c == web::Condition::Save
                                          ? int(kHealthCritical)
                                          : int(kHealthWarning));
    std::string summary = std::to_string(shown) + (shown == 1 ? " recorder, " : " recorders, ");
    const std::size_t silent = count(web::Condition::Silent);
    // Silence is always mentioned, even when there is none, while the other conditions appear only
    // if held. Three shown recorders with PC1 silent and one more hidden give "3 recorders, 1
    // silent (PC1), 1 hidden".
    summary += silent == 0
                   ? "none silent"
                   : std::to_string(silent) + " silent (" +
                         names(holding[static_cast<std::size_t>(web::Condition::Silent)]) + ")";
    for (web::Condition c : web::kConditions)
        if (c != web::Condition::Silent && count(c) > 0)
            summary += ", " + std::string(web::conditionName(c)) + " (" +
                       names(holding[static_cast<std::size_t>(c)]) + ")";
    if (hidden > 0)
        summary += ", " + std::to_string(hidden) + " hidden";
    std::string perf = "recorders=" + std::to_string(shown);
    // Zero counts are written too, so each run reports the same set of values and a graph drawn
    // from them has no gaps.
    for (web::Condition c : web::kConditions)
        perf += " " + std::string(web::conditionName(c)) + "=" + std::to_string(count(c));
    perf += " hidden=" + std::to_string(hidden);

    if (json) {
        Json j;
        j["status"] = statusName(status);
        j["code"] = status;
        j["summary"] = summary;
        // The same numbers as in the performance text, as JSON members; the text after the bar is
        // not part of the JSON form.
        Json counts;
        counts["recorders"] = shown;
        for (web::Condition c : web::kConditions)
            counts[std::string(web::conditionName(c))] = count(c);
        counts["hidden"] = hidden;
        j["counts"] = std::move(counts);
        j["recorders"] = std::move(list);
        std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    } else {
        std::printf("%s - %s | %s\n", statusName(status), summary.c_str(), perf.c_str());
    }
    return status;
}

} // namespace telq::tools
