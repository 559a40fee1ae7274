/*
 * Applies the retention rule to the save folder once and reports what was deleted, kept or
 * refused. Settings and command words fill a job, runRetention plans and carries it out, and
 * everything after that call only reports what has already happened. A dry run has no ledger and
 * no operation log and prints the planned deletions instead. Reasons that stop the whole run are
 * handled first and exit with 1; notes about single recordings follow.
 */
#include "tools/PruneCommand.h"

#include "archive/Retention.h"
#include "tools/FolderJob.h"
#include "tools/LocalTime.h"

#include <cstdio>
#include <ctime>
#include <memory>

namespace telq::host {

namespace {

using tools::localText;

// Names the limit that chose each recording, for example KeepDays=90 for one that is too old. The
// temporary strings live until the end of the printf statement, so their c_str() pointers stay
// valid for the call.
void printAll(const std::vector<archive::Doomed>& list, const archive::RetentionRule& rule) {
    for (const archive::Doomed& d : list)
        std::printf("%s  %lld days  %s  %s\n", localText(d.start).c_str(),
                    static_cast<long long>(d.ageDays),
                    d.reason == archive::RetentionReason::Age
                        ? ("KeepDays=" + std::to_string(rule.keepDays)).c_str()
                        : ("KeepGB=" + std::to_string(rule.keepGB)).c_str(),
                    d.name.c_str());
}

} // namespace

int runPrune(const std::vector<std::string>& args, const std::string& iniPath,
             const std::string& logFolder) {
    bool dryRun = false;
    bool force = false;
    for (const std::string& a : args) {
        if (a == "--dry-run") {
            dryRun = true;
        } else if (a == "--force") {
            force = true;
        } else {
            std::fprintf(stderr,
                         "telq-host: unknown argument '%s' for prune\n"
                         "Try 'telq-host --help'.\n",
                         a.c_str());
            return 2;
        }
    }

    const IniFile ini = loadSettings(iniPath);
    archive::RetentionJob job;
    job.rule.keepDays = readProfileInt(ini.value("Retention", "KeepDays"), 0);
    job.rule.keepGB = readProfileInt(ini.value("Retention", "KeepGB"), 0);
    // Unlike the two limits, which fall back to 0 and so to no rule, this one falls back to 1: a
    // settings file that does not mention it restricts the rule to own recordings.
    job.rule.ownOnly = readProfileInt(ini.value("Retention", "OwnOnly"), 1) != 0;
    fillFolderJob(job, ini, iniPath, dryRun);
    job.trustClock = force;
    // The ledger is for real deletions; a dry run leaves the pointer empty.
    if (!dryRun)
        job.ledger =
            std::make_shared<archive::CallLedger>(archive::ledgerPlacesForIni(iniPath, job.pc));
    // A missing rule is a valid setting, so the status is 0, and the operation log has not been
    // opened yet.
    if (!job.rule.active()) {
        std::fprintf(stderr,
                     "telq-host: no retention rule is set in %s ([Retention] KeepDays and KeepGB "
                     "are 0): nothing is deleted\n",
                     iniPath.c_str());
        return 0;
    }

    const archive::RetentionLog log = operationLogUnlessDry(logFolder, dryRun);
    const archive::RetentionOutcome out = archive::runRetention(job, log);
    // The first of three stops, each of which prints its reason, logs it with -1 where a log is
    // open, and returns 1 before any list is printed.
    if (!out.error.empty()) {
        std::fprintf(stderr, "telq-host: %s\n", out.error.c_str());
        if (log)
            log("保存期間の規則を実行できません：" + out.error, -1);
        return 1;
    }
    if (!out.plan.futureName.empty()) {
        std::fprintf(stderr,
                     "telq-host: %s holds a recording dated in the future (%s): nothing is "
                     "deleted until the clocks are right\n",
                     out.folder.c_str(), out.plan.futureName.c_str());
        if (log)
            log(archive::futureStopLogText(out), -1);
        return 1;
    }
    if (!out.plan.clockName.empty()) {
        std::fprintf(stderr,
                     "telq-host: even the newest recording the rule may delete in %s is past "
                     "KeepDays=%d (%s): is this PC's clock ahead? Nothing is deleted; --force "
                     "deletes by this PC's clock\n",
                     out.folder.c_str(), job.rule.keepDays, out.plan.clockName.c_str());
        if (log)
            log(archive::clockStopLogText(out, job.rule), -1);
        return 1;
    }
    // Not a stop: the recordings are kept, the note is logged with 0 instead of -1, and the report
    // goes on.
    if (!out.plan.unknownOwner.empty()) {
        std::fprintf(stderr,
                     "telq-host: kept %zu recording(s) that cannot be told this PC's: their serial "
                     "text is shared by other PCs and no call record names their PC (e.g. %s)\n",
                     out.plan.unknownOwner.size(), out.plan.unknownOwner.front().c_str());
        if (log)
            log(archive::unknownOwnerLogText(out), 0);
    }
    // In a real run this lists only what was actually deleted; recordings that were planned but
    // could not be removed appear among the failures below.
    printAll(dryRun ? out.plan.deletions : out.deleted, job.rule);
    for (const std::string& name : out.plan.unreadable)
        std::fprintf(stderr, "telq-host: kept, its call record cannot be read: %s\n", name.c_str());
    for (const std::string& failed : out.failed)
        std::fprintf(stderr, "telq-host: not deleted: %s\n", failed.c_str());
    // Staying above the size limit is reported but does not change the exit status, since nothing
    // more may be deleted.
    if (out.plan.overLimit)
        std::fprintf(stderr, "telq-host: %s stays above KeepGB=%d: nothing more may be deleted\n",
                     out.folder.c_str(), job.rule.keepGB);
    for (const std::string& why : out.ledgerErrors)
        std::fprintf(stderr, "telq-host: the ledger: %s\n", why.c_str());
    if (std::fflush(stdout) != 0)
        return 1;
    // Only failed deletions and ledger errors make the status 1; recordings kept because of an
    // unreadable record or an unknown owner do not.
    return out.failed.empty() && out.ledgerErrors.empty() ? 0 : 1;
}

} // namespace telq::host
