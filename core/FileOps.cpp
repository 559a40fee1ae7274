#include "core/FileOps.h"

#include "core/FileMode.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace telq::fileops {

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool isSameOrInside(const std::string& path, const std::string& folder) {
    struct stat target {};
    if (::stat(folder.c_str(), &target) != 0 || !S_ISDIR(target.st_mode))
        return false;
    // Up through the real parents (each "/.." is taken where the links lead) to the root, whose
    // parent is itself.
    std::string at = path;
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0)
        return false;
    for (int depth = 0; depth < 4096; ++depth) {
        if (st.st_dev == target.st_dev && st.st_ino == target.st_ino)
            return true;
        at += "/..";
        struct stat parent {};
        if (::stat(at.c_str(), &parent) != 0)
            return false;
        if (parent.st_dev == st.st_dev && parent.st_ino == st.st_ino)
            return false;
        st = parent;
    }
    return false;
}

namespace {
// Ends a file written under the temporary name `tmp` (open as `fd`, `err` so far): flushed, then
// renamed to `to`; removed instead when anything failed. 0 or an errno value. The file gets the
// recorder's mode, not the source's nor the old target's.
int finishTemporary(int fd, const std::string& tmp, const std::string& to, int err) {
    if (!err)
        err = filemode::apply(fd);
    if (!err && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && !err)
        err = errno;
    if (!err && std::rename(tmp.c_str(), to.c_str()) != 0)
        err = errno;
    if (err)
        ::unlink(tmp.c_str());
    return err;
}
} // namespace

int copyReplacing(const std::string& from, const std::string& to, const ByteSink& sink) {
    // A copy onto itself would leave one file, which the caller then removes as the original.
    if (sameFile(from, to))
        return EINVAL;
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    std::filesystem::path target(to);
    std::string tmp =
        (target.parent_path() / ("." + target.filename().string() + ".partial-XXXXXX")).string();
    int out = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return err;
    }
    int err = 0;
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n && !err;) {
            ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno != EINTR)
                err = errno;
            else if (w > 0)
                done += w;
        }
        if (err)
            break;
        if (sink)
            sink(reinterpret_cast<const unsigned char*>(buffer), static_cast<std::size_t>(n));
    }
    ::close(in);
    return finishTemporary(out, tmp, to, err);
}

int writeAtomically(const std::string& path, const std::string& bytes) {
    std::filesystem::path target(path);
    std::string tmp =
        (target.parent_path() / ("." + target.filename().string() + ".partial-XXXXXX")).string();
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    for (std::size_t done = 0; done < bytes.size() && !err;) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR)
            err = errno;
        else if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    return finishTemporary(fd, tmp, path, err);
}

RenameCalls RenameCalls::system() {
    return {
        [](const char* from, const char* to) {
            return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
        },
        ::link,
        ::unlink,
        ::lstat,
        ::rename,
    };
}

namespace {
// The call is not offered on this file system (as opposed to failing for this file).
bool refusedHere(int err) {
    return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}
} // namespace

int renameNoReplace(const std::string& from, const std::string& to, const RenameCalls& calls) {
    if (calls.renameNoReplace(from.c_str(), to.c_str()) == 0)
        return 0;
    if (const int err = errno; !refusedHere(err))
        return err;

    // A link never replaces an existing name either.
    if (calls.link(from.c_str(), to.c_str()) == 0) {
        if (calls.unlink(from.c_str()) == 0)
            return 0;
        const int err = errno;
        calls.unlink(to.c_str()); // one name only, as before
        return err;
    }
    if (const int err = errno; !refusedHere(err) && err != EPERM)
        return err; // EEXIST among them

    struct stat st {};
    if (calls.lstat(to.c_str(), &st) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    if (calls.rename(from.c_str(), to.c_str()) != 0)
        return errno;
    return 0;
}

} // namespace telq::fileops
