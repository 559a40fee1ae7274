// libFuzzer target: a compressed call (Ogg Opus, or FLAC with TELQ_FUZZ_FLAC) read through the
// archive's own reader, as the calls window's player and picture and the web archive read it:
// opened, read from its start, then sought and read again. The file lies in a folder held in
// memory, so every read of it is one of the folder's, as from a share.
//
// What every caller relies on is checked: a read never gives more frames than asked for nor more
// than frames() in all, it ends early only with an error (a damaged file is refused, never taken
// for a shorter call), and an error names the file.
#include "archive/CallCodec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

#ifdef TELQ_FUZZ_FLAC
constexpr const char* kName = "call.flac";
#else
constexpr const char* kName = "call.opus";
#endif
// More than this is not read from the start: a small file may state hours, and decoding them
// would only time the run out.
constexpr std::uint64_t kMostFramesRead = 8000 * 30;
constexpr std::size_t kBlock = 997; // uneven, as the players' reads are

void fail(const char* what) {
    std::fprintf(stderr, "call reader fuzzer: %s\n", what);
    std::abort();
}

class MemoryFolder final : public telq::archive::Folder {
public:
    explicit MemoryFolder(std::string bytes) : bytes_(std::move(bytes)) {}
    std::string key() const override { return "memory"; }
    bool list(std::vector<telq::archive::FolderEntry>& out, std::string&) override {
        out = {{kName, bytes_.size(), 0}};
        return true;
    }
    bool read(const std::string& name, std::size_t maxBytes, std::string& out) override {
        if (name != kName)
            return false;
        out = bytes_.substr(0, maxBytes);
        return true;
    }
    bool readAt(const std::string& name, std::uint64_t offset, std::size_t length, std::string& out,
                std::uint64_t& size, std::string& error) override {
        if (name != kName) {
            error = "no such file: " + name;
            return false;
        }
        size = bytes_.size();
        out = offset < size ? bytes_.substr(static_cast<std::size_t>(offset), length) : "";
        return true;
    }
    bool remove(const std::string&, std::string& error) override { return refuse(error); }
    bool rename(const std::string&, const std::string&, std::string& error) override {
        return refuse(error);
    }
    bool replace(const std::string&, const std::string&, std::string& error) override {
        return refuse(error);
    }
    std::string localPath(const std::string&) const override { return {}; }

private:
    static bool refuse(std::string& error) {
        fail("the reader changed its folder");
        error = "read only";
        return false;
    }
    std::string bytes_;
};

void checkError(const telq::archive::CallAudio& audio) {
    if (audio.error().find(kName) == std::string::npos)
        fail("an error that does not name the file");
}

// Reads up to `most` frames from the position; the frames read, or -1 after a failed read.
std::int64_t readOn(telq::archive::CallAudio& audio, std::uint64_t most, bool& ended) {
    std::vector<std::int16_t> block(kBlock * static_cast<std::size_t>(audio.channels()));
    std::uint64_t done = 0;
    ended = false;
    while (done < most) {
        const std::int64_t n = audio.read(block.data(), kBlock);
        if (n < -1 || n > static_cast<std::int64_t>(kBlock))
            fail("a read outside -1 .. the count asked for");
        if (n < 0) {
            checkError(audio);
            return -1;
        }
        if (n == 0) {
            ended = true;
            break;
        }
        done += static_cast<std::uint64_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryFolder folder(std::string(reinterpret_cast<const char*>(data), size));
    std::string error;
#ifdef TELQ_FUZZ_FLAC
    auto audio = telq::archive::openFlacAudio(folder, kName, error);
#else
    auto audio = telq::archive::openOpusAudio(folder, kName, error);
#endif
    if (!audio) {
        if (error.find(kName) == std::string::npos)
            fail("refused without naming the file");
        return 0;
    }
    if (audio->channels() != 1 && audio->channels() != 2)
        fail("opened with neither one nor two channels");
    if (audio->rate() <= 0)
        fail("opened with no rate");
    const std::uint64_t frames = audio->frames();

    // From the start, as the picture and the conversion's check read it.
    bool ended = false;
    const std::int64_t first = readOn(*audio, kMostFramesRead, ended);
    if (first >= 0 && static_cast<std::uint64_t>(first) > frames)
        fail("more frames than frames() says");
    if (first >= 0 && ended && static_cast<std::uint64_t>(first) != frames)
        fail("ended before frames() without an error: taken for a shorter call");

    // Where a player seeks: near the end, the middle, the start, past the end.
    for (std::uint64_t at :
         {frames - std::min<std::uint64_t>(frames, 1), frames / 2, std::uint64_t{0}, frames + 7}) {
        if (!audio->seek(at)) {
            checkError(*audio);
            continue;
        }
        const std::uint64_t left = frames - std::min(at, frames);
        const std::int64_t got = readOn(*audio, std::min<std::uint64_t>(left + 1, 16000), ended);
        if (got >= 0 && static_cast<std::uint64_t>(got) > left)
            fail("read past frames() after a seek");
        if (got >= 0 && ended && static_cast<std::uint64_t>(got) != left)
            fail("ended before frames() after a seek without an error");
    }
    return 0;
}
