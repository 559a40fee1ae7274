#pragma once
// The access log: who did what with which call, one JSON object per line, appended to
// access.log in the state folder (mode 0600) and never rewritten. Each entry is one write to a
// file opened O_APPEND, so the service and the command line can both add to it.
//
//   {"time":"2026-12-14T12:35:53+09:00","user":"suzuki","client":"192.0.2.7","action":"play",
//    "call":"20261214_123553_201.wav"}
//
// An entry holds at most kAccessFieldBytes of each text (a longer one is cut, ending in "…"), so
// that a client cannot grow the log faster than by its requests. When access.log reaches its
// part size it is renamed to the next earlier part, access.log.1 (the oldest), access.log.2, …,
// and a new access.log begins; no part is ever removed or overwritten. The readers read every
// part, in order.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telq::web {

namespace action {
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kLoginFailed = "login_failed";
inline constexpr std::string_view kLogout = "logout";
inline constexpr std::string_view kSearch = "search";
inline constexpr std::string_view kView = "view";
inline constexpr std::string_view kPlay = "play";
inline constexpr std::string_view kDownload = "download";
inline constexpr std::string_view kMemo = "memo";
inline constexpr std::string_view kProtect = "protect";
inline constexpr std::string_view kUnprotect = "unprotect";
inline constexpr std::string_view kUserAdd = "user_add";
inline constexpr std::string_view kUserPasswd = "user_passwd";
inline constexpr std::string_view kUserRemove = "user_remove";
inline constexpr std::string_view kRecorderHide = "recorder_hide";
// An admin accepted a recorder's new ledger key; an admin ran the ledgers' verify.
inline constexpr std::string_view kLedgerTrustKey = "ledger_trust_key";
inline constexpr std::string_view kLedgerVerify = "ledger_verify";
inline constexpr std::string_view kExport = "export"; // a call handed over as evidence (a ZIP)
} // namespace action

struct AccessEntry {
    std::time_t time = 0;
    std::string user;   // who did it (for a command-line change, the account that ran it)
    std::string client; // the client's address; "local" for the command line
    std::string action;
    std::string call;   // the call's WAV name, where the action is about one
    std::string query;  // a search's address parameters
    std::string target; // the user a user change is about, the PC of a recorder hidden
    std::string detail; // what changed: a memo's new name, a new role
    int count = 1;      // times it happened, for a burst logged as one entry ("count" when > 1)

    bool operator==(const AccessEntry&) const = default;
};

std::string toJsonLine(const AccessEntry& entry); // with its line end
// nullopt for a line that is not an entry (a torn or foreign line is skipped, not fatal).
std::optional<AccessEntry> parseJsonLine(std::string_view line);

inline constexpr std::size_t kAccessFieldBytes = 1024;
inline constexpr std::uint64_t kAccessLogPartBytes = 32u << 20;

// The entry as the log holds it: each text cut on a UTF-8 character boundary to
// kAccessFieldBytes, "…" after what was cut.
AccessEntry capped(const AccessEntry& entry);

// The log's earlier parts: access.log.1, access.log.2, … (oldest first). Every part of the log
// is one of these or `path` itself.
std::string accessLogPartPath(const std::string& path, unsigned long number);

class AccessLog {
public:
    AccessLog() = default;
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Opens (or creates) the log, which is moved to a part of its own once it holds `partBytes`;
    // empty, or why not.
    std::string open(const std::string& path, std::uint64_t partBytes = kAccessLogPartBytes);
    // Empty, or why the entry could not be written.
    std::string append(const AccessEntry& entry);

private:
    bool stillTheLog() const; // fd_ is what `path_` names (no other writer moved it to a part)
    std::string reopen();
    void moveToPart();

    std::mutex mutex_;
    int fd_ = -1;
    std::string path_;
    std::uint64_t partBytes_ = kAccessLogPartBytes;
};

struct AccessFilter {
    std::optional<std::time_t> since = {}; // time >= since
    std::optional<std::time_t> until = {}; // time < until
    std::string user = {};                 // exact, or any
    std::string call = {};                 // exact, or any

    bool passes(const AccessEntry& e) const;
};

struct AccessRead {
    std::vector<AccessEntry> entries; // in the log's order
    int skipped = 0;                  // lines that were no entry
    std::string error;                // why the log could not be read
};

// Each entry that passes `filter`, every part of the log oldest first, to `each` as it is read
// (nothing but a line is held); `each` returns false to stop. The log as it stood when the call
// began: a part made meanwhile is not read twice. `entries` stays empty.
AccessRead scanAccessLog(const std::string& path, const AccessFilter& filter,
                         const std::function<bool(AccessEntry&&)>& each);
// The same from the newest entry back, reading each part from its end.
AccessRead scanAccessLogBackward(const std::string& path, const AccessFilter& filter,
                                 const std::function<bool(AccessEntry&&)>& each);

// The entries that pass `filter`; a log that does not exist yet has none.
AccessRead readAccessLog(const std::string& path, const AccessFilter& filter = {});

struct AccessPage {
    std::vector<AccessEntry> entries; // newest first
    bool more = false;                // older entries pass the filter
    int skipped = 0;
    std::string error;
};

// A page of the log from its end: the `count` entries that pass `filter` after the `skip` newest
// ones. Reads back only as far as the page and one entry more.
AccessPage readAccessLogPage(const std::string& path, const AccessFilter& filter, std::size_t skip,
                             std::size_t count);

} // namespace telq::web
