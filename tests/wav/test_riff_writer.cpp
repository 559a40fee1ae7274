/*
 * Drives RiffWriter through create, append and finish, then compares the file byte for byte with
 * one assembled independently, and in places with what the WAV header check accepts. Real files
 * serve for layout and growth. For full disks, sync timing and sizes near 2 and 4 GB, the file
 * calls are replaced by FillingDisk or NullDisk, whose callbacks point back at the disk object, so
 * the disk has to outlive the writer.
 */
#include "WavTestFiles.h"
#include "core/RiffWriter.h"
#include "core/WavReader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

using telq::ManualClock;
using telq::RiffFileIo;
using telq::RiffWriter;
using telq::WaveFormat;
using namespace wavtest;

namespace {

const WaveFormat kStereo16{1, 2, 8000, 32000, 4, 16, 0};
// One second is an odd 11025 bytes, which brings the pad byte into play.
const WaveFormat kMono8{1, 1, 11025, 11025, 1, 8, 0};

// The finished recording, built from the layout table rather than from the writer.
Bytes expectedFile(const WaveFormat& f, const Bytes& data, std::uint32_t kept) {
    const std::uint32_t pad = kept & 1u;
    Bytes b;
    put(b, "RIFF");
    // The size counts what follows its own field: 4 for WAVE, 8 + 18 for the format chunk and 8
    // for the data header make 38. With 9 bytes kept and one pad byte it is 48, in a file of 56
    // bytes.
    put32(b, 38 + kept + pad);
    put(b, "WAVEfmt ");
    put32(b, 18);
    put16(b, f.wFormatTag);
    put16(b, f.nChannels);
    put32(b, f.nSamplesPerSec);
    put32(b, f.nAvgBytesPerSec);
    put16(b, f.nBlockAlign);
    put16(b, f.wBitsPerSample);
    put16(b, f.cbSize);
    put(b, "data");
    // The data size leaves the pad byte out, although the RIFF size includes it.
    put32(b, kept);
    b.insert(b.end(), data.begin(), data.begin() + kept);
    if (pad)
        b.push_back(0);
    return b;
}

struct FinishCase {
    const char* label;
    WaveFormat format;
    std::uint32_t captured;
    std::optional<std::int64_t> cut; // nullopt: finished without a cut
    RiffWriter::FinishResult result;
    // Captured bytes less the cut, which is first rounded down to whole blocks: 16 captured, cut
    // 6, block 4 removes 4 and keeps 12. A refused or negative cut keeps everything.
    std::uint32_t kept;
};

void PrintTo(const FinishCase& c, std::ostream* os) {
    *os << c.label;
}

using R = RiffWriter::FinishResult;
const FinishCase kFinishCases[] = {
    {"even data, no cut", kStereo16, 64000, std::nullopt, R::Ok, 64000},
    {"odd data gets a zero pad byte", kMono8, 11025, std::nullopt, R::Ok, 11025},
    {"no data", kStereo16, 0, std::nullopt, R::Ok, 0},
    {"20 s cut by 10 s", kStereo16, 640000, 320000, R::Ok, 320000},
    {"odd data cut to even", kMono8, 3 * 11025, 11025, R::Ok, 2 * 11025},
    {"even data cut to odd keeps a pad", kMono8, 20, 11, R::Ok, 9},
    {"cut rounded down to whole blocks", kStereo16, 16, 6, R::Ok, 12},
    {"cut equal to the data is refused", kStereo16, 64000, 64000, R::DataNotLongerThanCut, 64000},
    {"cut longer than the data is refused", kMono8, 5, 11025, R::DataNotLongerThanCut, 5},
    {"nothing to cut from no data", kStereo16, 0, 0, R::DataNotLongerThanCut, 0},
    {"negative cut cuts nothing", kStereo16, 32, -8, R::Ok, 32},
};

class Finish : public testing::TestWithParam<FinishCase> {};

TEST_P(Finish, LeavesTheExactLayout) {
    const FinishCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("rec.wav");
    const Bytes data = samples(c.captured);

    RiffWriter w;
    ASSERT_EQ(w.create(path, c.format), RiffWriter::CreateResult::Ok);
    // One-second buffers, the last one partial, as the capture hands them back.
    const std::size_t second = c.format.nAvgBytesPerSec;
    // With nothing captured the loop doesn't run, and the file is finished straight after create.
    for (std::size_t at = 0; at < data.size(); at += second)
        ASSERT_EQ(w.append(data.data() + at, std::min(second, data.size() - at)),
                  RiffWriter::AppendResult::Ok);

    // A refused cut still closes the file and leaves a complete recording, so the checks below
    // hold for those cases as well.
    EXPECT_EQ(c.cut ? w.finishWithCut(*c.cut) : w.finish(), c.result);
    EXPECT_FALSE(w.isOpen());
    EXPECT_EQ(w.capturedBytes(), c.captured); // the recording's length comes from D
    EXPECT_EQ(w.headerDataBytes(), c.kept);

    const Bytes file = readFile(path);
    // expectedFile copies the first kept bytes, so this also proves that a cut takes samples off
    // the end and not the start.
    EXPECT_EQ(file, expectedFile(c.format, data, c.kept));
    EXPECT_EQ(w.fileLength(), file.size());

    // The player takes what the recorder wrote, except a RIFF size of 40 or less (no samples).
    const auto check = telq::checkWavHeader(file);
    if (file.size() <= 48) {
        EXPECT_EQ(check.result, -3);
        return;
    }
    ASSERT_EQ(check.result, 0);
    EXPECT_EQ(check.header.dataOffset, 46u);
    EXPECT_EQ(check.header.dataLength, c.kept);
    EXPECT_EQ(check.header.format, c.format);
}

INSTANTIATE_TEST_SUITE_P(Cases, Finish, testing::ValuesIn(kFinishCases));

TEST(RiffWriterGrowing, IsAValidWavAfterEveryAppend) {
    TempDir dir;
    const std::string path = dir.file("rec.wav");
    RiffWriter w;
    ASSERT_EQ(w.create(path, kMono8), RiffWriter::CreateResult::Ok);
    const Bytes data = samples(301);
    std::size_t written = 0;
    // Running totals are 0, 100, 101 and 301, so an empty append and odd lengths are both covered.
    for (std::size_t size : {0u, 100u, 1u, 200u}) {
        ASSERT_EQ(w.append(data.data() + written, size), RiffWriter::AppendResult::Ok);
        written += size;
        const Bytes file = readFile(path);
        ASSERT_EQ(file.size(), 46 + written);
        // No pad byte is written while recording: at 101 data bytes the file has 147 and the RIFF
        // size is 139, odd as it is.
        EXPECT_EQ(get32(file, 4), file.size() - 8);
        EXPECT_EQ(get32(file, 42), written);
        EXPECT_EQ(telq::checkWavHeader(file).result, written > 2 ? 0 : -3);
    }
    EXPECT_EQ(w.capturedBytes(), 301u);
}

TEST(RiffWriterCreate, ReplacesAnOldFileAndReportsAnOpenFailure) {
    TempDir dir;
    const std::string path = dir.file("rec.wav");
    std::FILE* old = std::fopen(path.c_str(), "wb");
    ASSERT_NE(old, nullptr);
    // These 48 bytes are longer than the 46-byte header, so a create that didn't empty the file
    // would leave two of them at the end.
    std::fputs("an older, longer recording that must not survive", old);
    std::fclose(old);

    RiffWriter w;
    ASSERT_EQ(w.create(path, kStereo16), RiffWriter::CreateResult::Ok);
    // The header is already on disk before the first append, with a data size of 0.
    EXPECT_EQ(readFile(path), expectedFile(kStereo16, {}, 0));

    RiffWriter missing;
    EXPECT_EQ(missing.create(dir.file("no-such-folder/rec.wav"), kStereo16),
              RiffWriter::CreateResult::OpenFailed);
    EXPECT_EQ(missing.lastErrno(), ENOENT);
    EXPECT_EQ(missing.finish(), R::NotOpen);
}

TEST(RiffWriterCreate, FullDeviceFailsOnTheHeaderAndIsNotRemoved) {
    struct stat before {};
    if (::stat("/dev/full", &before) != 0 || !S_ISCHR(before.st_mode))
        GTEST_SKIP() << "no /dev/full";
    RiffWriter w;
    EXPECT_EQ(w.create("/dev/full", kStereo16), RiffWriter::CreateResult::HeaderWriteFailed);
    EXPECT_EQ(w.lastErrno(), ENOSPC);
    EXPECT_FALSE(w.isOpen());
    struct stat after {};
    ASSERT_EQ(::stat("/dev/full", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_mode, before.st_mode); // a device keeps its rights: it is no recording
}

// A disk that takes writes up to `room` bytes past the header and then fills up halfway through
// a buffer; every call is passed on to the real file.
struct FillingDisk {
    // May be changed in mid-test: the callbacks read it through this at each write, so raising it
    // frees space for a writer already open.
    std::uint64_t room = 0;
    int syncs = 0;
    RiffFileIo io() {
        RiffFileIo real = RiffFileIo::posix();
        return {[this, real](int fd, const void* d, std::size_t n, off_t off) -> ssize_t {
                    // The header lies below this limit whatever the room, so it can be rewritten
                    // even when the disk is full.
                    const auto limit = static_cast<off_t>(RiffWriter::kHeaderSize + room);
                    if (off + static_cast<off_t>(n) <= limit)
                        return real.pwrite(fd, d, n, off);
                    // A short write, as a real disk gives: the count returned is smaller than n,
                    // and a further write starting at the limit then fails with ENOSPC.
                    if (off < limit)
                        return real.pwrite(fd, d, static_cast<std::size_t>(limit - off), off);
                    errno = ENOSPC;
                    return -1;
                },
                [this, real](int fd) {
                    ++syncs;
                    return real.fdatasync(fd);
                },
                real.ftruncate};
    }
};

TEST(RiffWriterDiskFull, ReportsOnceLosesTheBufferAndKeepsAValidFile) {
    TempDir dir;
    const std::string path = dir.file("rec.wav");
    FillingDisk disk;
    // The data may reach offset 196. The first 100 bytes end at 146, so 50 bytes of the second
    // buffer fit and the rest is refused.
    disk.room = 150;
    RiffWriter w(telq::Clock::system(), disk.io());
    ASSERT_EQ(w.create(path, kMono8), RiffWriter::CreateResult::Ok);
    const Bytes a = samples(100, 1), b = samples(100, 2), c = samples(100, 3);

    using A = RiffWriter::AppendResult;
    EXPECT_EQ(w.append(a.data(), a.size()), A::Ok);
    EXPECT_EQ(w.append(b.data(), b.size()), A::Failed); // half of it fitted
    EXPECT_EQ(w.lastErrno(), ENOSPC);
    // The half buffer is gone again: the file is back to 146 bytes and its header counts 100.
    EXPECT_EQ(readFile(path), expectedFile(kMono8, a, 100));
    // A failure straight after another has its own result, so a caller can report the first one
    // and keep quiet about the rest.
    EXPECT_EQ(w.append(b.data(), b.size()), A::FailedAgain);

    disk.room = 1000; // space freed: the recording goes on without the lost buffers
    EXPECT_EQ(w.append(c.data(), c.size()), A::Ok);
    // Buffer b counts twice, because both attempts to append it failed.
    EXPECT_EQ(w.lostBytes(), 200u);
    EXPECT_EQ(w.finish(), R::Ok);
    Bytes kept = a;
    kept.insert(kept.end(), c.begin(), c.end());
    EXPECT_EQ(readFile(path), expectedFile(kMono8, kept, 200));
}

TEST(RiffWriterDiskFull, FailedFinishKeepsTheLastGoodHeader) {
    TempDir dir;
    const std::string path = dir.file("rec.wav");
    FillingDisk disk;
    // Just enough for the five data bytes, which end at offset 51; the pad byte finish needs would
    // be the first past the limit.
    disk.room = 5;
    RiffWriter w(telq::Clock::system(), disk.io());
    ASSERT_EQ(w.create(path, kMono8), RiffWriter::CreateResult::Ok);
    const Bytes a = samples(5);
    ASSERT_EQ(w.append(a.data(), a.size()), RiffWriter::AppendResult::Ok);
    EXPECT_EQ(w.finish(), R::WriteFailed); // no room for the pad byte
    Bytes growing = expectedFile(kMono8, a, 5);
    growing.pop_back(); // no pad byte yet
    // 38 + 5, the size without the pad byte that expectedFile counted in.
    set32(growing, 4, 43);
    EXPECT_EQ(readFile(path), growing);
    EXPECT_EQ(telq::checkWavHeader(growing).result, 0);
}

// Counts syncs and writes nothing; lets a test reach sizes no test disk would hold.
struct NullDisk {
    int syncs = 0;
    RiffFileIo io() {
        // Claims that all bytes were written, so the writer's counters advance while the file on
        // disk gets nothing. Tests using this disk can check the writer's own figures but not file
        // contents.
        return {[](int, const void*, std::size_t n, off_t) { return static_cast<ssize_t>(n); },
                [this](int) {
                    ++syncs;
                    return 0;
                },
                [](int, off_t) { return 0; }};
    }
};

TEST(RiffWriterSync, SyncsOncePerSecondOfWallTimeAcrossTickWrap) {
    TempDir dir;
    telq::ManualClock clock;
    NullDisk disk;
    RiffWriter w(clock, disk.io());
    // Set before create, so that the writer doesn't first see some other time.
    clock.setTick(0xFFFFFC00u); // 1024 ms before the 32-bit tick wraps
    ASSERT_EQ(w.create(dir.file("rec.wav"), kStereo16), RiffWriter::CreateResult::Ok);
    const Bytes buffer(4);

    struct Step {
        std::uint32_t advanceMs;
        int syncsAfter;
    };
    // The advances add up to 0, 500, 999, 1000, 1999, 2999 and 5999 ms. Syncs fall at 1000, 2999
    // and 5999: 999 ms after the first is too early, and a gap of 3000 ms brings one sync, not
    // three. The tick wraps at 1024 ms, between the fourth and fifth step, so elapsed time has to
    // come out right across the wrap.
    const Step steps[] = {{0, 0}, {500, 0}, {499, 0}, {1, 1}, {999, 1}, {1000, 2}, {3000, 3}};
    std::uint32_t tick = 0xFFFFFC00u;
    for (const Step& s : steps) {
        tick += s.advanceMs;
        clock.setTick(tick);
        ASSERT_EQ(w.append(buffer.data(), buffer.size()), RiffWriter::AppendResult::Ok);
        EXPECT_EQ(disk.syncs, s.syncsAfter) << "at tick " << tick;
    }
    EXPECT_EQ(w.finish(), R::Ok);
    // Finishing syncs once more, though no time has passed since the last one.
    EXPECT_EQ(disk.syncs, 4);
}

// Has to return void for ASSERT_EQ. A failed append ends this helper but not the test that called
// it.
void appendZeros(RiffWriter& w, std::uint64_t total) {
    static const Bytes chunk(1 << 20);
    while (total > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(total, chunk.size()));
        ASSERT_EQ(w.append(chunk.data(), n), RiffWriter::AppendResult::Ok);
        total -= n;
    }
}

TEST(RiffWriterLimits, CutRefusedAtTwoGigabytesAndDataStopsBeforeFourGigabytes) {
    TempDir dir;
    NullDisk disk;
    {
        RiffWriter w(telq::Clock::system(), disk.io());
        ASSERT_EQ(w.create(dir.file("a.wav"), kMono8), RiffWriter::CreateResult::Ok);
        appendZeros(w, 2147483647ull - 46); // odd: with its pad byte one over the limit
        // The length before the cut decides: cutting would leave 2147472576 bytes, well below the
        // limit, yet the cut is refused and all the data stays.
        EXPECT_EQ(w.finishWithCut(11025), R::FileTooLarge);
        EXPECT_EQ(w.headerDataBytes(), 2147483601u);
    }
    {
        RiffWriter w(telq::Clock::system(), disk.io());
        ASSERT_EQ(w.create(dir.file("b.wav"), kMono8), RiffWriter::CreateResult::Ok);
        appendZeros(w, 2147483646ull - 46); // even: one byte under the limit
        EXPECT_EQ(w.finishWithCut(11025), R::Ok);
        EXPECT_EQ(w.headerDataBytes(), 2147483600u - 11025);
    }
    {
        RiffWriter w(telq::Clock::system(), disk.io());
        ASSERT_EQ(w.create(dir.file("c.wav"), kMono8), RiffWriter::CreateResult::Ok);
        // This is 4294967256, an even number. One byte more would need a pad byte too, and 38 +
        // 4294967257 + 1 is exactly 2^32, which a 32-bit RIFF size can't hold.
        const std::uint64_t max = 0xFFFFFFFFull - 38 - 1; // RIFF size with pad still fits
        appendZeros(w, max);
        const std::uint8_t one = 0;
        EXPECT_EQ(w.append(&one, 1), RiffWriter::AppendResult::Failed);
        EXPECT_EQ(w.lastErrno(), EFBIG);
        // The refused byte is not counted as captured.
        EXPECT_EQ(w.capturedBytes(), max);
        EXPECT_EQ(w.finish(), R::Ok);
        // 4294967302 doesn't fit in 32 bits, so the file length has to be kept in a wider type
        // than the sizes in the header.
        EXPECT_EQ(w.fileLength(), 46 + max);
    }
}

} // namespace
