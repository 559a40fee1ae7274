/*
 * Keeps the waiting recordings as plain files in one folder and reads its state from that folder
 * on every query, so nothing but the folder's path is held in memory. The name alone tells the
 * kinds apart: a visible name is a recording unless it ends in ".json", a leading dot marks staged
 * records and queued renames. Both directory scanners for recordings and records rest on this
 * split, so a new kind of file here needs a name that neither picks up.
 */
#include "delivery/Outbox.h"

#include "core/FileOps.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace telq::delivery {

namespace {

// Regular files only, each with its modification time. The dot test also drops "." and "..",
// staged records and queued renames. A file that vanishes between readdir and stat is left out,
// and a folder that cannot be opened counts as empty.
std::vector<std::pair<std::string, struct timespec>> listWaiting(const std::string& folder) {
    std::vector<std::pair<std::string, struct timespec>> found;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return found;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || Outbox::isRecordName(name))
            continue;
        struct stat st {};
        if (::stat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            found.emplace_back(name, st.st_mtim);
    }
    ::closedir(dir);
    return found;
}

std::vector<std::string> namesIn(const std::string& folder, bool staged) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return out;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // The leading dot must match the kind asked for; ".call.json" is staged and is returned as
        // "call.json".
        if (name.size() < 2 || (name[0] == '.') != staged || !Outbox::isRecordName(name))
            continue;
        out.push_back(staged ? name.substr(1) : name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

std::string Outbox::recordNameOf(const std::string& recording) {
    // Only the last dot counts: "a.b.wav" gives "a.b.json", and a name without a dot just gets
    // ".json" added.
    const std::size_t dot = recording.rfind('.');
    return (dot == std::string::npos ? recording : recording.substr(0, dot)) + ".json";
}

bool Outbox::isRecordName(const std::string& name) {
    // More than five characters, so a bare ".json" with no stem is not a record. The comparison is
    // case-sensitive.
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

std::vector<std::string> Outbox::looseRecords() const {
    return namesIn(folder_, false);
}

std::vector<std::string> Outbox::stagedRecords() const {
    return namesIn(folder_, true);
}

bool Outbox::ensure() const {
    struct stat st {};
    if (::stat(folder_.c_str(), &st) != 0)
        ::mkdir(folder_.c_str(), 0700);
    // Judged by what stands there now, not by mkdir's result, so a folder that another process
    // made in between also counts.
    return ::stat(folder_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int Outbox::moveIn(const std::string& workFile, const std::string& name,
                   std::string& movedName) const {
    if (!ensure())
        return errno ? errno : ENOTDIR;
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    // Tries "call.wav", then "call(2).wav" up to "call(999).wav". Only EEXIST leads to the next
    // number; success or another error ends the search at once.
    for (int n = 1; n < 1000; ++n) {
        movedName = n == 1 ? name : stem + "(" + std::to_string(n) + ")" + ext;
        const int err = fileops::renameNoReplace(workFile, pathOf(movedName));
        if (err != EEXIST)
            return err;
    }
    return EEXIST;
}

std::vector<std::string> Outbox::pending() const {
    auto found = listWaiting(folder_);
    // A rename keeps the modification time, so the order follows the last write to each recording,
    // not its arrival here. The name breaks ties.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.second.tv_sec != b.second.tv_sec)
            return a.second.tv_sec < b.second.tv_sec;
        if (a.second.tv_nsec != b.second.tv_nsec)
            return a.second.tv_nsec < b.second.tv_nsec;
        return a.first < b.first;
    });
    std::vector<std::string> names;
    for (auto& f : found)
        names.push_back(std::move(f.first));
    return names;
}

namespace {

constexpr const char* kRenameSuffix = ".rename";

std::string renameRecord(const Outbox& box, const std::string& from) {
    return box.pathOf("." + from + kRenameSuffix);
}

} // namespace

int Outbox::queueRename(const QueuedRename& rename) const {
    if (!ensure())
        return errno ? errno : ENOTDIR;
    const std::string path = renameRecord(*this, rename.from);
    // Written beside the final name and renamed over it once synced, so a reader finds the earlier
    // queued rename or the whole new one, not half of one. The ".tmp" ending keeps queuedRenames()
    // from picking up a leftover.
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    const std::string text = rename.to + "\n" + rename.onShare + "\n";
    int err = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : EIO;
    if (!err && ::fsync(fd) != 0)
        err = errno;
    ::close(fd);
    if (!err && ::rename(temp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err)
        ::unlink(temp.c_str());
    return err;
}

std::optional<Outbox::QueuedRename> Outbox::queuedRename(const std::string& from) const {
    std::ifstream in(renameRecord(*this, from));
    QueuedRename r{from, {}, {}};
    // A missing file or an empty first line means no rename is queued; a missing second line just
    // leaves `onShare` empty.
    if (!in || !std::getline(in, r.to) || r.to.empty())
        return std::nullopt;
    std::getline(in, r.onShare);
    return r;
}

std::vector<Outbox::QueuedRename> Outbox::queuedRenames() const {
    std::vector<QueuedRename> found;
    DIR* dir = ::opendir(folder_.c_str());
    if (!dir)
        return found;
    const std::string suffix = kRenameSuffix;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() <= 1 + suffix.size() || name[0] != '.' ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        // Strips the dot and the suffix: ".call.wav.rename" has 16 characters, and the 8 after the
        // dot are "call.wav".
        if (auto r = queuedRename(name.substr(1, name.size() - 1 - suffix.size())))
            found.push_back(*r);
    }
    ::closedir(dir);
    return found;
}

void Outbox::dropRename(const std::string& from) const {
    ::unlink(renameRecord(*this, from).c_str());
}

std::string outboxBeside(const std::string& workFolder) {
    std::string parent = workFolder;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    const std::size_t slash = parent.rfind('/');
    // "/data/rectmp/" gives "/data/outbox", "/rectmp" gives "/outbox", and a bare "rectmp" gives
    // "./outbox".
    parent = slash == std::string::npos ? "." : slash == 0 ? "" : parent.substr(0, slash);
    return parent + "/outbox";
}

std::size_t countWaiting(const std::string& folder) {
    return listWaiting(folder).size();
}

} // namespace telq::delivery
