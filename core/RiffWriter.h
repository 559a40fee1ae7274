#pragma once
// Writes one PCM WAV recording: "RIFF" "WAVE", an 18-byte "fmt " chunk and a "data" chunk.
// The file is a valid WAV at every moment while it grows: each append brings the RIFF and data
// sizes in the header up to date, and the data reaches the disk at least every two seconds when
// buffers arrive once a second, so a crash or power cut loses at most those seconds of a call.
// Not thread-safe: the capture writer calls it under its capture data lock.
#include "core/Clock.h"
#include "core/WaveFormat.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace telq {

// The file calls the writer makes; tests replace them to play a full or failing disk.
struct RiffFileIo {
    std::function<ssize_t(int fd, const void* data, std::size_t size, off_t offset)> pwrite;
    std::function<int(int fd)> fdatasync;
    std::function<int(int fd, off_t length)> ftruncate;

    static RiffFileIo posix();
};

class RiffWriter {
public:
    // "RIFF" size "WAVE" "fmt " 18 <18 bytes> "data" size: sample data starts here.
    static constexpr std::uint32_t kHeaderSize = 46;
    static constexpr std::uint32_t kDataSizeOffset = 42;
    static constexpr std::uint32_t kRiffSizeOffset = 4;
    // An append syncs when this long has passed since the last sync; with one-second buffers
    // that is every buffer, so no more than two seconds are ever left unsynced.
    static constexpr std::uint32_t kSyncIntervalMs = 1000;
    // The trailing-silence cut refuses files of this length or more.
    static constexpr std::uint64_t kCutFileLengthLimit = 2147483647;

    enum class CreateResult { Ok, OpenFailed, HeaderWriteFailed };
    // Failed: the first failure in this file, to be shown once; FailedAgain: already reported.
    // A buffer that could not be written is lost; the file keeps everything before it.
    enum class AppendResult { Ok, Failed, FailedAgain };
    enum class FinishResult {
        Ok,
        NotOpen,
        FileTooLarge,         // cut refused: file length at or over kCutFileLengthLimit
        DataNotLongerThanCut, // cut refused: data size <= cut
        WriteFailed, // closing writes failed (wins over a refused cut); the last good header stays
    };

    explicit RiffWriter(const Clock& clock = Clock::system(), RiffFileIo io = RiffFileIo::posix());
    ~RiffWriter(); // closes an unfinished file as it stands (still a valid WAV)
    RiffWriter(const RiffWriter&) = delete;
    RiffWriter& operator=(const RiffWriter&) = delete;

    // Replaces any regular file at `path` and writes the header with empty data. The file is
    // locked (flock, exclusive) from before its header until it is closed: a recorder starting
    // meanwhile sees that it is still being written and leaves it alone.
    CreateResult create(const std::string& path, const WaveFormat& format);
    AppendResult append(const void* data, std::size_t size);

    // Writes the final sizes and the pad byte after odd data, syncs and closes.
    FinishResult finish();
    // The same, after dropping the last `cutBytes` of sample data (rounded down to whole blocks;
    // a negative cut counts as 0). A refused cut leaves the data whole and still finishes the file.
    FinishResult finishWithCut(std::int64_t cutBytes);

    bool isOpen() const { return fd_ >= 0; }
    // Sample bytes written so far (D); unchanged by the cut.
    std::uint32_t capturedBytes() const { return dataBytes_; }
    // The data size the header holds now (after finishing: the kept data, D minus the cut).
    std::uint32_t headerDataBytes() const { return headerDataBytes_; }
    // Length of the file as the header describes it (46 + data, plus the pad byte once finished).
    std::uint64_t fileLength() const { return fileLength_; }
    std::uint64_t lostBytes() const { return lostBytes_; }
    int lastErrno() const { return lastErrno_; }

private:
    bool writeAll(const void* data, std::size_t size, std::uint64_t offset);
    bool writeSizes(std::uint32_t riffSize, std::uint32_t dataSize);
    AppendResult fail(int error);
    FinishResult finishAs(std::uint32_t keptBytes, FinishResult outcome);
    void closeFile();

    const Clock& clock_;
    RiffFileIo io_;
    int fd_ = -1;
    std::uint16_t blockAlign_ = 1;
    std::uint32_t dataBytes_ = 0;
    std::uint32_t headerDataBytes_ = 0;
    std::uint64_t fileLength_ = 0;
    std::uint64_t lostBytes_ = 0;
    std::uint32_t lastSyncMs_ = 0;
    bool failureReported_ = false;
    int lastErrno_ = 0;
};

} // namespace telq
