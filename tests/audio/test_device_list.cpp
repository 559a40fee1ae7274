/*
 * Checks how device names are formed, how the device list reports its contents and its errors, and
 * which device numbers and formats an open accepts. The name and unreachable-server tests use
 * plain TEST and need no line; the others run on the LineTest fixture, which supplies the device
 * numbers of the virtual adapter. Refusals are tested one cause at a time, so that each error code
 * can be tied to a single bad argument.
 */
#include "LineFixture.h"

namespace telq::audio::test {
namespace {

TEST(ProductName, FormedLikeTheDesktopsOwnNames) {
    struct Case {
        DeviceKind kind;
        const char* description;
        const char* card;
        const char* expected;
    };
    const Case cases[] = {
        // Already in the desktop's form: taken as it is.
        {DeviceKind::Capture, "Microphone (TEL-Q Audio)", "", "Microphone (TEL-Q Audio)"},
        {DeviceKind::Playback, "Speakers (TEL-Q Audio)", "TEL-Q Audio", "Speakers (TEL-Q Audio)"},
        // A sound card's device: the type word, then the card's name.
        {DeviceKind::Capture, "TEL-Q Audio Analog Stereo", "TEL-Q Audio",
         "Microphone (TEL-Q Audio)"},
        {DeviceKind::Playback, "TEL-Q Audio Analog Stereo", "TEL-Q Audio",
         "Speakers (TEL-Q Audio)"},
        // No card: the description.
        {DeviceKind::Capture, "Line clock (virtual)", "", "Line clock (virtual)"},
        {DeviceKind::Playback, "Null Output", "", "Null Output"},
        // Too long: cut to 31 bytes, keeping the ")".
        {DeviceKind::Capture, "x", "TEL-Q Audio Adapter Model 2000 Rev B",
         "Microphone (TEL-Q Audio Adapte)"},
        {DeviceKind::Capture, "A very long description without any card name", "",
         "A very long description without"},
        // Never cut inside a multibyte character (each of these is 3 bytes).
        {DeviceKind::Capture, "x", "TEL-Q 電話録音アダプタ装置", "Microphone (TEL-Q 電話録音)"},
    };
    // Worked example for the long card name: "Microphone (" takes 12 bytes and ")" takes 1,
    // leaving 18 of the 31 for "TEL-Q Audio Adapte". In the last case "TEL-Q " takes 6 of those 18
    // and four 3-byte characters fill the other 12.
    for (const auto& c : cases) {
        std::string name = formProductName(c.kind, c.description, c.card);
        EXPECT_EQ(name, c.expected) << c.description << " / " << c.card;
        // size() counts bytes, not characters: the last name is 31 bytes long but only 23
        // characters.
        EXPECT_LE(name.size(), kMaxProductName);
    }
}

TEST(DeviceList, UnreachableServerReportsNotEnabled) {
    PulseDeviceList list({"unix:/nonexistent/telq/pulse/native"});
    // A count of 0 could also mean a server without devices; lastError() is what tells the two
    // apart.
    EXPECT_EQ(list.numDevices(DeviceKind::Capture), 0);
    EXPECT_EQ(list.lastError(), kErrNotEnabled);
    DeviceCaps caps;
    EXPECT_EQ(list.deviceCaps(DeviceKind::Capture, 0, caps), kErrNotEnabled);
    EXPECT_FALSE(list.errorText(kErrNotEnabled).empty());

    std::unique_ptr<WaveIn> in;
    EXPECT_EQ(WaveIn::open(in, 0, kLineFormat, nullptr, {"unix:/nonexistent/telq/pulse/native"}),
              kErrNotEnabled);
    // A failed open must leave the pointer empty, so a caller cannot go on with a half-open
    // device.
    EXPECT_FALSE(in);
}

using DeviceListOnLine = LineTest;

TEST_F(DeviceListOnLine, ListsTheVirtualAdapter) {
    PulseDeviceList list;
    struct Expect {
        DeviceKind kind;
        const char* name;
    };
    for (auto [kind, name] : {Expect{DeviceKind::Capture, kVirtualMic},
                              Expect{DeviceKind::Playback, kVirtualSpeakers}}) {
        // Valid numbers run from 0 to n - 1, which makes n itself the first bad one, tried after
        // the loop along with -1.
        int n = list.numDevices(kind);
        EXPECT_EQ(list.lastError(), kNoError);
        int found = 0;
        for (int i = 0; i < n; ++i) {
            DeviceCaps caps;
            ASSERT_EQ(list.deviceCaps(kind, i, caps), kNoError);
            EXPECT_LE(caps.productName.size(), kMaxProductName);
            // Monitors of sinks are not capture devices.
            EXPECT_EQ(caps.productName.rfind("Monitor of", 0), std::string::npos);
            if (caps.productName == name) {
                ++found;
                EXPECT_EQ(caps.channels, 2);
                EXPECT_EQ(caps.formats, kAllFormats);
            }
        }
        // Exactly one match: a second device of the same name would make a lookup by name
        // ambiguous.
        EXPECT_EQ(found, 1) << name;
        DeviceCaps caps;
        EXPECT_EQ(list.deviceCaps(kind, n, caps), kErrBadDeviceId);
        EXPECT_EQ(list.deviceCaps(kind, -1, caps), kErrBadDeviceId);
    }
}

TEST_F(DeviceListOnLine, OpenRefusesBadDeviceNumbersAndFormats) {
    std::unique_ptr<WaveIn> in;
    std::unique_ptr<WaveOut> out;
    EXPECT_EQ(WaveIn::open(in, 9999, kLineFormat, nullptr), kErrBadDeviceId);
    EXPECT_EQ(WaveIn::open(in, -1, kLineFormat, nullptr), kErrBadDeviceId);
    EXPECT_EQ(WaveOut::open(out, 9999, kLineFormat, nullptr), kErrBadDeviceId);

    WaveFormat notPcm = kLineFormat;
    notPcm.wFormatTag = 7; // u-law
    WaveFormat badBlock = kLineFormat;
    // Two channels of 16 bits need a block of 4 bytes, so 3 contradicts the other fields, which
    // stay valid.
    badBlock.nBlockAlign = 3;
    for (const WaveFormat& f :
         {notPcm, badBlock, pcmFormat(2, 8000, 12), pcmFormat(0, 8000, 16), pcmFormat(2, 0, 16)}) {
        // The device numbers are real ones here, so only the format can be the reason for the
        // refusal.
        EXPECT_EQ(WaveIn::open(in, micId_, f, nullptr), kErrBadFormat);
        EXPECT_EQ(WaveOut::open(out, speakersId_, f, nullptr), kErrBadFormat);
    }
    // Every rate, channel count and size of the capability table opens.
    for (std::uint32_t rate : {8000u, 11025u, 22050u, 44100u, 48000u, 96000u})
        for (std::uint16_t ch : {1, 2})
            for (std::uint16_t bits : {8, 16}) {
                EXPECT_EQ(WaveIn::open(in, micId_, pcmFormat(ch, rate, bits), nullptr), kNoError)
                    << rate << " " << ch << " " << bits;
                // Stops the test before close() would go through an empty pointer.
                ASSERT_TRUE(in);
                // Each of the 24 combinations is closed before the next open reuses `in`; with no
                // buffers queued, no reset() is needed first.
                EXPECT_EQ(in->close(), kNoError);
            }
}

} // namespace
} // namespace telq::audio::test
