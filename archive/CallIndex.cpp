#include "archive/CallIndex.h"

#include "archive/RecordingName.h"
#include "core/Paths.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace telq::archive {

namespace {

constexpr std::size_t kHeaderBytes = 4096;
constexpr std::size_t kRecordBytes = 1 << 20; // a record is a few kilobytes

std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The length of the sound in a WAV of `size` bytes from its first bytes. The data chunk's length
// is not trusted: a file cut off by a crash, or written by a program that never closed it, states
// a size it does not have; the file's own size is the truth.
std::int64_t wavDurationMs(const std::string& head, std::uint64_t size) {
    if (head.size() < 12 || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0)
        return 0;
    std::uint32_t bytesPerSec = 0;
    std::size_t at = 12;
    while (at + 8 <= head.size()) {
        const std::uint32_t len = le32(head, at + 4);
        if (head.compare(at, 4, "fmt ") == 0 && at + 16 <= head.size())
            bytesPerSec = le32(head, at + 8 + 8);
        if (head.compare(at, 4, "data") == 0) {
            const std::uint64_t offset = at + 8;
            if (bytesPerSec == 0 || size <= offset)
                return 0;
            std::uint64_t data = size - offset;
            if (len != 0 && len < data)
                data = len;
            return static_cast<std::int64_t>(data * 1000 / bytesPerSec);
        }
        at += 8 + static_cast<std::size_t>(len) + (len & 1);
    }
    return 0;
}

bool endsWith(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::string stemOf(const std::string& wav) {
    return wav.substr(0, wav.size() - 4);
}

std::string dateText(std::int64_t start) {
    const std::time_t t = static_cast<std::time_t>(start);
    std::tm local{};
    ::localtime_r(&t, &local);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M", &local);
    return out;
}

// A call's start from its record's "start" (ISO 8601 with offset).
std::optional<std::int64_t> parseIsoStart(const std::string& s) {
    int y, mo, d, h, mi, se;
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &se) != 6)
        return std::nullopt;
    std::size_t tz = s.find_first_of("+-Z", 19);
    long offset = 0;
    if (tz == std::string::npos)
        return std::nullopt;
    if (s[tz] != 'Z') {
        int oh = 0, om = 0;
        if (std::sscanf(s.c_str() + tz + 1, "%2d:%2d", &oh, &om) != 2)
            return std::nullopt;
        offset = (oh * 3600L + om * 60L) * (s[tz] == '-' ? -1 : 1);
    }
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = se;
    return static_cast<std::int64_t>(::timegm(&t)) - offset;
}

class Statement {
public:
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return stmt_ != nullptr; }
    Statement& bind(int i, const std::string& v) {
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    bool step() { return sqlite3_step(stmt_) == SQLITE_ROW; }
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    std::int64_t integer(int i) const { return sqlite3_column_int64(stmt_, i); }
    std::string text(int i) const {
        const auto* p = sqlite3_column_text(stmt_, i);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
                 : std::string();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

constexpr int kIndexVersion = 1;

} // namespace

CallIndex::~CallIndex() {
    sqlite3_close(db_);
}

bool CallIndex::exec(const char* sql) const {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string CallIndex::create() {
    const bool ok = exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=NORMAL") &&
                    exec("CREATE TABLE IF NOT EXISTS calls("
                         " folder TEXT NOT NULL, name TEXT NOT NULL, outbox INTEGER NOT NULL,"
                         " wav_size INTEGER NOT NULL, wav_mtime INTEGER NOT NULL,"
                         " json_size INTEGER NOT NULL, json_mtime INTEGER NOT NULL,"
                         " start INTEGER NOT NULL, duration_ms INTEGER NOT NULL,"
                         " memo TEXT NOT NULL, extension TEXT NOT NULL, serial TEXT NOT NULL,"
                         " pc TEXT NOT NULL, talk_far INTEGER NOT NULL, talk_near INTEGER NOT NULL,"
                         " protected INTEGER NOT NULL, record TEXT NOT NULL, search TEXT NOT NULL,"
                         " PRIMARY KEY(folder, name))") &&
                    exec("CREATE INDEX IF NOT EXISTS calls_start ON calls(start)");
    if (!ok)
        return sqlite3_errmsg(db_);
    return exec(("PRAGMA user_version=" + std::to_string(kIndexVersion)).c_str())
               ? std::string()
               : std::string(sqlite3_errmsg(db_));
}

std::string CallIndex::open(const std::string& path) {
    sqlite3_close(db_);
    db_ = nullptr;
    std::error_code ec;
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
        std::filesystem::create_directories(parent, ec);
        std::filesystem::permissions(parent, std::filesystem::perms::owner_all, ec);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (sqlite3_open_v2(path.c_str(), &db_,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db_, 5000);
            bool known = false;
            {
                Statement version(db_, "PRAGMA user_version");
                known = version && version.step() &&
                        (version.integer(0) == kIndexVersion || version.integer(0) == 0);
            }
            if (known && create().empty())
                return {};
        }
        // A damaged index or one of another version: a cache, made anew.
        sqlite3_close(db_);
        db_ = nullptr;
        for (const char* tail : {"", "-wal", "-shm"})
            ::unlink((path + tail).c_str());
    }
    return "the index cannot be opened: " + path;
}

RescanResult CallIndex::rescan(Folder& folder, bool outbox) {
    RescanResult result;
    std::vector<FolderEntry> entries;
    if (!db_) {
        result.ok = false;
        result.error = "no index";
        return result;
    }
    if (!folder.list(entries, result.error)) {
        result.ok = false;
        return result;
    }
    const std::string key = folder.key();
    std::map<std::string, const FolderEntry*> records;
    for (const FolderEntry& e : entries)
        if (endsWith(e.name, ".json"))
            records[e.name] = &e;

    struct Known {
        std::int64_t wavSize, wavMtime, jsonSize, jsonMtime;
        bool seen = false;
    };
    std::map<std::string, Known> known;
    {
        Statement q(db_, "SELECT name, wav_size, wav_mtime, json_size, json_mtime FROM calls "
                         "WHERE folder = ?1");
        q.bind(1, key);
        while (q.step())
            known[q.text(0)] = {q.integer(1), q.integer(2), q.integer(3), q.integer(4)};
    }
    exec("BEGIN IMMEDIATE");
    Statement upsert(
        db_, "INSERT OR REPLACE INTO calls(folder, name, outbox, wav_size, wav_mtime, json_size,"
             " json_mtime, start, duration_ms, memo, extension, serial, pc, talk_far, talk_near,"
             " protected, record, search)"
             " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17,"
             " ?18)");
    for (const FolderEntry& wav : entries) {
        if (!endsWith(wav.name, ".wav"))
            continue;
        const FolderEntry* json = nullptr;
        if (auto it = records.find(stemOf(wav.name) + ".json"); it != records.end())
            json = it->second;
        const std::int64_t jsonSize = json ? static_cast<std::int64_t>(json->size) : -1;
        const std::int64_t jsonMtime = json ? json->mtime : -1;
        auto k = known.find(wav.name);
        if (k != known.end()) {
            k->second.seen = true;
            if (k->second.wavSize == static_cast<std::int64_t>(wav.size) &&
                k->second.wavMtime == wav.mtime && k->second.jsonSize == jsonSize &&
                k->second.jsonMtime == jsonMtime) {
                ++result.unchanged;
                continue;
            }
        }
        ++result.read;
        CallEntry c;
        std::optional<CallRecord> record;
        std::string recordText;
        if (json && folder.read(json->name, kRecordBytes, recordText)) {
            ParsedRecord parsed = parseCallRecord(recordText, wav.name);
            if (parsed.record)
                record = std::move(parsed.record);
            else
                result.refused.push_back(json->name + ": " + parsed.error);
        }
        std::string head;
        folder.read(wav.name, kHeaderBytes, head);
        c.durationMs = wavDurationMs(head, wav.size);
        const auto name = parseRecordingName(wav.name);
        c.start = name ? startTime(*name) : wav.mtime;
        if (record) {
            if (auto s = parseIsoStart(record->start))
                c.start = *s;
            c.memo = record->memo;
            c.extension = record->extension;
            c.serial = record->serial;
            c.pc = record->pc;
            c.talkFarMs = record->talkFarMs;
            c.talkNearMs = record->talkNearMs;
            c.isProtected = record->isProtected;
            recordText = toJson(*record);
        } else {
            recordText.clear();
            if (name) {
                c.memo = name->memo;
                c.extension = std::to_string(name->extension);
                c.serial = name->serial;
            }
        }
        const std::string search =
            c.memo + "\n" + c.extension + "\n" + wav.name + "\n" + dateText(c.start) + "\n" + c.pc;
        upsert.bind(1, key)
            .bind(2, wav.name)
            .bind(3, std::int64_t{outbox})
            .bind(4, static_cast<std::int64_t>(wav.size))
            .bind(5, wav.mtime)
            .bind(6, jsonSize)
            .bind(7, jsonMtime)
            .bind(8, c.start)
            .bind(9, c.durationMs)
            .bind(10, c.memo)
            .bind(11, c.extension)
            .bind(12, c.serial)
            .bind(13, c.pc)
            .bind(14, c.talkFarMs)
            .bind(15, c.talkNearMs)
            .bind(16, std::int64_t{c.isProtected})
            .bind(17, recordText)
            .bind(18, search);
        upsert.step();
        upsert.reset();
    }
    Statement drop(db_, "DELETE FROM calls WHERE folder = ?1 AND name = ?2");
    for (const auto& [name, k] : known) {
        if (k.seen)
            continue;
        drop.bind(1, key).bind(2, name);
        drop.step();
        drop.reset();
        ++result.removed;
    }
    exec("COMMIT");
    return result;
}

std::vector<CallEntry> CallIndex::query(const std::vector<std::string>& folders,
                                        const CallFilter& filter) const {
    std::vector<CallEntry> out;
    if (!db_ || folders.empty())
        return out;
    std::string sql = "SELECT folder, name, outbox, start, duration_ms, memo, extension, serial,"
                      " pc, talk_far, talk_near, protected, record != '',"
                      " CASE WHEN ?3 THEN record ELSE '' END FROM calls WHERE folder IN (";
    for (std::size_t i = 0; i < folders.size(); ++i)
        sql += i ? ", ?" + std::to_string(i + 5) : "?" + std::to_string(i + 5);
    sql += ") AND (?1 IS NULL OR start >= ?1) AND (?2 IS NULL OR start < ?2)"
           " AND (?4 = '' OR instr(search, ?4) > 0) ORDER BY start DESC, name DESC";
    Statement q(db_, sql.c_str());
    if (!q)
        return out;
    if (filter.since)
        q.bind(1, *filter.since);
    if (filter.until)
        q.bind(2, *filter.until);
    q.bind(3, std::int64_t{filter.withRecord});
    q.bind(4, filter.text);
    for (std::size_t i = 0; i < folders.size(); ++i)
        q.bind(static_cast<int>(i + 5), folders[i]);
    while (q.step()) {
        CallEntry c;
        c.folder = q.text(0);
        c.name = q.text(1);
        c.inOutbox = q.integer(2) != 0;
        c.start = q.integer(3);
        c.durationMs = q.integer(4);
        c.memo = q.text(5);
        c.extension = q.text(6);
        c.serial = q.text(7);
        c.pc = q.text(8);
        c.talkFarMs = q.integer(9);
        c.talkNearMs = q.integer(10);
        c.isProtected = q.integer(11) != 0;
        c.hasRecord = q.integer(12) != 0;
        c.record = q.text(13);
        out.push_back(std::move(c));
    }
    return out;
}

std::size_t CallIndex::count(const std::string& folder) const {
    Statement q(db_, "SELECT count(*) FROM calls WHERE folder = ?1");
    q.bind(1, folder);
    return q.step() ? static_cast<std::size_t>(q.integer(0)) : 0;
}

std::string defaultIndexPath() {
    std::string base;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        base = cache;
    else
        base = paths::homeFolder() + "/.cache";
    return base + "/telq-recorder/calls.sqlite";
}

} // namespace telq::archive
