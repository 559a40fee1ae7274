/*
 * Draws a call's sound as a fixed number of columns, each holding the lowest and highest 16-bit
 * sample of its stretch of frames, in a far and a near lane. The two drawCall overloads differ in
 * the source, a WAV read by descriptor or a CallAudio; both give drawFrames a callback that fills
 * their buffer chunk by chunk. drawFrames cuts each chunk at the column borders and hands the
 * pieces to scan, which widens that column's peaks. The buffers here depend on the chunk size, not
 * on the length of the call.
 */
#include "archive/CallPicture.h"

#include "archive/PcmWav.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

namespace telq::archive {
namespace {

constexpr std::size_t kReadBytes = 1 << 20;

struct Lanes {
    std::vector<Peak>& far;
    std::vector<Peak>& near;
};

// Frames [0, n) of `s` (interleaved, `channels` a frame) into column `c` of both lanes. The
// loops for one and two channels are kept apart so that the compiler can vectorise them.
void scan(const std::int16_t* s, std::size_t n, int channels, Peak& far, Peak& near) {
    // Starts from what the column already holds, so a column that spans two chunks keeps the peaks
    // of both.
    std::int16_t lo0 = far.low, hi0 = far.high, lo1 = near.low, hi1 = near.high;
    if (channels == 1) {
        for (std::size_t i = 0; i < n; ++i) {
            lo0 = std::min(lo0, s[i]);
            hi0 = std::max(hi0, s[i]);
        }
        // One channel has no separate sides: both lanes show the same sound.
        lo1 = lo0;
        hi1 = hi0;
    } else if (channels == 2) {
        for (std::size_t i = 0; i < n; ++i) {
            lo0 = std::min(lo0, s[2 * i]);
            hi0 = std::max(hi0, s[2 * i]);
            lo1 = std::min(lo1, s[2 * i + 1]);
            hi1 = std::max(hi1, s[2 * i + 1]);
        }
    } else {
        // Channels after the second are skipped over and do not show.
        const auto step = static_cast<std::size_t>(channels);
        for (std::size_t i = 0; i < n; ++i) {
            lo0 = std::min(lo0, s[step * i]);
            hi0 = std::max(hi0, s[step * i]);
            lo1 = std::min(lo1, s[step * i + 1]);
            hi1 = std::max(hi1, s[step * i + 1]);
        }
    }
    far = {lo0, hi0};
    near = {lo1, hi1};
}

// The picture of `frames` frames of `channels` channels, taken `chunkFrames` at a time by `fill`
// (into its buffer: the frames it gave, fewer where the sound ends, -1 on a failure).
template <typename Fill>
std::optional<CallPicture> drawFrames(std::uint64_t frames, int channels, std::int64_t durationMs,
                                      int columns, std::size_t chunkFrames, Fill&& fill) {
    CallPicture picture;
    picture.durationMs = durationMs;
    const auto cols = static_cast<std::uint64_t>(columns);
    // Low above high marks a column no sample has reached; the first sample scanned replaces both.
    const Peak none{std::numeric_limits<std::int16_t>::max(),
                    std::numeric_limits<std::int16_t>::min()};
    picture.far.assign(cols, none);
    picture.near.assign(cols, none);
    // Column c holds frames [end(c - 1), end(c)); computed without overflow for any length.
    auto end = [&](std::uint64_t c) {
        // 10 frames in 4 columns end at 2, 5, 7 and 10: the remainder is spread over the columns,
        // and the last end is always `frames`, so `column` stays in range while frame + i <
        // frames.
        return frames / cols * (c + 1) + frames % cols * (c + 1) / cols;
    };
    std::uint64_t column = 0, columnEnd = end(0), frame = 0;
    while (frame < frames) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunkFrames, frames - frame));
        const std::int16_t* samples = nullptr;
        const std::int64_t got = fill(frame, want, samples);
        if (got < 0)
            return std::nullopt;
        const auto have = static_cast<std::size_t>(got);
        std::size_t i = 0;
        while (i < have) {
            // A loop, since columns can be empty: 3 frames in 5 columns end at 0, 1, 1, 2 and 3,
            // so the frames go to columns 1, 3 and 4.
            while (columnEnd <= frame + i)
                columnEnd = end(++column);
            // Up to the column's end or the chunk's, whichever comes first; at least 1, as
            // columnEnd is now past frame + i.
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(columnEnd - frame, have) - i);
            scan(samples + i * static_cast<std::size_t>(channels), n, channels, picture.far[column],
                 picture.near[column]);
            i += n;
        }
        frame += have;
        if (have < want)
            break;
    }
    // Columns no frame fell into (more columns than frames, or a file cut short) are silent.
    for (std::uint64_t c = 0; c < cols; ++c) {
        if (picture.far[c].low > picture.far[c].high)
            picture.far[c] = {};
        if (picture.near[c].low > picture.near[c].high)
            picture.near[c] = {};
    }
    return picture;
}

} // namespace

std::optional<CallPicture> drawCall(const std::string& wavPath, int columns, std::string& error) {
    // The column count is a divisor in drawFrames, and a negative one would turn huge when cast to
    // unsigned.
    if (columns <= 0) {
        error = "columns must be positive";
        return std::nullopt;
    }
    const int fd = ::open(wavPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("ファイルを開けません: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Closes the descriptor on every return below, after drawFrames has finished reading through
    // it.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const std::optional<PcmWav> wav = readPcmWav(fd, error);
    if (!wav)
        return std::nullopt;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    const WaveFormat& f = wav->format;
    const int channels = f.nChannels;
    // 16-bit little-endian samples are read straight into the buffer that is scanned.
    const bool direct = f.wBitsPerSample == 16 && std::endian::native == std::endian::little;
    // Whole frames only: at 4 bytes a frame a chunk is 262,144 frames.
    const std::size_t chunkFrames = kReadBytes / f.nBlockAlign;
    std::vector<std::uint8_t> raw(direct ? 0 : chunkFrames * f.nBlockAlign);
    std::vector<std::int16_t> samples(chunkFrames * static_cast<std::size_t>(channels));
    return drawFrames(
        wav->frames, channels, wav->durationMs(), columns, chunkFrames,
        [&](std::uint64_t frame, std::size_t want, const std::int16_t*& out) -> std::int64_t {
            const std::size_t bytes = want * f.nBlockAlign;
            auto* into = direct ? reinterpret_cast<std::uint8_t*>(samples.data()) : raw.data();
            std::size_t got = 0;
            // pread may give less than asked, and a short chunk ends the picture, so it is
            // repeated until the chunk is full or nothing more comes.
            while (got < bytes) {
                const ssize_t n =
                    ::pread(fd, into + got, bytes - got,
                            static_cast<off_t>(wav->dataOffset + frame * f.nBlockAlign + got));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            // Rounds down to whole frames: 10 bytes at 4 a frame count as 2.
            const std::size_t have = got / f.nBlockAlign; // the file may have shrunk since
            if (!direct)
                toInt16(f, raw.data(), have * static_cast<std::size_t>(channels), samples.data());
            out = samples.data();
            return static_cast<std::int64_t>(have);
        });
}

std::optional<CallPicture> drawCall(CallAudio& audio, int columns, std::string& error) {
    if (columns <= 0) {
        error = "columns must be positive";
        return std::nullopt;
    }
    const int channels = audio.channels();
    if (channels < 1) {
        error = "no channels";
        return std::nullopt;
    }
    // The callback below ignores the frame number and reads on from the current position, so
    // reading has to begin at the first frame.
    if (!audio.seek(0)) {
        error = audio.error();
        return std::nullopt;
    }
    const std::size_t chunkFrames = kReadBytes / (2 * static_cast<std::size_t>(channels));
    std::vector<std::int16_t> samples(chunkFrames * static_cast<std::size_t>(channels));
    auto picture =
        drawFrames(audio.frames(), channels, audio.durationMs(), columns, chunkFrames,
                   [&](std::uint64_t, std::size_t want, const std::int16_t*& out) -> std::int64_t {
                       out = samples.data();
                       return audio.read(samples.data(), want);
                   });
    if (!picture)
        error = audio.error();
    return picture;
}

} // namespace telq::archive
