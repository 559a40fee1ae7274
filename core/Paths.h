#pragma once
// The program's places: the INI file and log folder beside the executable for a development build
// or a portable copy, else in the user's XDG folders; the work root under the user's home.
#include <functional>
#include <optional>
#include <string>

namespace telq::paths {

// Full path of the running executable; nullopt when the system cannot tell.
std::optional<std::string> executablePath();

// "<folder>/<name without its last extension>.ini", as a Windows profile file would be named.
std::string iniPathFor(const std::string& executable);

// "<folder>/log"
std::string logFolderFor(const std::string& executable);

// Where the settings file and the operation log of one executable live.
struct Places {
    std::string ini;       // the INI file
    std::string logFolder; // the folder of the daily log files
    bool besideExecutable = true;
    bool operator==(const Places&) const = default;
};

using EnvLookup = std::function<const char*(const char*)>;

// The folder this build installs its programs into (<install prefix>/bin).
extern const char* const kInstallBindir;

// True when the executable lives where installed programs live: under /usr (/usr/local too) or
// /opt, or in `installBindir`. Such a copy keeps no files beside itself unless told to.
bool inSystemPrefix(const std::string& executable,
                    const std::string& installBindir = kInstallBindir);

// What the executable's own folder offers.
struct FolderFacts {
    bool takesFiles = false; // a file can be created there
    bool hasIni = false;     // the executable's INI is already there (a portable copy)
};

// The choice alone. Beside the executable when its folder takes files and either the INI is
// already there or the executable is not in a system prefix (a development build, a copy in the
// user's folders). Otherwise $XDG_CONFIG_HOME/telq-recorder/<name>.ini and
// $XDG_STATE_HOME/telq-recorder/log, with ~/.config and ~/.local/state when a variable is unset,
// empty or not absolute.
Places placesFor(const std::string& executable, FolderFacts folder, const EnvLookup& env,
                 const std::string& home, const std::string& installBindir = kInstallBindir);

// The facts of the executable's folder, looked at for real. The folder is only tried for files
// when the answer matters: an installed copy without an INI beside it never writes there.
FolderFacts folderFactsFor(const std::string& executable,
                           const std::string& installBindir = kInstallBindir);

// True when a file can be created in `folder`. Tried for real: root passes every permission
// check, but not a read-only file system.
bool folderTakesFiles(const std::string& folder);

// The places of this executable for this user, the XDG folders created (mode 0700) when they are
// used; nullopt when neither beside the executable nor in the XDG folders can a file be created.
std::optional<Places> settingsPlaces(const std::string& executable,
                                     const std::string& installBindir = kInstallBindir);

// The user's home: $HOME, else the account's home from the password database, else "/".
std::string homeFolder();

// $HOME/TELQ (the account's home from the password database when HOME is unset or empty).
std::string workRoot();
std::string workFolder(); // workRoot()/rectmp
// workRoot()/outbox: recordings waiting for a save folder on a share.
std::string outboxFolder();

// `text` with the password of a share address's "user:password@" (smb://, \\ or //) replaced
// by "***", for the log, messages and the shared block.
std::string withoutPassword(const std::string& text);

} // namespace telq::paths
