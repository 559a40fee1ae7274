#include "archive/CallPicture.h"
#include "archive/Folder.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>

namespace telq::archive {
namespace {

using test::Bytes;

void writeBytes(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// 500 Hz at 8 kHz reaches exactly +1 and -1 every period.
double tone(std::size_t frame) {
    return std::sin(2 * std::numbers::pi * 500 * static_cast<double>(frame) / 8000);
}

// `frames` frames at 8 kHz of `bits` (8, 16 or 24); `lane(channel, frame)` in [-1, 1].
Bytes pcm(std::size_t frames, int channels, int bits,
          const std::function<double(int, std::size_t)>& lane) {
    Bytes b;
    for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) {
            const auto v = static_cast<std::int32_t>(std::lround(lane(c, f) * 16000));
            if (bits == 8)
                b.push_back(static_cast<std::uint8_t>(v / 256 + 128));
            else if (bits == 16)
                test::put16(b, static_cast<std::uint16_t>(v));
            else
                for (int i = 0; i < 3; ++i)
                    b.push_back(static_cast<std::uint8_t>((v * 256) >> (8 * i)));
        }
    return b;
}

// A second of a call: the far party silent for the first half and then speaking, the near party
// speaking all through at a quieter level.
double farThenNear(int channel, std::size_t f) {
    if (channel == 0)
        return f < 4000 ? 0 : tone(f);
    return tone(f) / 4;
}

TEST(CallPicture, EachLaneShowsItsPartyColumnByColumnInEveryFormat) {
    struct Case {
        int bits;
        int tolerance; // what the format's resolution loses of the level
    };
    for (const Case c : {Case{16, 0}, Case{24, 0}, Case{8, 256}}) {
        SCOPED_TRACE(c.bits);
        test::TempDir dir;
        test::WavSpec spec;
        spec.bits = static_cast<std::uint16_t>(c.bits);
        writeBytes(dir / "call.wav", test::wavBytes(pcm(8000, 2, c.bits, farThenNear), spec));
        std::string error;
        auto picture = drawCall(dir / "call.wav", 4, error);
        ASSERT_TRUE(picture) << error;
        EXPECT_EQ(picture->durationMs, 1000);
        ASSERT_EQ(picture->far.size(), 4u);
        ASSERT_EQ(picture->near.size(), 4u);
        for (int col = 0; col < 4; ++col) {
            SCOPED_TRACE(col);
            const int far = col < 2 ? 0 : 16000;
            EXPECT_NEAR(picture->far[col].low, -far, c.tolerance);
            EXPECT_NEAR(picture->far[col].high, far, c.tolerance);
            EXPECT_NEAR(picture->near[col].low, -4000, c.tolerance);
            EXPECT_NEAR(picture->near[col].high, 4000, c.tolerance);
        }
    }
}

TEST(CallPicture, TheCallsSoundDrawsWhatItsFileDraws) {
    // Column bounds that fall inside frames, in each format and with a header that claims more
    // than the file holds.
    struct Case {
        int channels, bits;
        bool lying;
    };
    for (const Case c :
         {Case{2, 16, false}, Case{2, 24, false}, Case{1, 8, false}, Case{2, 16, true}}) {
        SCOPED_TRACE(testing::Message() << c.channels << "ch " << c.bits << " bit " << c.lying);
        test::TempDir dir;
        test::WavSpec spec;
        spec.channels = static_cast<std::uint16_t>(c.channels);
        spec.bits = static_cast<std::uint16_t>(c.bits);
        Bytes file = test::wavBytes(pcm(12345, c.channels, c.bits, farThenNear), spec);
        if (c.lying)
            file.resize(file.size() - 5001);
        writeBytes(dir / "call.wav", file);
        std::string error;
        const auto fromFile = drawCall(dir / "call.wav", 977, error);
        ASSERT_TRUE(fromFile) << error;
        LocalFolder folder(dir.path().string());
        auto audio = openCallAudio(folder, "call.wav", error);
        ASSERT_TRUE(audio) << error;
        std::vector<std::int16_t> some(100 * static_cast<std::size_t>(c.channels));
        ASSERT_EQ(audio->read(some.data(), 100), 100); // drawn from the start all the same
        const auto fromSound = drawCall(*audio, 977, error);
        ASSERT_TRUE(fromSound) << error;
        EXPECT_EQ(fromSound->durationMs, fromFile->durationMs);
        for (std::size_t col = 0; col < 977; ++col) {
            EXPECT_EQ(fromSound->far[col].low, fromFile->far[col].low) << col;
            EXPECT_EQ(fromSound->far[col].high, fromFile->far[col].high) << col;
            EXPECT_EQ(fromSound->near[col].low, fromFile->near[col].low) << col;
            EXPECT_EQ(fromSound->near[col].high, fromFile->near[col].high) << col;
        }
    }
}

TEST(CallPicture, AMonoFileDrawsBothLanesAlikeAndSpareColumnsStaySilent) {
    test::TempDir dir;
    test::WavSpec spec;
    spec.channels = 1;
    // Three frames across five columns: no column may read past the sound or stay undrawn wrong.
    writeBytes(dir / "mono.wav",
               test::wavBytes(
                   pcm(3, 1, 16, [](int, std::size_t f) { return f == 1 ? -0.5 : 0.25; }), spec));
    std::string error;
    auto picture = drawCall(dir / "mono.wav", 5, error);
    ASSERT_TRUE(picture) << error;
    ASSERT_EQ(picture->far.size(), 5u);
    int low = 0, high = 0;
    for (int col = 0; col < 5; ++col) {
        EXPECT_EQ(picture->far[col].low, picture->near[col].low);
        EXPECT_EQ(picture->far[col].high, picture->near[col].high);
        low = std::min<int>(low, picture->far[col].low);
        high = std::max<int>(high, picture->far[col].high);
        EXPECT_LE(picture->far[col].low, picture->far[col].high);
    }
    EXPECT_EQ(low, -8000);
    EXPECT_EQ(high, 4000);
}

TEST(CallPicture, AHeaderThatLiesAboutItsLengthIsDrawnFromWhatTheFileHolds) {
    struct Case {
        std::uint32_t stated; // data bytes the header states; the file holds 8000 frames
        std::int64_t durationMs;
        int farLastColumn; // the far party speaks in the second half of the whole file
    };
    const Case cases[] = {
        {0, 1000, 16000},         // a writer that was killed before it wrote a length
        {80000 * 4, 1000, 16000}, // a length it meant to reach
        {4000 * 4, 500, 0},       // a recording cut short: the bytes after it are not the call
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stated);
        test::TempDir dir;
        Bytes file = test::wavBytes(pcm(8000, 2, 16, farThenNear));
        test::set32(file, 42, c.stated);
        test::set32(file, 4, c.stated + 38);
        file.push_back(0x55); // a frame cut in half at the end
        writeBytes(dir / "cut.wav", file);
        std::string error;
        auto picture = drawCall(dir / "cut.wav", 4, error);
        ASSERT_TRUE(picture) << error;
        EXPECT_EQ(picture->durationMs, c.durationMs);
        EXPECT_EQ(picture->far[0].high, 0);
        EXPECT_EQ(picture->far[3].high, c.farLastColumn);
        EXPECT_EQ(picture->near[3].low, -4000);
    }
}

TEST(CallPicture, WhatIsNoPcmWavIsRefusedWithTheReason) {
    test::TempDir dir;
    test::WavSpec alaw;
    alaw.tag = 6;
    alaw.bits = 8;
    writeBytes(dir / "alaw.wav", test::wavBytes(Bytes(800, 0xD5), alaw));
    writeBytes(dir / "text.wav", Bytes{'h', 'e', 'l', 'l', 'o'});
    for (const char* name : {"alaw.wav", "text.wav", "missing.wav"}) {
        SCOPED_TRACE(name);
        std::string error;
        EXPECT_FALSE(drawCall(dir / name, 100, error));
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
} // namespace telq::archive
