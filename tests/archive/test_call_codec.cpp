// Calls kept as Ogg Opus and FLAC: written from a call's sound, read back through a local folder
// and a share of a throw-away smbd, played by the programs others use (opusdec, ffmpeg), the two
// parties kept apart, and damaged files refused.
#include "archive/CallCodec.h"
#include "archive/CallPicture.h"
#include "archive/Folder.h"
#include "support/CallSounds.h"
#include "support/OggPages.h"
#include "support/SambaServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

// libsmbclient keeps a few talloc blocks for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libtalloc.so\n";
}

namespace telq::archive {
namespace {

namespace fs = std::filesystem;
using test::PcmAudio;
using Samples = std::vector<std::int16_t>;

constexpr std::size_t kFrame20ms = 160; // at 8 kHz

const Samples& talk() {
    static const Samples samples = test::twoPartyTalk(30.0);
    return samples;
}

const char* extensionOf(CallFormat format) {
    return format == CallFormat::Opus ? ".opus" : ".flac";
}

std::unique_ptr<CallAudio> openAs(CallFormat format, Folder& folder, const std::string& name,
                                  std::string& error) {
    return format == CallFormat::Opus ? openOpusAudio(folder, name, error)
                                      : openFlacAudio(folder, name, error);
}

// Everything from the position on, read in uneven blocks; fails the test on a read error.
Samples readAll(CallAudio& audio) {
    Samples out;
    std::vector<std::int16_t> block(997 * audio.channels());
    for (;;) {
        const std::int64_t n = audio.read(block.data(), 997);
        EXPECT_GE(n, 0) << audio.error();
        if (n <= 0)
            return out;
        out.insert(out.end(), block.begin(), block.begin() + n * audio.channels());
    }
}

double laneDbfs(const Samples& s, int channels, int lane) {
    double energy = 0;
    std::size_t n = 0;
    for (std::size_t i = lane; i < s.size(); i += channels, ++n)
        energy += double(s[i]) * s[i];
    return n == 0 || energy == 0 ? -200 : 10 * std::log10(energy / n / (32768.0 * 32768.0));
}

// Whether a part read after a seek is what reading from the start gave there. FLAC gives the
// same samples; Opus decodes again from a little before the place, and its decoder's state is
// then close to, not the same as, the one reading from the start had: within 30 dB.
bool samePlace(CallFormat format, const Samples& afterSeek, const Samples& fromStart) {
    if (format == CallFormat::Flac || afterSeek.size() != fromStart.size())
        return afterSeek == fromStart;
    double signal = 0, difference = 0;
    for (std::size_t i = 0; i < afterSeek.size(); ++i) {
        signal += double(fromStart[i]) * fromStart[i];
        difference += double(afterSeek[i] - fromStart[i]) * (afterSeek[i] - fromStart[i]);
    }
    return difference * 1000 <= signal;
}

Samples monoOf(const Samples& stereo) {
    Samples mono;
    for (std::size_t i = 0; i < stereo.size(); i += 2)
        mono.push_back(stereo[i]);
    return mono;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A program's standard output, and whether it exited 0.
bool runCapturing(const std::string& command, std::string& out) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return false;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    return ::pclose(pipe) == 0;
}

Samples fromS16le(const std::string& bytes) {
    Samples s(bytes.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                         static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
    return s;
}

struct Case {
    CallFormat format;
    int channels;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.format == CallFormat::Opus ? "Opus" : "Flac") +
           (info.param.channels == 2 ? "TwoParties" : "Mono");
}

class CallCodec : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (talk().empty())
            GTEST_SKIP() << "espeak-ng and sox are needed";
        source = GetParam().channels == 2 ? talk() : monoOf(talk());
    }
    std::string encoded(const std::string& stem = "call") {
        const std::string name = stem + extensionOf(GetParam().format);
        PcmAudio audio(source, GetParam().channels);
        const std::string error = encodeCall(audio, GetParam().format, dir / name);
        EXPECT_EQ(error, "");
        return name;
    }

    test::TempDir dir;
    Samples source;
};

// The length within one 20 ms frame, each party's level, FLAC to the sample, and a seek that
// lands where reading from the start gets to.
TEST_P(CallCodec, RoundTripKeepsLengthLevelAndPlace) {
    const auto [format, channels] = GetParam();
    const std::string name = encoded();
    LocalFolder folder(dir.path());
    std::string error;
    auto audio = openCallAudio(folder, name, error); // by its extension, as every reader opens it
    ASSERT_TRUE(audio) << error;
    const std::uint64_t sourceFrames = source.size() / channels;
    EXPECT_EQ(audio->channels(), channels);
    EXPECT_EQ(audio->rate(), 8000);
    EXPECT_LE(std::llabs(std::int64_t(audio->frames()) - std::int64_t(sourceFrames)),
              std::int64_t(kFrame20ms));
    const Samples decoded = readAll(*audio);
    EXPECT_EQ(decoded.size(), audio->frames() * channels);
    if (format == CallFormat::Flac) {
        EXPECT_EQ(decoded, source);
    }
    // Opus at this rate loses about 1 dB of a phone line's speech (its highest band).
    for (int lane = 0; lane < channels; ++lane)
        EXPECT_NEAR(laneDbfs(decoded, channels, lane), laneDbfs(source, channels, lane), 1.5)
            << "lane " << lane;

    for (std::uint64_t at : {std::uint64_t{12345}, sourceFrames / 2, std::uint64_t{1}}) {
        ASSERT_TRUE(audio->seek(at)) << audio->error();
        Samples part(4000 * channels);
        ASSERT_EQ(audio->read(part.data(), 4000), 4000) << audio->error();
        const Samples there(decoded.begin() + at * channels,
                            decoded.begin() + (at + 4000) * channels);
        EXPECT_TRUE(samePlace(format, part, there)) << "after a seek to " << at;
    }
    ASSERT_TRUE(audio->seek(audio->frames() + 500));
    std::int16_t tail[4];
    EXPECT_EQ(audio->read(tail, 2), 0);
}

// What others play the file with: opusdec for Opus, ffmpeg for both. Each must give the call's
// length and channels, and ffmpeg's lanes must stay as apart as the recording's.
TEST_P(CallCodec, OtherProgramsPlayIt) {
    const auto [format, channels] = GetParam();
    const std::string path = dir / encoded();
    std::string out;
    ASSERT_TRUE(runCapturing("ffmpeg -v error -i '" + path + "' -f s16le -ar 8000 -", out))
        << "ffmpeg failed";
    const Samples byFfmpeg = fromS16le(out);
    const std::int64_t frames = std::int64_t(byFfmpeg.size() / channels);
    EXPECT_LE(std::llabs(frames - std::int64_t(source.size() / channels)),
              std::int64_t(kFrame20ms));
    if (channels == 2) {
        const auto n = std::min(byFfmpeg.size(), source.size()) / 2;
        const LaneCrossTalk talk = laneCrossTalk(source.data(), byFfmpeg.data(), n);
        EXPECT_LE(talk.decodedDb, talk.sourceDb + 3.0);
    }
    if (format == CallFormat::Opus) {
        const std::string wav = dir / "by-opusdec.wav";
        ASSERT_EQ(std::system(("opusdec --quiet --rate 8000 '" + path + "' '" + wav + "'").c_str()),
                  0);
        LocalFolder folder(dir.path());
        std::string header;
        ASSERT_TRUE(folder.read("by-opusdec.wav", 64, header));
        ASSERT_GE(header.size(), 44u);
        EXPECT_EQ(static_cast<std::uint8_t>(header[22]), channels);
        const auto bytes = fs::file_size(wav) - 44;
        EXPECT_LE(
            std::llabs(std::int64_t(bytes / 2 / channels) - std::int64_t(source.size() / channels)),
            std::int64_t(kFrame20ms));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CallCodec,
                         ::testing::Values(Case{CallFormat::Opus, 2}, Case{CallFormat::Opus, 1},
                                           Case{CallFormat::Flac, 2}, Case{CallFormat::Flac, 1}),
                         caseName);

// Two parties in Opus: neither lane carries more of the other than the recording did (by more
// than 3 dB), and an hour of talk stays within 12 MB. A lane mixed into the other is what the
// measure exists to catch.
TEST(OpusCall, PartiesStayApartAndAnHourStaysSmall) {
    if (talk().empty())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    test::TempDir dir;
    PcmAudio audio(talk(), 2);
    ASSERT_EQ(encodeCall(audio, CallFormat::Opus, dir / "call.opus"), "");
    LocalFolder folder(dir.path());
    std::string error;
    auto decoded = openOpusAudio(folder, "call.opus", error);
    ASSERT_TRUE(decoded) << error;
    const Samples lanes = readAll(*decoded);
    const std::size_t frames = std::min(lanes.size(), talk().size()) / 2;
    const LaneCrossTalk measured = laneCrossTalk(talk().data(), lanes.data(), frames);
    EXPECT_LE(measured.decodedDb, measured.sourceDb + 3.0)
        << "source " << measured.sourceDb << " dB, decoded " << measured.decodedDb << " dB";

    Samples mixed(talk().size());
    for (std::size_t i = 0; i < mixed.size(); i += 2)
        mixed[i] = mixed[i + 1] = static_cast<std::int16_t>((talk()[i] + talk()[i + 1]) / 2);
    EXPECT_GT(laneCrossTalk(talk().data(), mixed.data(), frames).decodedDb,
              measured.sourceDb + 3.0);

    const double seconds = double(talk().size() / 2) / 8000;
    const double mbPerHour = double(fs::file_size(dir / "call.opus")) * 3600 / seconds / 1e6;
    EXPECT_LE(mbPerHour, 12.0);
}

// A file cut short or damaged is refused with its name and why, when opened or when read; never
// taken for a shorter call, never a crash.
TEST(CompressedCall, DamagedFilesAreRefused) {
    if (talk().empty())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    test::TempDir dir;
    for (CallFormat format : {CallFormat::Opus, CallFormat::Flac}) {
        PcmAudio audio(talk(), 2);
        const std::string whole = dir / (std::string("whole") + extensionOf(format));
        ASSERT_EQ(encodeCall(audio, format, whole), "");
        const std::string bytes = slurp(whole);
        struct Damage {
            const char* what;
            std::string bytes;
        };
        std::string scribbled = bytes;
        for (std::size_t i = bytes.size() * 2 / 5; i < bytes.size() * 2 / 5 + 300; ++i)
            scribbled[i] = static_cast<char>(i * 37);
        std::string wrongHeader = bytes;
        wrongHeader[0] = 'X';
        std::vector<Damage> damages = {
            {"cut in half", bytes.substr(0, bytes.size() / 2)},
            {"last bytes missing", bytes.substr(0, bytes.size() - 3)},
            {"scribbled in the middle", scribbled},
            {"no signature", wrongHeader},
            {"empty", ""},
            {"a WAV", std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(40, '\0')},
        };
        if (format == CallFormat::Flac) {
            // STREAMINFO's 20 bits of rate, from byte 18: a rate of 0 says nothing to play at.
            std::string noRate = bytes;
            noRate[18] = noRate[19] = 0;
            noRate[20] = static_cast<char>(noRate[20] & 0x0f);
            damages.push_back({"no rate", noRate});
        }
        for (const auto& damage : damages) {
            SCOPED_TRACE(std::string(extensionOf(format)) + ": " + damage.what);
            const std::string name = std::string("damaged") + extensionOf(format);
            std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << damage.bytes;
            LocalFolder folder(dir.path());
            std::string error;
            auto opened = openAs(format, folder, name, error);
            if (!opened) {
                EXPECT_NE(error.find(name), std::string::npos) << error;
                continue;
            }
            std::vector<std::int16_t> block(4000 * 2);
            std::int64_t n = 0;
            while ((n = opened->read(block.data(), 4000)) > 0) {
            }
            EXPECT_EQ(n, -1) << "read to the end as if whole";
            EXPECT_NE(opened->error().find(name), std::string::npos) << opened->error();
        }
    }
}

// A file whose stated length is not what its sound holds, its checksums right (so only the
// reader can tell): the last Ogg page's position, or FLAC's total samples, moved either way.
// Sound missing before the stated end is refused, at open or by the read that meets it; a file
// that states less than it holds is read to its stated end. Reading, seeking and drawing the
// picture never crash, never hang and never give more or fewer frames than frames() says.
TEST(CompressedCall, AStatedLengthThatDisagreesWithTheSoundIsReadOrRefusedWhole) {
    if (talk().empty())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    test::TempDir dir;
    std::string bytesOf[2];
    for (CallFormat format : {CallFormat::Opus, CallFormat::Flac}) {
        PcmAudio audio(test::twoPartyTalk(10.0), 2);
        const std::string path = dir / (std::string("whole") + extensionOf(format));
        ASSERT_EQ(encodeCall(audio, format, path), "");
        bytesOf[format == CallFormat::Flac] = slurp(path);
    }
    const std::int64_t halfSecond = 24000; // Opus positions count 48 kHz samples
    const auto opus = [&](auto change) {
        std::vector<test::OggPage> pages = test::splitOggPages(bytesOf[0]);
        change(pages);
        return test::joinOggPages(pages);
    };
    // FLAC's STREAMINFO: 20 bits of rate, 3 of channels, 5 of bits per sample, 36 of samples.
    const auto flac = [&](auto change) {
        std::string b = bytesOf[1];
        std::uint64_t word = 0;
        for (int i = 0; i < 8; ++i)
            word = word << 8 | static_cast<std::uint8_t>(b[18 + i]);
        const std::uint64_t low36 = (std::uint64_t{1} << 36) - 1;
        word = (word & ~low36) | (change(word & low36) & low36);
        for (int i = 7; i >= 0; --i, word >>= 8)
            b[18 + i] = static_cast<char>(word & 0xff);
        return b;
    };
    enum class Expect { Refused, ReadToItsEnd };
    struct Case {
        const char* what;
        CallFormat format;
        std::string bytes;
        Expect expect;
    };
    const std::vector<Case> cases = {
        {"last page 0.5 s more", CallFormat::Opus,
         opus([&](auto& p) { p.back().granule += halfSecond; }), Expect::Refused},
        {"last two pages 0.5 s more", CallFormat::Opus, opus([&](auto& p) {
             p.back().granule += halfSecond;
             p[p.size() - 2].granule += halfSecond;
         }),
         Expect::Refused},
        {"last page ten hours more", CallFormat::Opus,
         opus([&](auto& p) { p.back().granule += 36000 * 48000LL; }), Expect::Refused},
        {"last page 20 ms less", CallFormat::Opus, opus([&](auto& p) { p.back().granule -= 960; }),
         Expect::ReadToItsEnd},
        {"last page 0.5 s before the page ahead of it ends", CallFormat::Opus,
         opus([&](auto& p) { p.back().granule = p[p.size() - 2].granule - halfSecond; }),
         Expect::ReadToItsEnd},
        {"a page in the middle 0.5 s more", CallFormat::Opus,
         opus([&](auto& p) { p[p.size() / 2].granule += halfSecond; }), Expect::ReadToItsEnd},
        {"samples 0.5 s more", CallFormat::Flac, flac([](std::uint64_t n) { return n + 4000; }),
         Expect::Refused},
        {"samples the most there can be", CallFormat::Flac,
         flac([](std::uint64_t) { return ~std::uint64_t{0}; }), Expect::Refused},
        {"samples 0.5 s less", CallFormat::Flac, flac([](std::uint64_t n) { return n - 4000; }),
         Expect::ReadToItsEnd},
        {"one sample", CallFormat::Flac, flac([](std::uint64_t) { return 1; }),
         Expect::ReadToItsEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(extensionOf(c.format)) + ": " + c.what);
        const std::string name = std::string("stated") + extensionOf(c.format);
        std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << c.bytes;
        LocalFolder folder(dir.path());
        std::string error;
        auto opened = openCallAudio(folder, name, error);
        if (!opened) {
            EXPECT_EQ(c.expect, Expect::Refused) << error;
            EXPECT_NE(error.find(name), std::string::npos) << error;
            continue;
        }
        std::vector<std::int16_t> block(4000 * 2);
        std::uint64_t got = 0;
        std::int64_t n = 0;
        while ((n = opened->read(block.data(), 4000)) > 0)
            got += static_cast<std::uint64_t>(n);
        if (c.expect == Expect::Refused) {
            EXPECT_EQ(n, -1) << "read to the end as if whole: " << got << " frames";
            EXPECT_NE(opened->error().find(name), std::string::npos) << opened->error();
        } else {
            EXPECT_EQ(n, 0) << opened->error();
            EXPECT_EQ(got, opened->frames());
        }
        // Anywhere a seek lands, reading goes on from there to no further than the end.
        const std::uint64_t frames = opened->frames();
        for (std::uint64_t at : {frames - 1, frames - std::min<std::uint64_t>(frames, 4000),
                                 frames / 2, std::uint64_t{0}}) {
            if (!opened->seek(at)) {
                EXPECT_NE(opened->error().find(name), std::string::npos) << opened->error();
                continue;
            }
            std::uint64_t after = 0;
            while ((n = opened->read(block.data(), 4000)) > 0)
                after += static_cast<std::uint64_t>(n);
            EXPECT_LE(at + after, frames);
        }
        // The picture, as the calls window and the web archive draw it.
        auto again = openCallAudio(folder, name, error);
        ASSERT_TRUE(again) << error;
        const std::optional<CallPicture> picture = drawCall(*again, 1000, error);
        EXPECT_EQ(picture.has_value(), c.expect == Expect::ReadToItsEnd) << error;
    }
}

// The same calls read from a share: every part through the folder, the same sound as locally.
class ShareCodec : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (test::SambaServer::unavailable().empty())
            server = new test::SambaServer;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (!server)
            GTEST_SKIP() << test::SambaServer::unavailable();
        if (talk().empty())
            GTEST_SKIP() << "espeak-ng and sox are needed";
        fs::create_directories(server->sharePath("office"));
        std::ofstream(dir / "telq-recorder.credentials")
            << "username=" << server->user() << "\npassword=" << test::SambaServer::kPassword
            << "\n";
        ::chmod((dir / "telq-recorder.credentials").c_str(), 0600);
    }
    static test::SambaServer* server;
    test::TempDir dir;
};

test::SambaServer* ShareCodec::server = nullptr;

TEST_F(ShareCodec, CallsOnAShareReadAsLocally) {
    OpenedFolder share = openFolder(server->url("calls/office"), dir / "telq-recorder.ini");
    ASSERT_TRUE(share.folder) << share.error;
    LocalFolder local(dir.path());
    for (CallFormat format : {CallFormat::Opus, CallFormat::Flac}) {
        SCOPED_TRACE(extensionOf(format));
        const std::string name = std::string("call") + extensionOf(format);
        PcmAudio audio(talk(), 2);
        ASSERT_EQ(encodeCall(audio, format, dir / name), "");
        fs::copy_file(dir / name, server->sharePath("office/" + name),
                      fs::copy_options::overwrite_existing);

        std::string error;
        auto here = openAs(format, local, name, error);
        auto there = openAs(format, *share.folder, name, error);
        ASSERT_TRUE(here && there) << error;
        EXPECT_EQ(there->frames(), here->frames());
        const Samples whole = readAll(*here);
        EXPECT_EQ(readAll(*there), whole);
        const std::uint64_t at = here->frames() * 2 / 3;
        ASSERT_TRUE(there->seek(at)) << there->error();
        Samples part(8000 * 2);
        ASSERT_EQ(there->read(part.data(), 8000), 8000) << there->error();
        EXPECT_TRUE(samePlace(format, part,
                              Samples(whole.begin() + at * 2, whole.begin() + (at + 8000) * 2)));
    }
}

} // namespace
} // namespace telq::archive
