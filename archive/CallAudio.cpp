#include "archive/CallAudio.h"
#include "archive/CallCodec.h"

#include "archive/PcmWav.h"
#include "core/RiffWriter.h"
#include "core/WavReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace telq::archive {
namespace {

// A share is read this much at a time: a few seconds of a call, so that playing asks the server
// a few times a minute, and the first read (the header and the start) answers at once.
constexpr std::size_t kShareBlock = 128 * 1024;
constexpr std::size_t kFramesPerPass = 4096; // converted to 16 bits this many at a time

bool endsWith(std::string_view name, std::string_view ext) {
    if (name.size() <= ext.size())
        return false;
    const std::string_view tail = name.substr(name.size() - ext.size());
    return std::equal(tail.begin(), tail.end(), ext.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

// Where the bytes of the WAV come from: a local file, or a share through the folder.
class Bytes {
public:
    virtual ~Bytes() = default;
    virtual std::uint64_t size() const = 0;
    // Up to `n` bytes at `offset` into `out`; the count (fewer where the file ends), -1 on a
    // failure with `error`.
    virtual std::int64_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                                std::string& error) = 0;
};

class LocalBytes : public Bytes {
public:
    ~LocalBytes() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool open(const std::string& path, std::string& error) {
        fd_ = openPlainFile(path);
        if (fd_ < 0) {
            error = "ファイルを開けません: " + path + ": " + std::strerror(errno);
            return false;
        }
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        size_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        return true;
    }
    std::uint64_t size() const override { return size_; }
    std::int64_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                        std::string& error) override {
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                error = std::string("ファイルを読めません: ") + std::strerror(errno);
                return -1;
            }
            if (r == 0)
                break;
            got += static_cast<std::size_t>(r);
        }
        return static_cast<std::int64_t>(got);
    }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// One block of the file held at a time, read ahead of the position: reading on from where the
// last read stopped asks the server only once a block.
class ShareBytes : public Bytes {
public:
    ShareBytes(Folder& folder, std::string name) : folder_(folder), name_(std::move(name)) {}
    bool open(std::string& error) { return fill(0, error); }
    std::uint64_t size() const override { return size_; }
    std::int64_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                        std::string& error) override {
        std::size_t got = 0;
        while (got < n) {
            const std::uint64_t at = offset + got;
            if (at < start_ || at >= start_ + block_.size()) {
                if (at >= size_)
                    break;
                if (!fill(at, error))
                    return -1;
                if (block_.empty())
                    break; // shorter than when it was opened
            }
            const std::size_t from = static_cast<std::size_t>(at - start_);
            const std::size_t take = std::min(n - got, block_.size() - from);
            std::memcpy(out + got, block_.data() + from, take);
            got += take;
        }
        return static_cast<std::int64_t>(got);
    }

private:
    bool fill(std::uint64_t offset, std::string& error) {
        std::uint64_t size = 0;
        std::string why;
        if (!folder_.readAt(name_, offset, kShareBlock, block_, size, why)) {
            block_.clear();
            error = "共有フォルダーから読めません: " + why;
            return false;
        }
        start_ = offset;
        // The size the header was read with stands: a file that grew since is read as it was.
        if (offset == 0 && size_ == 0)
            size_ = size;
        return true;
    }

    Folder& folder_;
    std::string name_;
    std::string block_;
    std::uint64_t start_ = 0;
    std::uint64_t size_ = 0;
};

class WavAudio : public CallAudio {
public:
    WavAudio(std::unique_ptr<Bytes> bytes, const PcmWav& wav)
        : bytes_(std::move(bytes)), wav_(wav) {}
    int channels() const override { return wav_.format.nChannels; }
    int rate() const override { return static_cast<int>(wav_.format.nSamplesPerSec); }
    std::uint64_t frames() const override { return wav_.frames; }
    const std::string& error() const override { return error_; }

    bool seek(std::uint64_t frame) override {
        position_ = std::min(frame, wav_.frames);
        return true;
    }

    std::int64_t read(std::int16_t* out, std::size_t count) override {
        const std::size_t block = wav_.format.nBlockAlign;
        const auto ch = static_cast<std::size_t>(wav_.format.nChannels);
        const std::uint64_t from = position_;
        std::size_t done = 0;
        while (done < count && position_ < wav_.frames) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
                std::min(count - done, kFramesPerPass), wav_.frames - position_));
            raw_.resize(want * block);
            const std::int64_t got = bytes_->readAt(wav_.dataOffset + position_ * block,
                                                    raw_.data(), want * block, error_);
            if (got < 0) {
                position_ = from; // read again from here once it answers
                return -1;
            }
            const std::size_t frames = static_cast<std::size_t>(got) / block;
            toInt16(wav_.format, raw_.data(), frames * ch, out + done * ch);
            done += frames;
            position_ += frames;
            if (frames < want) {
                // Cut off since it was opened: what is left is not there to play.
                wav_.frames = position_;
                break;
            }
        }
        return static_cast<std::int64_t>(done);
    }

private:
    std::unique_ptr<Bytes> bytes_;
    PcmWav wav_;
    std::uint64_t position_ = 0;
    std::vector<std::uint8_t> raw_;
    std::string error_;
};

std::unique_ptr<CallAudio> openWav(Folder& folder, const std::string& name, std::string& error) {
    std::unique_ptr<Bytes> bytes;
    if (const std::string path = folder.localPath(name); !path.empty()) {
        auto local = std::make_unique<LocalBytes>();
        if (!local->open(path, error))
            return nullptr;
        bytes = std::move(local);
    } else {
        auto share = std::make_unique<ShareBytes>(folder, name);
        if (!share->open(error))
            return nullptr;
        bytes = std::move(share);
    }
    std::string readError;
    Bytes& b = *bytes;
    const WavChunks chunks =
        walkWavChunks(b.size(), [&](std::uint64_t offset, std::span<std::uint8_t> out) {
            return b.readAt(offset, out.data(), out.size(), readError) ==
                   static_cast<std::int64_t>(out.size());
        });
    if (chunks.result == WavChunks::Result::ReadError && !readError.empty()) {
        error = readError;
        return nullptr;
    }
    std::optional<PcmWav> wav = pcmWavOf(chunks, error);
    if (!wav)
        return nullptr;
    return std::make_unique<WavAudio>(std::move(bytes), *wav);
}

} // namespace

std::optional<CallFormat> callFormatOf(std::string_view fileName) {
    if (endsWith(fileName, ".wav"))
        return CallFormat::Wav;
    if (endsWith(fileName, ".opus"))
        return CallFormat::Opus;
    if (endsWith(fileName, ".flac"))
        return CallFormat::Flac;
    return std::nullopt;
}

std::unique_ptr<CallAudio> openCallAudio(Folder& folder, const std::string& name,
                                         std::string& error) {
    const std::optional<CallFormat> format = callFormatOf(name);
    if (!format) {
        error = "通話の録音ではありません: " + name;
        return nullptr;
    }
    switch (*format) {
    case CallFormat::Wav:
        return openWav(folder, name, error);
    case CallFormat::Opus:
        return openOpusAudio(folder, name, error);
    case CallFormat::Flac:
        return openFlacAudio(folder, name, error);
    }
    return nullptr;
}

} // namespace telq::archive

namespace telq::archive {

bool writePcmWav(CallAudio& audio, const std::string& path, std::string& error) {
    const int channels = audio.channels();
    if (channels < 1 || channels > 8 || audio.rate() <= 0) {
        error = "再生できる形式ではありません。";
        return false;
    }
    WaveFormat f;
    f.wFormatTag = kWaveFormatPcm;
    f.nChannels = static_cast<std::uint16_t>(channels);
    f.nSamplesPerSec = static_cast<std::uint32_t>(audio.rate());
    f.wBitsPerSample = 16;
    f.nBlockAlign = static_cast<std::uint16_t>(2 * channels);
    f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
    const std::string part = path + ".part";
    RiffWriter writer;
    if (writer.create(part, f) != RiffWriter::CreateResult::Ok) {
        error = "ファイルを作れません: " + part + ": " + std::strerror(writer.lastErrno());
        return false;
    }
    std::vector<std::int16_t> buf(kFramesPerPass * static_cast<std::size_t>(channels));
    bool ok = true;
    for (;;) {
        const std::int64_t got = audio.read(buf.data(), kFramesPerPass);
        if (got < 0) {
            error = audio.error();
            ok = false;
            break;
        }
        if (got == 0)
            break;
        if (writer.append(buf.data(), static_cast<std::size_t>(got) * f.nBlockAlign) !=
            RiffWriter::AppendResult::Ok) {
            error = "ファイルに書けません: " + part + ": " + std::strerror(writer.lastErrno());
            ok = false;
            break;
        }
    }
    if (writer.finish() != RiffWriter::FinishResult::Ok && ok) {
        error = "ファイルに書けません: " + part + ": " + std::strerror(writer.lastErrno());
        ok = false;
    }
    if (ok && std::rename(part.c_str(), path.c_str()) != 0) {
        error = "ファイルを置けません: " + path + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok)
        ::unlink(part.c_str());
    return ok;
}

} // namespace telq::archive
