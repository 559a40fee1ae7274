#include "core/Paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace telq::paths {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppFolder = "telq-recorder";

// An XDG base folder: the variable when it holds an absolute path, else the default under home.
fs::path xdgBase(const EnvLookup& env, const char* variable, const fs::path& fallback) {
    const char* value = env(variable);
    if (value && *value && fs::path(value).is_absolute())
        return value;
    return fallback;
}

// mkdir -p with mode 0700 for every folder it creates (the XDG rule for missing base folders).
bool makePrivateFolders(const fs::path& folder) {
    fs::path built;
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    std::error_code ec;
    return fs::is_directory(folder, ec);
}

} // namespace

std::optional<std::string> executablePath() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty())
        return std::nullopt;
    return p.string();
}

std::string iniPathFor(const std::string& executable) {
    fs::path p(executable);
    return (p.parent_path() / p.stem()).string() + ".ini";
}

std::string logFolderFor(const std::string& executable) {
    return (fs::path(executable).parent_path() / "log").string();
}

#ifndef TELQ_INSTALL_BINDIR
#define TELQ_INSTALL_BINDIR "/usr/local/bin"
#endif
const char* const kInstallBindir = TELQ_INSTALL_BINDIR;

bool inSystemPrefix(const std::string& executable, const std::string& installBindir) {
    const fs::path folder = fs::path(executable).parent_path().lexically_normal();
    for (const fs::path prefix : {"/usr", "/opt"}) {
        auto [end, _] = std::mismatch(prefix.begin(), prefix.end(), folder.begin(), folder.end());
        if (end == prefix.end())
            return true;
    }
    fs::path bindir = fs::path(installBindir).lexically_normal();
    if (!bindir.has_filename()) // "/srv/telq/bin/"
        bindir = bindir.parent_path();
    return !installBindir.empty() && folder == bindir;
}

Places placesFor(const std::string& executable, FolderFacts folder, const EnvLookup& env,
                 const std::string& home, const std::string& installBindir) {
    if (folder.takesFiles && (folder.hasIni || !inSystemPrefix(executable, installBindir)))
        return {iniPathFor(executable), logFolderFor(executable), true};
    const fs::path config = xdgBase(env, "XDG_CONFIG_HOME", fs::path(home) / ".config");
    const fs::path state = xdgBase(env, "XDG_STATE_HOME", fs::path(home) / ".local/state");
    const std::string ini = fs::path(iniPathFor(executable)).filename().string();
    return {(config / kAppFolder / ini).string(), (state / kAppFolder / "log").string(), false};
}

FolderFacts folderFactsFor(const std::string& executable, const std::string& installBindir) {
    FolderFacts facts;
    std::error_code ec;
    facts.hasIni = fs::is_regular_file(iniPathFor(executable), ec);
    if (facts.hasIni || !inSystemPrefix(executable, installBindir))
        facts.takesFiles = folderTakesFiles(fs::path(executable).parent_path().string());
    return facts;
}

bool folderTakesFiles(const std::string& folder) {
    std::string probe = (fs::path(folder) / ".telq-probe-XXXXXX").string();
    int fd = ::mkstemp(probe.data());
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

std::optional<Places> settingsPlaces(const std::string& executable,
                                     const std::string& installBindir) {
    Places places = placesFor(
        executable, folderFactsFor(executable, installBindir),
        [](const char* name) { return std::getenv(name); }, homeFolder(), installBindir);
    if (places.besideExecutable)
        return places;
    const fs::path configFolder = fs::path(places.ini).parent_path();
    if (!makePrivateFolders(configFolder) || !folderTakesFiles(configFolder))
        return std::nullopt;
    // A plain file called "log" is the log's own business (it replaces it); the folder above it
    // must take files.
    const fs::path stateFolder = fs::path(places.logFolder).parent_path();
    if (!makePrivateFolders(stateFolder) || !folderTakesFiles(stateFolder))
        return std::nullopt;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(places.logFolder, ec)))
        ::mkdir(places.logFolder.c_str(), 0700);
    return places;
}

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    std::string base = home ? home : "";
    if (base.empty()) {
        if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
            base = pw->pw_dir;
    }
    if (base.empty())
        base = "/";
    return base;
}

std::string workRoot() {
    return (fs::path(homeFolder()) / "TELQ").string();
}

std::string workFolder() {
    return workRoot() + "/rectmp";
}

std::string outboxFolder() {
    return workRoot() + "/outbox";
}

std::string withoutPassword(const std::string& text) {
    const bool remote = text.rfind("\\\\", 0) == 0 || text.rfind("//", 0) == 0 ||
                        ::strncasecmp(text.c_str(), "smb://", 6) == 0;
    if (!remote)
        return text;
    const std::size_t start = text[0] == 's' || text[0] == 'S' ? 6 : 2;
    const std::size_t end = text.find_first_of("/\\", start);
    const std::size_t at = text.rfind('@', end == std::string::npos ? text.size() : end);
    if (at == std::string::npos || at < start)
        return text;
    const std::size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > at)
        return text;
    return text.substr(0, colon + 1) + "***" + text.substr(at);
}

} // namespace telq::paths
