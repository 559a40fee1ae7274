#include "core/Paths.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

namespace telq::paths {

std::optional<std::string> executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty())
        return std::nullopt;
    return p.string();
}

std::string iniPathFor(const std::string& executable) {
    std::filesystem::path p(executable);
    return (p.parent_path() / p.stem()).string() + ".ini";
}

std::string logFolderFor(const std::string& executable) {
    return (std::filesystem::path(executable).parent_path() / "log").string();
}

std::string workRoot() {
    const char* home = std::getenv("HOME");
    std::string base = home ? home : "";
    if (base.empty()) {
        if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
            base = pw->pw_dir;
    }
    if (base.empty())
        base = "/";
    return (std::filesystem::path(base) / "TELQ").string();
}

std::string workFolder() {
    return workRoot() + "/rectmp";
}

} // namespace telq::paths
