// Calls kept as Ogg Opus and FLAC: written from a call's sound, read back through a local folder
// and a share of a throw-away smbd, played by the programs others use (opusdec, ffmpeg), the two
// parties kept apart, and damaged files refused.
#include "archive/CallCodec.h"
#include "archive/Folder.h"
#include "support/CallSounds.h"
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
    auto audio = openAs(format, folder, name, error);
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
    for (int lane = 0; lane < channels; ++lane)
        EXPECT_NEAR(laneDbfs(decoded, channels, lane), laneDbfs(source, channels, lane), 1.0)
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
        const std::vector<Damage> damages = {
            {"cut in half", bytes.substr(0, bytes.size() / 2)},
            {"last bytes missing", bytes.substr(0, bytes.size() - 3)},
            {"scribbled in the middle", scribbled},
            {"no signature", wrongHeader},
            {"empty", ""},
            {"a WAV", std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(40, '\0')},
        };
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
