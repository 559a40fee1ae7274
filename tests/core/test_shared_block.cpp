#include "core/Encoding.h"
#include "core/SharedBlock.h"

#include <gtest/gtest.h>
#include <map>
#include <vector>

using namespace telq;

// The published layout, written out independently of the table it checks.
TEST(SharedBlockLayout, OffsetsAndWidthsAreThePublishedOnes) {
    const std::map<std::string, std::pair<std::size_t, std::size_t>> expected = {
        {"hNotifyWnd", {20, 4}},
        {"MesText", {48, 512}},
        {"MicDevice", {564, 34800}},
        {"MicDevNum", {35364, 4}},
        {"MicDeviceCount", {35368, 4}},
        {"PlayDevice", {35372, 2800}},
        {"PlayDevNum", {38176, 4}},
        {"PlayDeviceCount", {38180, 4}},
        {"MicDeviceFound", {38188, 4}},
        {"StatusMessage", {38460, 256}},
        {"StatusSubCode", {38716, 4}},
        {"hWinReturn", {38760, 4}},
        {"RecWaveFormat_wFormatTag", {38788, 2}},
        {"RecWaveFormat_nChannels", {38790, 2}},
        {"RecWaveFormat_nSamplesPerSec", {38792, 4}},
        {"RecWaveFormat_nAvgBytesPerSec", {38796, 4}},
        {"RecWaveFormat_nBlockAlign", {38800, 2}},
        {"RecWaveFormat_wBitsPerSample", {38802, 2}},
        {"RecWaveFormat_cbSize", {38804, 2}},
        {"RecDeviceId", {38812, 4}},
        {"DeviceOpenFlag", {38816, 4}},
        {"ExtensionNumber", {38824, 6}},
        {"SerialNumberA", {38830, 30}},
        {"SerialNumberB", {38860, 30}},
        {"DeviceName", {39028, 64}},
        {"SerialNumber", {39092, 64}},
        {"RecState", {39160, 4}},
        {"RecStartTick", {39164, 4}},
        {"RecStartTime", {39168, 16}},
        {"RecFileName", {39184, 128}},
        {"RecVolMaster", {39312, 4}},
        {"RecVolRecv", {39316, 4}},
        {"RecVolSend", {39320, 4}},
        {"PlayVolDevMaster", {39324, 4}},
        {"PlayVolDevRecv", {39328, 4}},
        {"PlayVolDevSend", {39332, 4}},
        {"VoiceDetState", {41152, 4}},
        {"StatusCode", {41460, 4}},
        {"FileSendFlag", {59112, 4}},
        {"RecFileSaveLocation", {59116, 261}},
        {"WorkFolder", {59377, 260}},
        {"RecFormatName", {66872, 128}},
        {"RecFormatIndex", {67128, 4}},
        {"RecMode", {67268, 4}},
        {"RecStopInterval", {67276, 4}},
        {"RecTimesMin", {67284, 4}},
        {"RecTimesMax", {67292, 4}},
        {"SavedFilePath", {67296, 261}},
        {"targetFileName", {67557, 128}},
        {"PlayStartClear", {67800, 4}},
    };
    ASSERT_EQ(shm::kFields.size(), expected.size());
    for (const auto& f : shm::kFields) {
        auto it = expected.find(std::string(f.name));
        ASSERT_NE(it, expected.end()) << f.name;
        EXPECT_EQ(f.offset, it->second.first) << f.name;
        EXPECT_EQ(f.width, it->second.second) << f.name;
    }
    EXPECT_EQ(shm::kBlockSize, 67808u);
    // Device records: the second records and the last format slot.
    EXPECT_EQ(shm::micDevice(1).szFullName.offset, 564u + 1740u);
    EXPECT_EQ(shm::micDevice(0).wChannels.offset, 564u + 128u);
    EXPECT_EQ(shm::micDevice(0).dwFormats.offset, 564u + 132u);
    EXPECT_EQ(shm::micFormat(0, 1).offset, 564u + 140u + 80u);
    EXPECT_EQ(shm::playDevice(1).szName.offset, 35372u + 140u + 64u);
    EXPECT_EQ(shm::playDevice(0).nDeviceID.offset, 35508u);
}

class SharedBlockTest : public ::testing::Test {
protected:
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(shm::kBlockSize, 0xAA);
    SharedBlock block{memory.data()};
};

TEST_F(SharedBlockTest, IntegersAreLittleEndianAtTheirOffsets) {
    block.set(shm::RecState, 0x01020304);
    EXPECT_EQ(memory[39160], 0x04);
    EXPECT_EQ(memory[39163], 0x01);
    block.set(shm::RecWaveFormat_nChannels, 2);
    EXPECT_EQ(block.get(shm::RecWaveFormat_nChannels), 2);
    EXPECT_EQ(memory[38789], 0xAA); // the neighbour is untouched
}

TEST_F(SharedBlockTest, TextsStayInsideTheirCellAndAreCutOnCharacterBoundaries) {
    block.clearAll();
    // 6-byte cell: 5 bytes of text at most.
    block.setText(shm::ExtensionNumber, "1234567");
    EXPECT_EQ(block.rawText(shm::ExtensionNumber), "12345");
    block.setText(shm::ExtensionNumber, "ab内線"); // 2 + 2 + 2 bytes: the last does not fit
    EXPECT_EQ(block.text(shm::ExtensionNumber), "ab内");
    EXPECT_EQ(memory[38824 + 6], 0); // next field untouched
    std::string longText(400, 'x');
    memory[shm::StatusMessage.offset + 256] = 0x55;
    block.setText(shm::StatusMessage, longText);
    EXPECT_EQ(block.rawText(shm::StatusMessage).size(), 255u);
    EXPECT_EQ(memory[shm::StatusMessage.offset + 256], 0x55);
}

TEST_F(SharedBlockTest, InPlaceWriteKeepsTheCellTailClearFirstDoesNot) {
    block.setText(shm::RecFileName, "long-name.wav");
    block.setText(shm::RecFileName, "a");
    EXPECT_EQ(block.text(shm::RecFileName), "a");
    EXPECT_EQ(memory[shm::RecFileName.offset + 2], 'n');
    block.setText(shm::RecFileName, "b", SharedBlock::Write::ClearFirst);
    EXPECT_EQ(memory[shm::RecFileName.offset + 2], 0);
}
