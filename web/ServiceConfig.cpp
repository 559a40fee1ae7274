#include "web/ServiceConfig.h"

#include "core/IniFile.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <utility>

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
    if (auto v = ini.value("Archive", "TLS"); v && !v->empty()) {
        if (*v == "yes" || *v == "true" || *v == "on" || *v == "1")
            c.tls = true;
        else if (*v == "no" || *v == "false" || *v == "off" || *v == "0")
            c.tls = false;
        else {
            out.error = path + ": TLS " + *v + " is neither yes nor no";
            return out;
        }
    }
    // The recorders' conditions.
    const std::pair<const char*, int ConditionThresholds::*> thresholds[] = {
        {"SilentBeats", &ConditionThresholds::silentBeats},
        {"OutboxMinutes", &ConditionThresholds::outboxMinutes},
        {"ClockSeconds", &ConditionThresholds::clockSeconds},
        {"OneLaneCalls", &ConditionThresholds::oneLaneCalls},
        {"OneLaneSeconds", &ConditionThresholds::oneLaneSeconds},
        {"NoCallsDays", &ConditionThresholds::noCallsDays},
        {"NoCallsHours", &ConditionThresholds::noCallsHours},
        {"NoCallsOthers", &ConditionThresholds::noCallsOthers},
    };
    for (const auto& [key, field] : thresholds) {
        const auto v = ini.value("Alerts", key);
        if (!v)
            continue;
        const int n = readProfileInt(v, 0);
        if (n < 1) {
            out.error = path + ": " + key + " " + *v + " is not a number of at least 1";
            return out;
        }
        c.conditions.*field = n;
    }
    return out;
}

} // namespace telq::web
