#pragma once
// A small tmpfs mounted on a test's folder, and files that fill it to a chosen free space. Needs
// root (scripts/test in CI, /work-style isolation with a private mount namespace); a test skips
// when the mount is refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>

namespace telq::test {

class SmallDisk {
public:
    // Mounts a tmpfs of `size` (as mount's size=, "4m") on `folder`, made first; false with
    // `why` set when it cannot.
    bool mount(const std::string& folder, const std::string& size, std::string& why) {
        std::filesystem::create_directories(folder);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) !=
            0) {
            why = std::string("cannot mount a tmpfs (") + std::strerror(errno) + "): needs root";
            return false;
        }
        folder_ = folder;
        return true;
    }
    ~SmallDisk() {
        if (!folder_.empty())
            ::umount2(folder_.c_str(), MNT_DETACH);
    }

    std::uint64_t freeBytes() const {
        struct statvfs s {};
        EXPECT_EQ(::statvfs(folder_.c_str(), &s), 0);
        return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
    }
    // Writes the file `name` until no more than `leave` bytes (and a page or two) are free.
    void fill(const std::string& name, std::uint64_t leave) {
        std::ofstream out(folder_ + "/" + name, std::ios::binary);
        const std::string chunk(4096, 'x');
        const std::uint64_t free = freeBytes();
        for (std::uint64_t left = free > leave ? free - leave : 0; left >= chunk.size();
             left -= chunk.size())
            out.write(chunk.data(), chunk.size());
        out.close();
        EXPECT_LE(freeBytes(), leave + 8192);
    }
    void remove(const std::string& name) { std::filesystem::remove(folder_ + "/" + name); }

private:
    std::string folder_;
};

} // namespace telq::test
