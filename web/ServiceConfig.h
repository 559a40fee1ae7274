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
//
//   [Alerts]                    ; when a recorder's condition holds (RecorderMonitor)
//   SilentBeats=3               ; silent: no status record for this many of its heartbeats
//   OutboxMinutes=10            ; outbox: a call waits longer than this
//   ClockSeconds=120            ; clock: the PC's clock and the server's differ by more
//   OneLaneCalls=3              ; one lane: this many of its last calls, each at least
//   OneLaneSeconds=30           ;   this long, carried no voice on the same lane
//   NoCallsDays=5               ; no calls: a recorder with calls on each of its last working
//   NoCallsHours=4              ;   days, none for this many of its usual hours, while at
//   NoCallsOthers=2             ;   least this many other PCs recorded calls
#include <optional>
#include <string>

namespace telq::web {

inline constexpr const char* kDefaultConfigPath = "/etc/telq-archive.conf";
inline constexpr const char* kDefaultStateDir = "/var/lib/telq-archive";

// The thresholds of the recorders' conditions ([Alerts]); each at least 1.
struct ConditionThresholds {
    int silentBeats = 3;
    int outboxMinutes = 10;
    int clockSeconds = 120;
    int oneLaneCalls = 3;
    int oneLaneSeconds = 30;
    int noCallsDays = 5;
    int noCallsHours = 4;
    int noCallsOthers = 2;
    bool operator==(const ConditionThresholds&) const = default;
};

struct ServiceConfig {
    std::string folder;
    std::string credentials;
    std::string listen = "127.0.0.1";
    int port = 8080;
    std::string certificate;
    std::string key;
    std::optional<bool> tls; // unset: by the address
    std::string stateDir = kDefaultStateDir;
    ConditionThresholds conditions;
};

struct LoadedConfig {
    ServiceConfig config;
    std::string error; // why the file was not used; empty when read or when it need not exist
};

// Reads `path`. A file that does not exist gives the defaults when `mustExist` is false (the
// default file of a machine that has none); a port outside 1..65535 and a TLS that is neither
// yes nor no are refused, and so is a threshold of [Alerts] under 1.
LoadedConfig loadServiceConfig(const std::string& path, bool mustExist);

} // namespace telq::web
