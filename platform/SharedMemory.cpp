#include "platform/SharedMemory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace telq::platform {

SharedMemory::~SharedMemory() {
    if (data_)
        ::munmap(data_, size_);
    if (fd_ >= 0)
        ::close(fd_);
}

SharedMemory::Result SharedMemory::open(const std::string& name, std::size_t size) {
    Result result = Result::Created;
    fd_ = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0 && errno == EEXIST) {
        result = Result::OpenedExisting;
        fd_ = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0600);
    }
    if (fd_ < 0) {
        error_ = errno;
        return Result::CreateFailed;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_uid != ::geteuid()) {
        error_ = EACCES;
        ::close(fd_);
        fd_ = -1;
        return Result::CreateFailed;
    }
    // Another program of ours may have made it readable for others: take it back.
    ::fchmod(fd_, 0600);
    if (static_cast<std::size_t>(st.st_size) < size &&
        ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        error_ = errno;
        ::close(fd_);
        fd_ = -1;
        return Result::CreateFailed;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) {
        error_ = errno;
        ::close(fd_);
        fd_ = -1;
        return Result::MapFailed;
    }
    data_ = p;
    size_ = size;
    error_ = result == Result::OpenedExisting ? EEXIST : 0;
    return result;
}

SharedMemory::Result SharedMemory::attach(const std::string& name, std::size_t size,
                                          bool writable) {
    fd_ = ::shm_open(name.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (fd_ < 0) {
        error_ = errno;
        return Result::CreateFailed;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || static_cast<std::size_t>(st.st_size) < size) {
        error_ = EINVAL;
        ::close(fd_);
        fd_ = -1;
        return Result::MapFailed;
    }
    void* p =
        ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) {
        error_ = errno;
        ::close(fd_);
        fd_ = -1;
        return Result::MapFailed;
    }
    data_ = p;
    size_ = size;
    return Result::OpenedExisting;
}

namespace {

// The device and inode of a line of /proc/<pid>/maps ("start-end perms offset major:minor
// inode path"), in hexadecimal and decimal as the kernel writes them.
bool mapsLineIs(const std::string& line, dev_t dev, ino_t ino) {
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    return std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 &&
           inode == ino && makedev(major, minor) == dev;
}

} // namespace

bool sharedMemoryInUseElsewhere(int fd) {
    // The block itself, not its name: a recorder in another mount namespace (a container, a
    // sandbox) has a /dev/shm of its own and a block of the same path that is not this one.
    struct stat block {};
    if (::fstat(fd, &block) != 0)
        return false;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    const std::string self = std::to_string(::getpid());
    bool found = false;
    while (dirent* entry = ::readdir(proc)) {
        std::string_view pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos ||
            pid == self)
            continue;
        std::string base = "/proc/" + std::string(pid);
        std::ifstream maps(base + "/maps");
        for (std::string line; !found && std::getline(maps, line);)
            found = mapsLineIs(line, block.st_dev, block.st_ino);
        if (DIR* fds = found ? nullptr : ::opendir((base + "/fd").c_str())) {
            while (dirent* fdEntry = ::readdir(fds)) {
                // stat follows the descriptor to its file, whatever the path it has there.
                struct stat st {};
                if (fdEntry->d_name[0] != '.' &&
                    ::stat((base + "/fd/" + fdEntry->d_name).c_str(), &st) == 0 &&
                    st.st_dev == block.st_dev && st.st_ino == block.st_ino) {
                    found = true;
                    break;
                }
            }
            ::closedir(fds);
        }
        if (found)
            break;
    }
    ::closedir(proc);
    return found;
}

std::string systemErrorText(int error) {
    char buffer[256];
    // GNU strerror_r; follows LC_MESSAGES of the process.
    return ::strerror_r(error, buffer, sizeof buffer);
}

} // namespace telq::platform
