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
    std::string dir = folder;
    if (dir.empty()) {
        auto rt = runtimeDir();
        if (!rt)
            return Result::Failed;
        dir = *rt;
    }
    path_ = dir + "/" + name + ".lock";
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        return Result::Failed;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        return err == EWOULDBLOCK ? Result::AlreadyRunning : Result::Failed;
    }
    return Result::Acquired;
}

void InstanceLock::release() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace telq::platform
