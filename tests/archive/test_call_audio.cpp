// A call's sound read through its folder, on a local disk and on a throw-away smbd: every frame in
// pieces of any size, seeking, files cut off before and while they are read, and a share that
// stops answering.
#include "archive/CallAudio.h"
#include "archive/SmbFolder.h"
#include "support/SambaServer.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

// libsmbclient keeps a few talloc blocks for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this hook by its exact name, hence the C linkage, and drops leaks whose
    // stack passes through a matching module.
    return "leak:libtalloc.so\n";
}

namespace telq::archive {
namespace {

namespace fs = std::filesystem;
using test::SambaServer;

enum class Where { Local, Share };

// Runs each test body once per Where value. The bodies reach sound only through `folder` and write
// files only through put() and pathOf(), so the same expectations hold for a local disk and a
// share.
class CallAudioIn : public ::testing::TestWithParam<Where> {
protected:
    static void SetUpTestSuite() {
        // Runs once for the suite, the local cases included. Without a usable smbd the pointer
        // stays null, and SetUp() turns that into a skip.
        if (SambaServer::unavailable().empty())
            server = new SambaServer;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (GetParam() == Where::Local) {
            // Returns before the server is looked at, so the local cases run on machines without
            // Samba.
            folder = std::make_unique<LocalFolder>(dir.path().string());
            return;
        }
        // A skip in SetUp() also keeps the test body from running, so no test meets a null
        // `folder`.
        if (!server)
            GTEST_SKIP() << SambaServer::unavailable();
        // One server lasts the whole suite, so files left by the test before are removed here; the
        // local side gets a new directory with each fixture object.
        fs::remove_all(server->sharePath("audio"));
        fs::create_directories(server->sharePath("audio"));
        auto where = delivery::parseSaveLocation(server->url("calls/audio"));
        ASSERT_TRUE(where);
        folder = std::make_unique<SmbFolder>(
            *where, delivery::Credentials{server->user(), SambaServer::kPassword, {}},
            std::chrono::milliseconds(1500));
    }
    // The file's path on this machine's disk. For a share this is the server's own directory, so
    // files are written and cut behind the client's back, not over SMB.
    std::string pathOf(const std::string& name) const {
        return GetParam() == Where::Local ? dir / name : server->sharePath("audio/" + name);
    }
    void put(const std::string& name, const test::Bytes& bytes) const {
        test::writeFile(pathOf(name), std::string(bytes.begin(), bytes.end()));
    }
    // A failed open is recorded but not fatal here, and null is returned, so callers assert on the
    // pointer before using it.
    std::unique_ptr<CallAudio> open(const std::string& name) {
        std::string error;
        auto audio = openCallAudio(*folder, name, error);
        EXPECT_TRUE(audio) << error;
        return audio;
    }

    static SambaServer* server;
    // Declared before `folder`, so the directory outlives the object that reads from it.
    test::TempDir dir;
    std::unique_ptr<Folder> folder;
};

SambaServer* CallAudioIn::server = nullptr;

// The 16-bit samples a file of `bits` holds, worked out from its bytes.
std::vector<std::int16_t> expected(const test::Bytes& data, int bits) {
    std::vector<std::int16_t> out;
    // 8-bit WAVE samples are unsigned around 128: 0 becomes -32768, 128 becomes 0 and 255 becomes
    // 32512.
    if (bits == 8)
        for (std::uint8_t b : data)
            out.push_back(static_cast<std::int16_t>((b - 128) * 256));
    else
        for (std::size_t i = 0; i + 1 < data.size(); i += 2)
            out.push_back(static_cast<std::int16_t>(data[i] | data[i + 1] << 8));
    return out;
}

// Reads to the end in pieces that cycle through `pieces`; -1 stops it too.
std::vector<std::int16_t> readAll(CallAudio& audio, std::initializer_list<std::size_t> pieces) {
    std::vector<std::int16_t> all;
    for (std::size_t i = 0;; ++i) {
        const std::size_t n = pieces.begin()[i % pieces.size()];
        // Reads count frames, buffers count samples, so the size is multiplied by the channels.
        std::vector<std::int16_t> buf(n * static_cast<std::size_t>(audio.channels()));
        const std::int64_t got = audio.read(buf.data(), n);
        EXPECT_GE(got, 0) << audio.error();
        if (got <= 0)
            return all;
        // Only the last piece may be short. After a short one a second read must give 0; it goes
        // into the same buffer before that is copied, so a read at the end must leave the buffer
        // alone.
        EXPECT_TRUE(static_cast<std::size_t>(got) == n || audio.read(buf.data(), n) == 0)
            << "fewer frames than asked before the end";
        all.insert(all.end(), buf.begin(),
                   buf.begin() + got * static_cast<std::int64_t>(audio.channels()));
    }
}

TEST_P(CallAudioIn, ReadsEveryFrameInPiecesOfAnySizeAndSeeks) {
    // Longer than what a share is read at a time, so that reading crosses several of its blocks.
    struct Case {
        std::uint16_t channels, bits;
    };
    for (const Case c : {Case{2, 16}, Case{1, 8}, Case{1, 16}}) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch " << c.bits << " bit");
        const test::Bytes data = test::samples(300000);
        test::WavSpec spec;
        spec.channels = c.channels;
        spec.bits = c.bits;
        put("call.wav", test::wavBytes(data, spec));
        const std::vector<std::int16_t> want = expected(data, c.bits);
        auto audio = open("call.wav");
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->channels(), c.channels);
        EXPECT_EQ(audio->rate(), 8000);
        // Fatal, because the offsets into `want` below are worked out from frames().
        ASSERT_EQ(audio->frames(), want.size() / c.channels);
        // 8000 frames a second are 8 a millisecond: 75000 frames last 9375 ms.
        EXPECT_EQ(audio->durationMs(), static_cast<std::int64_t>(audio->frames() / 8));
        // One round of pieces is 34340 frames, so 75000 stereo frames take two rounds, then 1000,
        // 7 and a short piece of 5313.
        EXPECT_EQ(readAll(*audio, {1000, 7, 33333}), want);

        // Back into the middle, then on to the end.
        const std::uint64_t at = audio->frames() / 3 + 1;
        // The reader stands at its end here, so the seek must also bring it back from there. With
        // 75000 frames, `at` is 25001, which is sample 50002 in stereo.
        ASSERT_TRUE(audio->seek(at));
        EXPECT_EQ(readAll(*audio, {4097}),
                  std::vector<std::int16_t>(
                      want.begin() + static_cast<std::ptrdiff_t>(at) * c.channels, want.end()));
        ASSERT_TRUE(audio->seek(5));
        std::vector<std::int16_t> two(2 * c.channels);
        // Frames 5 and 6, which in stereo are samples 10 to 13.
        ASSERT_EQ(audio->read(two.data(), 2), 2);
        EXPECT_EQ(two, std::vector<std::int16_t>(want.begin() + 5 * c.channels,
                                                 want.begin() + 7 * c.channels));
        // Past the end is the end.
        ASSERT_TRUE(audio->seek(audio->frames() + 100));
        EXPECT_EQ(audio->read(two.data(), 2), 0);
    }
}

TEST_P(CallAudioIn, ACallCutOffIsReadAsFarAsItGoes) {
    const test::Bytes data = test::samples(400000);
    test::Bytes file = test::wavBytes(data);
    const std::size_t header = file.size() - data.size();
    // Cut off before it was opened: the header states more than the file holds (an odd byte
    // of a last frame is no frame).
    file.resize(header + 100003);
    put("cut.wav", file);
    auto audio = open("cut.wav");
    ASSERT_TRUE(audio);
    // Of the 100003 bytes left, 25000 whole frames of 4 bytes count and 3 bytes are dropped.
    EXPECT_EQ(audio->frames(), 100000 / 4);
    const std::vector<std::int16_t> want = expected(data, 16);
    EXPECT_EQ(readAll(*audio, {999}),
              std::vector<std::int16_t>(want.begin(), want.begin() + 100000 / 2));

    // Cut off while it is read: what is left is played, then the end, without a failure.
    put("shrinks.wav", test::wavBytes(data));
    audio = open("shrinks.wav");
    ASSERT_TRUE(audio);
    std::vector<std::int16_t> first(1000 * 2);
    ASSERT_EQ(audio->read(first.data(), 1000), 1000);
    // Cuts the file under the open reader, on a frame boundary: 300000 bytes are 75000 frames, or
    // 150000 samples.
    ASSERT_EQ(::truncate(pathOf("shrinks.wav").c_str(), static_cast<off_t>(header + 300000)), 0);
    // readAll() fails the test on -1, so this also checks that the early end is reported as an
    // end, not an error.
    std::vector<std::int16_t> all = readAll(*audio, {2048});
    all.insert(all.begin(), first.begin(), first.end());
    EXPECT_EQ(all, std::vector<std::int16_t>(want.begin(), want.begin() + 300000 / 2));
}

TEST_P(CallAudioIn, WhatIsNoCallItCanReadIsRefusedWithWhy) {
    put("noise.wav", test::samples(5000));
    test::WavSpec floatSpec;
    floatSpec.tag = 3;
    floatSpec.bits = 32;
    // A well-formed WAVE file whose format tag says floating point, so it must be refused for its
    // format and not as noise.
    put("float.wav", test::wavBytes(test::samples(800), floatSpec));
    put("later.opus", test::samples(5000));
    put("later.FLAC", test::samples(5000));
    put("notes.txt", test::samples(10));
    struct Case {
        const char* name;
        const char* why;
    };
    for (const Case c : {Case{"noise.wav", "WAVEファイルではありません"},
                         Case{"float.wav", "PCM 形式のWAVEファイルではありません"},
                         Case{"missing.wav", "missing.wav"},
                         Case{"later.opus", "この形式の録音はまだ再生できません"},
                         Case{"later.FLAC", "この形式の録音はまだ再生できません"},
                         Case{"notes.txt", "通話の録音ではありません"}}) {
        // Fresh for each case, so a reason left by the one before cannot match.
        std::string error;
        EXPECT_FALSE(openCallAudio(*folder, c.name, error)) << c.name;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.name << ": " << error;
    }
}

TEST_P(CallAudioIn, AShareThatStopsAnsweringFailsTheReadAndAnswersAgainAfter) {
    if (GetParam() == Where::Local)
        GTEST_SKIP() << "a local disk does not stop answering";
    const test::Bytes data = test::samples(400000);
    put("call.wav", test::wavBytes(data));
    auto audio = open("call.wav");
    ASSERT_TRUE(audio);
    std::vector<std::int16_t> buf(20000 * 2);
    ASSERT_EQ(audio->read(buf.data(), 20000), 20000); // within what was read ahead
    server->freeze();
    // Goes past what was read ahead, so it has to ask the frozen server.
    const std::int64_t got = audio->read(buf.data(), 20000);
    // Thawed before anything is checked, so a failed check cannot leave the shared server frozen.
    server->thaw();
    EXPECT_EQ(got, -1);
    EXPECT_NE(audio->error().find("共有フォルダーから読めません"), std::string::npos)
        << audio->error();
    // Answering again, it reads on from where it failed.
    const std::vector<std::int16_t> want = expected(data, 16);
    // No seek and no reopening: the failed read must not have moved the position, so reading
    // resumes at frame 20000, sample 40000.
    const std::vector<std::int16_t> rest = readAll(*audio, {20000});
    EXPECT_EQ(rest, std::vector<std::int16_t>(want.begin() + 40000, want.end()));
}

TEST(CallFormat, IsToldByTheNamesExtensionInAnyCase) {
    struct Case {
        const char* name;
        std::optional<CallFormat> format;
    };
    // The last extension decides, so "a.wav.part" is no call, and a name needs something before
    // the dot, so ".wav" is none either.
    for (const Case c : {Case{"a.wav", CallFormat::Wav}, Case{"A.WAV", CallFormat::Wav},
                         Case{"call 1.opus", CallFormat::Opus}, Case{"x.Flac", CallFormat::Flac},
                         Case{".wav", std::nullopt}, Case{"a.wav.part", std::nullopt},
                         Case{"a.json", std::nullopt}, Case{"wav", std::nullopt}})
        EXPECT_EQ(callFormatOf(c.name), c.format) << c.name;
}

INSTANTIATE_TEST_SUITE_P(, CallAudioIn, ::testing::Values(Where::Local, Where::Share),
                         [](const auto& info) {
                             // Becomes the end of each test's name, as in ".../Share", so the two
                             // must differ.
                             return info.param == Where::Local ? "Local" : "Share";
                         });

} // namespace
} // namespace telq::archive
