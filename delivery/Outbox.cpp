#include "delivery/Outbox.h"

#include "core/FileOps.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <utility>

namespace telq::delivery {

namespace {

std::vector<std::pair<std::string, struct timespec>> listWaiting(const std::string& folder) {
    std::vector<std::pair<std::string, struct timespec>> found;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return found;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        struct stat st {};
        if (::stat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            found.emplace_back(name, st.st_mtim);
    }
    ::closedir(dir);
    return found;
}

} // namespace

bool Outbox::ensure() const {
    struct stat st {};
    if (::stat(folder_.c_str(), &st) != 0)
        ::mkdir(folder_.c_str(), 0700);
    return ::stat(folder_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int Outbox::moveIn(const std::string& workFile, const std::string& name,
                   std::string& movedName) const {
    if (!ensure())
        return errno ? errno : ENOTDIR;
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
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

std::string outboxBeside(const std::string& workFolder) {
    std::string parent = workFolder;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    const std::size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "" : parent.substr(0, slash);
    return parent + "/outbox";
}

std::size_t countWaiting(const std::string& folder) {
    return listWaiting(folder).size();
}

} // namespace telq::delivery
