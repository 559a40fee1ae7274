/*
 * Finds folders that belong to the real user id and are closed to everyone else, creating only the
 * one under /tmp.
 */
#include "platform/RuntimeDir.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace telq::platform {
namespace {
bool isPrivateDir(const std::string& path) {
    struct stat st {};
    // Any group or other bit disqualifies the folder: 0700 passes, 0750 leaves 0050 and fails.
    // lstat also rejects a symbolic link.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 0077) == 0;
}

std::optional<std::string> privateTmpDir() {
    // mkdir fails when the folder already exists, so the check below decides, not its result.
    std::string dir = "/tmp/telq-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    if (isPrivateDir(dir))
        return dir;
    return std::nullopt;
}
} // namespace

std::optional<std::string> runtimeDir() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg && isPrivateDir(xdg))
        return std::string(xdg);
    return privateTmpDir();
}

std::vector<std::string> userLockDirs() {
    std::vector<std::string> dirs;
    if (std::string session = "/run/user/" + std::to_string(::getuid()); isPrivateDir(session))
        dirs.push_back(session);
    if (auto tmp = privateTmpDir())
        dirs.push_back(*tmp);
    return dirs;
}

} // namespace telq::platform
