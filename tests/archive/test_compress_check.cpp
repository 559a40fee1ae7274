// The conversion's check of the new file against the WAV, on calls of recorded human speech of
// several speakers (Debian's codec2-examples and alsa-utils, installed by scripts/deps --test):
// real calls on both lanes convert, and a new file that lost, swapped, lowered or cut a lane is
// refused with the WAV and its record left as they were.
#include "archive/CallCodec.h"
#include "archive/CallRecord.h"
#include "archive/Compress.h"
#include "support/OggPages.h"
#include "support/RecordedSpeech.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace telq::archive {
namespace {

namespace fs = std::filesystem;
using Samples = std::vector<std::int16_t>;

constexpr std::time_t kDay = 86400;

// A save folder of this PC's calls, 40 days old, converted to Opus after 30 days.
class RecordedCalls : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::recordedSpeakers().size() < 4)
            GTEST_SKIP() << "codec2-examples and alsa-utils are needed (scripts/deps --test)";
    }

    const test::Speaker& speaker(std::size_t i) const {
        return test::recordedSpeakers()[i % test::recordedSpeakers().size()];
    }

    // The call as the recorder leaves it: the WAV and its record; the WAV's name.
    std::string add(const Samples& call, int index) {
        const std::time_t at = now - 40 * kDay + index * 600;
        std::tm local{};
        ::localtime_r(&at, &local);
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
        const std::string name =
            std::string("12345-") + stamp + "_" + stamp + "_12345_201__STEREO_.wav";
        EXPECT_TRUE(test::writeWav(dir / name, call, 2));
        CallRecord r;
        r.file = name;
        r.start = isoLocalTime(at);
        r.durationMs = static_cast<std::int64_t>(call.size() / 2 / 8);
        r.startedBy = "voice";
        r.endedBy = "silence";
        r.extension = "201";
        r.serial = "12345";
        r.pc = "office-pc";
        const std::optional<FileDigest> d = digestFile(dir / name);
        r.bytes = d->bytes;
        r.sha256 = d->sha256;
        EXPECT_EQ(writeCallRecord(dir / recordNameFor(name), r), 0);
        return name;
    }

    CompressOutcome run(const CallEncoder& encode = archiveEncoder()) {
        CompressJob job;
        job.location = dir.path().string();
        job.serialText = "12345";
        job.pc = "office-pc";
        job.rule = {CallFormat::Opus, 30, false};
        job.now = now;
        job.trustClock = true; // the folder holds only these old calls: no newer one vouches for it
        job.scratch = scratch.path().string();
        LocalFolder folder(dir.path().string());
        return runCompressIn(folder, job, encode, {});
    }

    std::time_t now = std::time(nullptr);
    test::TempDir dir, scratch;
};

std::string opusOf(const std::string& wav) {
    return wav.substr(0, wav.size() - 4) + ".opus";
}

// Calls between different speakers (men and women, clean, in room noise, over a radio link), one
// party louder or quieter than the other, two lanes at 8 kHz, and one whose second party only
// listens on a noisy line: each is converted, its WAV replaced by an Opus file of a fraction of
// its size that decodes to its length.
TEST_F(RecordedCalls, CallsOfRecordedSpeechOnBothLanesConvert) {
    std::vector<std::string> wavs;
    const double gains[][2] = {{0, 0}, {0, -6}, {4, 0}, {-3, 3}, {0, 0}};
    for (int i = 0; i < 5; ++i)
        wavs.push_back(
            add(test::recordedCall(speaker(2 * i), speaker(2 * i + 1), 20.0,
                                   static_cast<unsigned>(i + 1), gains[i][0], gains[i][1]),
                i));
    {
        const Samples talk = test::recordedCall(speaker(3), speaker(6), 20.0, 9);
        test::Track far, near = test::noise(20.0, -48, 31);
        for (std::size_t i = 0; i < talk.size(); i += 2)
            far.push_back(talk[i]);
        test::addEcho(near, far, 16, -24);
        wavs.push_back(add(test::interleave(far, near), 5));
    }
    const CompressOutcome out = run();
    EXPECT_EQ(out.failed, std::vector<std::string>{});
    EXPECT_EQ(out.converted.size(), wavs.size());
    LocalFolder folder(dir.path().string());
    for (const std::string& wav : wavs) {
        SCOPED_TRACE(wav);
        EXPECT_FALSE(fs::exists(dir / wav));
        ASSERT_TRUE(fs::exists(dir / opusOf(wav)));
        EXPECT_LT(fs::file_size(dir / opusOf(wav)), 20 * 8000 * 4 / 8);
        std::string error;
        auto decoded = openOpusAudio(folder, opusOf(wav), error);
        ASSERT_TRUE(decoded) << error;
        EXPECT_NEAR(double(decoded->frames()), 20.0 * 8000, 160);
    }
}

// A call's frames changed on their way into the encoder, after the conversion has measured them.
class Damaged final : public CallAudio {
public:
    using Change = std::function<void(std::int16_t* frames, std::size_t count, std::uint64_t at,
                                      std::uint64_t total)>;
    Damaged(CallAudio& in, Change change) : in_(in), change_(std::move(change)) {}
    int channels() const override { return in_.channels(); }
    int rate() const override { return in_.rate(); }
    std::uint64_t frames() const override { return in_.frames(); }
    std::int64_t read(std::int16_t* out, std::size_t count) override {
        const std::int64_t got = in_.read(out, count);
        if (got > 0) {
            change_(out, static_cast<std::size_t>(got), pos_, frames());
            pos_ += static_cast<std::uint64_t>(got);
        }
        return got;
    }
    bool seek(std::uint64_t frame) override {
        pos_ = frame;
        return in_.seek(frame);
    }
    const std::string& error() const override { return in_.error(); }

private:
    CallAudio& in_;
    Change change_;
    std::uint64_t pos_ = 0;
};

// The same real call, its new file damaged in one way at a time: each refused, saying which lane
// or what length, and the WAV, its record and the folder left as they were. Undamaged, it
// converts.
TEST_F(RecordedCalls, ANewFileThatLostOrChangedALaneIsRefusedAndTheWavKept) {
    const Samples call = test::recordedCall(speaker(0), speaker(4), 30.0, 7, 0, -4);
    using Change = Damaged::Change;
    const auto lane = [](int c, std::function<std::int16_t(std::int16_t)> f) -> Change {
        return [=](std::int16_t* s, std::size_t n, std::uint64_t, std::uint64_t) {
            for (std::size_t i = 0; i < n; ++i)
                s[2 * i + c] = f(s[2 * i + c]);
        };
    };
    struct Case {
        const char* what;
        Change change;                         // the frames on their way in
        std::function<void(std::string&)> cut; // the file written
        const char* says;                      // empty: converted
    };
    const Case cases[] = {
        {"undamaged", {}, {}, ""},
        {"lane 2 silent", lane(1, [](std::int16_t) { return std::int16_t{0}; }), {}, "lane 2"},
        {"lane 1 at half its amplitude",
         lane(0, [](std::int16_t v) { return static_cast<std::int16_t>(v / 2); }),
         {},
         "lane 1"},
        {"lanes swapped",
         [](std::int16_t* s, std::size_t n, std::uint64_t, std::uint64_t) {
             for (std::size_t i = 0; i < n; ++i)
                 std::swap(s[2 * i], s[2 * i + 1]);
         },
         {},
         "lane 1"},
        {"the last third of lane 1 silent",
         [](std::int16_t* s, std::size_t n, std::uint64_t at, std::uint64_t total) {
             for (std::size_t i = 0; i < n; ++i)
                 if (at + i >= total * 2 / 3)
                     s[2 * i] = 0;
         },
         {},
         "lane 1"},
        {"its last pages missing",
         {},
         [](std::string& bytes) {
             std::vector<test::OggPage> pages = test::splitOggPages(bytes);
             pages.resize(pages.size() - 2);
             pages.back().flags |= test::OggPage::kLast;
             bytes = test::joinOggPages(pages);
         },
         "frames"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(dir.path()))
            fs::remove(e.path());
        const std::string wav = add(call, 0);
        const std::string wavBytes = test::readFile(dir / wav);
        const std::string record = test::readFile(dir / recordNameFor(wav));
        const CompressOutcome out =
            run([&](CallAudio& audio, CallFormat format, const std::string& path) {
                Damaged damaged(audio, c.change ? c.change : Change([](auto...) {}));
                std::string error = encodeCall(damaged, format, path);
                if (error.empty() && c.cut) {
                    std::string bytes = test::readFile(path);
                    c.cut(bytes);
                    test::writeFile(path, bytes);
                }
                return error;
            });
        if (!*c.says) {
            EXPECT_EQ(out.failed, std::vector<std::string>{});
            EXPECT_TRUE(fs::exists(dir / opusOf(wav)));
            continue;
        }
        ASSERT_EQ(out.failed.size(), 1u);
        EXPECT_NE(out.failed[0].find(wav), std::string::npos) << out.failed[0];
        EXPECT_NE(out.failed[0].find(c.says), std::string::npos) << out.failed[0];
        EXPECT_TRUE(out.converted.empty());
        EXPECT_EQ(test::readFile(dir / wav), wavBytes);
        EXPECT_EQ(test::readFile(dir / recordNameFor(wav)), record);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path()))
            names.push_back(e.path().filename());
        EXPECT_EQ(names.size(), 2u) << "nothing but the WAV and its record";
        EXPECT_TRUE(fs::is_empty(scratch.path()));
    }
}

} // namespace
} // namespace telq::archive
