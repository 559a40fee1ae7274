#pragma once
// The web archive's settings: a small INI file (/etc/telq-archive.conf for the service, another
// with --config for a try).
//
//   [Archive]
//   Folder=/srv/telq            ; a local folder, or an smb:// save location
//   Credentials=                ; the credentials file of an smb:// folder
//   Listen=127.0.0.1
//   Port=8080
//   Certificate=                ; PEM; with Key, HTTPS
//   Key=
//   TLS=                        ; yes or no; by default HTTPS on any address but loopback
//   State=/var/lib/telq-archive ; users, sessions' index, access log: a local disk
//   Metrics=no                  ; yes: /metrics for Prometheus
//   MetricsToken=               ; a file with the bearer token scrapers from elsewhere send
#include <optional>
#include <string>

namespace telq::web {

inline constexpr const char* kDefaultConfigPath = "/etc/telq-archive.conf";
inline constexpr const char* kDefaultStateDir = "/var/lib/telq-archive";

struct ServiceConfig {
    std::string folder;
    std::string credentials;
    std::string listen = "127.0.0.1";
    int port = 8080;
    std::string certificate;
    std::string key;
    std::optional<bool> tls; // unset: by the address
    std::string stateDir = kDefaultStateDir;
    bool metrics = false;
    std::string metricsToken; // the token file's path, not the token
};

struct LoadedConfig {
    ServiceConfig config;
    std::string error; // why the file was not used; empty when read or when it need not exist
};

// Reads `path`. A file that does not exist gives the defaults when `mustExist` is false (the
// default file of a machine that has none); a port outside 1..65535 and a TLS or Metrics that is
// neither yes nor no are refused.
LoadedConfig loadServiceConfig(const std::string& path, bool mustExist);

} // namespace telq::web
