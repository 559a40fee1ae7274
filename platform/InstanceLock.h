#pragma once
// One running recorder per user: an advisory lock on a file in each of the user's lock folders.
// The kernel drops the lock when the process dies, so a crash never blocks the next start.
#include <string>
#include <vector>

namespace telq::platform {

class InstanceLock {
public:
    enum class Result { Acquired, AlreadyRunning, Failed };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // `name` names the lock ("QVRTELQ"); `folder` empty means every folder of userLockDirs(),
    // whatever the environment says. Held only when held in all of them.
    Result acquire(const std::string& name, const std::string& folder = {});
    void release();
    // The lock files held (or last tried).
    const std::vector<std::string>& paths() const { return paths_; }

private:
    std::vector<int> fds_;
    std::vector<std::string> paths_;
};

} // namespace telq::platform
