#include "platform/RuntimeDir.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace telq::platform {
namespace {
bool isPrivateDir(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 0077) == 0;
}
} // namespace

std::optional<std::string> runtimeDir() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg && isPrivateDir(xdg))
        return std::string(xdg);
    std::string fallback = "/tmp/telq-" + std::to_string(::getuid());
    ::mkdir(fallback.c_str(), 0700);
    if (isPrivateDir(fallback))
        return fallback;
    return std::nullopt;
}

} // namespace telq::platform
