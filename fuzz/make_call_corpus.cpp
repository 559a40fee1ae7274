// Writes the seed corpora of the compressed-call fuzzers: short calls as the conversion writes
// them (one party and two, at the rates Opus takes), and the damaged files that readers have met.
// Run once when the cases change and commit what it writes:
//
//   build/fuzz/telq-make-call-corpus fuzz/corpus-opus fuzz/corpus-flac
#include "archive/CallCodec.h"
#include "support/OggPages.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A call in memory: a tone that rises on one party, noise bursts on the other.
class Tones final : public telq::archive::CallAudio {
public:
    Tones(int channels, int rate, double seconds)
        : channels_(channels), rate_(rate), frames_(static_cast<std::uint64_t>(seconds * rate)) {}
    int channels() const override { return channels_; }
    int rate() const override { return rate_; }
    std::uint64_t frames() const override { return frames_; }
    std::int64_t read(std::int16_t* out, std::size_t count) override {
        std::size_t n = 0;
        for (; n < count && pos_ < frames_; ++n, ++pos_) {
            const double t = double(pos_) / rate_;
            out[n * channels_] =
                static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * (300 + 400 * t) * t));
            if (channels_ == 2) {
                noise_ = noise_ * 1103515245u + 12345u;
                const bool burst = static_cast<int>(t * 4) % 2 == 1;
                out[n * 2 + 1] = static_cast<std::int16_t>(
                    burst ? static_cast<std::int32_t>(noise_ >> 16) % 4000 : 0);
            }
        }
        return static_cast<std::int64_t>(n);
    }
    bool seek(std::uint64_t frame) override {
        pos_ = std::min(frame, frames_);
        return true;
    }
    const std::string& error() const override { return error_; }

private:
    int channels_, rate_;
    std::uint64_t frames_, pos_ = 0;
    std::uint32_t noise_ = 1;
    std::string error_;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool encode(const fs::path& path, telq::archive::CallFormat format, int channels, int rate,
            double seconds) {
    Tones call(channels, rate, seconds);
    const std::string error = telq::archive::encodeCall(call, format, path);
    if (!error.empty())
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    return error.empty();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: telq-make-call-corpus OPUS-FOLDER FLAC-FOLDER\n");
        return 2;
    }
    const fs::path opus = argv[1], flac = argv[2];
    fs::create_directories(opus);
    fs::create_directories(flac);
    using telq::archive::CallFormat;
    // Short: a fuzzer's run reads each input whole, and what goes wrong goes wrong in a second.
    bool ok = encode(opus / "two-parties.opus", CallFormat::Opus, 2, 8000, 1.2) &&
              encode(opus / "one-party.opus", CallFormat::Opus, 1, 8000, 0.6) &&
              encode(opus / "short.opus", CallFormat::Opus, 2, 8000, 0.05) &&
              encode(opus / "wideband.opus", CallFormat::Opus, 2, 16000, 0.6) &&
              encode(flac / "two-parties.flac", CallFormat::Flac, 2, 8000, 1.2) &&
              encode(flac / "one-party.flac", CallFormat::Flac, 1, 8000, 0.6) &&
              encode(flac / "short.flac", CallFormat::Flac, 2, 8000, 0.05);
    if (!ok)
        return 1;
    // The last page claiming half a second more than its packets hold, its checksum right.
    std::vector<telq::test::OggPage> pages =
        telq::test::splitOggPages(slurp(opus / "two-parties.opus"));
    pages.back().granule += 24000;
    write(opus / "last-page-claims-more.opus", telq::test::joinOggPages(pages));
    // STREAMINFO stating half a second more than the frames hold.
    std::string bytes = slurp(flac / "two-parties.flac");
    std::uint64_t word = 0; // rate, channels, bits, then 36 bits of samples
    for (int i = 0; i < 8; ++i)
        word = word << 8 | static_cast<std::uint8_t>(bytes[18 + i]);
    word += 4000;
    for (int i = 7; i >= 0; --i, word >>= 8)
        bytes[18 + static_cast<std::size_t>(i)] = static_cast<char>(word & 0xff);
    write(flac / "samples-claim-more.flac", bytes);
    return 0;
}
