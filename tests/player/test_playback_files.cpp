// What the playback engine makes of files it must not play, without an audio server: every
// header refusal with its text, files that are no files, and headers that ask for too much.
#include "PlayRig.h"
#include "core/WavReader.h"
#include "support/TableDeviceList.h"

#include <filesystem>
#include <sys/file.h>

using namespace telq;
using namespace telq::test;

namespace {

// Fills n bytes with a repeating pattern that holds no zero: i * 7 % 251 lies in 0 to 250, so the
// bytes run from 1 to 251, starting 1, 8, 15. Zeros seen in a result therefore did not come from
// this data.
Bytes samples(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 % 251 + 1);
    return b;
}

class PlaybackFiles : public ::testing::Test {
protected:
    // One playback device is listed, so a refusal in these tests comes from the file unless a test
    // clears the table.
    PlaybackFiles() { devices.playback = {{"Speakers (TEL-Q Audio)"}}; }
    TableDeviceList devices;
    // The rig keeps the address of the device table, so the table is declared first: it is built
    // before the rig and destroyed after it.
    PlayRig rig{&devices};

    // Writes the bytes under the rig's own folder and returns the full path. A repeated name gives
    // the same path, so a loop can reuse one name for its cases.
    std::string file(const std::string& name, const Bytes& bytes) {
        const std::string path = rig.dir / name;
        writeBytes(path, bytes);
        return path;
    }
    // Nothing of the file stays open after a refusal.
    void expectClosed() {
        EXPECT_EQ(rig.control.hwavFile, -1);
        EXPECT_EQ(rig.control.hWO, nullptr);
    }
};

TEST_F(PlaybackFiles, HeaderRefusalsGiveTheirResultAndTextAndLeaveNothingOpen) {
    const Bytes data = samples(800);
    // Each variant starts from the default WavSpec and changes only what its case is about, so the
    // expected result can be traced to that change.
    auto with = [&](auto change) {
        WavSpec s;
        change(s);
        return wavBytes(data, s);
    };
    // The RIFF size sits at offset 4, right after the tag. 40 is far less than the 800 data bytes
    // need.
    Bytes smallRiff = wavBytes(data);
    set32(smallRiff, 4, 40);
    // A RIFF size does not count the first eight bytes of the file. Giving it the whole file size
    // thus claims eight bytes more than there are.
    Bytes riffPastEnd = wavBytes(data);
    set32(riffPastEnd, 4, static_cast<std::uint32_t>(riffPastEnd.size()));
    // With the 18-byte fmt the data size is at 12 + 8 + 18 + 4 = 42. 801 is one byte more than the
    // file holds, the smallest overrun.
    Bytes dataPastEnd = wavBytes(data);
    set32(dataPastEnd, 42, 801);
    // The fact body would start at offset 44. Added in 32 bits, 44 + 0xFFFFFFF0 wraps round to 28,
    // which looks like a place inside the file, so the bounds check has to survive the overflow.
    Bytes factPastEnd = with([](WavSpec& s) {
        s.fmtSize = 16;
        put(s.between, "fact");
        put32(s.between, 0xFFFFFFF0u);
    });
    // The whole LIST chunk is consistent and takes 100 bytes, which moves the data tag from offset
    // 36 to 136. The result is -7, data not found, and not a size error.
    Bytes list92 = with([](WavSpec& s) {
        s.fmtSize = 16;
        put(s.between, "LIST");
        put32(s.between, 92);
        s.between.resize(8 + 92, 'x');
    });
    // 30 bytes end in the middle of the fmt body, which starts at offset 20.
    Bytes truncated = wavBytes(data);
    truncated.resize(30);

    struct Case {
        const char* name;
        Bytes bytes;
        int result;
        std::string_view text; // empty: no text of its own (the open text stays)
    } cases[] = {
        {"RIFX", with([](WavSpec& s) { s.riff = "RIFX"; }), -2, wavtext::kNotRiff},
        {"RIFF size 40", smallRiff, -3, wavtext::kNotWavFile},
        {"RIFF size past the end", riffPastEnd, -3, wavtext::kNotWavFile},
        {"data size past the end", dataPastEnd, -3, wavtext::kNotWavFile},
        {"fact size past the end", factPastEnd, -3, wavtext::kNotWavFile},
        {"shorter than the header", truncated, -3, wavtext::kNotWavFile},
        {"Wave", with([](WavSpec& s) { s.wave = "Wave"; }), -4, wavtext::kNotWave},
        {"Fmt ", with([](WavSpec& s) { s.fmt = "Fmt "; }), -5, wavtext::kNotFmt},
        {"tag 3", with([](WavSpec& s) { s.tag = 3; }), -6, wavtext::kNotPcm},
        {"LIST of 92 bytes", list92, -7, {}},
        {"Data", with([](WavSpec& s) { s.data = "Data"; }), -7, {}},
    };
    // Each file is tried twice: through OpenWavFile for the exact result and text, then through a
    // full start, where these header results all become -1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file("case.wav", c.bytes);
        rig.control.PlayFilePath = path;
        EXPECT_EQ(rig.control.OpenWavFile(), c.result);
        // The open text ends in a descriptor number that varies from run to run, so only its
        // beginning is compared.
        if (c.text.empty())
            EXPECT_EQ(rig.mesText().rfind("::WAVE ファイルをオープンしました。 hwavFile=", 0), 0u)
                << rig.mesText();
        else
            EXPECT_EQ(rig.mesText(), c.text);
        // The direct open may have left the file open on the shared control; it is closed before
        // start uses the same control.
        rig.control.CloseWaveFile();

        // The boxes pile up over the cases, so only those added after this count belong to the
        // current one.
        const std::size_t boxesBefore = rig.boxes.shown().size();
        EXPECT_EQ(rig.start(path), -1);
        ASSERT_TRUE(rig.waitEnded());
        expectClosed();
        // Only the non-PCM file is also shown in a box.
        const auto shown = rig.boxes.shown();
        const std::vector<std::string> added(shown.begin() + boxesBefore, shown.end());
        if (c.result == -6)
            EXPECT_EQ(added, std::vector<std::string>{std::string(wavtext::kNotPcmBox)});
        else
            EXPECT_TRUE(added.empty());
    }
}

// The offsets follow from the layout: 12 bytes of RIFF header, 8 + fmtSize for fmt, the chunks
// between, then 8 for the data header. That gives 46 for the 18-byte fmt, 44 for the 16-byte one
// and 56 with the 12-byte fact chunk.
TEST_F(PlaybackFiles, AcceptedHeadersFindTheirData) {
    const Bytes data = samples(400);
    // This chunk starts at offset 36, so its inner "data" tag is at 46, the zero size at 50 and
    // the reported start at 54, with length 0.
    Bytes inner;
    put(inner, "LIST");
    put32(inner, 12);
    put(inner, "abdata");
    put32(inner, 0); // "data" inside the LIST body, taken first
    Bytes fact;
    put(fact, "fact");
    put32(fact, 4);
    put32(fact, 100);
    struct Case {
        const char* name;
        WavSpec spec;
        std::size_t offset; // of the first data byte
        std::uint32_t length;
    } cases[] = {
        {"recorder's 18-byte fmt", {}, 46, 400},
        {"16-byte fmt", {.fmtSize = 16}, 44, 400},
        {"fact after a 16-byte fmt", {.fmtSize = 16, .between = fact}, 56, 400},
        {"wave FMT DATA", {.wave = "wave", .fmt = "FMT ", .data = "DATA"}, 46, 400},
        {"data inside another chunk", {.fmtSize = 16, .between = inner}, 54, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.control.PlayFilePath = file("ok.wav", wavBytes(data, c.spec));
        ASSERT_EQ(rig.control.OpenWavFile(), 0);
        EXPECT_EQ(rig.control.pWAVEDATASTART, c.offset);
        EXPECT_EQ(rig.control.datalen, static_cast<std::int32_t>(c.length));
        // 8000 frames a second of 4 bytes each.
        EXPECT_EQ(rig.control.PlayFormat.nAvgBytesPerSec, 32000u);
        EXPECT_EQ(rig.mesText(),
                  "::WAVEファイルヘダー読み込みました。datalen=" + std::to_string(c.length));
        rig.control.CloseWaveFile();
    }
}

TEST_F(PlaybackFiles, WhatIsNoPlayableFileIsRefusedAtTheOpen) {
    namespace fs = std::filesystem;
    fs::create_directories(rig.dir / "folder.wav");
    const std::string empty = file("empty.wav", {});
    const std::string held = file("held.wav", wavBytes(samples(400)));
    // Nobody writes to this fifo, so a plain blocking open for reading would wait for ever. The
    // case needs a refusal that comes without waiting.
    const std::string fifo = rig.dir / "fifo.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Another process's lock on the file stands for the sharing mode of the original.
    const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    // A flock belongs to the open file description, so a second open conflicts with it even within
    // this process. The holder stays open until the loop is done.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    struct Case {
        std::string path;
        std::string text;
    } cases[] = {
        {rig.dir / "folder.wav",
         "::WAVE ファイルのオープンに失敗しました。 (" + (rig.dir / "folder.wav") + ")"},
        {rig.dir / "missing.wav",
         "::WAVE ファイルのオープンに失敗しました。 (" + (rig.dir / "missing.wav") + ")"},
        {fifo, "::WAVE ファイルのオープンに失敗しました。 (" + fifo + ")"},
        {held, "::WAVE ファイルのオープンに失敗しました。 (" + held + ")"},
        {empty, "::WAVE ファイルのメモリーマップに失敗しました。。"},
    };
    // The empty file is the one that opens and fails a step later, as a mapping of zero length is
    // an error; hence its different text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(rig.start(c.path), -1);
        ASSERT_TRUE(rig.waitEnded());
        EXPECT_EQ(rig.mesText(), c.text);
        expectClosed();
    }
    ::close(holder);
}

TEST_F(PlaybackFiles, AHeaderAskingForHugeBuffersIsRefusedAsADeviceFailure) {
    // Neither is allocated: under the address sanitizer an attempt would end the test.
    Bytes lying = wavBytes(samples(400));
    // Offset 28 is the byte rate in the fmt chunk. A buffer sized from it would take nearly 2 GiB.
    set32(lying, 28, 0x7FFFFFF0u); // bytes per second that are not rate x block
    // This header is consistent in itself: 384000 frames of 32 channels with 4 bytes each make
    // 49,152,000 bytes a second.
    const Bytes huge = wavBytes(samples(400), {.channels = 32, .rate = 384000, .bits = 32});
    for (const Bytes& bytes : {lying, huge}) {
        // -2 tells a device failure from the -1 of a refused file.
        EXPECT_EQ(rig.start(file("big.wav", bytes)), -2);
        ASSERT_TRUE(rig.waitEnded());
        EXPECT_EQ(rig.mesText(), ":: 再生デバイスのオープン　OpenPlayDevice()　が失敗しました。");
        expectClosed();
    }
}

TEST_F(PlaybackFiles, NoPlaybackDeviceIsADeviceFailure) {
    // The file is a valid one, so the -2 can only come from the empty device table.
    devices.playback.clear();
    EXPECT_EQ(rig.start(file("ok.wav", wavBytes(samples(400)))), -2);
    ASSERT_TRUE(rig.waitEnded());
    expectClosed();
}

} // namespace
