#pragma once
// File operations the recorder needs to be all-or-nothing.
#include <cstddef>
#include <functional>
#include <string>

struct stat;

namespace telq::fileops {

// Sees every block a copy or a send reads, in order, once it has been written: what needs all of
// a file's bytes (a digest) takes them on the way instead of reading the file again.
using ByteSink = std::function<void(const unsigned char* data, std::size_t size)>;

// Copies `from` to `to`, replacing `to`. The copy is written under a temporary name beside `to`,
// flushed, then renamed, so `to` is never a partial file. 0 or an errno value; EINVAL when `to`
// is `from` itself (under another name or through a link), which the caller must not remove.
// `sink` sees the bytes copied; what it saw is the file only when 0 is returned.
int copyReplacing(const std::string& from, const std::string& to, const ByteSink& sink = {});

// Writes `bytes` as the whole of `path`: under a temporary name beside it, flushed, then renamed,
// so a reader sees the old file or the new one, never a part. 0 or an errno value.
int writeAtomically(const std::string& path, const std::string& bytes);

// Whether both paths name one existing file or folder (the same device and inode).
bool sameFile(const std::string& a, const std::string& b);

// Whether `path` is the existing folder `folder` or lies inside it, whatever names lead there
// (links, "..", a second mount of the same file system). False when either does not exist.
bool isSameOrInside(const std::string& path, const std::string& folder);

// The system calls behind renameNoReplace, each returning 0 or -1 with errno set. Tests replace
// them to stand for file systems that refuse a step, which cannot be mounted on demand.
struct RenameCalls {
    int (*renameNoReplace)(const char* from, const char* to); // renameat2(RENAME_NOREPLACE)
    int (*link)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*lstat)(const char* path, struct stat* st);
    int (*rename)(const char* from, const char* to);
    static RenameCalls system();
};

// Renames `from` to `to` unless `to` exists. NFS and some FUSE file systems refuse the atomic
// no-replace rename (EINVAL); then a hard link and the removal of the old name do the same, and
// where links are refused too, a rename after checking that `to` does not exist (a file created
// in between could be replaced). 0 or an errno value (EEXIST when `to` exists).
int renameNoReplace(const std::string& from, const std::string& to,
                    const RenameCalls& calls = RenameCalls::system());

} // namespace telq::fileops
