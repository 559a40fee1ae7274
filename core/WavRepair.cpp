#include "core/WavRepair.h"

#include "core/WavReader.h"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace telq {

namespace {

bool readAt(int fd, std::uint64_t offset, void* out, std::size_t n) {
    return ::pread(fd, out, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
}

bool writeLe32(int fd, std::uint64_t offset, std::uint32_t v) {
    std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                  static_cast<std::uint8_t>(v >> 16),
                                  static_cast<std::uint8_t>(v >> 24)};
    return ::pwrite(fd, b.data(), b.size(), static_cast<off_t>(offset)) == 4;
}

// A work file is at most 4 GiB: the sizes are 32 bits.
constexpr std::uint64_t kMaxFile = 0xFFFFFFFFull;

} // namespace

WavRepair repairWavSizes(const std::string& path) {
    WavRepair out;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        out.result = WavRepair::Result::IoError;
        return out;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.result = WavRepair::Result::IoError;
        return out;
    }
    std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    if (length > kMaxFile)
        return out; // NotWav
    // The data chunk is the last one the writer made.
    const WavChunks chunks =
        walkWavChunks(length, [fd](std::uint64_t offset, std::span<std::uint8_t> bytes) {
            return readAt(fd, offset, bytes.data(), bytes.size());
        });
    if (chunks.result == WavChunks::Result::ReadError) {
        out.result = WavRepair::Result::IoError;
        return out;
    }
    if (chunks.result != WavChunks::Result::Found || !chunks.hasFormat ||
        chunks.format.nAvgBytesPerSec == 0 || chunks.format.nBlockAlign == 0)
        return out; // NotWav
    out.format = chunks.format;
    const std::uint64_t dataOffset = chunks.dataOffset;
    std::uint64_t data = length - dataOffset;
    // Only whole sample frames count; a frame cut by the end is dropped.
    data -= data % out.format.nBlockAlign;
    std::uint64_t fileEnd = dataOffset + data;
    if (data % 2 != 0) {
        const std::uint8_t pad = 0;
        if (::pwrite(fd, &pad, 1, static_cast<off_t>(fileEnd)) != 1) {
            out.result = WavRepair::Result::IoError;
            return out;
        }
        ++fileEnd;
    }
    if (::ftruncate(fd, static_cast<off_t>(fileEnd)) != 0 ||
        !writeLe32(fd, 4, static_cast<std::uint32_t>(fileEnd - 8)) ||
        !writeLe32(fd, chunks.dataChunk + 4, static_cast<std::uint32_t>(data)) ||
        ::fsync(fd) != 0) {
        out.result = WavRepair::Result::IoError;
        return out;
    }
    out.dataBytes = data;
    out.result = WavRepair::Result::Repaired;
    return out;
}

} // namespace telq
