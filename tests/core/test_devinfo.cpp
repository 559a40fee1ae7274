#include "control/DevInfo.h"
#include "control/TELQcontrol.h"
#include "core/Encoding.h"
#include "core/Paths.h"
#include "mock/ScriptedMessageBox.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <vector>

using namespace telq;
using telq::test::readFile;
using telq::test::TempDir;
using telq::test::writeFile;

TEST(DevInfoFile, AFileWrittenFromScratchListsEveryDefaultInOrder) {
    TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    DevInfo info;
    ReadWriteDevInfo(0, info, dir / "missing.ini");
    EXPECT_EQ(info, defaultDevInfo());
    ASSERT_TRUE(ReadWriteDevInfo(1, info, dir / "new.ini"));
    EXPECT_EQ(readFile(dir / "new.ini"),
              "[DevInfoMain]\r\nExtensionNumber=00000\r\nDeviceName=TEL-Q_00000\r\n"
              "SerialNumber=00000\r\n[DevInfoVolume]\r\nRecVolMaster=30\r\nRecVolRecv=30\r\n"
              "RecVolSend=30\r\nPlayVolDevMaster=50\r\nPlayVolDevRecv=50\r\nPlayVolDevSend=50\r\n"
              "PlayVolAppMaster=100\r\nPlayVolAppRecv=100\r\nPlayVolAppSend=100\r\n"
              "[DevInfoRecCond]\r\nRecMode=0\r\nRecTimesMin=10\r\nRecTimesMax=3600\r\n"
              "RecStopInterval=10\r\n[RecFileInfo]\r\nRecFileSaveLocation=" +
                  dir.path().string() +
                  "/TELQ\r\n[Retention]\r\nKeepDays=0\r\nKeepGB=0\r\nOwnOnly=1\r\n");
}

TEST(DevInfoFile, EveryKeyRoundTrips) {
    TempDir dir;
    DevInfo info;
    int n = 1;
    for (const SettingDef& s : settingTable()) {
        if (s.text)
            info.*s.text = "値" + std::to_string(n++);
        else
            info.*s.number = -1000 * n++;
    }
    info.RecFormatSel = 5;
    ASSERT_TRUE(ReadWriteDevInfo(1, info, dir / "a.ini"));
    DevInfo back;
    back.RecFormatSel = 9;
    ReadWriteDevInfo(0, back, dir / "a.ini");
    info.RecFormatSel = 0; // not stored, 0 after loading
    EXPECT_EQ(back, info);
}

TEST(DevInfoFile, BadValuesLoadToDefinedValues) {
    TempDir dir;
    writeFile(dir / "bad.ini",
              "\xEF\xBB\xBF[DevInfoMain]\nExtensionNumber=1234567\nDeviceName=\nSerialNumber=" +
                  enc::toCp932(std::string(40, 'x') + "あいうえおかきくけこさしすせそ") +
                  "\n[DevInfoVolume]\nRecVolMaster=abc\nRecVolRecv=-5\nRecVolSend=99999999999\n"
                  "[DevInfoRecCond]\nRecMode=2\n");
    DevInfo info;
    ReadWriteDevInfo(0, info, dir / "bad.ini");
    EXPECT_EQ(info.ExtensionNumber, "12345");
    EXPECT_EQ(info.DeviceName, "");
    // 40 + 2 x 11 = 62 bytes fit in 63; the twelfth character would need 64.
    EXPECT_EQ(info.SerialNumber, std::string(40, 'x') + "あいうえおかきくけこさ");
    EXPECT_EQ(info.RecVolMaster, 0);
    EXPECT_EQ(info.RecVolRecv, -5);
    EXPECT_EQ(info.RecVolSend, 2147483647);
    EXPECT_EQ(info.PlayVolDevMaster, 50);
    EXPECT_EQ(info.RecMode, 2);
    EXPECT_EQ(info.RecTimesMax, 3600);
}

class ExchangeTest : public ::testing::Test {
protected:
    TempDir dir;
    ManualClock clock{1700000000};
    ScriptedMessageBox boxes;
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(shm::kBlockSize, 0);
    CTELQcontrol control{nullptr, ControlEnv{&boxes, &clock, dir / "log", [](int) {}}};
    void SetUp() override { control.m_pShareMem = SharedBlock(memory.data()); }
};

TEST_F(ExchangeTest, AdoptingPublishesTheRecordAndSetsAutomaticRecording) {
    DevInfo info = defaultDevInfo();
    info.ExtensionNumber = "201";
    info.DeviceName = "TEL-Q Audio";
    info.RecVolRecv = 31;
    info.PlayVolDevSend = 52;
    info.PlayVolAppMaster = 77;
    info.RecTimesMin = 3;
    info.RecFormatSel = 4;
    info.RecFileSaveLocation = "/srv/保存";
    for (int mode : {0, 1, 2}) {
        info.RecMode = mode;
        control.ExchangeDevInfo(1, info);
        EXPECT_EQ(control.m_bAutoRecEnable, mode != 2 ? 1 : 0);
    }
    const SharedBlock& b = control.m_pShareMem;
    EXPECT_EQ(b.text(shm::ExtensionNumber), "201");
    EXPECT_EQ(b.text(shm::DeviceName), "TEL-Q Audio");
    EXPECT_EQ(b.get(shm::RecVolRecv), 31);
    EXPECT_EQ(b.get(shm::PlayVolDevSend), 52);
    EXPECT_EQ(b.get(shm::RecTimesMin), 3);
    EXPECT_EQ(b.get(shm::RecMode), 2);
    EXPECT_EQ(b.get(shm::RecFormatIndex), 0);
    EXPECT_EQ(b.text(shm::RecFormatName), "8 kHz, stereo, 16-bit");
    EXPECT_EQ(b.text(shm::RecFileSaveLocation), "/srv/保存");
    EXPECT_EQ(control.m_stDevInfo, info);
    // The application playback volumes have no place in the block.
    for (std::size_t i = 0; i < memory.size(); i += 4)
        EXPECT_NE(b.get(shm::Int32Field{i}), 77) << i;
}

TEST_F(ExchangeTest, FetchingTakesOnlyDeviceNameAndSerialFromTheBlock) {
    control.m_pShareMem.setText(shm::DeviceName, "TEL-Q Found");
    control.m_pShareMem.setText(shm::SerialNumber, "98765");
    DevInfo info = defaultDevInfo();
    DevInfo expected = info;
    expected.DeviceName = "TEL-Q Found";
    expected.SerialNumber = "98765";
    control.ExchangeDevInfo(0, info);
    EXPECT_EQ(info, expected);
}

// The pre-roll is read from the INI file and never written there.
struct PreRollCase {
    const char* name;
    const char* ini;
    std::int32_t expected;
};

const PreRollCase kPreRollCases[] = {
    {"AbsentMeans300", "[DevInfoRecCond]\r\nRecMode=0\r\n", 300},
    {"ZeroMeansNone", "[DevInfoRecCond]\r\nPreRollMsec=0\r\n", 0},
    {"ASetValue", "[DevInfoRecCond]\r\nPreRollMsec=1200\r\n", 1200},
    {"InAnotherSectionDoesNotCount", "[DevInfoMain]\r\nPreRollMsec=50\r\n", 300},
};

class PreRollSetting : public ::testing::TestWithParam<PreRollCase> {};

TEST_P(PreRollSetting, IsReadAndAWriteKeepsTheFileAsItWas) {
    TempDir dir;
    writeFile(dir / "a.ini", GetParam().ini);
    DevInfo info;
    info.PreRollMsec = -1;
    ReadWriteDevInfo(0, info, dir / "a.ini");
    EXPECT_EQ(info.PreRollMsec, GetParam().expected);
    info.PreRollMsec = 999;
    ASSERT_TRUE(ReadWriteDevInfo(1, info, dir / "a.ini"));
    DevInfo back;
    ReadWriteDevInfo(0, back, dir / "a.ini");
    EXPECT_EQ(back.PreRollMsec, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PreRollSetting, ::testing::ValuesIn(kPreRollCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The status record's heartbeat is read from [Status] and never written there.
TEST(StatusSettings, TheHeartbeatIsReadAndAWriteKeepsTheFileAsItWas) {
    const struct {
        const char* ini;
        std::int32_t expected;
    } cases[] = {
        {"[DevInfoRecCond]\r\nRecMode=0\r\n", 60},
        {"[Status]\r\nHeartbeatSec=5\r\n", 5},
        {"[Status]\r\nHeartbeatSec=\r\n", 0}, // as the profile functions read it
        {"[DevInfoMain]\r\nHeartbeatSec=5\r\n", 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        TempDir dir;
        writeFile(dir / "a.ini", c.ini);
        DevInfo info;
        ReadWriteDevInfo(0, info, dir / "a.ini");
        EXPECT_EQ(info.HeartbeatSec, c.expected);
        info.HeartbeatSec = 999;
        ASSERT_TRUE(ReadWriteDevInfo(1, info, dir / "a.ini"));
        DevInfo back;
        ReadWriteDevInfo(0, back, dir / "a.ini");
        EXPECT_EQ(back.HeartbeatSec, c.expected);
    }
}

// The tone detection's switch and table are read from the INI file and kept there by a write.
TEST(ToneSettings, AreReadAndAWriteKeepsThem) {
    TempDir dir;
    DevInfo info;
    writeFile(dir / "none.ini", "[DevInfoRecCond]\r\nRecMode=0\r\n");
    ReadWriteDevInfo(0, info, dir / "none.ini");
    EXPECT_EQ(info.ToneDetect, 1);
    EXPECT_TRUE(info.ToneTable.empty());

    writeFile(dir / "a.ini", "[DevInfoRecCond]\r\nToneDetect=0\r\n[LineTones]\r\n"
                             "Tone1=busy|425|8|500/500|2\r\nTone3=dial|425|8|800|1\r\n"
                             "Tone2=\r\nTone17=busy|400|4|250/250|2\r\n");
    ReadWriteDevInfo(0, info, dir / "a.ini");
    ASSERT_TRUE(ReadWriteDevInfo(1, info, dir / "a.ini"));
    DevInfo back;
    ReadWriteDevInfo(0, back, dir / "a.ini");
    for (const DevInfo* read : {&info, &back}) {
        EXPECT_EQ(read->ToneDetect, 0);
        EXPECT_EQ(read->ToneTable,
                  (std::vector<std::string>{"busy|425|8|500/500|2", "dial|425|8|800|1"}));
    }
}
