#pragma once
// The program's fixed places: the INI file and log folder beside the executable, the work root
// under the user's home.
#include <optional>
#include <string>

namespace telq::paths {

// Full path of the running executable; nullopt when the system cannot tell.
std::optional<std::string> executablePath();

// "<folder>/<name without its last extension>.ini", as a Windows profile file would be named.
std::string iniPathFor(const std::string& executable);

// "<folder>/log"
std::string logFolderFor(const std::string& executable);

// $HOME/TELQ (the account's home from the password database when HOME is unset or empty).
std::string workRoot();
std::string workFolder(); // workRoot()/rectmp

} // namespace telq::paths
