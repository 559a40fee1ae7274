#pragma once
// telq-host compress: converts this PC's recordings older than [Archive] CompressAfterDays to
// [Archive] Format now, as the recorder does once a day, or with --dry-run lists what it would
// convert.
#include <string>
#include <vector>

namespace telq::host {

// `args` are the words after "compress"; `iniPath` the recorder's settings file and `logFolder`
// its operation log, where each conversion is written. Returns the exit status; prints one line
// per recording (converted, or to be converted) on standard output and problems on standard
// error.
int runCompressCommand(const std::vector<std::string>& args, const std::string& iniPath,
                       const std::string& logFolder);

} // namespace telq::host
