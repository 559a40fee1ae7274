/*
 * Takes an exclusive flock on one file per lock folder and keeps the descriptors open in fds_ for
 * as long as the lock is held. It is all or nothing: the first folder that fails ends the attempt
 * and closes what was taken before.
 */
#include "platform/InstanceLock.h"

#include "platform/RuntimeDir.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace telq::platform {

InstanceLock::~InstanceLock() {
    release();
}

InstanceLock::Result InstanceLock::acquire(const std::string& name, const std::string& folder) {
    release();
    const std::vector<std::string> dirs = folder.empty() ? userLockDirs() : std::vector{folder};
    if (dirs.empty())
        return Result::Failed;
    Result result = Result::Acquired;
    for (const std::string& dir : dirs) {
        paths_.push_back(dir + "/" + name + ".lock");
        const int fd =
            ::open(paths_.back().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            result = Result::Failed;
            break;
        }
        // Stored before flock is tried, so that the cleanup below also closes the descriptor whose
        // lock failed.
        fds_.push_back(fd);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            result = errno == EWOULDBLOCK ? Result::AlreadyRunning : Result::Failed;
            break;
        }
    }
    if (result != Result::Acquired) {
        // Nothing stays held: the first copy keeps every lock it has.
        for (int fd : fds_)
            ::close(fd);
        // paths_ is kept, so paths() can still name the file that stopped the attempt.
        fds_.clear();
    }
    return result;
}

void InstanceLock::release() {
    for (int fd : fds_) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    fds_.clear();
    paths_.clear();
}

} // namespace telq::platform
