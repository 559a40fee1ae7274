#pragma once
// The named shared state block as POSIX shared memory, owner-only. It stays mapped for the life
// of the process.
#include <cstddef>
#include <string>

namespace telq::platform {

class SharedMemory {
public:
    enum class Result { Created, OpenedExisting, CreateFailed, MapFailed };

    SharedMemory() = default;
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Creates the block, or opens it when another process of this user made it first. A block
    // of that name owned by someone else is refused (CreateFailed, EACCES).
    Result open(const std::string& name, std::size_t size);
    void* data() const { return data_; }
    int fd() const { return fd_; }
    int error() const { return error_; } // errno of the failure, EEXIST after OpenedExisting

    // Opens an existing block for another program (a watcher); read-only unless `writable`.
    Result attach(const std::string& name, std::size_t size, bool writable);

private:
    int fd_ = -1;
    void* data_ = nullptr;
    std::size_t size_ = 0;
    int error_ = 0;
};

// True when a process other than this one has the block behind `fd` open or mapped: the same
// file (device and inode), whatever its path in that process's mount namespace. A block that
// only a dead recorder left behind is not "made by another process".
bool sharedMemoryInUseElsewhere(int fd);

// The system's own description of an error number, in the user's language.
std::string systemErrorText(int error);

} // namespace telq::platform
