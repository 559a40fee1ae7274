#include "core/WaveFormat.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

using telq::WaveFormat;
using telq::waveFormatFromName;

namespace {

struct NameCase {
    const char* name;
    bool supported;
    std::uint32_t samples;
    std::uint16_t channels;
    std::uint16_t bits;
    std::uint16_t block;
    std::uint32_t avg;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

// The 20 slots of a capture device's format list, in slot order.
const NameCase kSlots[] = {
    {"8 kHz, stereo, 8-bit", true, 8000, 2, 8, 2, 16000},
    {"8 kHz, stereo, 16-bit", true, 8000, 2, 16, 4, 32000},
    {"11.025 kHz, mono, 8-bit", true, 11025, 1, 8, 1, 11025},
    {"11.025 kHz, mono, 16-bit", true, 11025, 1, 16, 2, 22050},
    {"11.025 kHz, stereo, 8-bit", true, 11025, 2, 8, 2, 22050},
    {"11.025 kHz, stereo, 16-bit", true, 11025, 2, 16, 4, 44100},
    {"22.05 kHz, mono, 8-bit", true, 22050, 1, 8, 1, 22050},
    {"22.05 kHz, mono, 16-bit", true, 22050, 1, 16, 2, 44100},
    {"22.05 kHz, stereo, 8-bit", true, 22050, 2, 8, 2, 44100},
    {"22.05 kHz, stereo, 16-bit", true, 22050, 2, 16, 4, 88200},
    {"44.1 kHz, mono, 8-bit", true, 44100, 1, 8, 1, 44100},
    {"44.1 kHz, mono, 16-bit", true, 44100, 1, 16, 2, 88200},
    {"44.1 kHz, stereo, 8-bit", true, 44100, 2, 8, 2, 88200},
    {"44.1 kHz, stereo, 16-bit", true, 44100, 2, 16, 4, 176400},
    {"96 kHz, mono, 8-bit", true, 96000, 1, 8, 1, 96000},
    {"96 kHz, mono, 16-bit", true, 96000, 1, 16, 2, 192000},
    {"96 kHz, stereo, 8-bit", true, 96000, 2, 8, 2, 192000},
    {"96 kHz, stereo, 16-bit", true, 96000, 2, 16, 4, 384000},
    {"CCITT u-Law, 8 kHz, stereo, 8-bit", false, 0, 0, 0, 0, 0},
    {"", false, 0, 0, 0, 0, 0},
};

const NameCase kEdges[] = {
    {"7.999 kHz, stereo, 16-bit", false, 0, 0, 0, 0, 0},
    {"8, stereo, 16", true, 8000, 2, 16, 4, 32000},
    {"  +8.0kHz,stereo,16-bit  ", true, 8000, 2, 16, 4, 32000},
    {"8.0009 kHz, mono, 16-bit", true, 8000, 1, 16, 2, 16000}, // 8000.9 truncated
    {"-8 kHz, stereo, 16-bit", false, 0, 0, 0, 0, 0},
    {"nan kHz, stereo, 16-bit", false, 0, 0, 0, 0, 0},
    {"inf kHz, stereo, 16-bit", false, 0, 0, 0, 0, 0},
    {"1e10 kHz, stereo, 16-bit", false, 0, 0, 0, 0, 0},
    {"8 kHz", false, 0, 0, 0, 0, 0},
    {"8 kHz, quad, 16-bit", false, 0, 0, 0, 0, 0},
    {"8 kHz, stereo", false, 0, 0, 0, 0, 0},
    {"8 kHz, stereo, many bits", false, 0, 0, 0, 0, 0},
    {"8 kHz, stereo, 4-bit", false, 0, 0, 0, 0, 0},
    {"8 kHz, stereo, -16-bit", false, 0, 0, 0, 0, 0},
    {"8 kHz, stereo, 70000-bit", false, 0, 0, 0, 0, 0},
    {"8 kHz, mono and stereo, 16-bit", true, 8000, 2, 16, 4, 32000}, // "stereo" is read last
    {"8 kHz, 24-bit stereo", true, 8000, 2, 24, 6, 48000},           // no second comma
    {"4000000 kHz, stereo, 32767-bit", false, 0, 0, 0, 0, 0},        // bytes/s past 32 bits
};

class FormatName : public testing::TestWithParam<NameCase> {};

TEST_P(FormatName, GivesThePcmFormatOrIsRefused) {
    const NameCase& c = GetParam();
    WaveFormat f;
    ASSERT_EQ(waveFormatFromName(c.name, f), c.supported);
    if (!c.supported)
        return;
    EXPECT_EQ(f.wFormatTag, 1);
    EXPECT_EQ(f.nSamplesPerSec, c.samples);
    EXPECT_EQ(f.nChannels, c.channels);
    EXPECT_EQ(f.wBitsPerSample, c.bits);
    EXPECT_EQ(f.nBlockAlign, c.block);
    EXPECT_EQ(f.nAvgBytesPerSec, c.avg);
    EXPECT_EQ(f.cbSize, 0);
}

INSTANTIATE_TEST_SUITE_P(Slots, FormatName, testing::ValuesIn(kSlots));
INSTANTIATE_TEST_SUITE_P(Edges, FormatName, testing::ValuesIn(kEdges));

TEST(FormatNameRefused, KeepsWhatWasComputedBeforeTheRefusal) {
    const WaveFormat old{7, 7, 7, 7, 7, 7, 7};

    WaveFormat lowRate = old;
    EXPECT_FALSE(waveFormatFromName("5 kHz, stereo, 16-bit", lowRate));
    EXPECT_EQ(lowRate, old);

    WaveFormat noChannels = old;
    EXPECT_FALSE(waveFormatFromName("11.025 kHz, quad, 16-bit", noChannels));
    WaveFormat expected = old;
    expected.nSamplesPerSec = 11025;
    EXPECT_EQ(noChannels, expected);

    WaveFormat noBits = old;
    EXPECT_FALSE(waveFormatFromName("11.025 kHz, mono, n-bit", noBits));
    expected.nChannels = 1;
    EXPECT_EQ(noBits, expected);
}

TEST(FormatNameLocale, DecimalPointDoesNotDependOnTheLocale) {
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma installed";
    WaveFormat f;
    const bool ok = waveFormatFromName("11.025 kHz, mono, 8-bit", f);
    std::setlocale(LC_NUMERIC, saved.c_str());
    ASSERT_TRUE(ok);
    EXPECT_EQ(f.nSamplesPerSec, 11025u);
}

TEST(WaveFormatRecord, EighteenLittleEndianBytesInFieldOrder) {
    WaveFormat f;
    ASSERT_TRUE(waveFormatFromName("8 kHz, stereo, 16-bit", f));
    const std::array<std::uint8_t, 18> expected = {1,    0, 2, 0, 0x40, 0x1F, 0, 0, 0x00,
                                                   0x7D, 0, 0, 4, 0,    16,   0, 0, 0};
    EXPECT_EQ(f.toBytes(), expected);
    EXPECT_EQ(WaveFormat::fromBytes(expected.data()), f);
}

} // namespace
