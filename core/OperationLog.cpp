#include "core/OperationLog.h"

#include "core/Encoding.h"
#include "core/FileMode.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace telq {
namespace {

// Seconds of a local calendar time counted as if it were UTC, so that two local times subtract
// to the difference a wall clock shows.
double localSeconds(std::tm tm) {
    return static_cast<double>(timegm(&tm));
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Opens the day's file to append to it. A file this creates gets the recorder's mode whatever
// the umask; one that is there already keeps its own (another process may have made it).
int openDayFile(const std::string& path, int access) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC,
                        filemode::created());
        if (fd >= 0) {
            (void)filemode::apply(fd); // a log with wider rights still serves as a log
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = ::open(path.c_str(), access | O_APPEND | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            return fd; // else removed in between: create it after all
    }
    return -1;
}

} // namespace

std::string OperationLog::fileNameFor(const std::tm& date) {
    char name[64];
    std::snprintf(name, sizeof name, "TELQ-%d%02d%02d.log", date.tm_year + 1900, date.tm_mon + 1,
                  date.tm_mday);
    return name;
}

std::string OperationLog::formatLine(const std::tm& t, std::string_view message, int number) {
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "[%d-%02d-%02d-%02d:%02d:%02d]", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    char tail[40];
    std::snprintf(tail, sizeof tail, " No = %d\r\n", number);
    std::string head = std::string(stamp) + " Mes = ";
    std::string text = enc::toCp932(message);
    std::size_t room = kLineLimit - head.size() - std::char_traits<char>::length(tail);
    text.resize(enc::cp932FitLength(text, room));
    return head + text + tail;
}

OperationLog::OpenResult OperationLog::open(const std::string& folder) {
    close();
    // A link to a folder is a folder; a plain file (or a dangling link) of that name goes.
    struct stat st {};
    if ((::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) &&
        ::lstat(folder.c_str(), &st) == 0)
        ::unlink(folder.c_str());
    ::mkdir(folder.c_str(), 0755);

    std::string path = folder + "/" + fileNameFor(clock_.localNow());
    int fd = openDayFile(path, O_RDWR);
    if (fd < 0)
        return OpenResult::OpenFailed;
    {
        std::lock_guard lock(mutex_);
        fd_ = fd;
        path_ = path;
    }
    write("ログファイル オープン", 0);
    if (!purge(folder))
        return OpenResult::PurgeFailed;
    write("アプリ起動", 0);
    return OpenResult::Ok;
}

bool OperationLog::openToAppend(const std::string& path) {
    close();
    int fd = openDayFile(path, O_WRONLY);
    if (fd < 0)
        return false;
    std::lock_guard lock(mutex_);
    fd_ = fd;
    path_ = path;
    return true;
}

bool OperationLog::purge(const std::string& folder) {
    const double now = localSeconds(clock_.localNow());
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return true;
    bool ok = true;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || !endsWith(name, ".log"))
            continue;
        std::string full = folder + "/" + name;
        struct stat st {};
        if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        if (path_.find(name) != std::string::npos)
            continue;
        int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0)
                ::close(fd);
            ok = false;
            break;
        }
        ::close(fd);
        double days = (localSeconds(clock_.localTime(st.st_mtim.tv_sec)) - now) / 86400.0;
        days += std::copysign(5.787037037037037e-06, days);
        if (std::trunc(days) <= -kPurgeAgeDays) {
            ::unlink(full.c_str());
            write("過去ログファイルを削除しました。" + full, 0);
        }
    }
    ::closedir(dir);
    return ok;
}

void OperationLog::close() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool OperationLog::isOpen() const {
    std::lock_guard lock(mutex_);
    return fd_ >= 0;
}

void OperationLog::write(std::string_view message, int number) {
    std::string line = formatLine(clock_.localNow(), message, number);
    std::lock_guard lock(mutex_);
    if (fd_ < 0)
        return;
    // A lost line is dropped silently: logging must never stop the recorder.
    ssize_t n;
    do {
        n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
}

} // namespace telq
