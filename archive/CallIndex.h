#pragma once
// The index of the calls in a save folder and the outbox: a SQLite database that is only a cache
// of what the folders hold. A rescan lists a folder, compares each file's name, size and time with
// what the index holds and reads only what changed; it writes in short transactions, never across
// a read from the folder, so that another program's rescan or query is not held up (WAL: a reader
// sees the last batch written, never a part of one). A WAV with a call
// record is listed from the record; one without (older recordings, other programs) from its name
// and its header. query() is for one look (telq-host); a window that searches as a person types
// takes a CallList (CallList.h) once and filters that.
#include "archive/CallPicture.h"
#include "archive/CallRecord.h"
#include "archive/Folder.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace telq::archive {

struct CallEntry {
    std::string folder; // the folder's key
    std::string name;   // the WAV's name
    bool inOutbox = false;
    std::int64_t start = 0; // seconds since the epoch
    std::int64_t durationMs = 0;
    std::string memo;
    std::string extension;
    std::string serial;
    std::string pc;
    std::int64_t talkFarMs = -1; // -1: not known (no record)
    std::int64_t talkNearMs = -1;
    bool isProtected = false;
    bool hasRecord = false;
    std::string record; // the record's JSON when it has one and it was asked for
};

struct CallFilter {
    std::optional<std::int64_t> since = {}; // start >= since
    std::optional<std::int64_t> until = {}; // start < until
    // What a person typed, each word found in the memo, the extension, the PC or the start
    // (YYYY/MM/DD hh:mm:ss or YYYY-MM-DD hh:mm:ss, local), after folding (CallSearch).
    std::string text = {};
    bool withRecord = false; // fill CallEntry::record (a list to show needs none)
};

struct RescanResult {
    bool ok = true;
    std::string error;        // why the folder could not be listed, or the index written
    bool indexFailed = false; // the error is the index's: what it held before stays
    int read = 0;             // WAVs read because they are new or changed
    int removed = 0;          // entries of files that went
    int unchanged = 0;
    std::vector<std::string> refused; // "name: reason" of records not used, each time read
};

class CallIndex {
public:
    CallIndex() = default;
    ~CallIndex();
    CallIndex(const CallIndex&) = delete;
    CallIndex& operator=(const CallIndex&) = delete;

    // Opens or creates the database; an index that cannot be read is made anew (it is a cache).
    // Empty, or why it cannot be opened.
    std::string open(const std::string& path);

    RescanResult rescan(Folder& folder, bool outbox);
    // Calls of the given folders (keys), newest first.
    std::vector<CallEntry> query(const std::vector<std::string>& folders,
                                 const CallFilter& filter = {}) const;
    std::size_t count(const std::string& folder) const;
    // A call's picture, drawn before from the file as the index last saw it, so that a second
    // look reads nothing from its folder; nullopt when none is kept for it.
    std::optional<CallPicture> picture(const std::string& folder, const std::string& name,
                                       int columns) const;
    // Keeps the picture of an indexed call for the file as the index last saw it; false when
    // the call is not in the index or the index cannot be written.
    bool keepPicture(const std::string& folder, const std::string& name,
                     const CallPicture& picture);
    // Why the last open, rescan, query or count failed in the database; empty when it did not
    // (a query that failed gives no calls rather than some).
    const std::string& lastError() const { return error_; }

private:
    friend class CallList;

    bool exec(const char* sql) const;
    std::string create();
    // The folder's number in the index; -1 when it has none and `add` is false, or on a failure
    // (lastError). `add` only inside a transaction of writes.
    std::int64_t folderId(const std::string& key, bool add) const;
    // Keeps the first failure's reason in error_; -1.
    std::int64_t fail(const char* what) const;

    sqlite3* db_ = nullptr;
    mutable std::string error_;
};

// The index's place: $XDG_CACHE_HOME/telq-recorder/calls.sqlite (~/.cache when unset).
std::string defaultIndexPath();

} // namespace telq::archive
