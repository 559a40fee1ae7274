#include "archive/CallIndex.h"

#include "archive/CallCodec.h"
#include "archive/CallList.h"
#include "archive/CallSearch.h"
#include "archive/RecorderStatus.h"
#include "archive/RecordingName.h"
#include "core/Paths.h"
#include "core/WavReader.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace telq::archive {

namespace {

constexpr std::size_t kHeaderBytes = 4096;
// What a rescan reads before it writes: a short transaction after every so many calls or bytes
// of records, so that the index is never held for writing across a read from the folder.
constexpr std::size_t kBatchCalls = 500;
constexpr std::size_t kBatchBytes = 8 << 20;

// The length of the sound in a WAV of `size` bytes from its first bytes `head`. The data chunk's
// length is not trusted: a file cut off by a crash, or written by a program that never closed
// it, states a size it does not have; the file's own size is the truth.
std::int64_t wavDurationMs(const std::string& head, std::uint64_t size) {
    const WavChunks chunks =
        walkWavChunks(size, [&head](std::uint64_t offset, std::span<std::uint8_t> out) {
            if (offset > head.size() || out.size() > head.size() - offset)
                return false;
            std::memcpy(out.data(), head.data() + offset, out.size());
            return true;
        });
    if (chunks.result != WavChunks::Result::Found || !chunks.hasFormat ||
        chunks.format.nAvgBytesPerSec == 0)
        return 0;
    return static_cast<std::int64_t>(chunks.dataHeld * 1000 / chunks.format.nAvgBytesPerSec);
}

// What a name is as a call's file, without allocating: a WAV, the Opus or FLAC one was converted
// to (the extension in any case, as formatOfName reads it), or neither; and its stem.
struct CallFile {
    enum Kind { None, Wav, Converted } kind = None;
    std::string_view stem;
};
CallFile callFileOf(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    const std::string_view ext = name.substr(dot + 1);
    auto is = [&](std::string_view want) {
        return ext.size() == want.size() &&
               std::equal(ext.begin(), ext.end(), want.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == b;
               });
    };
    const CallFile::Kind kind = is("wav")                  ? CallFile::Wav
                                : is("opus") || is("flac") ? CallFile::Converted
                                                           : CallFile::None;
    return {kind, name.substr(0, dot)};
}

bool endsWith(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::string dateText(std::int64_t start) {
    const std::time_t t = static_cast<std::time_t>(start);
    std::tm local{};
    ::localtime_r(&t, &local);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M", &local);
    return out;
}

// A prepared statement that keeps the first failure of its preparation, its binds and its steps.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
        if (rc_ == SQLITE_OK && !stmt_)
            rc_ = SQLITE_MISUSE; // no statement in the text
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }
    Statement& bind(int i, const std::string& v) {
        note(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int i, std::int64_t v) {
        note(sqlite3_bind_int64(stmt_, i, v));
        return *this;
    }
    Statement& bindBlob(int i, const void* p, std::size_t n) {
        note(sqlite3_bind_blob64(stmt_, i, p, n, SQLITE_TRANSIENT));
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE, or the failure.
    int step() {
        if (rc_ != SQLITE_OK)
            return rc_;
        const int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            rc_ = rc;
        return rc;
    }
    bool row() { return step() == SQLITE_ROW; }
    bool done() { return step() == SQLITE_DONE; }
    bool failed() const { return rc_ != SQLITE_OK; }
    void reset() {
        if (!stmt_)
            return;
        sqlite3_reset(stmt_); // repeats a failed step's code, which is kept already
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
    void note(int rc) {
        if (rc_ == SQLITE_OK && rc != SQLITE_OK)
            rc_ = rc;
    }

    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

// 2: the records in a table of their own, so that a rescan's look at names, sizes and times
// reads small rows only; folders by number.
constexpr int kIndexVersion = 2;

// How long a step waits for another program's transaction of writes (a rescan's short one).
constexpr int kBusyWaitMs = 5000;

// A call's texts in one column, for the calls window's list (CallList::load) to take whole. What
// a search looks in is CallSearch's.
std::string searchText(const std::string& memo, const std::string& extension,
                       const std::string& name, std::int64_t start, const std::string& pc) {
    return memo + "\n" + extension + "\n" + name + "\n" + dateText(start) + "\n" + pc;
}

} // namespace

CallIndex::~CallIndex() {
    sqlite3_close(db_);
}

bool CallIndex::exec(const char* sql) const {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string CallIndex::create() {
    const bool ok =
        exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=NORMAL") &&
        exec("CREATE TABLE IF NOT EXISTS folders(id INTEGER PRIMARY KEY, key TEXT NOT NULL "
             "UNIQUE)") &&
        exec("CREATE TABLE IF NOT EXISTS calls(id INTEGER PRIMARY KEY,"
             " folder INTEGER NOT NULL, name TEXT NOT NULL, outbox INTEGER NOT NULL,"
             " wav_size INTEGER NOT NULL, wav_mtime INTEGER NOT NULL,"
             " json_size INTEGER NOT NULL, json_mtime INTEGER NOT NULL,"
             " start INTEGER NOT NULL, duration_ms INTEGER NOT NULL,"
             " memo TEXT NOT NULL, extension TEXT NOT NULL, serial TEXT NOT NULL,"
             " pc TEXT NOT NULL, talk_far INTEGER NOT NULL, talk_near INTEGER NOT NULL,"
             " protected INTEGER NOT NULL, has_record INTEGER NOT NULL, search TEXT NOT NULL,"
             " UNIQUE(folder, name))") &&
        exec("CREATE INDEX IF NOT EXISTS calls_start ON calls(start)") &&
        exec("CREATE TABLE IF NOT EXISTS records(call INTEGER PRIMARY KEY, json TEXT NOT NULL)");
    if (!ok)
        return sqlite3_errmsg(db_);
    return exec(("PRAGMA user_version=" + std::to_string(kIndexVersion)).c_str())
               ? std::string()
               : std::string(sqlite3_errmsg(db_));
}

std::string CallIndex::open(const std::string& path) {
    sqlite3_close(db_);
    db_ = nullptr;
    error_.clear();
    std::error_code ec;
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
        std::filesystem::create_directories(parent, ec);
        std::filesystem::permissions(parent, std::filesystem::perms::owner_all, ec);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        int rc = sqlite3_open_v2(path.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_busy_timeout(db_, kBusyWaitMs);
            std::int64_t version = -1;
            {
                Statement q(db_, "PRAGMA user_version");
                rc = q.step();
                if (rc == SQLITE_ROW)
                    version = q.integer(0);
            }
            // An index of this version is opened without a write, so that another program's
            // rescan never holds this one up; a new one is made.
            std::string why;
            if (version == kIndexVersion)
                why = exec("PRAGMA synchronous=NORMAL") ? std::string() : sqlite3_errmsg(db_);
            else if (version == 0)
                why = create();
            if ((version == kIndexVersion || version == 0) && why.empty())
                return {};
            const int failed = version == -1 ? rc : sqlite3_extended_errcode(db_);
            if ((failed & 0xFF) == SQLITE_BUSY || (failed & 0xFF) == SQLITE_LOCKED) {
                // In use by another program: not damaged.
                why = sqlite3_errmsg(db_);
                sqlite3_close(db_);
                db_ = nullptr;
                return "the index cannot be opened: " + path + ": " + why;
            }
        }
        // A damaged index or one of another version: a cache, made anew.
        sqlite3_close(db_);
        db_ = nullptr;
        for (const char* tail : {"", "-wal", "-shm"})
            ::unlink((path + tail).c_str());
    }
    return "the index cannot be opened: " + path;
}

std::int64_t CallIndex::folderId(const std::string& key, bool add) const {
    Statement find(db_, "SELECT id FROM folders WHERE key = ?1");
    find.bind(1, key);
    if (find.row())
        return find.integer(0);
    if (find.failed())
        return fail("read");
    if (!add)
        return -1;
    Statement insert(db_, "INSERT OR IGNORE INTO folders(key) VALUES(?1)");
    if (!insert.bind(1, key).done())
        return fail("written");
    return folderId(key, false);
}

std::int64_t CallIndex::fail(const char* what) const {
    if (error_.empty())
        error_ = std::string("the call index cannot be ") + what + ": " + sqlite3_errmsg(db_);
    return -1;
}

RescanResult CallIndex::rescan(Folder& folder, bool outbox) {
    RescanResult result;
    error_.clear();
    auto failed = [&] {
        result.ok = false;
        result.indexFailed = true;
        result.error = error_;
        return result;
    };
    if (!db_) {
        error_ = "no index";
        return failed();
    }
    std::vector<FolderEntry> entries;
    if (!folder.list(entries, result.error)) {
        result.ok = false;
        return result;
    }
    // The records' names sorted, to find each WAV's; no allocation per name, which at 100,000
    // calls is what a rescan of an unchanged folder would spend its time on.
    std::vector<const FolderEntry*> records;
    for (const FolderEntry& e : entries)
        if (endsWith(e.name, ".json"))
            records.push_back(&e);
    std::sort(records.begin(), records.end(),
              [](const FolderEntry* a, const FolderEntry* b) { return a->name < b->name; });
    auto findRecord = [&](const std::string& name) -> const FolderEntry* {
        auto it = std::lower_bound(
            records.begin(), records.end(), name,
            [](const FolderEntry* e, const std::string& n) { return e->name < n; });
        return it != records.end() && (*it)->name == name ? *it : nullptr;
    };

    // Files of one stem side by side (a WAV and the Opus or FLAC it is converted to) are one
    // call: the others are not listed, so that no one reaches the call twice. Only a stem with
    // a converted file can have more than one, and only those are sorted.
    std::vector<char> passedOver(entries.size(), 0);
    {
        using Stem = std::pair<std::string_view, std::size_t>; // a call file's stem, its entry
        std::vector<Stem> converted;
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (const CallFile f = callFileOf(entries[i].name); f.kind == CallFile::Converted)
                converted.push_back({f.stem, i});
        std::sort(converted.begin(), converted.end());
        std::vector<Stem> shared = converted;
        for (std::size_t i = 0; !converted.empty() && i < entries.size(); ++i)
            if (const CallFile f = callFileOf(entries[i].name);
                f.kind == CallFile::Wav &&
                std::binary_search(converted.begin(), converted.end(), Stem{f.stem, 0},
                                   [](const Stem& a, const Stem& b) { return a.first < b.first; }))
                shared.push_back({f.stem, i});
        std::sort(shared.begin(), shared.end());
        for (std::size_t i = 0; i < shared.size();) {
            std::size_t end = i + 1;
            while (end < shared.size() && shared[end].first == shared[i].first)
                ++end;
            if (end - i > 1) {
                std::vector<std::string> names;
                for (std::size_t k = i; k < end; ++k)
                    names.push_back(entries[shared[k].second].name);
                std::string json;
                if (const FolderEntry* record = findRecord(recordNameFor(names.front()));
                    !record || record->size > kCallRecordMaxBytes ||
                    !folder.read(record->name, kCallRecordMaxBytes + 1, json))
                    json.clear();
                const std::string call = callOfStem(names, json);
                for (std::size_t k = i; k < end; ++k)
                    if (entries[shared[k].second].name != call)
                        passedOver[shared[k].second] = 1;
            }
            i = end;
        }
    }

    // What the index holds, read without a transaction of writes (WAL: beside any writer), in
    // the index's order of names (bytewise, as string_view compares): the names in one block.
    std::int64_t folderKey = folderId(folder.key(), false);
    if (!error_.empty())
        return failed();
    struct Known {
        std::int64_t id, wavSize, wavMtime, jsonSize, jsonMtime;
        std::size_t nameAt;
        std::uint32_t nameSize;
        bool outbox;
        bool seen = false;
    };
    std::vector<Known> known;
    std::string knownNames;
    if (folderKey >= 0) {
        Statement q(db_, "SELECT id, name, wav_size, wav_mtime, json_size, json_mtime, outbox"
                         " FROM calls WHERE folder = ?1 ORDER BY name");
        q.bind(1, folderKey);
        while (q.row()) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 1));
            const auto size = static_cast<std::uint32_t>(sqlite3_column_bytes(q.get(), 1));
            known.push_back({q.integer(0), q.integer(2), q.integer(3), q.integer(4), q.integer(5),
                             knownNames.size(), size, q.integer(6) != 0});
            knownNames.append(name ? name : "", size);
        }
        if (q.failed()) {
            fail("read");
            return failed();
        }
    }
    auto knownName = [&](const Known& k) {
        return std::string_view(knownNames).substr(k.nameAt, k.nameSize);
    };
    auto findKnown = [&](std::string_view name) -> Known* {
        auto it =
            std::lower_bound(known.begin(), known.end(), name,
                             [&](const Known& k, std::string_view n) { return knownName(k) < n; });
        return it != known.end() && knownName(*it) == name ? &*it : nullptr;
    };

    // What changed is read from the folder (over a network, slowly) with no transaction open,
    // then written in a short one, batch by batch; the files that went are forgotten in the last.
    struct Pending {
        const FolderEntry* wav;
        std::int64_t jsonSize, jsonMtime;
        CallEntry call;
    };
    std::vector<Pending> batch;
    std::size_t batchBytes = 0;
    auto write = [&](bool last) {
        const bool gone =
            last && std::any_of(known.begin(), known.end(), [](const Known& k) { return !k.seen; });
        if (batch.empty() && !gone)
            return true;
        if (!exec("BEGIN IMMEDIATE")) {
            fail("written");
            return false;
        }
        bool ok = true;
        if (folderKey < 0)
            ok = (folderKey = folderId(folder.key(), true)) >= 0;
        Statement upsert(
            db_,
            "INSERT INTO calls(folder, name, outbox, wav_size, wav_mtime, json_size,"
            " json_mtime, start, duration_ms, memo, extension, serial, pc, talk_far, talk_near,"
            " protected, has_record, search)"
            " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17,"
            " ?18) ON CONFLICT(folder, name) DO UPDATE SET outbox = ?3, wav_size = ?4,"
            " wav_mtime = ?5, json_size = ?6, json_mtime = ?7, start = ?8, duration_ms = ?9,"
            " memo = ?10, extension = ?11, serial = ?12, pc = ?13, talk_far = ?14,"
            " talk_near = ?15, protected = ?16, has_record = ?17, search = ?18 RETURNING id");
        Statement keepRecord(db_, "INSERT OR REPLACE INTO records(call, json) VALUES(?1, ?2)");
        Statement dropRecord(db_, "DELETE FROM records WHERE call = ?1");
        Statement drop(db_, "DELETE FROM calls WHERE id = ?1");
        for (std::size_t i = 0; ok && i < batch.size(); ++i) {
            const Pending& p = batch[i];
            const CallEntry& c = p.call;
            upsert.bind(1, folderKey)
                .bind(2, p.wav->name)
                .bind(3, std::int64_t{outbox})
                .bind(4, static_cast<std::int64_t>(p.wav->size))
                .bind(5, p.wav->mtime)
                .bind(6, p.jsonSize)
                .bind(7, p.jsonMtime)
                .bind(8, c.start)
                .bind(9, c.durationMs)
                .bind(10, c.memo)
                .bind(11, c.extension)
                .bind(12, c.serial)
                .bind(13, c.pc)
                .bind(14, c.talkFarMs)
                .bind(15, c.talkNearMs)
                .bind(16, std::int64_t{c.isProtected})
                .bind(17, std::int64_t{c.hasRecord})
                .bind(18, searchText(c.memo, c.extension, p.wav->name, c.start, c.pc));
            ok = upsert.row();
            const std::int64_t id = upsert.integer(0);
            upsert.reset();
            if (ok && c.hasRecord)
                ok = keepRecord.bind(1, id).bind(2, c.record).done();
            else if (ok)
                ok = dropRecord.bind(1, id).done();
            keepRecord.reset();
            dropRecord.reset();
        }
        for (std::size_t i = 0; ok && last && i < known.size(); ++i) {
            if (known[i].seen)
                continue;
            ok = drop.bind(1, known[i].id).done() && dropRecord.bind(1, known[i].id).done();
            drop.reset();
            dropRecord.reset();
            ++result.removed;
        }
        if (ok && exec("COMMIT")) {
            batch.clear();
            batchBytes = 0;
            return true;
        }
        fail("written");
        if (!sqlite3_get_autocommit(db_))
            exec("ROLLBACK");
        return false;
    };

    std::string recordName;
    for (const FolderEntry& wav : entries) {
        // A call is a WAV, or the Opus or FLAC file it was converted to.
        const std::string format = formatOfName(wav.name);
        if (format.empty() || passedOver[static_cast<std::size_t>(&wav - entries.data())])
            continue;
        recordName = recordNameFor(wav.name);
        const FolderEntry* json = findRecord(recordName);
        const std::int64_t jsonSize = json ? static_cast<std::int64_t>(json->size) : -1;
        const std::int64_t jsonMtime = json ? json->mtime : -1;
        Known* k = findKnown(wav.name);
        if (k) {
            k->seen = true;
            if (k->wavSize == static_cast<std::int64_t>(wav.size) && k->wavMtime == wav.mtime &&
                k->jsonSize == jsonSize && k->jsonMtime == jsonMtime && k->outbox == outbox) {
                ++result.unchanged;
                continue;
            }
        }
        ++result.read;
        CallEntry c;
        std::optional<CallRecord> record;
        if (json && json->size > kCallRecordMaxBytes) {
            result.refused.push_back(json->name + ": larger than " +
                                     std::to_string(kCallRecordMaxBytes) + " bytes");
        } else if (std::string text;
                   json && folder.read(json->name, kCallRecordMaxBytes + 1, text)) {
            ParsedRecord parsed = parseCallRecord(text, wav.name);
            if (parsed.record)
                record = std::move(parsed.record);
            else
                result.refused.push_back(json->name + ": " + parsed.error);
        }
        // A record written for this very file tells its length; any other WAV is measured from
        // its header and its size.
        if (record && record->bytes == wav.size && record->durationMs >= 0) {
            c.durationMs = record->durationMs;
        } else if (format == "wav") {
            std::string head;
            folder.read(wav.name, kHeaderBytes, head);
            c.durationMs = wavDurationMs(head, wav.size);
        } else {
            std::string error;
            const std::unique_ptr<CallAudio> audio = format == "opus"
                                                         ? openOpusAudio(folder, wav.name, error)
                                                         : openFlacAudio(folder, wav.name, error);
            c.durationMs = audio ? audio->durationMs() : 0;
        }
        // A call's time is the one in its name (when its recording began, its work file was
        // named), wherever it is shown: the record's start is its first sound, the pre-roll
        // before it. A name that tells none leaves the record's start, else the file's time.
        const auto name = parseRecordingName(wav.name);
        c.start = name ? startTime(*name) : wav.mtime;
        if (record) {
            if (auto s = parseIsoTime(record->start); s && !name)
                c.start = *s;
            c.memo = record->memo;
            c.extension = record->extension;
            c.serial = record->serial;
            c.pc = record->pc;
            c.talkFarMs = record->talkFarMs;
            c.talkNearMs = record->talkNearMs;
            c.isProtected = record->isProtected;
            c.hasRecord = true;
            // Kept whole, with the defaults of what it left out and the fields of others.
            c.record = toJson(*record);
        } else if (name) {
            c.memo = name->memo;
            c.extension = std::to_string(name->extension);
            c.serial = name->serial;
        }
        batchBytes += c.record.size() + c.memo.size() + wav.name.size();
        batch.push_back({&wav, jsonSize, jsonMtime, std::move(c)});
        if ((batch.size() >= kBatchCalls || batchBytes >= kBatchBytes) && !write(false))
            return failed();
    }
    if (!write(true))
        return failed();
    return result;
}

std::vector<CallEntry> CallIndex::query(const std::vector<std::string>& folders,
                                        const CallFilter& filter) const {
    std::vector<CallEntry> out;
    error_.clear();
    if (!db_ || folders.empty())
        return out;
    std::string sql =
        "SELECT f.key, c.name, c.outbox, c.start, c.duration_ms, c.memo, c.extension, c.serial,"
        " c.pc, c.talk_far, c.talk_near, c.protected, c.has_record,"
        " CASE WHEN ?3 THEN (SELECT json FROM records WHERE call = c.id) ELSE '' END"
        " FROM calls c JOIN folders f ON f.id = c.folder WHERE f.key IN (";
    for (std::size_t i = 0; i < folders.size(); ++i)
        sql += i ? ", ?" + std::to_string(i + 5) : "?" + std::to_string(i + 5);
    // The text is matched here, as the calls window's list matches it (CallQuery).
    sql += ") AND (?1 IS NULL OR c.start >= ?1) AND (?2 IS NULL OR c.start < ?2)"
           " ORDER BY c.start DESC, c.name DESC";
    Statement q(db_, sql.c_str());
    if (filter.since)
        q.bind(1, *filter.since);
    if (filter.until)
        q.bind(2, *filter.until);
    q.bind(3, std::int64_t{filter.withRecord});
    const CallQuery query(filter.text);
    for (std::size_t i = 0; i < folders.size(); ++i)
        q.bind(static_cast<int>(i + 5), folders[i]);
    while (q.row()) {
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
        if (!query.empty() && !query.matches(callSearchText(c.memo, c.extension, c.pc, c.start)))
            continue;
        out.push_back(std::move(c));
    }
    if (q.failed()) {
        fail("read");
        out.clear();
    }
    return out;
}

CallList CallList::load(const CallIndex& index, const std::vector<std::string>& folders) {
    CallList list;
    list.folders_ = folders;
    index.error_.clear();
    if (!index.db_ || folders.empty())
        return list;
    std::string sql = "SELECT c.folder, c.name, c.outbox, c.start, c.duration_ms, c.memo,"
                      " c.extension, c.pc, c.talk_far, c.talk_near, c.protected, c.has_record,"
                      " c.search FROM calls c WHERE c.folder IN (";
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        ids.push_back(index.folderId(folders[i], false));
        sql += i ? ", ?" + std::to_string(i + 1) : "?" + std::to_string(i + 1);
    }
    sql += ")"; // sorted here: SQLite would sort the whole rows
    if (!index.error_.empty())
        return list;
    Statement q(index.db_, sql.c_str());
    for (std::size_t i = 0; i < ids.size(); ++i)
        q.bind(static_cast<int>(i + 1), ids[i]);
    // The search text is "memo\nextension\nname\ndate\npc": the fields lie in it.
    struct Loaded {
        CallRow row;
        std::size_t textAt;
        std::uint32_t textSize, memo, extension, name, pc;
        std::string_view nameIn(const std::vector<char>& text) const {
            if (std::size_t{memo} + extension + name + pc + 3 > textSize)
                return {}; // not of this index's making
            return {text.data() + textAt + memo + 1 + extension + 1, name};
        }
    };
    std::vector<Loaded> loaded;
    std::vector<char> text;
    while (q.row()) {
        Loaded l;
        const std::int64_t id = q.integer(0);
        l.row.folder =
            static_cast<std::uint32_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
        l.row.inOutbox = q.integer(2) != 0;
        l.row.start = q.integer(3);
        l.row.durationMs = q.integer(4);
        l.row.talkFarMs = q.integer(8);
        l.row.talkNearMs = q.integer(9);
        l.row.isProtected = q.integer(10) != 0;
        l.row.hasRecord = q.integer(11) != 0;
        auto bytes = [&](int column) {
            return static_cast<std::uint32_t>(sqlite3_column_bytes(q.get(), column));
        };
        const auto* search = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 12));
        l.textAt = text.size();
        l.textSize = bytes(12);
        l.memo = bytes(5);
        l.extension = bytes(6);
        l.name = bytes(1);
        l.pc = bytes(7);
        if (search)
            text.insert(text.end(), search, search + l.textSize);
        loaded.push_back(l);
    }
    if (q.failed()) {
        index.fail("read");
        return list;
    }
    // Newest first, as query() orders them.
    std::vector<std::uint32_t> order(loaded.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const Loaded& x = loaded[a];
        const Loaded& y = loaded[b];
        if (x.row.start != y.row.start)
            return x.row.start > y.row.start;
        return x.nameIn(text) > y.nameIn(text);
    });
    list.text_.reserve(text.size() + loaded.size());
    list.textAt_.reserve(loaded.size() + 1);
    list.rows_.reserve(loaded.size());
    for (std::uint32_t i : order) {
        const Loaded& l = loaded[i];
        // The texts are found by 32-bit offsets: calls past 4 GiB of text (only records made to
        // exhaust memory come near) are left out, the oldest first.
        if (list.text_.size() + l.textSize + 1 > UINT32_MAX)
            break;
        list.textAt_.push_back(static_cast<std::uint32_t>(list.text_.size()));
        list.text_.insert(list.text_.end(), text.begin() + l.textAt,
                          text.begin() + l.textAt + l.textSize);
        list.text_.push_back('\n');
        list.rows_.push_back(l.row);
    }
    list.textAt_.push_back(static_cast<std::uint32_t>(list.text_.size()));
    // The views, now that the text no longer moves.
    for (std::size_t i = 0; i < list.rows_.size(); ++i) {
        const Loaded& l = loaded[order[i]];
        const char* at = list.text_.data() + list.textAt_[i];
        CallRow& row = list.rows_[i];
        if (std::size_t{l.memo} + l.extension + l.name + l.pc + 3 > l.textSize)
            continue;
        row.memo = {at, l.memo};
        row.extension = {at + l.memo + 1, l.extension};
        row.name = {at + l.memo + 1 + l.extension + 1, l.name};
        row.pc = {at + l.textSize - l.pc, l.pc};
    }
    list.foldSearchTexts();
    return list;
}

std::size_t CallIndex::count(const std::string& folder) const {
    error_.clear();
    if (!db_)
        return 0;
    Statement q(db_, "SELECT count(*) FROM calls JOIN folders ON folders.id = calls.folder"
                     " WHERE folders.key = ?1");
    q.bind(1, folder);
    if (q.row())
        return static_cast<std::size_t>(q.integer(0));
    fail("read");
    return 0;
}

std::optional<std::string> CallIndex::record(const std::string& folder,
                                             const std::string& name) const {
    error_.clear();
    if (!db_)
        return std::nullopt;
    Statement q(db_, "SELECT r.json FROM records r JOIN calls c ON c.id = r.call"
                     " JOIN folders f ON f.id = c.folder WHERE f.key = ?1 AND c.name = ?2");
    q.bind(1, folder).bind(2, name);
    if (q.row())
        return q.text(0);
    if (q.failed())
        fail("read");
    return std::nullopt;
}

// A call's picture is kept with the size and time the index has for its file: a rescan that
// finds the file changed makes it stale. The table is made by the first picture kept, so that an
// index of this version is still opened without a write.
std::optional<CallPicture> CallIndex::picture(const std::string& folder, const std::string& name,
                                              int columns) const {
    error_.clear();
    if (!db_ || columns <= 0)
        return std::nullopt;
    Statement q(db_, "SELECT p.duration_ms, p.peaks FROM pictures p"
                     " JOIN folders f ON f.id = p.folder"
                     " JOIN calls c ON c.folder = p.folder AND c.name = p.name"
                     " WHERE f.key = ?1 AND p.name = ?2 AND p.columns = ?3"
                     " AND p.wav_size = c.wav_size AND p.wav_mtime = c.wav_mtime");
    if (!q) // no picture kept yet
        return std::nullopt;
    q.bind(1, folder).bind(2, name).bind(3, static_cast<std::int64_t>(columns));
    if (!q.row())
        return std::nullopt;
    const auto cols = static_cast<std::size_t>(columns);
    const std::size_t bytes = static_cast<std::size_t>(sqlite3_column_bytes(q.get(), 1));
    const void* peaks = sqlite3_column_blob(q.get(), 1);
    if (!peaks || bytes != 2 * cols * sizeof(Peak))
        return std::nullopt;
    CallPicture picture;
    picture.durationMs = q.integer(0);
    picture.far.resize(cols);
    picture.near.resize(cols);
    std::memcpy(picture.far.data(), peaks, cols * sizeof(Peak));
    std::memcpy(picture.near.data(), static_cast<const char*>(peaks) + cols * sizeof(Peak),
                cols * sizeof(Peak));
    return picture;
}

bool CallIndex::keepPicture(const std::string& folder, const std::string& name,
                            const CallPicture& picture) {
    error_.clear();
    const std::size_t cols = picture.far.size();
    if (!db_ || cols == 0 || picture.near.size() != cols)
        return false;
    if (!exec("CREATE TABLE IF NOT EXISTS pictures(folder INTEGER NOT NULL, name TEXT NOT NULL,"
              " wav_size INTEGER NOT NULL, wav_mtime INTEGER NOT NULL, columns INTEGER NOT NULL,"
              " duration_ms INTEGER NOT NULL, peaks BLOB NOT NULL, PRIMARY KEY(folder, name))")) {
        fail("written");
        return false;
    }
    std::vector<Peak> peaks(picture.far);
    peaks.insert(peaks.end(), picture.near.begin(), picture.near.end());
    Statement keep(db_, "INSERT OR REPLACE INTO pictures(folder, name, wav_size, wav_mtime,"
                        " columns, duration_ms, peaks)"
                        " SELECT c.folder, c.name, c.wav_size, c.wav_mtime, ?3, ?4, ?5"
                        " FROM calls c JOIN folders f ON f.id = c.folder"
                        " WHERE f.key = ?1 AND c.name = ?2");
    keep.bind(1, folder)
        .bind(2, name)
        .bind(3, static_cast<std::int64_t>(cols))
        .bind(4, picture.durationMs)
        .bindBlob(5, peaks.data(), peaks.size() * sizeof(Peak));
    if (!keep.done()) {
        fail("written");
        return false;
    }
    const bool kept = sqlite3_changes(db_) > 0;
    // Pictures of calls that went with the files (a memo renamed them, retention deleted them).
    (void)exec("DELETE FROM pictures WHERE NOT EXISTS (SELECT 1 FROM calls c"
               " WHERE c.folder = pictures.folder AND c.name = pictures.name)");
    return kept;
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
