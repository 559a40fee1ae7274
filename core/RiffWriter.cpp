#include "core/RiffWriter.h"

#include "core/FileMode.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace telq {
namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// RIFF size = everything after its own 8 bytes: "WAVE", the "fmt " chunk, the data chunk.
constexpr std::uint32_t kRiffOverhead = RiffWriter::kHeaderSize - 8;

mode_t fileType(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_mode & S_IFMT : 0;
}

} // namespace

RiffFileIo RiffFileIo::posix() {
    return {[](int fd, const void* d, std::size_t n, off_t o) { return ::pwrite(fd, d, n, o); },
            [](int fd) { return ::fdatasync(fd); },
            [](int fd, off_t length) { return ::ftruncate(fd, length); }};
}

RiffWriter::RiffWriter(const Clock& clock, RiffFileIo io) : clock_(clock), io_(std::move(io)) {}

RiffWriter::~RiffWriter() {
    closeFile();
}

RiffWriter::CreateResult RiffWriter::create(const std::string& path, const WaveFormat& format) {
    closeFile();
    dataBytes_ = headerDataBytes_ = 0;
    fileLength_ = lostBytes_ = 0;
    failureReported_ = false;
    lastErrno_ = 0;
    blockAlign_ = format.nBlockAlign ? format.nBlockAlign : 1;

    // Unlinking rather than truncating in place spares anyone still reading the old file;
    // anything that is not a plain file or link (a device, a folder) is left alone.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        ::unlink(path.c_str());

    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, filemode::created());
    if (fd_ < 0) {
        lastErrno_ = errno;
        return CreateResult::OpenFailed;
    }
    // Exactly the recorder's mode, whatever the umask; never a device's that was left alone.
    if (const int err = S_ISREG(fileType(fd_)) ? filemode::apply(fd_) : 0; err != 0) {
        lastErrno_ = err;
        closeFile();
        return CreateResult::OpenFailed;
    }
    // Before the header: a file without one is no recording to anyone who looks. A start-up
    // that looked in that moment holds the lock only while it finds that out. Where the file
    // system has no locks the recording goes on without one.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }

    std::uint8_t header[kHeaderSize];
    std::memcpy(header, "RIFF", 4);
    put32(header + kRiffSizeOffset, kRiffOverhead);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(header + 16, kWaveFormatSize);
    const auto fmt = format.toBytes();
    std::memcpy(header + 20, fmt.data(), fmt.size());
    std::memcpy(header + 38, "data", 4);
    put32(header + kDataSizeOffset, 0);
    if (!writeAll(header, sizeof header, 0)) {
        lastErrno_ = errno;
        closeFile();
        return CreateResult::HeaderWriteFailed;
    }
    fileLength_ = kHeaderSize;
    lastSyncMs_ = clock_.tickMs();
    return CreateResult::Ok;
}

RiffWriter::AppendResult RiffWriter::append(const void* data, std::size_t size) {
    if (!isOpen())
        return fail(EBADF);
    if (size == 0)
        return AppendResult::Ok;
    // Both sizes must still fit their 32-bit fields once the pad byte is added.
    if (size > std::numeric_limits<std::uint32_t>::max() - kRiffOverhead - 1 - dataBytes_) {
        lostBytes_ += size;
        return fail(EFBIG);
    }

    const std::uint64_t end = std::uint64_t{kHeaderSize} + dataBytes_;
    if (!writeAll(data, size, end)) {
        const int error = errno;
        // Drop a partly written buffer so the file ends where its header says.
        io_.ftruncate(fd_, static_cast<off_t>(end));
        lostBytes_ += size;
        return fail(error);
    }
    dataBytes_ += static_cast<std::uint32_t>(size);
    fileLength_ = end + size;

    // Data first, then the sizes that cover it: a reader never finds sizes past the data.
    if (!writeSizes(kRiffOverhead + dataBytes_, dataBytes_))
        return fail(errno);

    const std::uint32_t now = clock_.tickMs();
    if (static_cast<std::uint32_t>(now - lastSyncMs_) >= kSyncIntervalMs) {
        if (io_.fdatasync(fd_) != 0)
            return fail(errno);
        lastSyncMs_ = now;
    }
    return AppendResult::Ok;
}

RiffWriter::FinishResult RiffWriter::finish() {
    if (!isOpen())
        return FinishResult::NotOpen;
    return finishAs(dataBytes_, FinishResult::Ok);
}

RiffWriter::FinishResult RiffWriter::finishWithCut(std::int64_t cutBytes) {
    if (!isOpen())
        return FinishResult::NotOpen;
    const std::uint64_t wholeLength = std::uint64_t{kHeaderSize} + dataBytes_ + (dataBytes_ & 1u);
    if (wholeLength >= kCutFileLengthLimit)
        return finishAs(dataBytes_, FinishResult::FileTooLarge);

    std::uint64_t cut = cutBytes > 0 ? static_cast<std::uint64_t>(cutBytes) : 0;
    cut -= cut % blockAlign_;
    if (dataBytes_ <= cut)
        return finishAs(dataBytes_, FinishResult::DataNotLongerThanCut);
    return finishAs(dataBytes_ - static_cast<std::uint32_t>(cut), FinishResult::Ok);
}

RiffWriter::FinishResult RiffWriter::finishAs(std::uint32_t kept, FinishResult outcome) {
    const std::uint32_t pad = kept & 1u;
    const std::uint64_t length = std::uint64_t{kHeaderSize} + kept + pad;
    const bool cutting = kept < dataBytes_;
    static constexpr std::uint8_t zero = 0;

    // Each step leaves a valid file: shrink the sizes before the data, grow them after it.
    bool ok = true;
    if (cutting)
        ok = writeSizes(kRiffOverhead + kept + pad, kept);
    if (ok && pad)
        ok = writeAll(&zero, 1, std::uint64_t{kHeaderSize} + kept);
    if (ok && io_.ftruncate(fd_, static_cast<off_t>(length)) != 0)
        ok = false;
    if (ok && !cutting)
        ok = writeSizes(kRiffOverhead + kept + pad, kept);
    if (ok && io_.fdatasync(fd_) != 0)
        ok = false;
    if (!ok)
        lastErrno_ = errno;
    else
        fileLength_ = length;
    closeFile();
    return ok ? outcome : FinishResult::WriteFailed;
}

bool RiffWriter::writeAll(const void* data, std::size_t size, std::uint64_t offset) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = io_.pwrite(fd_, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool RiffWriter::writeSizes(std::uint32_t riffSize, std::uint32_t dataSize) {
    std::uint8_t b[4];
    put32(b, dataSize);
    if (!writeAll(b, 4, kDataSizeOffset))
        return false;
    put32(b, riffSize);
    if (!writeAll(b, 4, kRiffSizeOffset))
        return false;
    headerDataBytes_ = dataSize;
    return true;
}

RiffWriter::AppendResult RiffWriter::fail(int error) {
    lastErrno_ = error;
    if (failureReported_)
        return AppendResult::FailedAgain;
    failureReported_ = true;
    return AppendResult::Failed;
}

void RiffWriter::closeFile() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

} // namespace telq
