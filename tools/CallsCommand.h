#pragma once
// telq-host calls: the calls of the save folder (local, or a share read through SMB with the
// delivery's credentials) and the outbox, from the call index (rescanned first), newest first.
#include <string>
#include <vector>

namespace telq::host {

// `args` are the words after "calls"; `iniPath` the recorder's settings file. Returns the exit
// status; prints the list on standard output and problems on standard error.
int runCalls(const std::vector<std::string>& args, const std::string& iniPath);

} // namespace telq::host
