#pragma once
// The index of the calls in a save folder and the outbox: a SQLite database that is only a cache
// of what the folders hold. A rescan lists a folder, compares each file's name, size and time with
// what the index holds and reads only what changed, all in one transaction. A WAV with a call
// record is listed from the record; one without (older recordings, other programs) from its name
// and its header.
#include "archive/CallRecord.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace telq::archive {

struct FolderEntry {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t mtime = 0; // seconds since the epoch
};

// A folder the index reads: local, or on a share.
class FolderReader {
public:
    virtual ~FolderReader() = default;
    // Names the folder in the index (a path or a URL).
    virtual std::string key() const = 0;
    // The plain files in the folder; false with `error` when it cannot be listed.
    virtual bool list(std::vector<FolderEntry>& out, std::string& error) = 0;
    // Up to `maxBytes` bytes of a file from its start; false when it cannot be read.
    virtual bool read(const std::string& name, std::size_t maxBytes, std::string& out) = 0;
};

class LocalFolder : public FolderReader {
public:
    explicit LocalFolder(std::string path) : path_(std::move(path)) {}
    std::string key() const override { return path_; }
    bool list(std::vector<FolderEntry>& out, std::string& error) override;
    bool read(const std::string& name, std::size_t maxBytes, std::string& out) override;

private:
    std::string path_;
};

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
    std::string text;        // in the memo, the extension, the name or the date (YYYY-MM-DD hh:mm)
    bool withRecord = false; // fill CallEntry::record (a list to show needs none)
};

struct RescanResult {
    bool ok = true;
    std::string error; // why the folder could not be listed
    int read = 0;      // WAVs read because they are new or changed
    int removed = 0;   // entries of files that went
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

    RescanResult rescan(FolderReader& folder, bool outbox);
    // Calls of the given folders (keys), newest first.
    std::vector<CallEntry> query(const std::vector<std::string>& folders,
                                 const CallFilter& filter = {}) const;
    std::size_t count(const std::string& folder) const;

private:
    bool exec(const char* sql) const;
    std::string create();

    sqlite3* db_ = nullptr;
};

// The index's place: $XDG_CACHE_HOME/telq-recorder/calls.sqlite (~/.cache when unset).
std::string defaultIndexPath();

} // namespace telq::archive
