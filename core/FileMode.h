#pragma once
// The rights of the recordings, call records and logs the recorder creates in local folders: the
// owner's alone, unless the settings let the owner's group read them ([RecFileInfo] FileMode=0640)
// for an office whose tools read the calls. A share gives its files the server's rights.
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace telq {
class IniFile;
}

namespace telq::filemode {

inline constexpr mode_t kOwnerOnly = 0600;
inline constexpr mode_t kGroupReads = 0640;

inline constexpr const char* kSection = "RecFileInfo";
inline constexpr const char* kKey = "FileMode";

// "0600" or "0640" (the leading 0 may be left out); nullopt for any other text.
std::optional<mode_t> parse(std::string_view text);
// The setting in the INI; kOwnerOnly where it is absent or reads as neither.
mode_t fromSettings(const IniFile& ini);

// The mode this process gives the files it creates; kOwnerOnly until set. Set once at start-up,
// before the first file (the log); read from any thread.
mode_t created();
void setCreated(mode_t mode);

// Gives `fd`, a file this process has just created or filled anew, the mode `mode` exactly,
// whatever the umask. A file system without Unix rights (FAT, a CIFS mount) refuses or ignores
// it and its own rules stand. 0 or an errno value.
int apply(int fd, mode_t mode = created());

} // namespace telq::filemode
