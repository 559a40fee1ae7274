#pragma once
// Files on an SMB share through libsmbclient, without a mount. Each call works on a fresh
// connection that ends with the call, so a server that went away and came back is simply met
// again; every network wait is bounded by the timeout.
#include "delivery/Credentials.h"
#include "delivery/SaveLocation.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace telq::delivery {

struct SmbResult {
    int err = 0;         // 0 or an errno value
    std::string reason;  // what failed, for the log (never a password); empty on success
    std::string name;    // the final name the file got
    bool server = false; // the server or the folder failed, not this file: others fail alike
    explicit operator bool() const { return err == 0; }
};

class SmbClient {
public:
    SmbClient(std::optional<Credentials> credentials, std::chrono::milliseconds timeout);

    // Connects and looks at the folder; makes it when it is missing.
    SmbResult checkFolder(const SaveLocation& where) const;

    // Writes `localPath` into the folder under a temporary name of this process's own, checks its
    // size, then renames it to `name`, or to "<stem>(2).wav", "(3)"... when a file of that name is
    // there already: an existing file is never replaced, also when another recorder delivers a
    // file of the same name at the same time. Setting `cancel` ends a copy early (ECANCELED).
    SmbResult deliver(const std::string& localPath, const SaveLocation& where,
                      const std::string& name, const std::atomic<bool>* cancel = nullptr) const;
    // The same under `name` only, for a call record: EEXIST when a file of that name is there.
    // The name is not taken first (a reader never sees it empty).
    SmbResult deliverExact(const std::string& localPath, const SaveLocation& where,
                           const std::string& name) const;

    // Up to `maxBytes` of a small file in the folder.
    SmbResult read(const SaveLocation& where, const std::string& name, std::size_t maxBytes,
                   std::string& out) const;
    SmbResult remove(const SaveLocation& where, const std::string& name) const;

    // Renames a file in the folder unless `to` exists (EEXIST).
    SmbResult rename(const SaveLocation& where, const std::string& from,
                     const std::string& to) const;

    // The temporary name a file is written under: "<name>.<host>-<process>.part".
    static std::string partName(const std::string& name);

private:
    SmbResult upload(const std::string& localPath, const SaveLocation& where,
                     const std::string& name, const std::atomic<bool>* cancel, int names) const;

    std::optional<Credentials> credentials_;
    std::chrono::milliseconds timeout_;
};

} // namespace telq::delivery
