#pragma once
// A folder of recordings the archive reads and tends: local, or on a share. The index lists and
// reads through it; the calls window renames and protects calls, and the retention rule deletes
// them, through the same calls, so each works on a share as on a local folder.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace telq::archive {

// What a read found: a file that is not there is no error of the folder; one that is there but
// cannot be read (a share that does not answer, a permission) must not be taken for none.
enum class ReadOutcome { Read, Missing, Failed };

struct FolderEntry {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t mtime = 0; // seconds since the epoch
};

// A lock on a folder, held while it lives. A process that ends, killed or not, lets it go.
class FolderLock {
public:
    virtual ~FolderLock() = default;
    // Whether it is still held: a share whose connection broke has let it go.
    virtual bool held() { return true; }
};

// What a lock guards: each change of a call's files and record (a memo, 保護, the steps that give
// a converted call its new file), or a whole conversion run.
enum class FolderLockKind { Calls, Conversion };

struct LockResult {
    std::unique_ptr<FolderLock> lock; // null when not taken
    bool busy = false;                // another holds it
    std::string error;                // why not
};

class Folder {
public:
    virtual ~Folder() = default;
    // Names the folder in the index and in messages (a path, or a URL without a password).
    virtual std::string key() const = 0;
    // The plain files in the folder; false with `error` when it cannot be listed.
    virtual bool list(std::vector<FolderEntry>& out, std::string& error) = 0;
    // The same, telling a folder that is not there (Missing, nothing listed) from one that cannot
    // be listed. A folder that cannot tell takes every failure for one that cannot be listed.
    virtual ReadOutcome listOrMissing(std::vector<FolderEntry>& out, std::string& error) {
        return list(out, error) ? ReadOutcome::Read : ReadOutcome::Failed;
    }
    // The hidden plain files (".<name>"), which writers use while they work, for tidying what one
    // that ended left; none where writers use none.
    virtual bool listHidden(std::vector<FolderEntry>& out, std::string& error) {
        (void)out;
        (void)error;
        return true;
    }
    // Up to `maxBytes` bytes of a file from its start; false when it cannot be read.
    virtual bool read(const std::string& name, std::size_t maxBytes, std::string& out) = 0;
    // The same, telling a missing file from one that cannot be read (with `error`). A folder
    // that cannot tell takes every failure for a file that cannot be read.
    virtual ReadOutcome readOrMissing(const std::string& name, std::size_t maxBytes,
                                      std::string& out, std::string& error) {
        if (read(name, maxBytes, out))
            return ReadOutcome::Read;
        error = "cannot be read: " + name;
        return ReadOutcome::Failed;
    }
    // Up to `length` bytes from `offset` (fewer at the end) and the file's size now, for reading a
    // long recording part by part; false with `error` when it cannot be read.
    virtual bool readAt(const std::string& name, std::uint64_t offset, std::size_t length,
                        std::string& out, std::uint64_t& size, std::string& error) = 0;
    // Deletes a file; false with `error` (a missing file is an error too). A removal, a rename, a
    // replacement and a put have reached the disk when they return (locally: the folder is
    // synced; a share keeps what its server keeps).
    virtual bool remove(const std::string& name, std::string& error) = 0;
    // Renames a file unless `to` exists; false with `error`.
    virtual bool rename(const std::string& from, const std::string& to, std::string& error) = 0;
    // Replaces (or creates) a small file whole: a reader sees the old bytes or the new, never a
    // part. False with `error`.
    virtual bool replace(const std::string& name, const std::string& bytes, std::string& error) = 0;
    // Puts the local file `localPath` into the folder as `name`, whole and flushed, unless `name`
    // exists; false with `error`. A folder that takes no new files refuses.
    virtual bool put(const std::string& localPath, const std::string& name, std::string& error) {
        (void)localPath;
        error = "cannot write " + name + " into " + key();
        return false;
    }
    // The local path of a file, for playing it; empty on a share.
    virtual std::string localPath(const std::string& name) const = 0;
    // Takes the folder's lock of that kind for every process and PC that uses the folder, trying
    // for up to `wait`. A folder that only this process uses (a test's) needs none and gives one
    // that holds nothing.
    virtual LockResult lock(FolderLockKind kind, std::chrono::milliseconds wait) {
        (void)kind;
        (void)wait;
        return {std::make_unique<FolderLock>(), false, {}};
    }
    // Its subfolder `below` ("a/b") for what is kept beside the calls (`.telq/`), made where it
    // is missing: locally with this folder's rights (whoever may keep calls here may keep it), on
    // a share as the delivery makes folders. Null with `error` when it cannot be made, or for a
    // folder that has none.
    virtual std::unique_ptr<Folder> subfolder(std::string_view below, std::string& error) {
        error = "no folder " + std::string(below) + " in " + key();
        return nullptr;
    }
};

// The hidden file that stands for a lock of the folder.
std::string lockFileName(FolderLockKind kind);

class LocalFolder : public Folder {
public:
    explicit LocalFolder(std::string path) : path_(std::move(path)) {}
    std::string key() const override { return path_; }
    bool list(std::vector<FolderEntry>& out, std::string& error) override;
    ReadOutcome listOrMissing(std::vector<FolderEntry>& out, std::string& error) override;
    bool listHidden(std::vector<FolderEntry>& out, std::string& error) override;
    bool read(const std::string& name, std::size_t maxBytes, std::string& out) override;
    ReadOutcome readOrMissing(const std::string& name, std::size_t maxBytes, std::string& out,
                              std::string& error) override;
    bool readAt(const std::string& name, std::uint64_t offset, std::size_t length, std::string& out,
                std::uint64_t& size, std::string& error) override;
    bool remove(const std::string& name, std::string& error) override;
    bool rename(const std::string& from, const std::string& to, std::string& error) override;
    // On a failure errno holds its reason too.
    bool replace(const std::string& name, const std::string& bytes, std::string& error) override;
    bool put(const std::string& localPath, const std::string& name, std::string& error) override;
    std::string localPath(const std::string& name) const override { return path_ + "/" + name; }
    // An flock of the lock file, which its last holder removes.
    LockResult lock(FolderLockKind kind, std::chrono::milliseconds wait) override;
    std::unique_ptr<Folder> subfolder(std::string_view below, std::string& error) override;

private:
    std::string path_;
};

struct OpenedFolder {
    std::unique_ptr<Folder> folder; // null when the location cannot be used
    std::string error;              // why (never a password)
};

// Opens the file at `path` for reading when it is a plain file (`flags` adds to O_RDONLY): a FIFO,
// a device or a folder of that name is refused at once (EINVAL, EISDIR for a folder) instead of
// waiting for a writer that never comes. The descriptor, or -1 with errno set.
int openPlainFile(const std::string& path, int flags = 0);

// The folder a save location names (a local path, or a share in one of its three forms, then an
// SmbFolder with the delivery's credentials file beside `iniPath` and its timeout).
OpenedFolder openFolder(const std::string& location, const std::string& iniPath);

} // namespace telq::archive
