/*
 * Turns the INI file into a LoadedConfig, starting from the defaults in the structs and
 * overwriting only what the file sets. Values are checked section by section, and the first one
 * refused ends the load with a message that begins with the path. The config then still holds what
 * was read before that point, so callers must look at error first.
 */
#include "web/ServiceConfig.h"

#include "core/IniFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <utility>

namespace telq::web {

namespace {

// [Alerts]: where alerts go and how often. Empty, or why the section is refused.
std::string readAlertSettings(const IniFile& ini, AlertSettings& a) {
    auto text = [&](const char* key, std::string& into) {
        if (auto v = ini.value("Alerts", key))
            into = *v;
    };
    if (auto v = ini.value("Alerts", "MailTo")) {
        // Cuts at each separator and drops empty pieces, so "a, b" gives a, nothing between the
        // comma and the blank, then b.
        std::size_t at = 0;
        while (at < v->size()) {
            const std::size_t end = v->find_first_of(", ;\t", at);
            const std::string one = v->substr(at, end == std::string::npos ? end : end - at);
            if (!one.empty())
                a.mailTo.push_back(one);
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
    }
    text("MailFrom", a.mailFrom);
    text("Smtp", a.smtp);
    text("SmtpCredentials", a.smtpCredentials);
    text("Webhook", a.webhook);
    text("PageUrl", a.pageUrl);
    text("CaFile", a.caFile);
    const std::pair<const char*, int*> seconds[] = {{"MinIntervalSec", &a.minIntervalSec},
                                                    {"RetrySec", &a.retrySec},
                                                    {"RetryMaxSec", &a.retryMaxSec}};
    for (const auto& [key, into] : seconds) {
        if (auto v = ini.value("Alerts", key)) {
            const int n = readProfileInt(v, *into);
            if (n < 0)
                return std::string(key) + " " + *v + " is no number of seconds";
            *into = n;
        }
    }
    // Zero passes the check above, so it is raised here to keep a wait between tries. The ceiling
    // then follows the first wait: RetrySec=1200 with the default RetryMaxSec of 900 makes both
    // 1200. This order matters, as the ceiling is compared with the corrected value.
    if (a.retrySec < 1)
        a.retrySec = 1;
    if (a.retryMaxSec < a.retrySec)
        a.retryMaxSec = a.retrySec;
    return {};
}

} // namespace

LoadedConfig loadServiceConfig(const std::string& path, bool mustExist) {
    LoadedConfig out;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only a file that is truly absent may be passed over; a denied directory, for example, is
        // an error even when the file is optional.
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
    // Nullopt stands for two cases, a key absent or empty and a value refused. Only out.error
    // tells them apart, so it has to be checked after the calls.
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
    // Skipped after a bad TLS value, so that a bad Metrics value can't replace the first message.
    if (out.error.empty())
        c.metrics = yesNo("Metrics").value_or(false);
    if (!out.error.empty())
        return out;
    text("MetricsToken", c.metricsToken);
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
        // Zero is refused here, unlike the seconds of the alert settings, because each threshold
        // must be at least 1.
        const int n = readProfileInt(v, 0);
        if (n < 1) {
            out.error = path + ": " + key + " " + *v + " is not a number of at least 1";
            return out;
        }
        c.conditions.*field = n;
    }
    if (auto v = ini.value("Ledger", "VerifyAt")) {
        int h = -1, m = -1, n = 0;
        if (*v == "off" || *v == "no") {
            // %n stores how many characters were read and isn't counted in the result, hence the
            // 2. Comparing it with the length refuses trailing text: "03:30" reads 5 of 5 and
            // gives 210, while "3:30pm" reads 4 of 6 and is refused.
            c.verifyAtMinute = -1;
        } else if (std::sscanf(v->c_str(), "%2d:%2d%n", &h, &m, &n) == 2 &&
                   static_cast<std::size_t>(n) == v->size() && h >= 0 && h < 24 && m >= 0 &&
                   m < 60) {
            c.verifyAtMinute = h * 60 + m;
        } else {
            out.error = path + ": VerifyAt " + *v + " is no time of day (hh:mm, or off)";
            return out;
        }
    }
    if (std::string error = readAlertSettings(ini, c.alerts); !error.empty())
        out.error = path + ": " + error;
    return out;
}

} // namespace telq::web
