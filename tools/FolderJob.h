#pragma once
// What prune and compress both take from the settings: the folder they work on, the folders they
// never touch, this PC's serial text, and the operation log they write to unless only asked.
#include "archive/Retention.h"
#include "core/FileMode.h"
#include "core/IniFile.h"
#include "core/Paths.h"
#include "core/RecFileName.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace telq::host {

template <typename Job>
void fillFolderJob(Job& job, const IniFile& ini, const std::string& iniPath, bool dryRun) {
    job.location = ini.value("RecFileInfo", "RecFileSaveLocation").value_or("");
    if (job.location.empty())
        job.location = paths::workRoot();
    job.iniPath = iniPath;
    job.offLimits = {paths::workFolder(), paths::outboxFolder()};
    job.serialText = recSerialText(ini.value("DevInfoMain", "DeviceName").value_or("TEL-Q_00000"),
                                   ini.value("DevInfoMain", "SerialNumber").value_or("00000"));
    job.now = std::time(nullptr);
    job.dryRun = dryRun;
}

// The settings at `iniPath`, with the file mode they give to what is created from now on.
inline IniFile loadSettings(const std::string& iniPath) {
    IniFile ini;
    ini.load(iniPath);
    filemode::setCreated(filemode::fromSettings(ini)); // new files, and a log of the day
    return ini;
}

// The operation log of the day, unless the run only says what it would do.
inline archive::RetentionLog operationLogUnlessDry(const std::string& logFolder, bool dryRun) {
    archive::RetentionLog log;
    if (dryRun)
        return log;
    log = archive::operationLogIn(logFolder);
    if (!log)
        std::fprintf(stderr, "telq-host: the operation log in %s cannot be opened\n",
                     logFolder.c_str());
    return log;
}

} // namespace telq::host
