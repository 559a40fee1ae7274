#include "web/ArchiveService.h"

#include "archive/CallAudio.h"
#include "archive/CallEdit.h"
#include "archive/CallIndex.h"
#include "archive/CallList.h"
#include "archive/CallPicture.h"
#include "archive/CallRecord.h"
#include "archive/CallSearch.h"
#include "archive/Retention.h"
#include "archive/SmbFolder.h"
#include "delivery/Credentials.h"
#include "delivery/SaveLocation.h"
#include "web/AccessLog.h"
#include "web/ByteRange.h"
#include "web/CallExport.h"
#include "web/Metrics.h"
#include "web/Pages.h"
#include "web/RecorderMonitor.h"
#include "web/Rights.h"
#include "web/Static.h"
#include "web/Users.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace telq::web {

namespace {

constexpr std::string_view kSessionCookie = "telq_session";
// The log-in form's token. Over TLS a __Host- cookie, which only this host sets (never a sibling
// host under the same domain); on loopback's plain HTTP, where a browser may refuse a Secure
// cookie, one of the plain name.
constexpr std::string_view kLoginCookie = "telq_login";
constexpr std::string_view kSecureLoginCookie = "__Host-telq_login";
constexpr std::time_t kLoginFormSeconds = 12 * 3600; // a log-in form stays usable this long
constexpr std::size_t kCallsPerPage = 50;
constexpr std::size_t kEntriesPerPage = 100;
constexpr int kPictureColumns = 1000;
constexpr std::size_t kLoggedNameBytes = 128;     // of a name typed at a failed log-in
constexpr std::time_t kRefusalsEntrySeconds = 60; // a burst of refused log-ins: an entry a minute
constexpr std::size_t kKeptBursts = 4096;         // addresses whose refusals are being counted
constexpr std::string_view kNoSuchCall = "この通話はありません。\n";

struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return {true, st.st_dev, st.st_ino, st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool isToken(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool sameToken(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Whether `value` (a call's extension or PC) is `folded` (a filter's word, folded): folded as the
// search folds, without ICU for the usual ASCII value.
bool sameFolded(std::string_view value, std::string_view folded) {
    if (isAscii(value) && isAscii(folded))
        return std::equal(value.begin(), value.end(), folded.begin(), folded.end(),
                          [](char a, char b) { return lowerAscii(a) == b; });
    return archive::foldForSearch(value) == folded;
}

// The words of a filter field: "201, 202" or "201 202" is either.
std::vector<std::string> filterWords(std::string_view typed) {
    std::vector<std::string> words;
    std::string folded = archive::foldForSearch(typed);
    std::string word;
    for (char c : folded + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

bool anyOf(const std::vector<std::string>& words, std::string_view value) {
    return std::any_of(words.begin(), words.end(),
                       [&](const std::string& w) { return sameFolded(value, w); });
}

// A date typed as YYYY-MM-DD (full-width digits and "/" too): local midnight of that day, or of
// the day after for the end of a range. nullopt when it is no date.
std::optional<std::int64_t> localDay(std::string_view typed, bool dayAfter) {
    const std::string text = archive::foldForSearch(typed);
    int y = 0, m = 0, d = 0;
    char s1 = 0, s2 = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%4d%c%2d%c%2d%n", &y, &s1, &m, &s2, &d, &used) != 5 ||
        static_cast<std::size_t>(used) != text.size() || s1 != s2 || (s1 != '-' && s1 != '/') ||
        y < 1970 || m < 1 || m > 12 || d < 1 || d > 31)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d + (dayAfter ? 1 : 0);
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1))
        return std::nullopt;
    // 2026-02-31 is no day (mktime would make it March 3rd).
    std::tm back{};
    const std::time_t day = dayAfter ? t - 12 * 3600 : t;
    ::localtime_r(&day, &back);
    if (back.tm_mday != d || back.tm_mon != m - 1)
        return std::nullopt;
    return static_cast<std::int64_t>(t);
}

std::size_t pageNumber(const std::string& typed) {
    const std::string text = archive::foldForSearch(typed);
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 1;
    return std::max<std::size_t>(1, std::stoul(text));
}

// An address parameter's value as a person reads it in the access log: only what would break the
// address (and blanks, controls) is encoded.
std::string readableValue(std::string_view value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (c <= 0x20 || c == 0x7F || c == '%' || c == '&' || c == '=' || c == '+' || c == '#') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

using Params = std::vector<std::pair<std::string, std::string>>;

std::string queryString(const Params& params, bool readable) {
    std::string out;
    for (const auto& [key, value] : params) {
        if (value.empty())
            continue;
        out += out.empty() ? "" : "&";
        out += key + "=" + (readable ? readableValue(value) : percentEncode(value));
    }
    return out;
}

std::string withQuery(std::string path, const Params& params) {
    const std::string q = queryString(params, false);
    return q.empty() ? path : path + "?" + q;
}

// Where to go after a log-in: a path of this site only, never another host ("//evil", "/\evil").
std::string safeNext(const std::string& next) {
    if (next.size() < 1 || next.size() > 2048 || next[0] != '/' ||
        (next.size() > 1 && (next[1] == '/' || next[1] == '\\')))
        return "/";
    if (std::any_of(next.begin(), next.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return "/";
    return next;
}

std::string contentTypeOf(std::string_view name) {
    auto endsWith = [&](std::string_view ext) {
        if (name.size() < ext.size())
            return false;
        for (std::size_t i = 0; i < ext.size(); ++i)
            if (lowerAscii(name[name.size() - ext.size() + i]) != ext[i])
                return false;
        return true;
    };
    if (endsWith(".opus"))
        return "audio/ogg";
    if (endsWith(".flac"))
        return "audio/flac";
    if (endsWith(".wav"))
        return "audio/wav";
    return "application/octet-stream";
}

// An attachment's name: the UTF-8 name for browsers that read filename*, and an ASCII stand-in.
std::string attachment(std::string_view name) {
    std::string ascii;
    for (char c : name)
        ascii +=
            (c & 0x80) || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ? '_' : c;
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + percentEncode(name);
}

void addHeader(Response& r, std::string name, std::string value) {
    r.headers.emplace_back(std::move(name), std::move(value));
}

void setHeader(Response& r, std::string_view name, std::string value) {
    for (auto& [key, old] : r.headers)
        if (key == name) {
            old = std::move(value);
            return;
        }
    addHeader(r, std::string(name), std::move(value));
}

// What every answer carries: nothing of it is for a cache or another site's frame.
Response answer(int status, std::string contentType, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    addHeader(r, "Content-Type", std::move(contentType));
    addHeader(r, "Cache-Control", "no-store");
    addHeader(r, "X-Content-Type-Options", "nosniff");
    addHeader(r, "Referrer-Policy", "no-referrer");
    addHeader(r, "X-Frame-Options", "DENY");
    addHeader(r, "Content-Security-Policy",
              "default-src 'none'; style-src 'self'; script-src 'self'; img-src 'self'; "
              "media-src 'self'; connect-src 'self'; form-action 'self'; frame-ancestors 'none'; "
              "base-uri 'none'");
    return r;
}

Response page(int status, std::string html) {
    return answer(status, "text/html; charset=utf-8", std::move(html));
}

Response text(int status, std::string body) {
    return answer(status, "text/plain; charset=utf-8", std::move(body));
}

Response redirect(const std::string& to) {
    Response r = answer(303, "text/plain; charset=utf-8", "");
    addHeader(r, "Location", to);
    return r;
}

std::string_view loginCookieName(bool secure) {
    return secure ? kSecureLoginCookie : kLoginCookie;
}

// The log-in form's cookie: the whole site's for a __Host- one, as the prefix asks.
std::string_view loginCookiePath(bool secure) {
    return secure ? "/" : "/login";
}

std::string cookie(std::string_view name, std::string_view value, std::string_view path,
                   bool secure, bool clear = false) {
    std::string c = std::string(name) + "=" + std::string(value) + "; Path=" + std::string(path) +
                    "; HttpOnly; SameSite=Strict";
    if (clear)
        c += "; Max-Age=0";
    if (secure)
        c += "; Secure";
    return c;
}

// A call's part of an address: "/call/<name>" and what follows it.
struct CallAddress {
    std::string name;
    std::string part; // "", "audio", "download", "picture.svg", "play", "memo", "protect"
};

std::optional<CallAddress> callAddress(std::string_view path) {
    constexpr std::string_view prefix = "/call/";
    if (path.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    path.remove_prefix(prefix.size());
    // A recording's name holds no "/" (a memo may not hold one).
    const std::size_t slash = path.find('/');
    CallAddress a{std::string(path.substr(0, slash)), {}};
    if (slash != std::string_view::npos)
        a.part = std::string(path.substr(slash + 1));
    if (a.name.empty())
        return std::nullopt;
    return a;
}

// A request's route as the metrics count it: never the path itself, which may name a call.
std::string_view routeClass(std::string_view path) {
    if (path.starts_with("/static/"))
        return "static";
    if (path == "/")
        return "list";
    for (std::string_view page : {"/login", "/logout", "/log", "/metrics"})
        if (path == page)
            return page.substr(1);
    if (path == "/recorders" || path.starts_with("/recorders/"))
        return "recorders";
    if (const std::optional<CallAddress> a = callAddress(path)) {
        if (a->part.empty())
            return "call";
        static constexpr std::pair<std::string_view, std::string_view> parts[] = {
            {"audio", "call_audio"},         {"download", "call_download"},
            {"picture.svg", "call_picture"}, {"play", "call_play"},
            {"memo", "call_memo"},           {"protect", "call_protect"},
            {"export", "call_export"}};
        for (const auto& [part, route] : parts)
            if (a->part == part)
                return route;
    }
    return "other";
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The addresses of this machine's own clients. Not all of 127.0.0.0/8: a proxy or a tunnel that
// binds another of its addresses is not taken for a local scraper.
bool thisMachine(const std::string& client) {
    return client == "127.0.0.1" || client == "::1";
}

// How many calls of each format a list holds.
std::map<std::string, std::size_t> formatsOf(const archive::CallList& calls) {
    // By the views callFormat gives, which are its own literals: no text made per call.
    std::map<std::string_view, std::size_t> counted;
    for (std::size_t i = 0; i < calls.size(); ++i)
        ++counted[callFormat(calls[i].name)];
    return {counted.begin(), counted.end()};
}

} // namespace

struct ArchiveService::State {
    explicit State(ServiceSetup s)
        : setup(std::move(s)), clock(setup.clock ? *setup.clock : Clock::system()),
          sessions(clock, setup.idleTimeout), throttle(clock, setup.throttle),
          formTokens(clock, kLoginFormSeconds),
          monitor({.thresholds = setup.conditions,
                   .clock = &clock,
                   .stateFile = setup.stateDir.empty() ? std::string()
                                                       : setup.stateDir + "/recorders.json"}) {}

    ServiceSetup setup;
    const Clock& clock;
    SessionTable sessions;
    LoginThrottle throttle;
    FormTokens formTokens; // of the log-in form
    AccessLog log;
    std::string usersFile, logFile;

    std::mutex usersMutex;
    std::shared_ptr<const UserStore> users = std::make_shared<UserStore>();
    FileStamp usersStamp;

    // The folder the service rescans and edits through, and the index: one thread at a time.
    std::mutex folderMutex;
    std::unique_ptr<archive::Folder> folder;
    std::optional<delivery::SaveLocation> location;
    std::string localPath; // of a local folder
    archive::CallIndex index;
    bool listed = false;

    std::string folderKey;
    // The service's own ledger (`archive-<host>`, its key in the state folder): the memos and
    // 保護 set in the browser, published into the folder it serves.
    std::unique_ptr<archive::CallLedger> ledger;
    // The pictures drawn before, kept in the index for the file as it was listed: a connection
    // of its own, so that a page does not wait for a rescan.
    std::mutex picturesMutex;
    archive::CallIndex pictures;

    std::mutex listMutex;
    std::shared_ptr<const archive::CallList> calls = std::make_shared<archive::CallList>();
    std::map<std::string, std::size_t> callsByFormat; // of `calls`
    std::string indexPath;

    ServiceMetrics metrics;
    std::string metricsToken; // read from its file at the start
    std::mutex snapshotMutex; // what /metrics shows of the recorders, when set
    std::shared_ptr<const RecorderSnapshot> recorderSnapshot;
    std::atomic<bool> callsKnown = false; // listed from the folder at least once

    // The recorders: their records' folder (one thread at a time), and the calls the monitor
    // judged last.
    RecorderMonitor monitor;
    std::mutex recordersMutex;
    std::unique_ptr<archive::Folder> recordersFolder;
    mutable std::mutex recordsErrorMutex; // the page reads it while a share is listed
    std::string recordsError;             // said once
    std::shared_ptr<const archive::CallList> judgedCalls;
    std::time_t judgedCallsAt = 0;
    std::string watchRecorders();

    // Log-ins turned away without a check (slowed, or too many waiting) come as fast as a client
    // sends them. The first of a burst from an address is logged at once; the rest are counted
    // into one entry, written each minute the burst goes on, when the address's next log-in is
    // checked, after a quiet minute, and at the end. The names after a burst's first are not
    // kept: none of them was checked.
    struct Burst {
        std::string user;        // typed in the first refusal counted since `written`
        std::time_t last = 0;    // the latest refusal
        std::time_t written = 0; // the last entry
        int counted = 0;         // refusals since then
    };
    std::mutex burstsMutex;
    std::map<std::pair<std::string, std::string>, Burst> bursts; // by address and why
    std::time_t burstsLooked = 0;                                // for those gone quiet
    void noteRefused(const Request& request, const std::string& name, std::string_view why);
    // Writes the counts of the bursts that end: those of `client`.
    void endBursts(const std::string& client);
    // Those gone quiet (looked for once a second at most), or all of them.
    void endQuietBursts(bool all);
    static AccessEntry burstEntry(const std::pair<std::string, std::string>& key, const Burst& b);

    // The ledgers' verify, on a thread of its own.
    std::function<void(const archive::Finding&)> onLedgerFinding;
    std::unique_ptr<LedgerWatch> ledgers;

    // Ends first, so that a check still waiting is answered while the rest is there.
    std::unique_ptr<PasswordChecks> checks =
        std::make_unique<PasswordChecks>(std::max<std::size_t>(1, setup.passwordQueue));
    ~State() {
        checks.reset();
        ledgers.reset();
        endQuietBursts(true);
    }

    // A request's user, logged in.
    struct Visitor {
        Session session;
        User user;
        PageFrame frame() const {
            const Rights rights(user);
            return {user.name, session.csrf, rights.mayReadAccessLog(), rights.mayWatchRecorders()};
        }
    };

    // Runs `read` on a folder to read from: a local folder is read by any thread at once, a
    // share's one connection by one thread at a time.
    template <class Read> auto reading(Read&& read) {
        if (!localPath.empty()) {
            archive::LocalFolder local(localPath);
            return read(static_cast<archive::Folder&>(local));
        }
        std::lock_guard lock(folderMutex);
        return read(*folder);
    }

    std::optional<archive::CallPicture> draw(const std::string& name);
    std::unique_ptr<archive::Folder> openOwnFolder();

    std::shared_ptr<const archive::CallList> snapshot() {
        std::lock_guard lock(listMutex);
        return calls;
    }

    std::shared_ptr<const UserStore> currentUsers();
    std::optional<Visitor> visitor(const Request& request);
    void note(const Request& request, std::string_view user, std::string_view what,
              std::string call = {}, std::string query = {}, std::string detail = {});
    void write(AccessEntry entry);
    std::string rescan();

    Response route(const Request& request);
    Response loginForm(const Request& request, int status, const std::string& user,
                       const std::string& message);
    Response login(const Request& request);
    Response checkLogin(const Request& request, const std::string& name);
    Response loginBusy(const Request& request, const std::string& name);
    Response logout(const Request& request);
    Response callList(const Request& request, const Visitor& v);
    Response callRoute(const Request& request, const Visitor& v, const CallAddress& address);
    Response callPage(const Request& request, const Visitor& v, const archive::CallRow& row,
                      int status, const std::string& error, const std::string* typedMemo);
    Response callBytes(const Request& request, const Visitor& v, const archive::CallRow& row,
                       bool download);
    Response edit(const Request& request, const Visitor& v, const archive::CallRow& row, bool memo);
    Response exportZip(const Request& request, const Visitor& v, const archive::CallRow& row);
    Response accessLog(const Request& request, const Visitor& v);
    Response metricsPage(const Request& request);
    Response recordersPage(const Request& request, const Visitor& v, int status = 200,
                           const std::string& error = {});
    Response hideRecorder(const Request& request, const Visitor& v);
    Response verifyPage(const Request& request, const Visitor& v);
    Response verifyNow(const Request& request, const Visitor& v);
    // The call's picture as SVG; `record` gets its record when it could be read.
    std::string picture(const archive::CallRow& row, std::optional<archive::CallRecord>* record);
    Response notFound(const Visitor& v) { return page(404, notFoundPage(v.frame())); }
};

std::shared_ptr<const UserStore> ArchiveService::State::currentUsers() {
    std::lock_guard lock(usersMutex);
    const FileStamp now = stampOf(usersFile);
    // Two changes within the file system's time granularity can leave the same size, time and
    // (reused) inode: a file changed in the last seconds is read again to be sure.
    const bool recent = now.exists && now.mtimeNs / 1000000000 >= ::time(nullptr) - 2;
    if (now == usersStamp && !recent)
        return users;
    auto fresh = std::make_shared<UserStore>();
    if (now.exists) {
        if (std::string error = fresh->load(usersFile); !error.empty())
            return users; // being replaced, or broken: the users known before stay until it reads
    }
    if (fresh->users() == users->users()) {
        usersStamp = now;
        return users;
    }
    // A removed user, or one with a new password, is logged out everywhere.
    for (const User& u : users->users()) {
        const User* after = fresh->find(u.name);
        if (!after || after->passwordHash != u.passwordHash)
            sessions.closeUser(u.name);
    }
    usersStamp = now;
    users = std::move(fresh);
    return users;
}

std::optional<ArchiveService::State::Visitor>
ArchiveService::State::visitor(const Request& request) {
    const std::string id = request.cookie(kSessionCookie);
    if (!isToken(id))
        return std::nullopt;
    // Read first: a change to the users ends sessions before this one is looked up.
    const std::shared_ptr<const UserStore> store = currentUsers();
    std::optional<Session> s = sessions.touch(id);
    if (!s)
        return std::nullopt;
    const User* user = store->find(s->user);
    if (!user) {
        sessions.close(id);
        return std::nullopt;
    }
    return Visitor{std::move(*s), *user};
}

void ArchiveService::State::note(const Request& request, std::string_view user,
                                 std::string_view what, std::string call, std::string query,
                                 std::string detail) {
    if (request.method == "HEAD")
        return; // nothing was seen, played or downloaded
    AccessEntry e;
    e.time = clock.now();
    e.user = std::string(user);
    e.client = request.client;
    e.action = std::string(what);
    e.call = std::move(call);
    e.query = std::move(query);
    e.detail = std::move(detail);
    write(std::move(e));
}

void ArchiveService::State::write(AccessEntry entry) {
    if (std::string error = log.append(entry); !error.empty())
        std::fprintf(stderr, "telq-archive: access log: %s\n", error.c_str());
}

AccessEntry ArchiveService::State::burstEntry(const std::pair<std::string, std::string>& key,
                                              const Burst& b) {
    AccessEntry e;
    e.time = b.last;
    e.user = b.user;
    e.client = key.first;
    e.action = std::string(action::kLoginFailed);
    e.detail = key.second;
    e.count = b.counted;
    return e;
}

void ArchiveService::State::noteRefused(const Request& request, const std::string& name,
                                        std::string_view why) {
    const std::time_t now = clock.now();
    endQuietBursts(false);
    std::vector<AccessEntry> entries;
    {
        std::lock_guard lock(burstsMutex);
        const std::pair<std::string, std::string> key{request.client, std::string(why)};
        auto at = bursts.find(key);
        if (at == bursts.end()) {
            if (bursts.size() >= kKeptBursts) {
                // Full: the burst quiet the longest ends to make room.
                auto oldest = std::min_element(
                    bursts.begin(), bursts.end(),
                    [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
                if (oldest->second.counted > 0)
                    entries.push_back(burstEntry(oldest->first, oldest->second));
                bursts.erase(oldest);
            }
            bursts.emplace(key, Burst{name, now, now, 0});
            AccessEntry first = burstEntry(key, Burst{name, now, now, 1});
            entries.push_back(std::move(first));
        } else {
            Burst& b = at->second;
            if (b.counted++ == 0)
                b.user = name;
            b.last = now;
            if (now - b.written >= kRefusalsEntrySeconds) {
                entries.push_back(burstEntry(key, b));
                b.written = now;
                b.counted = 0;
            }
        }
    }
    for (AccessEntry& e : entries)
        write(std::move(e));
}

void ArchiveService::State::endBursts(const std::string& client) {
    std::vector<AccessEntry> entries;
    {
        std::lock_guard lock(burstsMutex);
        for (const char* why : {"throttled", "busy"}) {
            auto it = bursts.find({client, why});
            if (it == bursts.end())
                continue;
            if (it->second.counted > 0)
                entries.push_back(burstEntry(it->first, it->second));
            bursts.erase(it);
        }
    }
    for (AccessEntry& e : entries)
        write(std::move(e));
}

void ArchiveService::State::endQuietBursts(bool all) {
    const std::time_t now = clock.now();
    std::vector<AccessEntry> entries;
    {
        std::lock_guard lock(burstsMutex);
        if (!all && now == burstsLooked)
            return;
        burstsLooked = now;
        for (auto it = bursts.begin(); it != bursts.end();) {
            if (!all && now - it->second.last < kRefusalsEntrySeconds) {
                ++it;
                continue;
            }
            if (it->second.counted > 0)
                entries.push_back(burstEntry(it->first, it->second));
            it = bursts.erase(it);
        }
    }
    for (AccessEntry& e : entries)
        write(std::move(e));
}

std::string ArchiveService::State::rescan() {
    std::lock_guard lock(folderMutex);
    if (!folder)
        return "the archive folder is not open";
    const auto started = std::chrono::steady_clock::now();
    const archive::RescanResult r = index.rescan(*folder, false);
    if (r.read > 0 || r.removed > 0 || !listed) {
        auto fresh = std::make_shared<const archive::CallList>(
            archive::CallList::load(index, {folder->key()}));
        std::map<std::string, std::size_t> formats = formatsOf(*fresh);
        listed = true;
        std::lock_guard listLock(listMutex);
        calls = std::move(fresh);
        callsByFormat = std::move(formats);
    }
    metrics.rescan(r.ok, secondsSince(started));
    if (r.ok)
        callsKnown = true;
    return r.ok ? std::string() : r.error;
}

std::string ArchiveService::State::watchRecorders() {
    std::string error;
    {
        std::lock_guard lock(recordersMutex);
        if (!recordersFolder)
            return "the recorders' folder is not open";
        const RecordsRead read = monitor.read(*recordersFolder);
        if (read.outcome == archive::ReadOutcome::Failed)
            error = "the recorders' records cannot be listed: " + read.error;
        {
            std::lock_guard errorLock(recordsErrorMutex);
            if (error != recordsError)
                std::fprintf(stderr, "telq-archive: %s\n",
                             error.empty() ? "the recorders' records can be listed again"
                                           : error.c_str());
            recordsError = error;
        }
        // The calls' facts anew when the list changed, and each hour for the days they count.
        const std::time_t now = clock.now();
        if (callsKnown) {
            std::shared_ptr<const archive::CallList> list = snapshot();
            if (list != judgedCalls || now - judgedCallsAt >= 3600) {
                monitor.setCalls(CallFacts::of(*list, setup.conditions, now));
                judgedCalls = std::move(list);
                judgedCallsAt = now;
            }
        }
    }
    monitor.judge();
    return error;
}

Response ArchiveService::State::route(const Request& request) {
    const bool get = request.method == "GET" || request.method == "HEAD";
    const bool post = request.method == "POST";
    if (!get && !post) {
        Response r = text(405, "この方法では使えません。\n");
        addHeader(r, "Allow", "GET, HEAD, POST");
        return r;
    }
    // Before the log-in: a scraper has no session.
    if (request.path == "/metrics")
        return metricsPage(request);
    if (request.path.starts_with("/static/")) {
        if (auto file = staticFile(request.path); file && get) {
            Response r = answer(200, std::string(file->contentType), std::string(file->body));
            setHeader(r, "Cache-Control", "no-cache");
            return r;
        }
        return text(404, "見つかりません。\n");
    }
    if (request.path == "/login")
        return post ? login(request) : loginForm(request, 200, {}, {});
    if (request.path == "/logout")
        return post ? logout(request) : redirect("/");

    const std::optional<Visitor> v = visitor(request);
    const std::optional<CallAddress> address = callAddress(request.path);
    if (!v) {
        // A page leads to the log-in and back; the sound and the picture give nothing.
        if (get && (!address || address->part.empty())) {
            Params params;
            for (const auto& [key, value] : request.query)
                params.emplace_back(key, value);
            std::string path; // each part encoded, its "/" kept
            for (char c : request.path)
                path += c == '/' ? std::string("/") : percentEncode(std::string_view(&c, 1));
            return redirect("/login?next=" + percentEncode(withQuery(path, params)));
        }
        return text(403, "ログインしてください。\n");
    }
    if (post) {
        const std::string id = request.cookie(kSessionCookie);
        if (!sessions.csrfMatches(id, request.field("csrf")))
            return page(403, messagePage(v->frame(), "操作できませんでした",
                                         "フォームの有効期限が切れています。ページを開き直して"
                                         "から、もう一度操作してください。"));
    }
    if (request.path == "/" && get)
        return callList(request, *v);
    if (request.path == "/log" && get)
        return accessLog(request, *v);
    if (request.path == "/recorders" && get)
        return recordersPage(request, *v);
    if (request.path == "/recorders/hide" && post)
        return hideRecorder(request, *v);
    if (request.path == "/verify" && get)
        return verifyPage(request, *v);
    if (request.path == "/verify/run" && post)
        return verifyNow(request, *v);
    if (address)
        return callRoute(request, *v, *address);
    return notFound(*v);
}

Response ArchiveService::State::loginForm(const Request& request, int status,
                                          const std::string& user, const std::string& message) {
    if (status == 200 && visitor(request))
        return redirect(safeNext(request.param("next")));
    // A token of the form's own before there is a session: a POST without it is refused, so
    // another site cannot log a browser in under its own account.
    const std::string_view name = loginCookieName(request.secure);
    std::string token = request.cookie(name);
    const bool fresh = !formTokens.valid(token);
    if (fresh)
        token = formTokens.make();
    const std::string next =
        request.method == "POST" ? request.field("next") : request.param("next");
    Response r = page(status, loginPage(token, next.empty() ? "" : safeNext(next), user, message));
    if (fresh)
        addHeader(r, "Set-Cookie",
                  cookie(name, token, loginCookiePath(request.secure), request.secure));
    return r;
}

Response ArchiveService::State::login(const Request& request) {
    // The form's token as this service made it, in its cookie and in the form alike.
    const std::string token = request.cookie(loginCookieName(request.secure));
    if (!formTokens.valid(token) || !sameToken(token, request.field("csrf"))) {
        Request again = request;
        again.headers.erase("cookie"); // a new form token
        return loginForm(again, 403, request.field("user"),
                         "ログインの画面を開き直してから、もう一度ログインしてください。");
    }
    std::string name = request.field("user");
    if (name.size() > kLoggedNameBytes)
        name.resize(kLoggedNameBytes);
    // Claimed before the check, so that attempts at once are counted as they come.
    if (const std::time_t wait = throttle.claim(name, request.client); wait > 0) {
        metrics.login("throttled");
        noteRefused(request, name, "throttled");
        Response r =
            loginForm(request, 429, name,
                      "ログインの失敗が続いたため、しばらくログインできません。" +
                          std::to_string(wait) + " 秒ほど待ってから、もう一度お試しください。");
        addHeader(r, "Retry-After", std::to_string(wait));
        return r;
    }
    endBursts(request.client); // this one is checked: what was refused before is told
    // Checked on the checks' own thread; this thread goes on serving pages.
    auto later = std::make_shared<LaterAnswer>();
    const auto started = std::chrono::steady_clock::now();
    const bool queued = checks->submit([this, request, name, later, started](bool made) {
        Response r;
        try {
            r = made ? checkLogin(request, name) : loginBusy(request, name);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "telq-archive: log-in: %s\n", e.what());
            r = text(500, "Internal Server Error\n");
        }
        // Counted here: the front's call of handle() returned long before.
        metrics.request(routeClass(request.path), r.status, secondsSince(started));
        later->give(std::move(r));
    });
    if (!queued)
        return loginBusy(request, name);
    Response r;
    r.later = std::move(later);
    return r;
}

Response ArchiveService::State::loginBusy(const Request& request, const std::string& name) {
    throttle.release(name, request.client); // not checked: no failure
    metrics.login("busy");
    noteRefused(request, name, "busy");
    Response r =
        loginForm(request, 503, name,
                  "ログインの確認が混み合っています。少し待ってから、もう一度お試しください。");
    addHeader(r, "Retry-After", "1");
    return r;
}

Response ArchiveService::State::checkLogin(const Request& request, const std::string& name) {
    const std::string password = request.field("password");
    const std::shared_ptr<const UserStore> store = currentUsers();
    std::optional<User> user;
    if (const User* u = store->verify(request.field("user"), password))
        user = *u;
    if (!user) {
        metrics.login("failed");
        note(request, name, action::kLoginFailed); // counted when it was claimed
        return loginForm(request, 401, name, "ユーザー名またはパスワードが違います。");
    }
    metrics.login("ok");
    throttle.succeeded(user->name, request.client);
    const Session s = sessions.open(user->name, request.client);
    note(request, user->name, action::kLogin);
    Response r = redirect(safeNext(request.field("next")));
    addHeader(r, "Set-Cookie", cookie(kSessionCookie, s.id, "/", request.secure));
    addHeader(r, "Set-Cookie",
              cookie(loginCookieName(request.secure), "", loginCookiePath(request.secure),
                     request.secure, true));
    return r;
}

Response ArchiveService::State::logout(const Request& request) {
    const std::optional<Visitor> v = visitor(request);
    if (!v)
        return redirect("/login");
    if (!sessions.csrfMatches(v->session.id, request.field("csrf")))
        return page(403, messagePage(v->frame(), "ログアウトできませんでした",
                                     "フォームの有効期限が切れています。ページを開き直してから、"
                                     "もう一度ログアウトしてください。"));
    sessions.close(v->session.id);
    note(request, v->user.name, action::kLogout);
    Response r = redirect("/login");
    addHeader(r, "Set-Cookie", cookie(kSessionCookie, "", "/", request.secure, true));
    return r;
}

Response ArchiveService::State::callList(const Request& request, const Visitor& v) {
    ListPage list;
    list.q = request.param("q");
    list.from = request.param("from");
    list.to = request.param("to");
    list.ext = request.param("ext");
    list.pc = request.param("pc");

    archive::CallFilter filter;
    filter.text = list.q;
    std::vector<std::string> bad;
    if (!list.from.empty() && !(filter.since = localDay(list.from, false)))
        bad.push_back("開始日");
    if (!list.to.empty() && !(filter.until = localDay(list.to, true)))
        bad.push_back("終了日");
    if (!bad.empty())
        list.error = (bad.size() == 2 ? bad[0] + "と" + bad[1] : bad[0]) +
                     "は YYYY-MM-DD の形で入力してください。この条件は使っていません。";
    const std::vector<std::string> exts = filterWords(list.ext);
    const std::vector<std::string> pcs = filterWords(list.pc);

    const std::shared_ptr<const archive::CallList> calls = snapshot();
    std::vector<std::uint32_t> found = visibleCalls(*calls, filter, Rights(v.user));
    if (!exts.empty() || !pcs.empty())
        std::erase_if(found, [&](std::uint32_t i) {
            const archive::CallRow& c = (*calls)[i];
            return (!exts.empty() && !anyOf(exts, c.extension)) ||
                   (!pcs.empty() && !anyOf(pcs, c.pc));
        });

    list.total = found.size();
    list.pages = std::max<std::size_t>(1, (found.size() + kCallsPerPage - 1) / kCallsPerPage);
    list.page = std::min(pageNumber(request.param("page")), list.pages);
    const std::size_t first = (list.page - 1) * kCallsPerPage;
    for (std::size_t i = first; i < found.size() && i < first + kCallsPerPage; ++i)
        list.rows.push_back((*calls)[found[i]]);

    const Params params{
        {"q", list.q}, {"from", list.from}, {"to", list.to}, {"ext", list.ext}, {"pc", list.pc}};
    auto pageHref = [&](std::size_t n) {
        Params p = params;
        if (n > 1)
            p.emplace_back("page", std::to_string(n));
        return withQuery("/", p);
    };
    if (list.page > 1)
        list.prevHref = pageHref(list.page - 1);
    if (list.page < list.pages)
        list.nextHref = pageHref(list.page + 1);
    if (const std::string query = queryString(params, true); !query.empty())
        note(request, v.user.name, action::kSearch, {}, query);
    return page(200, listPage(v.frame(), list));
}

std::string ArchiveService::State::picture(const archive::CallRow& row,
                                           std::optional<archive::CallRecord>* record) {
    const std::string name(row.name);
    std::optional<archive::CallRecord> read;
    reading([&](archive::Folder& folder) {
        std::string json, error;
        if (row.hasRecord &&
            folder.readOrMissing(archive::recordNameFor(name), archive::kCallRecordMaxBytes + 1,
                                 json, error) == archive::ReadOutcome::Read)
            if (auto parsed = archive::parseCallRecord(json, name); parsed.record)
                read = std::move(*parsed.record);
    });
    const std::optional<archive::CallPicture> drawn = draw(name);
    const std::int64_t duration = drawn ? drawn->durationMs : row.durationMs;
    static const std::vector<archive::Segment> none;
    std::string svg = pictureSvg(duration, drawn ? &*drawn : nullptr, read ? read->far : none,
                                 read ? read->near : none);
    if (record)
        *record = std::move(read);
    return svg;
}

std::optional<archive::CallPicture> ArchiveService::State::draw(const std::string& name) {
    {
        std::lock_guard lock(picturesMutex);
        if (auto kept = pictures.picture(folderKey, name, kPictureColumns))
            return kept;
    }
    // Drawn from a folder of this thread's own: a long call on a share takes a while.
    std::unique_ptr<archive::Folder> own = openOwnFolder();
    if (!own)
        return std::nullopt;
    std::string error;
    std::unique_ptr<archive::CallAudio> audio = archive::openCallAudio(*own, name, error);
    if (!audio)
        return std::nullopt;
    std::optional<archive::CallPicture> drawn = archive::drawCall(*audio, kPictureColumns, error);
    if (drawn) {
        std::lock_guard lock(picturesMutex);
        pictures.keepPicture(folderKey, name, *drawn);
    }
    return drawn;
}

Response ArchiveService::State::callPage(const Request& request, const Visitor& v,
                                         const archive::CallRow& row, int status,
                                         const std::string& error, const std::string* typedMemo) {
    const Rights rights(v.user);
    std::optional<archive::CallRecord> record;
    CallPage call;
    call.row = row;
    call.pictureSvg = picture(row, &record);
    // The record as read now: a change since the last rescan shows.
    call.isProtected = record ? record->isProtected : row.isProtected;
    call.mayEdit = rights.mayEdit();
    call.mayDownload = rights.mayDownload();
    call.mayExport = rights.mayExport();
    call.memo = typedMemo ? *typedMemo : std::string(row.memo);
    call.error = error;
    // What the form just did, told once on the page it leads back to.
    if (status == 200) {
        const std::string done = request.param("done");
        call.notice = done == "memo"        ? "付加情報を登録しました。"
                      : done == "protect"   ? "保護しました。"
                      : done == "unprotect" ? "保護を外しました。"
                                            : "";
    }
    if (status == 200)
        note(request, v.user.name, action::kView, std::string(row.name));
    return page(status, web::callPage(v.frame(), call));
}

Response ArchiveService::State::callRoute(const Request& request, const Visitor& v,
                                          const CallAddress& address) {
    const std::shared_ptr<const archive::CallList> calls = snapshot();
    const Rights rights(v.user);
    const std::optional<std::uint32_t> at = findCall(*calls, address.name, rights);
    const bool get = request.method != "POST";
    const std::string& part = address.part;
    const bool bytes = part == "audio" || part == "download" || part == "picture.svg";
    if (!at) {
        if (bytes)
            return text(404, std::string(kNoSuchCall));
        return notFound(v);
    }
    const archive::CallRow& row = (*calls)[*at];
    if (get && part.empty())
        return callPage(request, v, row, 200, {}, nullptr);
    if (get && part == "audio")
        return callBytes(request, v, row, false);
    if (get && part == "download") {
        if (!rights.mayDownload())
            return text(403, "ダウンロードの権限がありません。\n");
        return callBytes(request, v, row, true);
    }
    if (get && part == "picture.svg") {
        Response r = answer(200, "image/svg+xml", picture(row, nullptr));
        note(request, v.user.name, action::kView, std::string(row.name));
        return r;
    }
    if (!get && part == "play") {
        // The player's play event: the play is noted when it happens, once per call and
        // session (the audio request notes it too, for a player without the script).
        if (sessions.firstPlay(v.session.id, row.name))
            note(request, v.user.name, action::kPlay, std::string(row.name));
        return answer(204, "text/plain; charset=utf-8", {});
    }
    if (!get && (part == "memo" || part == "protect")) {
        if (!rights.mayEdit())
            return page(403, messagePage(v.frame(), "操作できませんでした",
                                         "この通話を変更する権限がありません。"));
        return edit(request, v, row, part == "memo");
    }
    if (!get && part == "export") {
        if (!rights.mayExport())
            return page(403, messagePage(v.frame(), "操作できませんでした",
                                         "この通話を書き出す権限がありません。"));
        return exportZip(request, v, row);
    }
    if (bytes || part == "play" || part == "memo" || part == "protect" || part == "export") {
        Response r = text(405, "この方法では使えません。\n");
        addHeader(r, "Allow", bytes ? "GET, HEAD" : "POST");
        return r;
    }
    return notFound(v);
}

Response ArchiveService::State::callBytes(const Request& request, const Visitor& v,
                                          const archive::CallRow& row, bool download) {
    const std::string name(row.name);
    std::uint64_t size = 0;
    const bool there = reading([&](archive::Folder& folder) {
        std::string none, error;
        return folder.readAt(name, 0, 0, none, size, error);
    });
    if (!there)
        return text(404, std::string(kNoSuchCall)); // gone since the last rescan: as any missing

    const std::optional<std::string> range = request.header("range");
    const RangeAnswer a =
        answerRange(range ? std::optional<std::string_view>(*range) : std::nullopt, size);
    Response r = answer(a.status, contentTypeOf(name), {});
    setHeader(r, "Cache-Control", "private, no-store");
    addHeader(r, "Accept-Ranges", "bytes");
    if (download)
        addHeader(r, "Content-Disposition", attachment(name));
    if (a.status == 416) {
        addHeader(r, "Content-Range", a.contentRange());
        return r;
    }
    if (a.status == 206)
        addHeader(r, "Content-Range", a.contentRange());
    r.file = FileBody{name, a.status == 206 ? a.first : 0, a.status == 206 ? a.length() : size};
    // Every download is noted, whatever part of the file it asks for (a part names its bytes);
    // the audio notes a play only when the player's own notice did not come first. HEAD sends
    // nothing.
    if (request.method == "HEAD")
        return r;
    if (download)
        note(request, v.user.name, action::kDownload, name, {},
             a.status == 206 ? a.contentRange() : std::string());
    else if (sessions.firstPlay(v.session.id, name))
        note(request, v.user.name, action::kPlay, name);
    return r;
}

Response ArchiveService::State::edit(const Request& request, const Visitor& v,
                                     const archive::CallRow& row, bool memo) {
    const std::string name(row.name);
    archive::EditResult result;
    const std::string typed = request.field("memo");
    const bool on = request.field("on") == "1";
    {
        std::lock_guard lock(folderMutex);
        result = memo ? archive::setCallMemo(*folder, name, typed, nullptr, ledger.get())
                      : archive::setCallProtected(*folder, name, on, ledger.get());
    }
    // The change stands: the ledger's check reports the call, and the service's output says why.
    if (result.error.empty() && !result.ledgerError.empty())
        std::fprintf(stderr, "telq-archive: %s of %s: %s\n", memo ? "memo" : "protect",
                     name.c_str(), result.ledgerError.c_str());
    if (!result.error.empty()) {
        if (result.newName != name)
            rescan(); // the WAV moved and could not be put back: the list shows where it is
        return callPage(request, v, row, 400, result.error, memo ? &typed : nullptr);
    }
    if (memo) {
        if (result.newName != name) {
            rescan();
            note(request, v.user.name, action::kMemo, name, {}, result.newName);
        }
    } else {
        rescan();
        if (on != row.isProtected)
            note(request, v.user.name, on ? action::kProtect : action::kUnprotect, name);
    }
    return redirect("/call/" + percentEncode(result.newName) +
                    (memo ? "?done=memo"
                     : on ? "?done=protect"
                          : "?done=unprotect"));
}

Response ArchiveService::State::exportZip(const Request& request, const Visitor& v,
                                          const archive::CallRow& row) {
    const std::string name(row.name);
    // Made in the state folder (the service's alone), answered, then gone: nothing of the call
    // stays behind but the access log's entry.
    static std::atomic<unsigned> made = 0;
    const std::string path = setup.stateDir + "/.export-" + std::to_string(::getpid()) + "-" +
                             std::to_string(made++) + ".zip";
    archive::ExportOptions options;
    options.output = path;
    options.overwrite = true; // a name of this process alone; one left by a crash is replaced
    options.exportedBy = v.user.name;
    options.now = clock.now();
    const std::string error =
        exportCall({setup.folder, setup.credentials, logFile}, name, std::move(options));
    std::string zip;
    if (error.empty()) {
        std::ifstream in(path, std::ios::binary);
        zip.assign(std::istreambuf_iterator<char>(in), {});
        if (!in.good() && !in.eof())
            zip.clear();
    }
    ::unlink(path.c_str());
    if (!error.empty() || zip.empty()) {
        std::fprintf(stderr, "telq-archive: export of %s: %s\n", name.c_str(), error.c_str());
        return callPage(request, v, row, 500,
                        "書き出せませんでした：" + (error.empty() ? "ZIP を読めません" : error),
                        nullptr);
    }
    note(request, v.user.name, action::kExport, name, {}, exportFileName(name));
    Response r = answer(200, "application/zip", std::move(zip));
    setHeader(r, "Cache-Control", "private, no-store");
    addHeader(r, "Content-Disposition", attachment(exportFileName(name)));
    return r;
}

Response ArchiveService::State::accessLog(const Request& request, const Visitor& v) {
    if (!Rights(v.user).mayReadAccessLog())
        return notFound(v); // the page is not there for anyone else
    LogPage log;
    log.since = request.param("since");
    log.until = request.param("until");
    log.user = request.param("user");
    log.call = request.param("call");
    AccessFilter filter;
    filter.user = log.user;
    filter.call = log.call;
    std::vector<std::string> bad;
    if (!log.since.empty()) {
        if (auto t = localDay(log.since, false))
            filter.since = static_cast<std::time_t>(*t);
        else
            bad.push_back("開始日");
    }
    if (!log.until.empty()) {
        if (auto t = localDay(log.until, true))
            filter.until = static_cast<std::time_t>(*t);
        else
            bad.push_back("終了日");
    }
    if (!bad.empty())
        log.error = (bad.size() == 2 ? bad[0] + "と" + bad[1] : bad[0]) +
                    "は YYYY-MM-DD の形で入力してください。この条件は使っていません。";
    // Read from the end, only as far as this page: a large log is never held.
    log.page = pageNumber(request.param("page"));
    log.first = (log.page - 1) * kEntriesPerPage + 1;
    AccessPage read = readAccessLogPage(logFile, filter, log.first - 1, kEntriesPerPage);
    if (!read.error.empty())
        log.error += (log.error.empty() ? "" : "\n") + ("アクセス記録を読めません：" + read.error);
    log.entries = std::move(read.entries);
    const Params params{
        {"since", log.since}, {"until", log.until}, {"user", log.user}, {"call", log.call}};
    auto pageHref = [&](std::size_t n) {
        Params p = params;
        if (n > 1)
            p.emplace_back("page", std::to_string(n));
        return withQuery("/log", p);
    };
    if (log.page > 1)
        log.prevHref = pageHref(log.page - 1);
    if (read.more)
        log.nextHref = pageHref(log.page + 1);
    return page(200, logPage(v.frame(), log));
}

Response ArchiveService::State::metricsPage(const Request& request) {
    const bool local = thisMachine(request.client);
    // Off, or for another machine without a token to show: as any page that is not there.
    if (!setup.metrics || (!local && metricsToken.empty()))
        return text(404, "見つかりません。\n");
    if (!local) {
        const std::optional<std::string> given = request.header("authorization");
        if (!given || !bearerMatches(*given, metricsToken)) {
            Response r = text(401, "Bearer トークンが必要です。\n");
            addHeader(r, "WWW-Authenticate", "Bearer realm=\"telq-archive\"");
            return r;
        }
    }
    if (request.method == "POST") {
        Response r = text(405, "この方法では使えません。\n");
        addHeader(r, "Allow", "GET, HEAD");
        return r;
    }
    std::shared_ptr<const RecorderSnapshot> source;
    {
        std::lock_guard lock(snapshotMutex);
        source = recorderSnapshot;
    }
    const std::time_t now = clock.now();
    std::string body;
    renderRecorders(body, source && *source ? (*source)() : monitor.snapshot(), now);
    ArchiveFigures figures;
    {
        std::lock_guard lock(listMutex);
        figures.calls = calls->size();
        figures.callsByFormat = callsByFormat;
    }
    for (const char* file : {"", "-wal"}) {
        struct stat st {};
        if (::stat((indexPath + file).c_str(), &st) == 0)
            figures.indexBytes += static_cast<std::uint64_t>(st.st_size);
    }
    renderArchive(body, figures);
    metrics.render(body);
    return answer(200, std::string(kMetricsContentType), std::move(body));
}

Response ArchiveService::State::recordersPage(const Request& request, const Visitor& v, int status,
                                              const std::string& error) {
    const Rights rights(v.user);
    if (!rights.mayWatchRecorders())
        return notFound(v); // not there for a listener
    RecordersPage p;
    p.now = clock.now();
    p.mayHide = rights.mayHideRecorders();
    p.known = monitor.known();
    const std::shared_ptr<const std::vector<RecorderRow>> rows = monitor.rows();
    for (const RecorderRow& row : *rows) {
        if (row.view.hidden)
            ++p.hidden;
        else
            p.rows.push_back(&row);
    }
    {
        std::lock_guard lock(recordsErrorMutex);
        if (!recordsError.empty())
            p.error = "録音機の記録を読めません：" + recordsError;
    }
    if (!error.empty())
        p.error += (p.error.empty() ? "" : "\n") + error;
    if (status == 200 && request.param("done") == "hide")
        p.notice = "録音機を一覧から隠しました。報告があればまた表示されます。";
    return page(status, web::recordersPage(v.frame(), p));
}

Response ArchiveService::State::hideRecorder(const Request& request, const Visitor& v) {
    const Rights rights(v.user);
    if (!rights.mayWatchRecorders())
        return notFound(v);
    if (!rights.mayHideRecorders())
        return page(
            403, messagePage(v.frame(), "操作できませんでした", "録音機を隠す権限がありません。"));
    const std::string pc = request.field("pc");
    std::time_t reported = 0;
    for (const RecorderRow& row : *monitor.rows())
        if (row.view.pc == pc)
            reported = row.view.reportedAt;
    switch (monitor.hide(pc)) {
    case HideOutcome::Hidden:
        break;
    case HideOutcome::NoSuchRecorder:
        return recordersPage(request, v, 404, "この録音機はありません。");
    case HideOutcome::TooRecent:
        return recordersPage(request, v, 400, "一週間以上報告のない録音機だけを隠せます：" + pc);
    case HideOutcome::NotKept:
        return recordersPage(request, v, 500, "状態フォルダに書き込めないため、隠せませんでした。");
    }
    AccessEntry e;
    e.time = clock.now();
    e.user = v.user.name;
    e.client = request.client;
    e.action = std::string(action::kRecorderHide);
    e.target = pc;
    e.detail = "last report " + archive::isoLocalTime(reported);
    write(std::move(e));
    return redirect("/recorders?done=hide");
}

Response ArchiveService::State::verifyPage(const Request& request, const Visitor& v) {
    if (!Rights(v.user).mayVerifyLedgers() || !ledgers)
        return notFound(v); // not there for others, as any page outside one's rights
    VerifyPage p;
    p.run = ledgers->last();
    if (request.param("done") == "run")
        p.notice = p.run.running ? "検証を始めました。終わるとこのページに結果が出ます。"
                                 : "検証しました。";
    return page(200, web::verifyPage(v.frame(), p));
}

Response ArchiveService::State::verifyNow(const Request& request, const Visitor& v) {
    if (!Rights(v.user).mayVerifyLedgers() || !ledgers)
        return notFound(v);
    AccessEntry e;
    e.time = clock.now();
    e.user = v.user.name;
    e.client = request.client;
    e.action = std::string(action::kLedgerVerify);
    write(std::move(e));
    ledgers->runNow();
    return redirect("/verify?done=run");
}

ArchiveService::ArchiveService(ServiceSetup setup)
    : state_(std::make_unique<State>(std::move(setup))) {}

ArchiveService::~ArchiveService() = default;

archive::LedgerPlaces archiveLedgerPlaces(const std::string& stateDir) {
    return {stateDir + "/ledger", "archive-" + archive::thisPcName()};
}

std::string ArchiveService::start() {
    State& s = *state_;
    if (!sodiumReady())
        return "libsodium cannot be set up (no random source)";
    if (s.setup.stateDir.empty())
        return "no state folder";
    // Users, calls, memos and who heard what: for the service's account alone.
    if (std::string error = makeStateFolder(s.setup.stateDir); !error.empty())
        return error;
    s.usersFile = usersPath(s.setup.stateDir);
    s.logFile = accessLogPath(s.setup.stateDir);
    if (std::string error = s.log.open(s.logFile, s.setup.accessLogPartBytes); !error.empty())
        return error;
    {
        auto store = std::make_shared<UserStore>();
        if (std::string error = store->load(s.usersFile); !error.empty())
            return error;
        std::lock_guard lock(s.usersMutex);
        s.users = std::move(store);
        s.usersStamp = stampOf(s.usersFile);
    }
    s.location = delivery::parseSaveLocation(s.setup.folder);
    if (s.setup.folder.empty() || !s.location)
        return "not a folder nor a share: " + delivery::withoutPassword(s.setup.folder);
    if (!s.location->remote) {
        s.localPath = localFolder();
        struct stat st {};
        if (::stat(s.location->local.c_str(), &st) != 0)
            return s.location->local + ": " + std::strerror(errno);
        if (!S_ISDIR(st.st_mode))
            return s.location->local + ": not a folder";
    }
    // Made 0600 before SQLite makes it (its journals take its mode), and kept so: an index made
    // anew after damage, or by an earlier version, is narrowed after the open.
    if (s.setup.metrics && !s.setup.metricsToken.empty())
        if (std::string error = readMetricsToken(s.setup.metricsToken, s.metricsToken);
            !error.empty())
            return error;
    s.ledger = std::make_unique<archive::CallLedger>(archiveLedgerPlaces(s.setup.stateDir));
    const std::string indexPath = s.setup.stateDir + "/calls.sqlite";
    s.indexPath = indexPath;
    if (std::string error = keepPrivate(indexPath, true); !error.empty())
        return error;
    if (std::string error = s.index.open(indexPath); !error.empty())
        return error;
    if (std::string error = s.pictures.open(indexPath); !error.empty())
        return error;
    for (const char* file : {"", "-wal", "-shm"})
        if (std::string error = keepPrivate(indexPath + file, false); !error.empty())
            return error;
    {
        std::unique_ptr<archive::Folder> folder = openFolder();
        if (!folder)
            return "the share's credentials cannot be read: " + s.setup.credentials;
        std::lock_guard lock(s.folderMutex);
        s.folderKey = folder->key();
        s.folder = std::move(folder);
    }
    // What held since when before the restart: told again only when it changed meanwhile.
    if (std::string error = s.monitor.load(); !error.empty())
        std::fprintf(stderr, "telq-archive: %s (the recorders' conditions begin anew)\n",
                     error.c_str());
    {
        std::string error;
        std::unique_ptr<archive::Folder> records =
            openRecordersFolder(s.setup.folder, s.setup.credentials, error);
        if (!records)
            return error;
        std::lock_guard lock(s.recordersMutex);
        s.recordersFolder = std::move(records);
    }
    if (std::string error = s.rescan(); !error.empty())
        return error;
    s.watchRecorders();
    s.ledgers = std::make_unique<LedgerWatch>(
        LedgerWatchSetup{.folder = s.setup.folder,
                         .credentials = s.setup.credentials,
                         .stateDir = s.setup.stateDir,
                         .verifyAtMinute = s.setup.verifyAtMinute,
                         .onNewFinding = s.onLedgerFinding,
                         .log = [](const std::string& line) {
                             std::fprintf(stderr, "telq-archive: %s\n", line.c_str());
                         }});
    s.ledgers->start();
    return {};
}

void ArchiveService::onLedgerFinding(std::function<void(const archive::Finding&)> handler) {
    state_->onLedgerFinding = std::move(handler);
}

LedgerRunView ArchiveService::ledgerVerify() const {
    return state_->ledgers ? state_->ledgers->last() : LedgerRunView{};
}

bool ArchiveService::waitLedgerVerify(double seconds) const {
    return !state_->ledgers || state_->ledgers->waitIdle(seconds);
}

Response ArchiveService::handle(const Request& request) {
    const auto started = std::chrono::steady_clock::now();
    Response r;
    try {
        r = state_->route(request);
    } catch (const std::exception& e) {
        // Out of memory or no random source: this request fails, the service goes on.
        std::fprintf(stderr, "telq-archive: %s %s: %s\n", request.method.c_str(),
                     request.path.c_str(), e.what());
        r = text(500, "Internal Server Error\n");
    }
    if (!r.later) // a log-in's is counted once it is given
        state_->metrics.request(routeClass(request.path), r.status, secondsSince(started));
    return r;
}

void ArchiveService::setRecorders(RecorderSnapshot snapshot) {
    auto shared = std::make_shared<const RecorderSnapshot>(std::move(snapshot));
    std::lock_guard lock(state_->snapshotMutex);
    state_->recorderSnapshot = std::move(shared);
}

std::string ArchiveService::rescan() {
    std::string error = state_->rescan();
    state_->watchRecorders();
    return error;
}

void ArchiveService::tick() {
    state_->endQuietBursts(false);
    state_->watchRecorders();
}

void ArchiveService::onConditionChange(std::function<void(const ConditionChange&)> handler) {
    state_->monitor.onChange(std::move(handler));
}

std::string ArchiveService::rescanRecorders() {
    return state_->watchRecorders();
}

std::vector<RecorderView> ArchiveService::recorders() const {
    return state_->monitor.snapshot();
}

std::string ArchiveService::localRecordersFolder() const {
    const std::string local = localFolder();
    return local.empty() ? std::string() : local + "/" + std::string(archive::kRecordersFolder);
}

std::unique_ptr<archive::Folder> ArchiveService::State::openOwnFolder() {
    const std::optional<delivery::SaveLocation>& where = location;
    if (!where)
        return nullptr;
    if (!where->remote) {
        std::string path = where->local;
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return std::make_unique<archive::LocalFolder>(path);
    }
    std::optional<delivery::Credentials> credentials;
    if (!setup.credentials.empty()) {
        delivery::CredentialsResult read = delivery::readCredentials(setup.credentials);
        if (!read.error.empty()) {
            std::fprintf(stderr, "telq-archive: %s\n", read.error.c_str());
            return nullptr;
        }
        credentials = std::move(read.credentials);
    }
    return std::make_unique<archive::SmbFolder>(*where, std::move(credentials));
}

std::unique_ptr<archive::Folder> ArchiveService::openFolder() {
    return state_->openOwnFolder();
}

std::string ArchiveService::localFolder() const {
    const auto& where = state_->location;
    if (!where || where->remote)
        return {};
    std::string path = where->local;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace telq::web
