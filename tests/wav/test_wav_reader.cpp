/*
 * Feeds small WAV files built in memory to two readers. checkWavHeader is strict about sizes and
 * answers with a numbered result and a text; walkWavChunks goes from chunk to chunk through a read
 * callback and still finds the data when its length is wrong. The builders make a sound file,
 * with32 and withText spoil one field of a copy, and tables pair each file with the expected
 * answer. Offsets in the tables follow from the builders' layout, so changing wav() shifts them.
 */
#include "WavTestFiles.h"
#include "core/WavReader.h"

#include <gtest/gtest.h>

#include <memory>

using telq::checkWavHeader;
using telq::walkWavChunks;
using telq::WavChunks;
using telq::WavHeaderCheck;
namespace text = telq::wavtext;
using namespace wavtest;

namespace {

Bytes chunk(std::string_view id, const Bytes& body, bool padOdd = true) {
    Bytes b;
    put(b, id);
    // The length leaves the pad byte out. With padOdd off, an odd body is followed directly by the
    // next chunk, which lets a test place an id at an odd offset.
    put32(b, static_cast<std::uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    if (padOdd && body.size() % 2)
        b.push_back(0);
    return b;
}

// RIFF/WAVE with an 8 kHz stereo 16-bit format chunk of `fmtSize` bytes, the chunks `between`,
// then a data chunk of `dataLen` sample bytes; the RIFF size matches the whole file.
Bytes wav(std::uint32_t fmtSize = 18, const Bytes& between = {}, std::string_view dataId = "data",
          std::uint32_t dataLen = 8) {
    Bytes fmt;
    put16(fmt, 1);
    put16(fmt, 2);
    put32(fmt, 8000);
    put32(fmt, 32000);
    put16(fmt, 4);
    put16(fmt, 16);
    // Cuts or fills up the 16 bytes above: 14 drops the bits per sample, 18 adds a zero cbSize, 40
    // makes room for the extensible fields.
    fmt.resize(fmtSize, 0);
    Bytes b;
    put(b, "RIFF");
    // Holds the place; the real size is set at the end, when the length is known. The format body
    // starts at 20, so with 18 bytes the data header is at 38 and the samples are at 46.
    put32(b, 0);
    put(b, "WAVE");
    const Bytes f = chunk("fmt ", fmt);
    b.insert(b.end(), f.begin(), f.end());
    b.insert(b.end(), between.begin(), between.end());
    const Bytes d = chunk(dataId, samples(dataLen));
    b.insert(b.end(), d.begin(), d.end());
    set32(b, 4, static_cast<std::uint32_t>(b.size() - 8));
    return b;
}

Bytes with32(Bytes b, std::size_t at, std::uint32_t v) {
    set32(b, at, v);
    return b;
}
// Overwrites in place without growing the file, so at plus the length of id must not pass its end.
Bytes withText(Bytes b, std::size_t at, std::string_view id) {
    std::copy(id.begin(), id.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
}

// Checks a copy in a buffer of exactly the file's size, so that the sanitizer sees any read
// past the end.
WavHeaderCheck check(const Bytes& file) {
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[file.size()]);
    std::copy(file.begin(), file.end(), exact.get());
    return checkWavHeader({exact.get(), file.size()});
}

struct ReaderCase {
    const char* label;
    Bytes file;
    std::int32_t result;
    std::string_view text;
    // Compared only for files that are accepted, so refused cases leave both data fields at zero.
    std::size_t dataOffset = 0;
    std::uint32_t dataLength = 0;
};

void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.label;
}

std::vector<ReaderCase> readerCases() {
    // As the body of a LIST chunk this starts at 44, which puts its "data" at 46, the length 2 at
    // 50 and the bytes at 54. The check is expected to stop there, because it looks for the id
    // byte by byte and not chunk by chunk.
    const Bytes listWithData = {'a', 'b', 'd', 'a', 't', 'a', 2, 0, 0, 0, 'z', 'z'};
    const Bytes recorderFile = wav();
    const Bytes first20(recorderFile.begin(), recorderFile.begin() + 20);
    // The plain file has 54 bytes, so its RIFF size is 46 and 47 already points past the end,
    // while a smaller size passes from 41 up. The search for the data id ends at offset 135: a
    // 91-byte LIST body after a 16-byte format puts it there (36 + 8 + 91), and one of 92 bytes
    // gives -7.
    return {
        {"recorder file, 18-byte fmt", wav(), 0, {}, 46, 8},
        {"16-byte fmt", wav(16), 0, {}, 44, 8},
        {"fact after a 16-byte fmt", wav(16, chunk("fact", Bytes(4))), 0, {}, 56, 8},
        {"odd fact with its pad byte", wav(16, chunk("fact", Bytes(3))), 0, {}, 56, 8},
        {"odd data size", wav(18, {}, "data", 5), 0, {}, 46, 5},
        {"DATA", wav(18, {}, "DATA"), 0, {}, 46, 8},
        {"wave and FMT ", withText(withText(wav(), 8, "wave"), 12, "FMT "), 0, {}, 46, 8},
        {"RIFF size 41", with32(wav(), 4, 41), 0, {}, 46, 8},
        {"data id at the last position searched",
         wav(16, chunk("LIST", Bytes(91, 'x'), false)),
         0,
         {},
         143,
         8},
        {"first data id met, inside another chunk",
         wav(16, chunk("LIST", listWithData)),
         0,
         {},
         54,
         2},
        {"data id one past the search", wav(16, chunk("LIST", Bytes(92, 'x'))), -7, {}},
        {"empty file", {}, -2, text::kNotRiff},
        {"RIFX", withText(wav(), 0, "RIFX"), -2, text::kNotRiff},
        {"RIFF size 40", with32(wav(), 4, 40), -3, text::kNotWavFile},
        {"RIFF size one past the end", with32(wav(), 4, 47), -3, text::kNotWavFile},
        {"RIFF size huge", with32(wav(), 4, 0xFFFFFFFF), -3, text::kNotWavFile},
        {"Wave", withText(wav(), 8, "Wave"), -4, text::kNotWave},
        {"fmt without its space", withText(wav(), 12, "fmtx"), -5, text::kNotFmt},
        {"format tag 3", with32(wav(), 20, 0x00020003), -6, text::kNotPcm},
        {"fact size huge", with32(wav(16, chunk("fact", Bytes(4))), 40, 0xFFFFFFF0), -3,
         text::kNotWavFile},
        {"data size one past the end", with32(wav(), 42, 9), -3, text::kNotWavFile},
        {"data size huge", with32(wav(), 42, 0xFFFFFFFF), -3, text::kNotWavFile},
        {"no data chunk before the end", wav(16, chunk("LIST", Bytes(20, 'x')), "junk"), -3,
         text::kNotWavFile},
        {"shorter than the header", with32(first20, 4, 100), -3, text::kNotWavFile},
    };
}

class WavHeaderCases : public testing::TestWithParam<ReaderCase> {};

TEST_P(WavHeaderCases, ResultTextAndData) {
    const ReaderCase& c = GetParam();
    const WavHeaderCheck r = check(c.file);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.text, c.text);
    if (c.result != 0)
        return;
    EXPECT_EQ(r.header.dataOffset, c.dataOffset);
    EXPECT_EQ(r.header.dataLength, c.dataLength);
    EXPECT_EQ(r.header.riffSize, get32(c.file, 4));
}

INSTANTIATE_TEST_SUITE_P(Files, WavHeaderCases, testing::ValuesIn(readerCases()));

TEST(WavHeader, ReadsTheFormatAndIgnoresBytesPastSixteen) {
    const WavHeaderCheck r = check(wav(16)); // bytes 36-37 hold "da", not cbSize
    ASSERT_EQ(r.result, 0);
    // Taking "da" for cbSize would give 0x6164 here instead of 0.
    EXPECT_EQ(r.header.format, (telq::WaveFormat{1, 2, 8000, 32000, 4, 16, 0}));
}

TEST(WavHeader, EveryTruncationIsRefused) {
    // 62 bytes, the last one a pad byte. Without it the file is still refused, because the RIFF
    // size of 54 counts it and only 53 bytes would follow.
    const Bytes whole = wav(16, chunk("fact", Bytes(4)), "data", 5);
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        const WavHeaderCheck r = check(Bytes(whole.begin(), whole.begin() + n));
        // With fewer than four bytes the RIFF id itself is incomplete, which gives -2; after that
        // the size can't be met.
        EXPECT_EQ(r.result, n < 4 ? -2 : -3);
    }
    EXPECT_EQ(check(whole).result, 0);
}

// The chunk walk the index, the call's picture, the desktop player and the repair go through,
// over a copy of exactly the file's size: what each caller takes from a file that is cut off,
// odd, or made to lead a reader astray.
struct WalkCase {
    const char* label;
    Bytes file;
    WavChunks::Result result;
    bool hasFormat = false;
    std::uint64_t dataOffset = 0;
    // The sample bytes really present, whatever the length field claims: a claim of 0x7FFFFFFF in
    // the plain file still gives 8.
    std::uint64_t dataHeld = 0;
};

WavChunks walk(const Bytes& file, int* reads = nullptr) {
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[file.size()]);
    std::copy(file.begin(), file.end(), exact.get());
    const std::uint8_t* bytes = exact.get();
    return walkWavChunks(file.size(), [&](std::uint64_t offset, std::span<std::uint8_t> out) {
        if (reads)
            ++*reads;
        // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that
        // could overflow for a huge offset.
        if (offset > file.size() || out.size() > file.size() - offset)
            ADD_FAILURE() << "read " << out.size() << " bytes at " << offset << " of "
                          << file.size();
        else
            std::copy(bytes + offset, bytes + offset + out.size(), out.data());
        // Reports success even after a bad range, so the walk runs on and the test fails through
        // ADD_FAILURE rather than through a ReadError.
        return true;
    });
}

TEST(WavChunkWalk, HostileAndCutOffFiles) {
    using R = WavChunks::Result;
    const Bytes whole = wav();
    const Bytes fmtHeaderOnly(whole.begin(), whole.begin() + 28); // ends before its byte rate
    Bytes fmtCut(whole.begin(), whole.begin() + 36);              // 16 of its 18 bytes
    Bytes manyChunks = wav(16);
    // Keeps just the RIFF header and the format chunk; the empty chunks and the data chunk are
    // added behind them.
    manyChunks.resize(36);
    // Ten chunks beyond the limit, so the walk has to give up before it reaches the data chunk.
    // The limit bounds the work a file full of empty chunks can cause.
    for (int i = 0; i < telq::kMaxWavChunks + 10; ++i) {
        const Bytes c = chunk("junk", {});
        manyChunks.insert(manyChunks.end(), c.begin(), c.end());
    }
    const Bytes d = chunk("data", samples(4));
    manyChunks.insert(manyChunks.end(), d.begin(), d.end());
    // Unlike checkWavHeader, the walk takes neither "wave" nor "DATA". Sixteen format bytes are
    // enough for hasFormat even if the chunk claims more, and a 14-byte format still lets the data
    // be found, at 42. A data length of 0 means everything up to the end.
    const WalkCase cases[] = {
        {"recorder file", whole, R::Found, true, 46, 8},
        {"empty", {}, R::NotWav},
        {"eleven bytes", Bytes(whole.begin(), whole.begin() + 11), R::NotWav},
        {"RIFX", withText(whole, 0, "RIFX"), R::NotWav},
        {"wave in lower case", withText(whole, 8, "wave"), R::NotWav},
        {"header alone", Bytes(whole.begin(), whole.begin() + 12), R::NoData},
        {"a chunk header cut in half", Bytes(whole.begin(), whole.begin() + 16), R::NoData},
        {"fmt cut after 8 of its bytes", fmtHeaderOnly, R::NoData},
        {"fmt cut after 16 bytes", fmtCut, R::NoData, true},
        {"fmt of 14 bytes", wav(14), R::Found, false, 42, 8},
        {"fmt length past the end", with32(whole, 16, 0xFFFFFFF0), R::NoData, true},
        {"odd chunk with its pad byte", wav(18, chunk("LIST", Bytes(3, 'x'))), R::Found, true, 58,
         8},
        {"odd data length", wav(18, {}, "data", 5), R::Found, true, 46, 5},
        {"data length 0: up to the end", with32(whole, 42, 0), R::Found, true, 46, 8},
        {"data length past the end", with32(whole, 42, 0x7FFFFFFF), R::Found, true, 46, 8},
        {"data header at the very end", Bytes(whole.begin(), whole.begin() + 46), R::Found, true,
         46, 0},
        {"data chunk behind 1,010 empty ones", manyChunks, R::NoData, true},
        {"DATA is not data", wav(18, {}, "DATA"), R::NoData, true},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.label);
        const WavChunks r = walk(c.file);
        EXPECT_EQ(r.result, c.result);
        // Checked for refused files too, since a format can be known although no data was found.
        EXPECT_EQ(r.hasFormat, c.hasFormat);
        if (c.result != R::Found)
            continue;
        EXPECT_EQ(r.dataOffset, c.dataOffset);
        // Points at the chunk's id, which lies 8 bytes of id and length before the samples.
        EXPECT_EQ(r.dataChunk, c.dataOffset - 8);
        EXPECT_EQ(r.dataHeld, c.dataHeld);
        if (c.hasFormat) {
            EXPECT_EQ(r.format.nAvgBytesPerSec, 32000u);
        }
    }
}

TEST(WavChunkWalk, AnExtensibleFormatNamesItsSubFormatAndAFailedReadIsSaid) {
    Bytes ext = wav(40);
    set32(ext, 20, 0x0002FFFE); // WAVE_FORMAT_EXTENSIBLE, 2 channels
    // The sub-format starts 24 bytes into the format chunk, at 20 + 24. cbSize is still zero in
    // this file, so the walk can't be depending on it to find the sub-format.
    ext[44] = 1;                // the sub-format GUID's first two bytes: PCM
    WavChunks r = walk(ext);
    ASSERT_EQ(r.result, WavChunks::Result::Found);
    EXPECT_EQ(r.format.wFormatTag, 0xFFFE);
    EXPECT_EQ(r.subFormat, 1);
    EXPECT_EQ(walk(wav()).subFormat, 0);

    int reads = 0;
    walk(wav(), &reads);
    EXPECT_EQ(reads, 4) << "the RIFF header, two chunk headers and the format";
    const Bytes file = wav();
    for (int failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE(failing);
        int n = 0;
        r = walkWavChunks(file.size(), [&](std::uint64_t offset, std::span<std::uint8_t> out) {
            std::copy(file.begin() + static_cast<std::ptrdiff_t>(offset),
                      file.begin() + static_cast<std::ptrdiff_t>(offset + out.size()), out.data());
            // The bytes are copied even for the failing read, so ReadError has to come from the
            // return value and not from what the buffer holds.
            return n++ != failing;
        });
        EXPECT_EQ(r.result, WavChunks::Result::ReadError);
    }
}

} // namespace
