/*
 * Hands out random ids and tokens, keeps the table of open sessions and slows repeated log-ins. A
 * log-in form carries a FormTokens token, which needs no table because its own bytes prove its
 * origin and age; after log-in, SessionTable holds the state and ends a session on the idle rule
 * that live() applies. LoginThrottle is claimed before a password check, then told of success or
 * release. The table and the throttle each have one mutex, taken by the public methods; the
 * private helpers expect it to be held already.
 */
#include "web/Sessions.h"

#include "web/Users.h"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace telq::web {

std::string randomToken() {
    if (!sodiumReady())
        throw std::runtime_error("no random source"); // never a guessable id
    unsigned char bytes[32];
    ::randombytes_buf(bytes, sizeof bytes);
    // Two digits a byte and the closing NUL: 32 bytes need 65 characters.
    char hex[sizeof bytes * 2 + 1];
    ::sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

namespace {

// Token layout: 16 random bytes, 8 of time, then the 32-byte MAC over those first 24. That is 56
// bytes, or 112 hex digits.
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kTimeBytes = 8;
constexpr std::size_t kSignedBytes = kNonceBytes + kTimeBytes;
constexpr std::size_t kTokenBytes = kSignedBytes + crypto_auth_BYTES;

} // namespace

FormTokens::FormTokens(const Clock& clock, std::time_t life) : clock_(clock), life_(life) {
    static_assert(sizeof key_ == crypto_auth_KEYBYTES);
    if (!sodiumReady())
        throw std::runtime_error("no random source");
    ::crypto_auth_keygen(key_.data());
}

std::string FormTokens::make() const {
    unsigned char token[kTokenBytes];
    ::randombytes_buf(token, kNonceBytes);
    const auto made = static_cast<std::uint64_t>(clock_.now());
    // Highest byte first, with shifts from 56 down to 0; valid() reads the bytes back in the same
    // order.
    for (std::size_t i = 0; i < kTimeBytes; ++i)
        token[kNonceBytes + i] = static_cast<unsigned char>(made >> (8 * (kTimeBytes - 1 - i)));
    ::crypto_auth(token + kSignedBytes, token, kSignedBytes, key_.data());
    char hex[kTokenBytes * 2 + 1];
    ::sodium_bin2hex(hex, sizeof hex, token, sizeof token);
    return hex;
}

bool FormTokens::valid(std::string_view text) const {
    unsigned char token[kTokenBytes];
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, sodium_hex2bin stops at a character that is no hex digit without
    // failing, so the length and the stopping point are checked too.
    if (text.size() != kTokenBytes * 2 ||
        ::sodium_hex2bin(token, sizeof token, text.data(), text.size(), nullptr, &length, &end) !=
            0 ||
        length != kTokenBytes || end != text.data() + text.size())
        return false;
    // The time in the token means nothing until the MAC over it has matched.
    if (::crypto_auth_verify(token + kSignedBytes, token, kSignedBytes, key_.data()) != 0)
        return false;
    std::uint64_t made = 0;
    for (std::size_t i = 0; i < kTimeBytes; ++i)
        made = made << 8 | token[kNonceBytes + i];
    const std::time_t now = clock_.now();
    // A time ahead of the clock is refused. With a life of 600, an age of 599 seconds passes and
    // 600 does not.
    return static_cast<std::time_t>(made) <= now && now - static_cast<std::time_t>(made) < life_;
}

Session SessionTable::open(const std::string& user, const std::string& client) {
    Session s{randomToken(), randomToken(), user, client, clock_.now()};
    std::lock_guard lock(mutex_);
    // Sessions whose browser never comes back are swept here, as no touch() will find them.
    dropIdle();
    sessions_[s.id] = s;
    return s;
}

std::optional<Session> SessionTable::touch(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(std::string(id));
    if (it == sessions_.end())
        return std::nullopt;
    if (!live(it->second)) {
        // This goes first: it->first lives in the entry that the next line destroys.
        played_.erase(it->first);
        sessions_.erase(it);
        return std::nullopt;
    }
    it->second.lastSeen = clock_.now();
    return it->second;
}

// Only looks: unlike touch(), it neither renews the idle time nor removes an idle session.
bool SessionTable::csrfMatches(std::string_view id, std::string_view token) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(std::string(id));
    if (it == sessions_.end() || !live(it->second))
        return false;
    const std::string& want = it->second.csrf;
    // The sizes must agree first, since sodium_memcmp reads want.size() bytes from both sides.
    return token.size() == want.size() &&
           ::sodium_memcmp(token.data(), want.data(), want.size()) == 0;
}

void SessionTable::close(std::string_view id) {
    std::lock_guard lock(mutex_);
    sessions_.erase(std::string(id));
    played_.erase(std::string(id));
}

void SessionTable::closeUser(std::string_view user) {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second.user == user) {
            played_.erase(it->first);
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

bool SessionTable::firstPlay(std::string_view id, std::string_view call) {
    std::lock_guard lock(mutex_);
    const std::string key(id);
    // Without this check an unknown id would get a played_ entry that dropIdle(), which walks
    // sessions_, would never remove.
    if (!sessions_.count(key))
        return false;
    return played_[key].emplace(call).second;
}

std::size_t SessionTable::size() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(sessions_.begin(), sessions_.end(),
                                                  [&](const auto& s) { return live(s.second); }));
}

void SessionTable::dropIdle() {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (!live(it->second)) {
            played_.erase(it->first);
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

std::string LoginThrottle::pairKey(const std::string& user, const std::string& client) {
    // An address holds no NUL; whatever the name holds, the pair reads back one way.
    return client + '\0' + user;
}

std::time_t LoginThrottle::waitOf(const Table& table, const std::string& key) const {
    auto it = table.find(key);
    if (it == table.end())
        return 0;
    const std::time_t now = clock_.now();
    return it->second.notBefore > now ? it->second.notBefore - now : 0;
}

std::time_t LoginThrottle::waitFor(const std::string& user, const std::string& client) const {
    std::lock_guard lock(mutex_);
    return std::max(waitOf(pairs_, pairKey(user, client)), waitOf(clients_, client));
}

// With the default limits and 3 free failures, the fourth failure gives 1 second, the fifth 2, the
// sixth 4 and the twelfth 256; the thirteenth would give 512 and is cut to 300. The loop stops at
// the bound, so many failures cannot overflow the delay.
std::time_t LoginThrottle::delayAfter(int failures, int freeFailures) const {
    const int over = failures - freeFailures;
    if (over <= 0)
        return 0;
    std::time_t delay = limits_.firstDelay;
    for (int i = 1; i < over && delay < limits_.maxDelay; ++i)
        delay *= 2;
    return std::min(delay, limits_.maxDelay);
}

void LoginThrottle::note(Table& table, const std::string& key, int freeFailures) {
    const std::time_t now = clock_.now();
    std::erase_if(table, [&](const auto& e) { return now - e.second.last >= limits_.forgetAfter; });
    // A key already in the table needs no room, so nothing is evicted for it.
    if (table.size() >= limits_.maxEntries && !table.count(key)) {
        // Full of recent failures: the oldest is forgotten first.
        auto oldest =
            std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
                return a.second.last < b.second.last;
            });
        table.erase(oldest);
    }
    Entry& e = table[key];
    ++e.failures;
    e.last = now;
    if (const std::time_t delay = delayAfter(e.failures, freeFailures); delay > 0)
        e.notBefore = now + delay;
}

// Undoes one note(), working the delay out again from the lower count. An entry already forgotten
// or evicted is left alone, and one that reaches zero is removed.
void LoginThrottle::takeBack(Table& table, const std::string& key, int freeFailures) {
    auto it = table.find(key);
    if (it == table.end())
        return;
    Entry& e = it->second;
    if (--e.failures <= 0) {
        table.erase(it);
        return;
    }
    const std::time_t delay = delayAfter(e.failures, freeFailures);
    e.notBefore = delay > 0 ? e.last + delay : 0;
}

std::time_t LoginThrottle::claim(const std::string& user, const std::string& client) {
    std::lock_guard lock(mutex_);
    const std::string pair = pairKey(user, client);
    // Check and count happen under one lock, so of several attempts at once the later ones see the
    // earlier ones counted. waitFor() cannot be called here: it would lock the same mutex again.
    if (const std::time_t wait = std::max(waitOf(pairs_, pair), waitOf(clients_, client)); wait > 0)
        return wait;
    note(pairs_, pair, limits_.freeNameFailures);
    note(clients_, client, limits_.freeClientFailures);
    return 0;
}

void LoginThrottle::release(const std::string& user, const std::string& client) {
    std::lock_guard lock(mutex_);
    takeBack(pairs_, pairKey(user, client), limits_.freeNameFailures);
    takeBack(clients_, client, limits_.freeClientFailures);
}

void LoginThrottle::succeeded(const std::string& user, const std::string& client) {
    std::lock_guard lock(mutex_);
    pairs_.erase(pairKey(user, client));
    clients_.erase(client);
}

} // namespace telq::web
