// The capture writer's file handling with buffers handed to it as the completion handler hands
// them (no device): the file layout, the trailing-silence cut and a failing disk.
#include "CaptureRig.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace telq;
using namespace telq::test;

namespace {

constexpr WaveFormat kStereo16{1, 2, 8000, 32000, 4, 16, 0};
constexpr WaveFormat kMono8{1, 1, 11025, 11025, 1, 8, 0};

Bytes pattern(std::size_t n, unsigned seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 13 + seed) % 251 + 1);
    return b;
}

// The work file as CreateRecFile leaves it, without a device.
void createFile(CaptureRig& rig, const WaveFormat& format) {
    rig.control.m_stWFEX = format;
    rig.block().set(shm::RecWaveFormat_nAvgBytesPerSec, format.nAvgBytesPerSec);
    rig.control.RecFilePath = rig.dir / "rectmp/work.wav";
    rig.control.m_hMmio = std::make_unique<RiffWriter>(Clock::system(), rig.control.m_recFileIo);
    ASSERT_EQ(rig.control.m_hMmio->create(rig.control.RecFilePath, format),
              RiffWriter::CreateResult::Ok);
}

// Returned buffers of at most `bufferBytes` each, as the completion handler passes them.
void feed(CaptureRig& rig, const Bytes& data, std::size_t bufferBytes) {
    for (std::size_t at = 0; at < data.size(); at += bufferBytes) {
        Bytes chunk(data.begin() + static_cast<std::ptrdiff_t>(at),
                    data.begin() +
                        static_cast<std::ptrdiff_t>(std::min(data.size(), at + bufferBytes)));
        audio::WaveHeader h;
        h.lpData = chunk.data();
        h.dwBufferLength = static_cast<std::uint32_t>(bufferBytes);
        h.dwBytesRecorded = static_cast<std::uint32_t>(chunk.size());
        h.dwFlags = audio::WHDR_DONE | audio::WHDR_PREPARED;
        rig.control.RecWaveData(&h);
    }
}

} // namespace

TEST(CaptureWriter, FileLayoutForEvenAndOddData) {
    struct Case {
        WaveFormat format;
        std::size_t bytes;
    } cases[] = {{kStereo16, 96000 + 400}, {kMono8, 11025 * 3}, {kMono8, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        CaptureRig rig;
        createFile(rig, c.format);
        const Bytes data = pattern(c.bytes);
        feed(rig, data, c.format.nAvgBytesPerSec);
        ASSERT_EQ(rig.control.CloseRecFile(), 0);

        const WavSnapshot f = snapshot(rig.control.RecFilePath);
        const std::size_t pad = c.bytes & 1;
        ASSERT_EQ(f.fileLength, 46 + c.bytes + pad);
        Bytes header(f.bytes.begin(), f.bytes.begin() + 46);
        Bytes expected = {'R', 'I', 'F', 'F', 0,   0,   0,  0, 'W', 'A',
                          'V', 'E', 'f', 'm', 't', ' ', 18, 0, 0,   0};
        const auto fmt = c.format.toBytes();
        expected.insert(expected.end(), fmt.begin(), fmt.end());
        expected.insert(expected.end(), {'d', 'a', 't', 'a', 0, 0, 0, 0});
        const auto riff = static_cast<std::uint32_t>(38 + c.bytes + pad);
        const auto d = static_cast<std::uint32_t>(c.bytes);
        for (int i = 0; i < 4; ++i) {
            expected[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
            expected[42 + i] = static_cast<std::uint8_t>(d >> (8 * i));
        }
        EXPECT_EQ(header, expected);
        EXPECT_EQ(f.data(), data);
        if (pad) {
            EXPECT_EQ(f.bytes.back(), 0);
        }
        EXPECT_EQ(rig.control.m_stckData.cksize, c.bytes);
        EXPECT_EQ(rig.control.m_stckOutRIFF.cksize, riff);
        EXPECT_FALSE(rig.control.m_hMmio->isOpen());
    }
}

TEST(CaptureWriter, TrailingSilenceIsCutOnlyInModeZeroAndNotAfterTheMaximumLength) {
    constexpr const char* kTooShort = "録音ファイル作成エラー：録音データサイズ＜無音データサイズ";
    struct Case {
        int mode;
        int stopInterval;
        bool maxTimeOver;
        std::uint32_t captured; // D
        std::uint32_t kept;
        const char* box; // nullptr: none, the closing status is written
    } cases[] = {
        // 20 s at 8 kHz stereo 16-bit, interval 10.
        {0, 10, false, 640000, 320000, nullptr},
        {1, 10, false, 640000, 640000, nullptr},
        {2, 10, false, 640000, 640000, nullptr},
        {0, 10, true, 640000, 640000, nullptr},
        // Data of exactly the cut, and a cut longer than the recording: the file stays whole.
        {0, 10, false, 320000, 320000, kTooShort},
        {0, 11, false, 320000, 320000, kTooShort},
        {0, 1, false, 32000 + 3 * 4, 12, nullptr},
        // Interval 0 cuts nothing; a negative one too (it must not lengthen the file).
        {0, 0, false, 96000, 96000, nullptr},
        {0, -3, false, 96000, 96000, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " interval " << c.stopInterval
                                          << " max " << c.maxTimeOver << " D " << c.captured);
        CaptureRig rig;
        rig.setMode(c.mode, c.stopInterval);
        rig.control.m_bMaxTimeOver = c.maxTimeOver;
        rig.block().setText(shm::StatusMessage, "");
        createFile(rig, kStereo16);
        const Bytes data = pattern(c.captured);
        feed(rig, data, 32000);

        const int r = rig.control.CloseRecFile();
        const WavSnapshot f = snapshot(rig.control.RecFilePath);
        EXPECT_TRUE(f.exact());
        EXPECT_EQ(f.dataSize, c.kept);
        EXPECT_EQ(f.riffSize, 38 + c.kept);
        EXPECT_EQ(f.data(), Bytes(data.begin(), data.begin() + c.kept));
        EXPECT_EQ(rig.control.m_stckData.cksize, c.captured); // RecSec counts what was captured
        const std::int64_t nonVoiceLen = std::int64_t{32000} * c.stopInterval;
        if (c.box) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(rig.boxes(), std::vector<std::string>{c.box});
            EXPECT_EQ(rig.block().text(shm::StatusMessage), "");
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_TRUE(rig.boxes().empty());
            EXPECT_EQ(rig.block().text(shm::StatusMessage),
                      "in thread:mmioClose() WAVE ファイルをクローズしました。len=" +
                          std::to_string(46 + c.kept) +
                          "  NonVoiceLen=" + std::to_string(nonVoiceLen));
        }
    }
}

TEST(CaptureWriter, AFailingDiskIsToldOnceAndKeepsTheFileValid) {
    CaptureRig rig;
    std::atomic<bool> full{false};
    rig.control.m_recFileIo = fillableDisk(full);
    createFile(rig, kStereo16);

    const Bytes first = pattern(64000, 1), lost = pattern(96000, 2), later = pattern(32000, 3);
    feed(rig, first, 32000);
    full = true;
    feed(rig, lost, 32000);
    // Told by the recording thread, not by the handler that met the failure.
    EXPECT_TRUE(rig.boxes().empty());
    const WavSnapshot during = snapshot(rig.control.RecFilePath);
    EXPECT_TRUE(during.exact());
    EXPECT_EQ(during.dataSize, 64000u);
    full = false;
    feed(rig, later, 32000);

    ASSERT_EQ(rig.control.CloseRecFile(), 0);
    EXPECT_EQ(rig.boxes(), std::vector<std::string>{"録音ファイル作成エラー：mmioWrite, m_stWFEX"});
    const WavSnapshot f = snapshot(rig.control.RecFilePath);
    EXPECT_TRUE(f.exact());
    Bytes kept = first;
    kept.insert(kept.end(), later.begin(), later.end());
    EXPECT_EQ(f.data(), kept);
}

TEST(CaptureWriter, CloseWithoutAFileOrDeviceDoesNothing) {
    CaptureRig rig;
    EXPECT_EQ(rig.control.CloseRecFile(), 0);
    EXPECT_EQ(rig.control.StopRecDevice(), 0);
    EXPECT_TRUE(rig.boxes().empty());
    EXPECT_EQ(rig.block().text(shm::StatusMessage), "");
}
