#pragma once
// One running recorder per user: an advisory lock on a file in the user's runtime folder. The
// kernel drops the lock when the process dies, so a crash never blocks the next start.
#include <string>

namespace telq::platform {

class InstanceLock {
public:
    enum class Result { Acquired, AlreadyRunning, Failed };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // `name` names the lock ("QVRTELQ"); `folder` empty means the runtime folder.
    Result acquire(const std::string& name, const std::string& folder = {});
    void release();
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

} // namespace telq::platform
