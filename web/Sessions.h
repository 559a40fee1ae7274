#pragma once
// Log-in sessions of the web archive, in memory. An id is 256 random bits (libsodium) in hex,
// sent only as a cookie; a session ends after 30 idle minutes or at log-out. Each session has a
// CSRF token of its own that every form carries back, compared in constant time. Thread-safe.
#include "core/Clock.h"

#include <cstddef>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace telq::web {

inline constexpr std::time_t kIdleTimeout = 30 * 60;

struct Session {
    std::string id;   // 64 hex digits
    std::string csrf; // 64 hex digits
    std::string user;
    std::string client; // the address it logged in from
    std::time_t lastSeen = 0;
};

// 32 random bytes as 64 lower-case hex digits.
std::string randomToken();

class SessionTable {
public:
    explicit SessionTable(const Clock& clock, std::time_t idleTimeout = kIdleTimeout)
        : clock_(clock), idle_(idleTimeout) {}

    Session open(const std::string& user, const std::string& client);
    // The live session of `id`, its idle time started anew; nullopt when there is none or it
    // has been idle too long (it is then gone).
    std::optional<Session> touch(std::string_view id);
    // Whether `token` is the session's CSRF token; false for a session that is not live.
    bool csrfMatches(std::string_view id, std::string_view token) const;
    void close(std::string_view id);
    // Ends every session of a user (removed, or a new password).
    void closeUser(std::string_view user);
    // True the first time a session plays a call: playing is logged once per call per session,
    // not per range request.
    bool firstPlay(std::string_view id, std::string_view call);
    std::size_t size() const;

private:
    bool live(const Session& s) const { return clock_.now() - s.lastSeen < idle_; }
    void dropIdle();

    const Clock& clock_;
    const std::time_t idle_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Session> sessions_;
    std::unordered_map<std::string, std::set<std::string, std::less<>>> played_;
};

// Log-in failures slowed per user name and per client address. After a few failures each next
// try waits twice as long as the one before, up to a bound; a success starts the user and the
// address anew. Failures are forgotten after a quiet while, and the table holds a bounded number
// of names and addresses, so garbage names cannot grow it. Thread-safe.
class LoginThrottle {
public:
    struct Limits {
        int freeUserFailures = 3;    // failures of one name before tries are slowed
        int freeClientFailures = 10; // of one address (several people may share one)
        std::time_t firstDelay = 1;
        std::time_t maxDelay = 300;
        std::time_t forgetAfter = 3600;
        std::size_t maxEntries = 10000;
    };
    explicit LoginThrottle(const Clock& clock) : LoginThrottle(clock, Limits{}) {}
    LoginThrottle(const Clock& clock, Limits limits) : clock_(clock), limits_(limits) {}

    // Seconds until `user` from `client` may try again; 0: now.
    std::time_t waitFor(const std::string& user, const std::string& client) const;
    void failed(const std::string& user, const std::string& client);
    void succeeded(const std::string& user, const std::string& client);

private:
    struct Entry {
        int failures = 0;
        std::time_t last = 0;      // of the latest failure
        std::time_t notBefore = 0; // the next try
    };
    std::time_t waitOf(const std::map<std::string, Entry>& table, const std::string& key) const;
    void note(std::map<std::string, Entry>& table, const std::string& key, int freeFailures);

    const Clock& clock_;
    const Limits limits_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> users_;
    std::map<std::string, Entry> clients_;
};

} // namespace telq::web
