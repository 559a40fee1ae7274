#pragma once
// The file mode the recorder gives what it creates, and the process's umask, for one case of a
// test; both as they were afterwards. Modes are read as bits: tests run as root, which reads
// any file whatever its mode.
#include "core/FileMode.h"

#include <string>
#include <sys/stat.h>

namespace telq::test {

class FileModes {
public:
    FileModes(mode_t created, mode_t umask)
        : oldCreated_(filemode::created()), oldUmask_(::umask(umask)) {
        filemode::setCreated(created);
    }
    ~FileModes() {
        filemode::setCreated(oldCreated_);
        ::umask(oldUmask_);
    }
    FileModes(const FileModes&) = delete;
    FileModes& operator=(const FileModes&) = delete;

private:
    mode_t oldCreated_;
    mode_t oldUmask_;
};

// The permission bits of `path` (without following a link); -1 when it is not there.
inline int modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

} // namespace telq::test
