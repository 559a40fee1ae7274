/*
 * Carries out folder operations on a share by passing each to one SMB client together with where_,
 * and turns the client's results into the bool, ReadOutcome or LockResult that the caller expects.
 * File names given by a caller go through refused() first, and a failed result's reason is then
 * copied into the caller's error, except in read(), which reports only false. lock() differs in
 * that it retries until a deadline and hands back an object that owns the hold.
 */
#include "archive/SmbFolder.h"

#include <cerrno>
#include <thread>

namespace telq::archive {

namespace {

// True means stop: callers test it ahead of the client call in the same && chain or return early,
// so a refused name never reaches the client. error is written only in that case.
bool refused(const std::string& name, std::string& error) {
    if (delivery::shareCanHold(name))
        return false;
    error = "a share cannot hold the name \"" + name +
            "\" (no / \\ : * ? \" < > |, control characters, \".\" or \"..\")";
    return true;
}

bool outcome(const delivery::SmbResult& r, std::string& error) {
    if (!r)
        error = r.reason;
    return static_cast<bool>(r);
}

} // namespace

// credentials_ has to stay declared before client_: members are initialised in declaration order,
// and the client's initialiser moves from the parameter that credentials_ copies. The copy is kept
// for subfolder().
SmbFolder::SmbFolder(delivery::SaveLocation where, std::optional<delivery::Credentials> credentials,
                     std::chrono::milliseconds timeout)
    : where_(std::move(where)), credentials_(credentials), timeout_(timeout),
      client_(std::move(credentials), timeout, true) {}

std::unique_ptr<Folder> SmbFolder::subfolder(std::string_view below, std::string& error) {
    delivery::SaveLocation sub = where_;
    // With folder "a" and below "b" this gives "a/b"; with an empty folder it gives "b", without a
    // leading slash.
    sub.folder = sub.folder.empty() ? std::string(below) : sub.folder + "/" + std::string(below);
    if (!outcome(client_.checkFolder(sub), error))
        return nullptr;
    return std::make_unique<SmbFolder>(std::move(sub), credentials_, timeout_);
}

bool SmbFolder::list(std::vector<FolderEntry>& out, std::string& error) {
    std::vector<delivery::SmbEntry> entries;
    if (!outcome(client_.list(where_, entries), error))
        return false;
    // Entries are appended to what out already holds. A failed listing leaves out as it was,
    // because the client fills a local vector.
    out.reserve(out.size() + entries.size());
    for (delivery::SmbEntry& e : entries)
        out.push_back({std::move(e.name), e.size, e.mtime});
    return true;
}

ReadOutcome SmbFolder::listOrMissing(std::vector<FolderEntry>& out, std::string& error) {
    std::vector<delivery::SmbEntry> entries;
    const delivery::SmbResult r = client_.list(where_, entries);
    if (!r) {
        error = r.reason;
        // ENOENT alone does not mean Missing: with r.server set, the same errno is reported as
        // Failed. error is filled in both cases.
        return r.err == ENOENT && !r.server ? ReadOutcome::Missing : ReadOutcome::Failed;
    }
    out.reserve(out.size() + entries.size());
    for (delivery::SmbEntry& e : entries)
        out.push_back({std::move(e.name), e.size, e.mtime});
    return ReadOutcome::Read;
}

bool SmbFolder::read(const std::string& name, std::size_t maxBytes, std::string& out) {
    std::string error;
    return !refused(name, error) && client_.read(where_, name, maxBytes, out);
}

ReadOutcome SmbFolder::readOrMissing(const std::string& name, std::size_t maxBytes,
                                     std::string& out, std::string& error) {
    if (refused(name, error))
        return ReadOutcome::Failed;
    const delivery::SmbResult r = client_.read(where_, name, maxBytes, out);
    if (r)
        return ReadOutcome::Read;
    error = r.reason;
    // The same test as in listOrMissing(); a name refused above is Failed, never Missing.
    return r.err == ENOENT && !r.server ? ReadOutcome::Missing : ReadOutcome::Failed;
}

bool SmbFolder::readAt(const std::string& name, std::uint64_t offset, std::size_t length,
                       std::string& out, std::uint64_t& size, std::string& error) {
    return !refused(name, error) &&
           outcome(client_.readAt(where_, name, offset, length, out, size), error);
}

bool SmbFolder::remove(const std::string& name, std::string& error) {
    return !refused(name, error) && outcome(client_.remove(where_, name), error);
}

bool SmbFolder::rename(const std::string& from, const std::string& to, std::string& error) {
    return !refused(from, error) && !refused(to, error) &&
           outcome(client_.rename(where_, from, to), error);
}

bool SmbFolder::replace(const std::string& name, const std::string& bytes, std::string& error) {
    return !refused(name, error) && outcome(client_.replace(where_, name, bytes), error);
}

bool SmbFolder::put(const std::string& localPath, const std::string& name, std::string& error) {
    return !refused(name, error) && outcome(client_.deliverExact(localPath, where_, name), error);
}

namespace {

class ShareLock : public FolderLock {
public:
    explicit ShareLock(std::unique_ptr<delivery::SmbHold> hold) : hold_(std::move(hold)) {}
    bool held() override { return hold_->held(); }

private:
    std::unique_ptr<delivery::SmbHold> hold_;
};

} // namespace

LockResult SmbFolder::lock(FolderLockKind kind, std::chrono::milliseconds wait) {
    const std::string name = lockFileName(kind);
    // The deadline is checked only after an attempt, so a wait of 0 still tries once. With 250 ms
    // and quick refusals, the tries fall at about 0, 100, 200 and 300 ms.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::unique_ptr<delivery::SmbHold> hold;
        const delivery::SmbResult r = client_.hold(where_, name, hold);
        if (r)
            return {std::make_unique<ShareLock>(std::move(hold)), false, {}};
        // Another client has it open (a sharing violation), or is just removing it (a delete
        // pending, refused as access).
        const bool busy = r.err == EBUSY;
        // Errors other than EBUSY and EACCES end the loop at once. A lasting EACCES uses up the
        // whole wait, then returns with busy false and the client's reason.
        if ((!busy && r.err != EACCES) || std::chrono::steady_clock::now() >= until)
            return {nullptr, busy,
                    busy ? where_.urlOf(name) + ": held by another program" : r.reason};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace telq::archive
