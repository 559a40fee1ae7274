// libFuzzer target: the header check a file to be played goes through, and the chunk walk of the
// archive's readers, on arbitrary bytes.
// The bytes arrive in a buffer of exactly their size, so AddressSanitizer stops any read past the
// end of the "file", whatever sizes its header claims.
//
// The playback engine uses the result as it stands: it plays [dataOffset, dataOffset+dataLength)
// straight out of the mapped file. Its other uses of the header (the device's format check, the
// one-second blocks) live in CTELQcontrol members bound to an open device, so nothing pure is left
// to drive here; instead every byte the engine would stream is read, and what it relies on is
// checked.
#include "core/WavReader.h"
#include "core/WaveFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "wav fuzzer: %s\n", what);
    std::abort();
}

std::string_view textFor(std::int32_t result) {
    switch (result) {
    case -2:
        return telq::wavtext::kNotRiff;
    case -3:
        return telq::wavtext::kNotWavFile;
    case -4:
        return telq::wavtext::kNotWave;
    case -5:
        return telq::wavtext::kNotFmt;
    case -6:
        return telq::wavtext::kNotPcm;
    default:
        return {}; // 0 and -7 carry no text of their own
    }
}

} // namespace

// The chunk walk reads through a callback: every read must lie in the file, and what it reports
// of the data chunk too.
void walkChunks(const std::uint8_t* data, std::size_t size) {
    const telq::WavChunks w =
        telq::walkWavChunks(size, [&](std::uint64_t offset, std::span<std::uint8_t> out) {
            if (offset > size || out.size() > size - offset)
                fail("chunk walk read outside the file");
            std::memcpy(out.data(), data + offset, out.size());
            return true;
        });
    if (w.result == telq::WavChunks::Result::ReadError)
        fail("chunk walk reported a read error that never happened");
    if (w.result != telq::WavChunks::Result::Found)
        return;
    if (w.dataOffset != w.dataChunk + 8 || w.dataOffset > size || w.dataHeld > size - w.dataOffset)
        fail("chunk walk reported a data chunk outside the file");
    if (std::memcmp(data + w.dataChunk, "data", 4) != 0)
        fail("data offset does not follow a data chunk id");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    walkChunks(data, size);
    const std::span<const std::uint8_t> file(data, size);
    const telq::WavHeaderCheck check = telq::checkWavHeader(file);

    if (check.result != 0 && (check.result < -7 || check.result > -2))
        fail("result outside 0, -2 .. -7");
    if (check.text != textFor(check.result))
        fail("text does not belong to the result");
    if (check.result != 0)
        return 0;

    const telq::WavHeader& h = check.header;
    // The checks the engine takes for granted before it maps pointers into the file.
    if (std::uint64_t{h.riffSize} + 8 > size || h.riffSize <= 40)
        fail("accepted a RIFF size outside the file");
    if (h.dataOffset < 44 || h.dataOffset > size || h.dataLength > size - h.dataOffset)
        fail("accepted a data chunk outside the file");
    if (std::memcmp(data + h.dataOffset - 8, "data", 4) != 0 &&
        std::memcmp(data + h.dataOffset - 8, "DATA", 4) != 0)
        fail("data offset does not follow a data chunk id");
    if (h.format.wFormatTag != telq::kWaveFormatPcm || h.format.cbSize != 0)
        fail("accepted a format that is not plain PCM");
    // The format is the file's own 16 bytes at offset 20, as the device is opened with them.
    const auto bytes = h.format.toBytes();
    if (std::memcmp(bytes.data(), data + 20, 16) != 0)
        fail("format differs from the file's fmt bytes");

    // Every byte the engine would stream: out of range, ASan stops here.
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < h.dataLength; ++i)
        sum = static_cast<std::uint8_t>(sum + data[h.dataOffset + i]);
    volatile std::uint8_t sink = sum;
    (void)sink;
    return 0;
}
