/*
 * Builds a conversion job from the command words and the settings, hands it to the archive code,
 * and turns the outcome into printed lines and an exit status. A dry run goes through the same
 * call but gets neither a ledger nor an operation log, and prints the plan instead of the results.
 * Settings are loaded first, because that also sets the mode for files created afterwards. A bad
 * argument exits with 2, a stopped or partly failed run with 1, and a rule that converts nothing
 * with 0.
 */
#include "tools/CompressCommand.h"

#include "archive/Compress.h"
#include "tools/FolderJob.h"
#include "tools/LocalTime.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <unistd.h>

namespace telq::host {

namespace {

// For tests of runs that meet: TELQ_TEST_COMPRESS_PAUSE=<step>:<file> holds the run each time a
// call reaches <step> (Read, Encoded, PartWritten, Renamed, RecordWritten, WavRemoved): it writes
// the WAV's name into <file> and goes on once the file is gone (at most after two minutes).
std::function<void(archive::CompressStep, const std::string&)> pauseFromEnvironment() {
    // An unset variable becomes empty text, which has no colon, so normal runs get an empty
    // function and no pause.
    const char* pause = std::getenv("TELQ_TEST_COMPRESS_PAUSE");
    const std::string text = pause ? pause : "";
    // The split is at the first colon, so the file's path may itself contain colons:
    // "Read:/tmp/a:b" pauses at Read with the file /tmp/a:b.
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return {};
    static const std::map<std::string, archive::CompressStep> steps = {
        {"Read", archive::CompressStep::Read},
        {"Encoded", archive::CompressStep::Encoded},
        {"PartWritten", archive::CompressStep::PartWritten},
        {"Renamed", archive::CompressStep::Renamed},
        {"RecordWritten", archive::CompressStep::RecordWritten},
        {"WavRemoved", archive::CompressStep::WavRemoved},
    };
    const auto step = steps.find(text.substr(0, colon));
    if (step == steps.end())
        return {};
    // The step and the path are captured by value because the returned function outlives this
    // call's local variables.
    return [at = step->second, file = text.substr(colon + 1)](archive::CompressStep reached,
                                                              const std::string& wav) {
        if (reached != at)
            return;
        // The temporary stream is closed at the end of this statement, so the name is written out
        // before the wait starts. If the file could not be created, access fails at once and the
        // run goes on without waiting.
        std::ofstream(file) << wav << "\n";
        // 12000 rounds of 10000 microseconds make the limit of 120 seconds.
        for (int i = 0; i < 12000 && ::access(file.c_str(), F_OK) == 0; ++i)
            ::usleep(10000);
    };
}

// Serves both the planned and the converted list, so a dry run prints its lines in the same form
// as a real run.
void printAll(const std::vector<archive::Conversion>& list) {
    for (const archive::Conversion& c : list)
        std::printf("%s  %lld days  %s  %s\n", tools::localText(c.start).c_str(),
                    static_cast<long long>(c.ageDays), c.wav.c_str(), c.name.c_str());
}

} // namespace

int runCompressCommand(const std::vector<std::string>& args, const std::string& iniPath,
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
                         "telq-host: unknown argument '%s' for compress\n"
                         "Try 'telq-host --help'.\n",
                         a.c_str());
            return 2;
        }
    }

    // Has to precede the ledger and the operation log, which are then created with the file mode
    // the settings ask for.
    const IniFile ini = loadSettings(iniPath);
    archive::CompressJob job;
    // With the fallbacks used here, a settings file without an [Archive] section means wav and 0
    // days, which the check below reports as nothing to convert.
    job.rule =
        archive::compressRuleOf(ini.value("Archive", "Format").value_or("wav"),
                                readProfileInt(ini.value("Archive", "CompressAfterDays"), 0),
                                readProfileInt(ini.value("Archive", "KeepProtectedAsWav"), 0) != 0);
    fillFolderJob(job, ini, iniPath, dryRun);
    job.trustClock = force;
    // A dry run must leave no trace, so its job keeps an empty ledger pointer.
    if (!dryRun)
        job.ledger =
            std::make_shared<archive::CallLedger>(archive::ledgerPlacesForIni(iniPath, job.pc));
    job.stepDone = pauseFromEnvironment();
    // Having no active rule is a valid setting and not an error, hence status 0. The test comes
    // before the operation log is opened, so such a run does not touch the log.
    if (!job.rule.active()) {
        std::fprintf(stderr,
                     "telq-host: recordings stay WAV by the settings in %s ([Archive] Format is "
                     "wav or CompressAfterDays is 0): nothing is converted\n",
                     iniPath.c_str());
        return 0;
    }

    const archive::RetentionLog log = operationLogUnlessDry(logFolder, dryRun);
    const archive::CompressOutcome out = archive::runCompress(job, archive::archiveEncoder(), log);
    // Any of these three texts means that the run was stopped as a whole. They are tested in
    // order, so an error hides a future date, and a future date hides the doubt about this PC's
    // clock.
    if (!out.error.empty() || !out.futureName.empty() || !out.clockName.empty()) {
        if (!out.error.empty())
            std::fprintf(stderr, "telq-host: %s\n", out.error.c_str());
        else if (!out.futureName.empty())
            std::fprintf(stderr,
                         "telq-host: %s holds a recording dated in the future (%s): nothing is "
                         "converted until the clocks are right\n",
                         out.folder.c_str(), out.futureName.c_str());
        else
            std::fprintf(stderr,
                         "telq-host: even the newest recording of this PC in %s is past "
                         "CompressAfterDays=%d (%s): is this PC's clock ahead? Nothing is "
                         "converted; --force converts by this PC's clock\n",
                         out.folder.c_str(), job.rule.afterDays, out.clockName.c_str());
        // The log is an empty function in a dry run or when it could not be opened, and calling an
        // empty std::function throws.
        if (log)
            for (const auto& [text, number] : archive::compressLogLines(out))
                log(text, number);
        return 1;
    }
    for (const std::string& name : out.finished)
        std::printf("finished a conversion an earlier run left: %s\n", name.c_str());
    for (const std::string& name : out.undone)
        std::printf("took back a conversion an earlier run left: %s\n", name.c_str());
    printAll(dryRun ? out.planned : out.converted);
    // Recordings kept for this reason are only reported and do not change the exit status. The
    // example uses front(), which needs the check for a non-empty list.
    if (!out.unknownOwner.empty())
        std::fprintf(stderr,
                     "telq-host: kept %zu recording(s) as WAV that cannot be told this PC's: their "
                     "serial text is shared by other PCs and no call record names their PC (e.g. "
                     "%s)\n",
                     out.unknownOwner.size(), out.unknownOwner.front().c_str());
    for (const std::string& name : out.tidied)
        std::printf("removed what an earlier run left: %s\n", name.c_str());
    for (const std::string& later : out.postponed)
        std::fprintf(stderr, "telq-host: left for a later run: %s\n", later.c_str());
    for (const std::string& failed : out.failed)
        std::fprintf(stderr, "telq-host: not converted: %s\n", failed.c_str());
    for (const std::string& why : out.ledgerErrors)
        std::fprintf(stderr, "telq-host: the ledger: %s\n", why.c_str());
    if (std::fflush(stdout) != 0)
        return 1;
    // Postponed recordings are left out on purpose, since a later run takes them up; only failed
    // conversions and ledger errors turn the status into 1.
    return out.failed.empty() && out.ledgerErrors.empty() ? 0 : 1;
}

} // namespace telq::host
