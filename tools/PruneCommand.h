#pragma once
// telq-host prune: applies the recorder's retention rule ([Retention] in its settings) to the
// save folder now, or with --dry-run lists what it would delete.
#include <string>
#include <vector>

namespace telq::host {

// `args` are the words after "prune"; `iniPath` the recorder's settings file and `logFolder` its
// operation log, where each deletion is written. Returns the exit status; prints one line per
// recording (deleted, or to be deleted) on standard output and problems on standard error.
int runPrune(const std::vector<std::string>& args, const std::string& iniPath,
             const std::string& logFolder);

} // namespace telq::host
