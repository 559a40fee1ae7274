#pragma once
// File operations the recorder needs to be all-or-nothing.
#include <string>

namespace telq::fileops {

// Copies `from` to `to`, replacing `to`. The copy is written under a temporary name beside `to`,
// flushed, then renamed, so `to` is never a partial file. 0 or an errno value.
int copyReplacing(const std::string& from, const std::string& to);

// Renames `from` to `to` unless `to` exists. 0 or an errno value.
int renameNoReplace(const std::string& from, const std::string& to);

} // namespace telq::fileops
