#pragma once
// Log-in sessions of the web archive, in memory. An id is 256 random bits (libsodium) in hex,
// sent only as a cookie; a session ends after 30 idle minutes or at log-out. Each session has a
// CSRF token of its own that every form carries back, compared in constant time. Thread-safe.
#include "core/Clock.h"

#include <array>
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

// The log-in form's tokens, before there is a session to keep one in: made by this process alone
// (random bits, the time they were made and a MAC of both under a key the process draws at its
// start), so that only a token this service gave out, and no older than `life`, is taken back.
class FormTokens {
public:
    FormTokens(const Clock& clock, std::time_t life);
    std::string make() const;
    bool valid(std::string_view token) const;

private:
    const Clock& clock_;
    const std::time_t life_;
    std::array<unsigned char, 32> key_{};
};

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

// Log-in attempts slowed per client address and per name tried from that address. An attempt
// is claimed before its password is checked and counts as a failure from then on (a success takes
// it back), so attempts made at once pass no more checks than the same made one after another.
// After a few failures each next try waits twice as long as the one before, up to a bound. Only
// the address that failed is slowed: a burst from elsewhere never keeps a user with the right
// password out, and a success forgets the name and the address. Failures are forgotten after a
// quiet while, and the tables hold a bounded number of entries, so garbage names cannot grow
// them. Thread-safe.
class LoginThrottle {
public:
    struct Limits {
        int freeNameFailures = 3;    // of one name from one address before its tries are slowed
        int freeClientFailures = 10; // of one address, any names (several people may share one)
        std::time_t firstDelay = 1;
        std::time_t maxDelay = 300;
        std::time_t forgetAfter = 3600;
        std::size_t maxEntries = 10000;
    };
    explicit LoginThrottle(const Clock& clock) : LoginThrottle(clock, Limits{}) {}
    LoginThrottle(const Clock& clock, Limits limits) : clock_(clock), limits_(limits) {}

    // 0: `user` from `client` may be checked now, and the attempt counts as a failure until
    // succeeded(); otherwise the seconds until it may try again (nothing is counted).
    std::time_t claim(const std::string& user, const std::string& client);
    // A claimed attempt that was not checked after all: it counts no more.
    void release(const std::string& user, const std::string& client);
    void succeeded(const std::string& user, const std::string& client);
    // Seconds until `user` from `client` may try again, without claiming; 0: now.
    std::time_t waitFor(const std::string& user, const std::string& client) const;

private:
    struct Entry {
        int failures = 0;
        std::time_t last = 0;      // of the latest failure
        std::time_t notBefore = 0; // the next try
    };
    using Table = std::map<std::string, Entry>;
    static std::string pairKey(const std::string& user, const std::string& client);
    std::time_t waitOf(const Table& table, const std::string& key) const;
    void note(Table& table, const std::string& key, int freeFailures);
    void takeBack(Table& table, const std::string& key, int freeFailures);
    std::time_t delayAfter(int failures, int freeFailures) const;

    const Clock& clock_;
    const Limits limits_;
    mutable std::mutex mutex_;
    Table pairs_;   // name and address
    Table clients_; // address
};

} // namespace telq::web
