// Writes the seed corpus of the WAV header fuzzer: a recording as the recorder writes it, and the
// odd headers a player meets. Run once when the cases change and commit what it writes:
//
//   build/fuzz/telq-make-wav-corpus fuzz/corpus-wav
#include "core/RiffWriter.h"
#include "support/WavBytes.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using telq::test::Bytes;
using telq::test::put;
using telq::test::put16;
using telq::test::put32;
using telq::test::set32;

// Samples that are never zero and differ from their neighbours.
Bytes samples(std::size_t n) {
    return telq::test::samples(n, 0);
}

// Describes a header with one field per thing a case can vary; the defaults give plain 8 kHz
// stereo 16-bit PCM. The cases override fields with designated initialisers, which C++ accepts
// only in declaration order, so moving a member can break the calls in main.
struct Spec {
    std::uint16_t tag = 1, channels = 2;
    std::uint32_t rate = 8000;
    std::uint16_t bits = 16;
    // Both the size written in the header and the real length of the body: 18 adds two zero bytes
    // after the 16 bytes of fields.
    std::uint32_t fmtSize = 16;
    Bytes between{}; // chunks between "fmt " and "data"
    std::string_view riff = "RIFF", wave = "WAVE", fmt = "fmt ", data = "data";
};

// With a 16-byte fmt and nothing in `between`, the data id lands at 36, its size at 40 and the
// samples at 44; the patches in main count on these offsets.
Bytes wav(const Bytes& data, const Spec& s = {}) {
    Bytes b;
    put(b, s.riff);
    put32(b, 0);
    put(b, s.wave);
    put(b, s.fmt);
    put32(b, s.fmtSize);
    const auto align = static_cast<std::uint16_t>(s.channels * (s.bits / 8));
    Bytes fmt;
    put16(fmt, s.tag);
    put16(fmt, s.channels);
    put32(fmt, s.rate);
    put32(fmt, s.rate * align);
    put16(fmt, align);
    put16(fmt, s.bits);
    fmt.resize(s.fmtSize, 0);
    b.insert(b.end(), fmt.begin(), fmt.end());
    b.insert(b.end(), s.between.begin(), s.between.end());
    put(b, s.data);
    // The size leaves out the pad byte. For 201 bytes it says 201, while the file grows to 44 +
    // 201 + 1 = 246 bytes.
    put32(b, static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() % 2)
        b.push_back(0);
    // Filled in last, when the length is known: 200 data bytes make a file of 244 and a RIFF size
    // of 236.
    set32(b, 4, static_cast<std::uint32_t>(b.size() - 8));
    return b;
}

// Adds no pad byte, so a body of odd length would leave the next chunk at an odd offset; the
// bodies passed here are all even.
Bytes chunk(std::string_view id, const Bytes& body) {
    Bytes b;
    put(b, id);
    put32(b, static_cast<std::uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: telq-make-wav-corpus FOLDER\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& name, const Bytes& bytes) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };

    // The recorder's own file: 100 frames of 8 kHz stereo 16-bit, 18-byte fmt.
    const std::string recorderPath = (dir / "recorder.wav").string();
    {
        telq::RiffWriter writer;
        if (writer.create(recorderPath, {1, 2, 8000, 32000, 4, 16, 0}) !=
            telq::RiffWriter::CreateResult::Ok) {
            std::fprintf(stderr, "cannot write %s\n", recorderPath.c_str());
            return 1;
        }
        const Bytes data = samples(400);
        writer.append(data.data(), data.size());
        writer.finish();
    }
    // Read only after the block above has finished and destroyed the writer, so the header is
    // complete.
    const Bytes recorder = readFile(recorderPath);
    // Cut at each field boundary of the recorder's header, and inside the data.
    for (std::size_t at : {4, 8, 12, 16, 20, 24, 36, 38, 40, 42, 46, 200})
        write("truncated-" + std::to_string(at) + ".wav",
              Bytes(recorder.begin(), recorder.begin() + at));

    const Bytes data = samples(200);
    write("fmt16.wav", wav(data));
    write("fmt18.wav", wav(data, {.fmtSize = 18}));
    write("mono8.wav", wav(data, {.channels = 1, .bits = 8}));
    write("odd-data.wav", wav(samples(201), {.channels = 1, .bits = 8}));
    write("empty-data.wav", wav({}));
    Bytes fact = chunk("fact", {100, 0, 0, 0});
    write("fact.wav", wav(data, {.between = fact}));
    // A chunk header with no body behind it. From its body at 44 the claimed size ends past 4 GiB;
    // added up in 32 bits it would wrap to 28, back inside the file.
    Bytes factPastEnd;
    put(factPastEnd, "fact");
    put32(factPastEnd, 0xFFFFFFF0u);
    write("fact-past-end.wav", wav(data, {.between = factPastEnd}));
    write("list-before-data.wav", wav(data, {.between = chunk("LIST", Bytes(26, 'i'))}));
    // 92 bytes of LIST push "data" beyond the searched positions.
    write("list92.wav", wav(data, {.between = chunk("LIST", Bytes(92, 'i'))}));
    // A false data id with size 0 lies at offset 46, inside the LIST body; the real one follows at
    // 54.
    Bytes inner;
    put(inner, "abdata");
    put32(inner, 0);
    write("data-inside-chunk.wav", wav(data, {.between = chunk("LIST", inner)}));
    write("rifx.wav", wav(data, {.riff = "RIFX"}));
    write("tag3.wav", wav(data, {.tag = 3, .bits = 32}));
    write("upper-ids.wav", wav(data, {.wave = "wave", .fmt = "FMT ", .data = "DATA"}));
    write("Wave.wav", wav(data, {.wave = "Wave"}));
    write("Data.wav", wav(data, {.data = "Data"}));
    // The true size is 236; 40 is the largest value the fuzz target treats as wrongly accepted.
    Bytes riff40 = wav(data);
    set32(riff40, 4, 40);
    write("riff-size-40.wav", riff40);
    // The whole file length, 8 more than the field should hold.
    Bytes riffPastEnd = wav(data);
    set32(riffPastEnd, 4, static_cast<std::uint32_t>(riffPastEnd.size()));
    write("riff-past-end.wav", riffPastEnd);
    // Claims 201 bytes where 200 are held, the smallest possible overrun.
    Bytes dataPastEnd = wav(data);
    set32(dataPastEnd, 40, static_cast<std::uint32_t>(data.size() + 1));
    write("data-past-end.wav", dataPastEnd);
    Bytes huge = wav(data, {.channels = 32, .rate = 384000, .bits = 32});
    write("huge-format.wav", huge);
    write("empty.wav", {});
    return 0;
}
