#include "core/WavRepair.h"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace telq {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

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
    std::uint8_t head[12];
    if (length < 12 || length > kMaxFile || !readAt(fd, 0, head, sizeof head) ||
        std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return out; // NotWav

    // Walk the chunks from the start; the data chunk is the last one the writer made.
    std::uint64_t at = 12;
    bool haveFormat = false;
    while (at + 8 <= length) {
        std::uint8_t chunk[8];
        if (!readAt(fd, at, chunk, sizeof chunk)) {
            out.result = WavRepair::Result::IoError;
            return out;
        }
        const std::uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || at + 8 + 16 > length)
                return out;
            std::array<std::uint8_t, kWaveFormatSize> fmt{};
            if (!readAt(fd, at + 8, fmt.data(), std::min<std::size_t>(size, fmt.size()))) {
                out.result = WavRepair::Result::IoError;
                return out;
            }
            out.format = WaveFormat::fromBytes(fmt.data());
            haveFormat = out.format.nAvgBytesPerSec != 0 && out.format.nBlockAlign != 0;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat)
                return out;
            const std::uint64_t dataOffset = at + 8;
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
                !writeLe32(fd, at + 4, static_cast<std::uint32_t>(data)) || ::fsync(fd) != 0) {
                out.result = WavRepair::Result::IoError;
                return out;
            }
            out.dataBytes = data;
            out.result = WavRepair::Result::Repaired;
            return out;
        }
        at += 8 + size + (size % 2);
    }
    return out; // no data chunk: NotWav
}

} // namespace telq
