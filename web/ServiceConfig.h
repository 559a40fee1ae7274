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
//
//   [Alerts]
//   MailTo=admin@example.jp     ; one or more addresses, by commas or blanks
//   MailFrom=telq@example.jp
//   Smtp=smtp://mail.example.jp:587 ; or smtps://…:465
//   SmtpCredentials=            ; a file: username=, password= (mode 0600)
//   Webhook=https://…           ; http:// only to a loopback receiver
//   PageUrl=                    ; the link in an alert; by default the service's /recorders
//   CaFile=                     ; PEM authorities for the mail server and the webhook
//   MinIntervalSec=300          ; per recorder and condition, at most one alert this often
//   RetrySec=30                 ; the first wait after a failed send, doubled up to
//   RetryMaxSec=900
//   SilentBeats=3               ; silent: no status record for this many of its heartbeats
//   OutboxMinutes=10            ; outbox: a call waits longer than this
//   ClockSeconds=120            ; clock: the PC's clock and the server's differ by more
//   OneLaneCalls=3              ; one lane: this many of its last calls, each at least
//   OneLaneSeconds=30           ;   this long, carried no voice on the same lane
//   NoCallsDays=5               ; no calls: a recorder with calls on each of its last working
//   NoCallsHours=4              ;   days, none for this many of its usual hours, while at
//   NoCallsOthers=2             ;   least this many other PCs recorded calls
//
//   [Ledger]
//   VerifyAt=03:00              ; the nightly verify of the ledgers (local time); off: none
#include <optional>
#include <string>
#include <vector>

namespace telq::web {

inline constexpr const char* kDefaultConfigPath = "/etc/telq-archive.conf";
inline constexpr const char* kDefaultStateDir = "/var/lib/telq-archive";

// Where alerts go and how often ([Alerts]); checked when the sender starts (web/Alerts.h).
struct AlertSettings {
    std::vector<std::string> mailTo;
    std::string mailFrom;
    std::string smtp;
    std::string smtpCredentials;
    std::string webhook;
    std::string pageUrl;
    std::string caFile;
    int minIntervalSec = 300;
    int retrySec = 30;
    int retryMaxSec = 900;
};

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
    bool metrics = false;
    std::string metricsToken; // the token file's path, not the token
    AlertSettings alerts;
    ConditionThresholds conditions;
    int verifyAtMinute = 3 * 60; // [Ledger] VerifyAt: minutes after local midnight; -1: none
};

struct LoadedConfig {
    ServiceConfig config;
    std::string error; // why the file was not used; empty when read or when it need not exist
};

// Reads `path`. A file that does not exist gives the defaults when `mustExist` is false (the
// default file of a machine that has none); a port outside 1..65535 and a TLS or Metrics that is
// neither yes nor no are refused, as are a negative time and a threshold under 1 of [Alerts].
LoadedConfig loadServiceConfig(const std::string& path, bool mustExist);

} // namespace telq::web
