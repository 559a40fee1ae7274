/*
 * Works on a folder of recordings through plain POSIX calls and, at the end, chooses between a
 * local directory and an SMB share for a location. A name is checked by badName before it is
 * joined to the folder's path, and the folder's files are read through openPlainFile. Removing,
 * renaming, replacing and putting a file each finish by flushing the directory. Names with a
 * leading dot stay out of the ordinary listing, which hides put's temporary copies and the lock
 * files. No other operation takes the lock itself, so a caller that needs exclusion holds the lock
 * object around its calls.
 */
#include "archive/Folder.h"

#include "archive/SmbFolder.h"
#include "core/FileMode.h"
#include "core/FileOps.h"
#include "delivery/Credentials.h"
#include "delivery/SaveLocation.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace telq::archive {

namespace {

// A name that would leave the folder: recordings never hold a '/'.
bool badName(const std::string& name, std::string& error) {
    // Joined as path, "/" and name, an empty name or "." would mean the folder itself and ".." its
    // parent. Other names with a leading dot pass, so subfolder can use this check on ".telq".
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        error = "not a file name: " + name;
        return true;
    }
    return false;
}

// Makes a rename, a replacement or a removal in the folder last: a power cut must not bring back a
// WAV removed beside its new file, nor the old name or record of a call.
void syncFolder(const std::string& path) {
    // Names live in the directory's own data, so the directory is what gets flushed. A failure
    // here goes unreported: the change itself has already been made.
    if (const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace

// Returns a descriptor the caller must close, or -1 with errno set. The type is checked on the
// open descriptor and not on the path, so the file cannot be exchanged between the check and its
// use.
int openPlainFile(const std::string& path, int flags) {
    // Without O_NONBLOCK the open of a FIFO waits for a writer; a plain file reads the same.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags);
    if (fd < 0)
        return -1;
    struct stat st {};
    // `st` starts zeroed, so an fstat that fails ends as EINVAL too.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        // Set after close, which may change errno itself.
        errno = err;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Appends to `out` and leaves earlier entries alone. Names are gathered first with size and time
// zero, then looked at, and those not confirmed as plain files are squeezed out at the end.
bool LocalFolder::list(std::vector<FolderEntry>& out, std::string& error) {
    DIR* dir = ::opendir(path_.c_str());
    if (!dir) {
        error = std::strerror(errno);
        return false;
    }
    // This descriptor belongs to `dir` and closes with it, so closedir must wait until the threads
    // are joined.
    const int dfd = ::dirfd(dir);
    const std::size_t first = out.size();
    while (dirent* e = ::readdir(dir)) {
        // Some file systems do not report a type (DT_UNKNOWN); those names stay in until fstatat
        // decides.
        if (e->d_name[0] == '.' || (e->d_type != DT_REG && e->d_type != DT_UNKNOWN))
            continue;
        out.push_back({e->d_name, 0, 0});
    }
    // A byte for each new entry and not vector<bool>: its packed bits would make threads race when
    // they write neighbouring entries.
    std::vector<unsigned char> plain(out.size() - first, 0);
    // A folder of 100,000 calls is 200,000 files to look at, nearly all of a rescan's time: the
    // looks are shared among a few threads.
    auto look = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            struct stat st {};
            if (::fstatat(dfd, out[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode))
                continue; // gone since, or not a plain file: dropped below
            plain[i - first] = 1;
            out[i].size = static_cast<std::uint64_t>(st.st_size);
            out[i].mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        }
    };
    const std::size_t count = out.size() - first;
    // hardware_concurrency may return 0 when it cannot tell; the clamp turns that into 1.
    const std::size_t threads =
        count < 4096 ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t)
        helpers.emplace_back(look, first + count * t / threads, first + count * (t + 1) / threads);
    // This thread takes the first share. With first 0, 10,000 names and 4 threads it looks at 0 to
    // 2499, and the helpers start at 2500, 5000 and 7500. Each share ends where the next begins,
    // so rounding leaves no gap.
    look(first, first + count / threads);
    for (std::thread& h : helpers)
        h.join();
    ::closedir(dir);
    // Closes the gaps in place and keeps the order; an entry already in its place is not moved
    // onto itself.
    std::size_t kept = first;
    for (std::size_t i = first; i < out.size(); ++i) {
        if (!plain[i - first])
            continue;
        if (kept != i)
            out[kept] = std::move(out[i]);
        ++kept;
    }
    out.resize(kept);
    return true;
}

// Only ENOENT on the folder's path counts as missing; a folder that exists but cannot be opened is
// a failure. `error` keeps list's text in both cases.
ReadOutcome LocalFolder::listOrMissing(std::vector<FolderEntry>& out, std::string& error) {
    if (list(out, error))
        return ReadOutcome::Read;
    struct stat st {};
    const bool gone = ::stat(path_.c_str(), &st) != 0 && errno == ENOENT;
    return gone ? ReadOutcome::Missing : ReadOutcome::Failed;
}

bool LocalFolder::listHidden(std::vector<FolderEntry>& out, std::string& error) {
    DIR* dir = ::opendir(path_.c_str());
    if (!dir) {
        error = std::strerror(errno);
        return false;
    }
    const int dfd = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        struct stat st {};
        if (name[0] != '.' || name == "." || name == ".." ||
            ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        out.push_back({name, static_cast<std::uint64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec)});
    }
    ::closedir(dir);
    return true;
}

// Folds missing and failed into false and drops the reason; readOrMissing tells them apart.
bool LocalFolder::read(const std::string& name, std::size_t maxBytes, std::string& out) {
    std::string error;
    return readOrMissing(name, maxBytes, out, error) == ReadOutcome::Read;
}

// A file longer than `maxBytes` gives its first `maxBytes` and still counts as Read. On any other
// outcome `out` is empty.
ReadOutcome LocalFolder::readOrMissing(const std::string& name, std::size_t maxBytes,
                                       std::string& out, std::string& error) {
    out.clear();
    if (badName(name, error))
        return ReadOutcome::Failed;
    const int fd = openPlainFile(path_ + "/" + name, O_NOFOLLOW);
    if (fd < 0) {
        // Kept at once, since building the text below may change errno.
        const int err = errno;
        error = name + ": " + (err == EINVAL ? "not a plain file" : std::strerror(err));
        return err == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
    }
    // Sized to the file: a record is small, and its bound is large.
    struct stat st {};
    const std::size_t size =
        ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) : 0;
    // At least one byte, because doubling an empty buffer would never make it grow.
    out.resize(std::min(maxBytes, std::max<std::size_t>(size, 1)));
    std::size_t got = 0;
    int err = 0;
    while (got < maxBytes) {
        // A 300-byte file fills its buffer exactly; with room under `maxBytes` it grows to 600, so
        // that the next read can return 0 and show the end.
        if (got == out.size())
            out.resize(std::min(maxBytes, out.size() * 2)); // it grew since
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno; // a folder in its place (EISDIR), a disk that fails
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(err ? 0 : got);
    if (err) {
        error = name + ": " + std::strerror(err);
        return ReadOutcome::Failed;
    }
    return ReadOutcome::Read;
}

// Reads one stretch of a file and gives the file's whole size in `size`. An offset at or past the
// end succeeds with an empty `out`.
bool LocalFolder::readAt(const std::string& name, std::uint64_t offset, std::size_t length,
                         std::string& out, std::uint64_t& size, std::string& error) {
    out.clear();
    if (badName(name, error))
        return false;
    const int fd = openPlainFile(path_ + "/" + name, O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error = name + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    // With size 1000, offset 900 and length 200 this asks for 100 bytes. The comparison comes
    // first because the unsigned subtraction would wrap past the end.
    out.resize(offset < size ? std::min<std::uint64_t>(length, size - offset) : 0);
    std::size_t got = 0;
    int err = 0;
    while (got < out.size()) {
        const ssize_t n =
            ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break; // shorter since the size was read
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(err ? 0 : got);
    if (err)
        error = name + ": " + std::strerror(err);
    return err == 0;
}

bool LocalFolder::remove(const std::string& name, std::string& error) {
    if (badName(name, error))
        return false;
    if (::unlink((path_ + "/" + name).c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    syncFolder(path_);
    return true;
}

bool LocalFolder::rename(const std::string& from, const std::string& to, std::string& error) {
    if (badName(from, error) || badName(to, error))
        return false;
    // The fileops helpers return 0 or an errno value, which is why the result is tested as an
    // error.
    if (const int err = fileops::renameNoReplace(path_ + "/" + from, path_ + "/" + to)) {
        error = std::strerror(err);
        return false;
    }
    syncFolder(path_);
    return true;
}

// On failure errno holds the cause as well as `error`; it is set last, after the text is built.
bool LocalFolder::replace(const std::string& name, const std::string& bytes, std::string& error) {
    if (badName(name, error)) {
        errno = EINVAL;
        return false;
    }
    if (const int err = fileops::writeAtomically(path_ + "/" + name, bytes)) {
        error = std::strerror(err);
        errno = err;
        return false;
    }
    syncFolder(path_);
    return true;
}

// Copies a file from any local path into the folder and leaves the source where it is. For "a.wav"
// and process 42 the temporary name is ".a.wav.42.tmp".
bool LocalFolder::put(const std::string& localPath, const std::string& name, std::string& error) {
    if (badName(name, error))
        return false;
    // Copied under a hidden name the listing skips, flushed, then given its name: the name holds
    // the whole file or nothing.
    const std::string temp = path_ + "/." + name + "." + std::to_string(::getpid()) + ".tmp";
    const int in = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
    const int out =
        in < 0 ? -1 : ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // From here `err` keeps the first failure: later steps are skipped or leave it as it is, while
    // the descriptors are still closed and the temporary file removed.
    int err = in < 0 || out < 0 ? errno : filemode::apply(out);
    char buf[65536];
    while (!err) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        // write may take fewer bytes than asked, so the rest is offered again; an interrupted call
        // is simply repeated.
        for (ssize_t done = 0; !err && done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno != EINTR)
                err = errno;
            else if (w > 0)
                done += w;
        }
    }
    // Flushed before the rename, or a power cut could leave the final name on a file whose data
    // never reached the disk.
    if (!err && ::fsync(out) != 0)
        err = errno;
    // close can be the first to report a failed write, on a network mount for instance, so its
    // result counts too.
    if (out >= 0 && ::close(out) != 0 && !err)
        err = errno;
    if (in >= 0)
        ::close(in);
    if (!err)
        err = fileops::renameNoReplace(temp, path_ + "/" + name);
    if (err) {
        ::unlink(temp.c_str());
        error = name + ": " + std::strerror(err);
        return false;
    }
    syncFolder(path_); // the new name survives a power cut
    return true;
}

// Each kind has a file of its own, so holding one does not block the other.
std::string lockFileName(FolderLockKind kind) {
    return kind == FolderLockKind::Calls ? ".telq-calls.lock" : ".telq-compress.lock";
}

namespace {

// Owns the locked descriptor: the flock lasts until this object is destroyed.
class LocalLock : public FolderLock {
public:
    LocalLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~LocalLock() override {
        // Removed while still held: whoever waits on the old file sees that it lost its name.
        ::unlink(path_.c_str());
        ::close(fd_);
    }

private:
    int fd_;
    std::string path_;
};

} // namespace

// Opens a folder below this one and makes the parts that are missing, one level at a time. An
// empty `below` gives this folder itself, and "a//b" is refused for its empty part.
std::unique_ptr<Folder> LocalFolder::subfolder(std::string_view below, std::string& error) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        error = path_ + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = path_ + ": " + std::strerror(ENOTDIR);
        return nullptr;
    }
    // The save folder is the user's to make; what is below it is made with its rights.
    const mode_t mode = (st.st_mode & 07777 & ~mode_t{S_ISUID}) | S_IRWXU;
    std::string path = path_;
    std::size_t start = 0;
    while (start < below.size()) {
        std::size_t end = below.find('/', start);
        if (end == std::string_view::npos)
            end = below.size();
        const std::string part(below.substr(start, end - start));
        if (badName(part, error))
            return nullptr;
        path += "/" + part;
        // lstat does not follow links, so a symbolic link in the path is refused as not a
        // directory.
        if (::lstat(path.c_str(), &st) != 0) {
            // Made private first, then given its mode by chmod, since the umask would cut bits
            // from the mode passed to mkdir. A save folder of 02770 gives 02770 here, so the group
            // bit carries down. EEXIST means another program made it in between.
            if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
                error = path + ": " + std::strerror(errno);
                return nullptr;
            }
            ::chmod(path.c_str(), mode);
        } else if (!S_ISDIR(st.st_mode)) {
            error = path + ": " + std::strerror(ENOTDIR);
            return nullptr;
        }
        start = end + 1;
    }
    return std::make_unique<LocalFolder>(path);
}

// Tries until it holds the lock, the wait runs out (second field true) or an error ends it. The
// deadline is checked after an attempt, so a wait of zero still tries once.
LockResult LocalFolder::lock(FolderLockKind kind, std::chrono::milliseconds wait) {
    const std::string name = lockFileName(kind);
    const std::string path = path_ + "/" + name;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const int fd = ::open(path.c_str(),
                              O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                              filemode::created());
        struct stat held {};
        if (fd < 0 || ::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            const int err = fd < 0 ? errno : EINVAL;
            if (fd >= 0)
                ::close(fd);
            // Another user's lock file this one may not open: held now, it goes when let go.
            if (err == EACCES && ::lstat(path.c_str(), &held) == 0 &&
                std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            return {nullptr, false, path_ + "/" + name + ": " + std::strerror(err)};
        }
        // The users of the folder's calls may share a group: the file gets the calls' mode.
        if (held.st_uid == ::geteuid())
            filemode::apply(fd);
        // Does not block, so that the loop can watch the deadline.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Say B has opened the file A holds. A removes it and lets go, and C makes and locks a
            // new one. B's flock on the old file now succeeds though C holds the lock; comparing
            // device and inode with what the name points to sends B round again.
            struct stat named {};
            if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                named.st_ino == held.st_ino)
                return {std::make_unique<LocalLock>(fd, path), false, {}};
            ::close(fd); // its holder removed it meanwhile: the lock is a new file now
            continue;
        }
        const int err = errno;
        ::close(fd);
        if (err != EWOULDBLOCK && err != EINTR)
            return {nullptr, false, path_ + "/" + name + ": " + std::strerror(err)};
        if (std::chrono::steady_clock::now() >= until)
            return {nullptr, true, path_ + "/" + name + ": held by another program"};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Returns a folder or an error text. An SMB share also needs the credentials stored for `iniPath`;
// a local path is not checked for existence here.
OpenedFolder openFolder(const std::string& location, const std::string& iniPath) {
    std::optional<delivery::SaveLocation> where = delivery::parseSaveLocation(location);
    // The address may carry a password, so it is taken out before the text reaches an error
    // message.
    if (!where)
        return {nullptr, "not a well-formed share address: " + delivery::withoutPassword(location)};
    if (where->remote) {
        delivery::CredentialsResult creds =
            delivery::readCredentials(delivery::credentialsPathFor(iniPath));
        if (!creds.error.empty())
            return {nullptr, creds.error};
        return {std::make_unique<SmbFolder>(*where, std::move(creds.credentials)), {}};
    }
    std::string path = where->local;
    // "/calls//" becomes "/calls", while "/" alone stays the root.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return {std::make_unique<LocalFolder>(path), {}};
}

} // namespace telq::archive
