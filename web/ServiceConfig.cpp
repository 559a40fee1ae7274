#include "web/ServiceConfig.h"

#include "core/IniFile.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace telq::web {

LoadedConfig loadServiceConfig(const std::string& path, bool mustExist) {
    LoadedConfig out;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || mustExist)
            out.error = path + ": " + std::strerror(errno);
        return out;
    }
    IniFile ini;
    if (!ini.load(path)) {
        out.error = path + ": cannot be read";
        return out;
    }
    ServiceConfig& c = out.config;
    auto text = [&](const char* key, std::string& into) {
        if (auto v = ini.value("Archive", key))
            into = *v;
    };
    text("Folder", c.folder);
    text("Credentials", c.credentials);
    text("Listen", c.listen);
    text("Certificate", c.certificate);
    text("Key", c.key);
    text("State", c.stateDir);
    if (auto v = ini.value("Archive", "Port")) {
        const int port = readProfileInt(v, 0);
        if (port < 1 || port > 65535) {
            out.error = path + ": Port " + *v + " is no TCP port";
            return out;
        }
        c.port = port;
    }
    auto yesNo = [&](const char* key) -> std::optional<bool> {
        const auto v = ini.value("Archive", key);
        if (!v || v->empty())
            return std::nullopt;
        if (*v == "yes" || *v == "true" || *v == "on" || *v == "1")
            return true;
        if (*v == "no" || *v == "false" || *v == "off" || *v == "0")
            return false;
        out.error = path + ": " + key + " " + *v + " is neither yes nor no";
        return std::nullopt;
    };
    c.tls = yesNo("TLS");
    if (out.error.empty())
        c.metrics = yesNo("Metrics").value_or(false);
    if (!out.error.empty())
        return out;
    text("MetricsToken", c.metricsToken);
    return out;
}

} // namespace telq::web
