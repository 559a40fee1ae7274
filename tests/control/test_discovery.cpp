#include "control/AudioDiscovery.h"
#include "support/TableDeviceList.h"

#include <gtest/gtest.h>

using namespace telq;
using telq::test::TableDevice;
using telq::test::TableDeviceList;

namespace {

class DiscoveryTest : public ::testing::Test {
protected:
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(shm::kBlockSize, 0);
    SharedBlock block{memory.data()};
    TableDeviceList devices;

    std::string micName(int i) { return block.text(shm::micDevice(i).szName); }
    std::string slot(int device, int s) { return block.text(shm::micFormat(device, s)); }
};

} // namespace

TEST(AdapterShortName, TheMarkThenAtLeastOneCharacterBeforeTheParenthesis) {
    struct Case {
        const char* product;
        std::optional<std::string> shortName;
    } cases[] = {
        {"Microphone (TEL-Q Audio)", "TEL-Q Audio"},
        {"Speakers (TEL-Q Audio)", "TEL-Q Audio"},
        {"Mic (TEL-Q)", std::nullopt},            // the bare mark
        {"Microphone TEL-Q Audio", std::nullopt}, // no ")"
        {"Microphone (Realtek)", std::nullopt},   // no mark
        {"x) TEL-Q Audio", "TEL-Q Audio"},        // ")" before the mark: to the end
        {"(tel-q audio)", std::nullopt},          // case matters
        {"TEL-Qx)", "TEL-Qx"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(audio::adapterShortName(c.product), c.shortName) << c.product;
}

TEST_F(DiscoveryTest, TheAdapterIsListedWithNamesFormatsAndNumbers) {
    devices.capture = {{"Monitor of Built-in"}, {"Microphone (TEL-Q Audio)", 2, 0xFFFFF}};
    devices.playback = {{"Speakers (TEL-Q Audio)", 2, 0x3}, {"HDMI"}};
    block.set(shm::PlayDeviceCount, 7);
    ASSERT_EQ(audio::FindAudioDevices(block, devices), 0);

    EXPECT_EQ(block.get(shm::MicDevNum), 2);
    EXPECT_EQ(block.get(shm::MicDeviceCount), 1);
    EXPECT_EQ(block.get(shm::MicDeviceFound), 1);
    EXPECT_EQ(micName(0), "TEL-Q Audio");
    EXPECT_EQ(block.text(shm::micDevice(0).szFullName), "Microphone (TEL-Q Audio)");
    EXPECT_EQ(block.get(shm::micDevice(0).nDeviceID), 1);
    EXPECT_EQ(block.get(shm::micDevice(0).wChannels), 2);
    EXPECT_EQ(block.text(shm::DeviceName), "TEL-Q Audio");
    EXPECT_EQ(block.text(shm::RecFormatName), "8 kHz, stereo, 16-bit");
    for (int s = 0; s < 19; ++s)
        EXPECT_EQ(slot(0, s), audio::kFormatSlots[s].name) << s;
    EXPECT_EQ(slot(0, 19), "");

    EXPECT_EQ(block.get(shm::PlayDevNum), 2);
    EXPECT_EQ(block.get(shm::PlayDeviceCount), 1);
    EXPECT_EQ(block.text(shm::playDevice(0).szFullName), "Speakers (TEL-Q Audio");
    EXPECT_EQ(block.text(shm::playDevice(0).szName), "TEL-Q Audio");
    EXPECT_EQ(block.get(shm::playDevice(0).nDeviceID), 0);
    EXPECT_EQ(block.get(shm::playDevice(0).dwFormats), 0x3u);
}

TEST_F(DiscoveryTest, FormatSlotsFollowTheCapabilityBits) {
    devices.capture = {{"Microphone (TEL-Q Audio)", 2, 0x1 | 0x2}};
    devices.playback = {{"Speakers (TEL-Q Audio)"}};
    ASSERT_EQ(audio::FindAudioDevices(block, devices), 0);
    for (int s = 0; s < 20; ++s) {
        bool filled = s == 0 || s == 1 || s == 2 || s == 4 || s == 18;
        EXPECT_EQ(slot(0, s).empty(), !filled) << s;
    }
}

TEST_F(DiscoveryTest, TwoAdaptersAreBothListedAndTheLastNameStays) {
    devices.capture = {
        {"Microphone (TEL-Q Audio)"}, {"Broken (TEL-Q X)", 2, 0, 11}, {"Line (TEL-Q Second)"}};
    devices.playback = {{"Speakers (TEL-Q Audio)"}};
    ASSERT_EQ(audio::FindAudioDevices(block, devices), 0);
    EXPECT_EQ(block.get(shm::MicDeviceCount), 2);
    EXPECT_EQ(micName(0), "TEL-Q Audio");
    EXPECT_EQ(micName(1), "TEL-Q Second");
    EXPECT_EQ(block.get(shm::micDevice(1).nDeviceID), 2); // the failed query is skipped
    EXPECT_EQ(block.text(shm::DeviceName), "TEL-Q Second");
}

TEST_F(DiscoveryTest, NoCaptureAdapterLeavesThePlaybackTablesAlone) {
    devices.capture = {{"Mic (TEL-Q)"}, {"Microphone TEL-Q Audio"}};
    devices.playback = {{"Speakers (TEL-Q Audio)"}};
    block.set(shm::PlayDevNum, 5);
    block.set(shm::PlayDeviceCount, 3);
    block.setText(shm::playDevice(0).szName, "earlier");
    block.setText(shm::RecFormatName, "8 kHz, stereo, 16-bit");
    EXPECT_EQ(audio::FindAudioDevices(block, devices), -9);
    EXPECT_EQ(block.get(shm::PlayDevNum), 5);
    EXPECT_EQ(block.get(shm::PlayDeviceCount), 3);
    EXPECT_EQ(block.text(shm::playDevice(0).szName), "earlier");
    EXPECT_EQ(block.text(shm::RecFormatName), "");
    EXPECT_EQ(block.get(shm::MicDeviceFound), 0);
}

TEST_F(DiscoveryTest, SingleKindEnumerations) {
    devices.capture = {{"Microphone (TEL-Q Audio)"}};
    devices.playback = {};
    EXPECT_EQ(audio::FindAudioDevices(block, devices), -8);
    block.set(shm::PlayDeviceCount, 4);
    EXPECT_EQ(audio::FindAudioDevice(block, devices, 0), 0);
    EXPECT_EQ(block.get(shm::PlayDeviceCount), 0); // zeroed although capture was found
    EXPECT_EQ(audio::FindAudioDevice(block, devices, 1), -8);
    devices.playback = {{"Speakers (TEL-Q Audio)"}};
    EXPECT_EQ(audio::FindAudioDevice(block, devices, 1), 0);
}

TEST_F(DiscoveryTest, OnlyTwentyAdaptersFitTheTable) {
    for (int i = 0; i < 22; ++i)
        devices.capture.push_back({"Mic (TEL-Q " + std::to_string(i) + ")"});
    devices.playback = {{"Speakers (TEL-Q Audio)"}};
    ASSERT_EQ(audio::FindAudioDevices(block, devices), 0);
    EXPECT_EQ(block.get(shm::MicDeviceCount), 20);
    EXPECT_EQ(block.get(shm::MicDevNum), 22);
    EXPECT_EQ(micName(19), "TEL-Q 19");
    EXPECT_EQ(block.text(shm::DeviceName), "TEL-Q 19");
}
