#pragma once
// Files on an SMB share through libsmbclient, without a mount. Each call works on a fresh
// connection that ends with the call, so a server that went away and came back is simply met
// again (unless the client keeps its connection, for many calls in a row); every network wait is
// bounded by the timeout.
#include "core/FileOps.h"
#include "delivery/Credentials.h"
#include "delivery/SaveLocation.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace telq::delivery {

// Each network wait of a client of the save folder's share.
inline constexpr std::chrono::milliseconds kSmbTimeout{10000};

struct SmbEntry {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t mtime = 0; // seconds since the epoch
};

struct SmbResult {
    int err = 0;         // 0 or an errno value
    std::string reason;  // what failed, for the log (never a password); empty on success
    std::string name;    // the final name the file got
    bool server = false; // the server or the folder failed, not this file: others fail alike
    explicit operator bool() const { return err == 0; }
};

// A file of a share's folder that one client holds open, sharing it with no one: while it is held
// no other client, on this PC or another, can open it. The server lets it go when the connection
// ends, also when the process is killed. On its end it is closed, then removed unless another
// client holds it by then.
class SmbHold {
public:
    struct State;
    explicit SmbHold(std::unique_ptr<State> state);
    ~SmbHold();
    SmbHold(const SmbHold&) = delete;
    SmbHold& operator=(const SmbHold&) = delete;
    // Whether the server still keeps it open for this client (a connection that broke let it go).
    bool held() const;

private:
    std::unique_ptr<State> state_;
};

class SmbClient {
public:
    // With `keepConnection` the calls share one connection, made at the first call and again
    // after one that failed on the server: for many small calls in a row (the call index reading
    // a folder). Such a client, and its copies, are used by one thread at a time.
    SmbClient(std::optional<Credentials> credentials, std::chrono::milliseconds timeout,
              bool keepConnection = false);

    // Connects and looks at the folder; makes it when it is missing.
    SmbResult checkFolder(const SaveLocation& where) const;

    // Writes `localPath` into the folder under a temporary name of this process's own, checks its
    // size, then takes `name` with an exclusive create, or "<stem>(2).wav", "(3)"... when a file
    // of that name is there already, and fills it from the temporary file on the server: an
    // existing file is never replaced or removed, also when another recorder delivers a file of
    // the same name at the same time. Setting `cancel` ends a copy early (ECANCELED). `sink`
    // sees each block sent; what it saw is the file on the share only on success.
    SmbResult deliver(const std::string& localPath, const SaveLocation& where,
                      const std::string& name, const std::atomic<bool>* cancel = nullptr,
                      const fileops::ByteSink& sink = {}) const;
    // The same under `name` only, for a call record: EEXIST when a file of that name is there.
    // The name is not taken first (a reader never sees it empty).
    SmbResult deliverExact(const std::string& localPath, const SaveLocation& where,
                           const std::string& name) const;

    // Renames a file in the folder unless `to` exists (EEXIST).
    SmbResult rename(const SaveLocation& where, const std::string& from,
                     const std::string& to) const;

    // The plain files of the folder, without folders and hidden names.
    SmbResult list(const SaveLocation& where, std::vector<SmbEntry>& out) const;

    // Up to `maxBytes` bytes from the start of a file.
    SmbResult read(const SaveLocation& where, const std::string& name, std::size_t maxBytes,
                   std::string& out) const;

    // Up to `length` bytes from `offset` of a file (fewer at its end) and the file's size now: a
    // player or a web page reads a long recording part by part.
    SmbResult readAt(const SaveLocation& where, const std::string& name, std::uint64_t offset,
                     std::size_t length, std::string& out, std::uint64_t& size) const;
    // Deletes a file (a missing one is ENOENT).
    SmbResult remove(const SaveLocation& where, const std::string& name) const;

    // Replaces or creates a small file whole: written under the temporary name, its size
    // checked, then renamed onto `name`. libsmbclient replaces a file by deleting it first, so in
    // that moment the name is missing; a reader never sees a part.
    SmbResult replace(const SaveLocation& where, const std::string& name,
                      const std::string& bytes) const;

    // Holds the file `name` of the folder (made when missing) on a connection of its own, for as
    // long as `out` lives. EBUSY when another client holds it.
    SmbResult hold(const SaveLocation& where, const std::string& name,
                   std::unique_ptr<SmbHold>& out) const;

    // The temporary name a file is written under: "<name>.<host>-<process>.part".
    static std::string partName(const std::string& name);

private:
    class Use;
    struct Connection;
    SmbResult upload(const std::string& localPath, const SaveLocation& where,
                     const std::string& name, const std::atomic<bool>* cancel, int names,
                     const fileops::ByteSink& sink) const;

    std::optional<Credentials> credentials_;
    std::chrono::milliseconds timeout_;
    bool keep_ = false;
    mutable std::shared_ptr<Connection> kept_;
};

} // namespace telq::delivery
