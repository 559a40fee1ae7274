#include "control/TELQcontrol.h"
#include "core/Encoding.h"
#include "mock/FakeTelqLib.h"
#include "mock/ScriptedMessageBox.h"
#include "support/RecordingSink.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using namespace telq;
using telqlib::FakeTelqLib;
using F = FakeTelqLib::Function;

namespace {

class DeviceOpenTest : public ::testing::Test {
protected:
    test::TempDir dir;
    ManualClock clock{1700000000};
    ScriptedMessageBox boxes;
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(shm::kBlockSize, 0);
    test::RecordingSink sink;
    CTELQcontrol control{nullptr,
                         ControlEnv{&boxes, &clock, dir / "log", [](int) {}, nullptr, &sink}};
    FakeTelqLib* fake = nullptr;

    void SetUp() override {
        auto backend = std::make_unique<FakeTelqLib>();
        fake = backend.get();
        fake->initialRecVolume.reserved = 7;
        telqlib::setBackend(std::move(backend));
        control.m_pShareMem = SharedBlock(memory.data());
        DevInfo info = defaultDevInfo();
        info.SerialNumber = "S1234567890123456789012345678901234";
        info.RecVolRecv = 40;
        info.PlayVolDevSend = 60;
        info.PlayVolAppRecv = 80;
        control.ExchangeDevInfo(1, info);
        control.m_pShareMem.setText(shm::micDevice(0).szName, "TEL-Q Audio");
    }
    void TearDown() override { telqlib::setBackend(nullptr); }
    std::string status() { return control.m_pShareMem.text(shm::StatusMessage); }
    std::string log() { return enc::fromCp932(test::readFile(control.log().path())); }
};

} // namespace

TEST_F(DeviceOpenTest, ASuccessfulStartSetsVolumesLineAndMonitoring) {
    control.m_pShareMem.set(shm::hWinReturn, 4242);
    ASSERT_EQ(control.ChDeviceOpen(), 0);
    EXPECT_EQ(status(), "hWinReturn=4242  TELQ_VoiceDetect 音声検知監視開始　成功しました");
    EXPECT_EQ(fake->deviceName(), "TEL-Q Audio");
    EXPECT_EQ(fake->serial(), "S1234567890123456789012345678901234");
    EXPECT_EQ(control.m_pShareMem.text(shm::SerialNumberA), "S1234567890123456789012345678");
    EXPECT_EQ(control.m_pShareMem.text(shm::SerialNumberB), "S1234567890123456789012345678");
    EXPECT_EQ(fake->recVolume(), (telqlib::VolumeBlock{30, 40, 30, 7}));
    EXPECT_EQ(fake->devPlayVolume(), (telqlib::VolumeBlock{50, 50, 60, 0}));
    EXPECT_EQ(fake->appPlayVolume(), (telqlib::VolumeBlock{100, 80, 100, 0}));
    EXPECT_EQ(fake->recvLine(), 0);
    EXPECT_TRUE(fake->removalWatching());
    EXPECT_TRUE(fake->voiceDetecting());
    EXPECT_EQ(fake->functionsCalled(),
              (std::vector<F>{F::Init, F::GetDevRecVolume, F::SetDevRecVolume, F::GetDevPlayVolume,
                              F::SetDevPlayVolume, F::SetAppPlayVolume, F::SetRecvLine,
                              F::DevRemDetect, F::VoiceDetect}));
}

TEST_F(DeviceOpenTest, EachFailingStepGivesItsResultAndStatus) {
    struct Case {
        F failing;
        int result;
        const char* status;
        bool monitoring;
    } cases[] = {
        {F::Init, 2, "", false},
        {F::GetDevRecVolume, -3, "", false},
        {F::SetDevRecVolume, 0, "TELQ_SetDevRecVolume チャンネル に失敗しました。1015", false},
        {F::GetDevPlayVolume, -3, "", false},
        {F::SetDevPlayVolume, 0, "TELQ_SetDevPlayVolume チャンネル に失敗しました。1015", false},
        {F::SetAppPlayVolume, 0, "TELQ_SetAppPlayVolume チャンネル に失敗しました。1015", false},
        {F::SetRecvLine, -4, "", false},
        {F::DevRemDetect, -5, "TELQ_SetRecvLine　ライン 電話機側 成功しました:", false},
        {F::VoiceDetect, -6, "TELQ_DevRemDetect　取り外し監視開始しました。", false},
    };
    for (const auto& c : cases) {
        SetUp();
        fake->setResult(c.failing, 2);
        EXPECT_EQ(control.ChDeviceOpen(), c.result) << static_cast<int>(c.failing);
        EXPECT_EQ(status(), c.status) << static_cast<int>(c.failing);
        EXPECT_FALSE(fake->voiceDetecting());
        EXPECT_EQ(fake->functionsCalled().back(), c.failing);
        control.m_pShareMem.clear(shm::StatusMessage);
    }
    EXPECT_NE(log().find("Mes = TELQ_Init(　TEL-Q Audio ）に失敗しました No = -6\r\n"),
              std::string::npos);
}

TEST_F(DeviceOpenTest, ReceiveLineSwitchLogsItsSide) {
    ASSERT_EQ(control.ChDeviceOpen(), 0);
    EXPECT_EQ(control.ChRecvLine(1), 0);
    EXPECT_EQ(fake->recvLine(), 1);
    EXPECT_EQ(control.ChRecvLine(0), 0);
    fake->setResult(F::SetRecvLine, 3);
    EXPECT_EQ(control.ChRecvLine(1), -4);
    std::string text = log();
    auto play = text.find("Mes = 受話ライン切替 PLAY側 No = 0");
    auto tel = text.find("Mes = 受話ライン切替 TEL側 No = 0");
    auto error = text.find("Mes = 受話ライン切替 ERROR No = -4");
    ASSERT_NE(play, std::string::npos);
    ASSERT_NE(tel, std::string::npos);
    ASSERT_NE(error, std::string::npos);
    EXPECT_LT(play, tel);
    EXPECT_LT(tel, error);
}

TEST_F(DeviceOpenTest, AStoredMasterOfZeroIsSetAsStored) {
    // A user who muted a master level and restarted must find it muted, not left as it was.
    using Get = telqlib::VolumeBlock (FakeTelqLib::*)() const;
    struct Case {
        const char* name;
        std::int32_t DevInfo::*master;
        Get volume;
        telqlib::VolumeBlock expected;
    } cases[] = {
        {"capture", &DevInfo::RecVolMaster, &FakeTelqLib::recVolume, {0, 40, 30, 7}},
        {"device playback",
         &DevInfo::PlayVolDevMaster,
         &FakeTelqLib::devPlayVolume,
         {0, 50, 60, 0}},
        {"application playback",
         &DevInfo::PlayVolAppMaster,
         &FakeTelqLib::appPlayVolume,
         {0, 80, 100, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        DevInfo info = control.m_stDevInfo;
        info.*c.master = 0;
        control.ExchangeDevInfo(1, info);
        ASSERT_EQ(control.ChDeviceOpen(), 0);
        EXPECT_TRUE(fake->voiceDetecting());
        EXPECT_EQ(((*fake).*c.volume)(), c.expected);
    }
}

TEST_F(DeviceOpenTest, TheToneTableOfTheSettingsReachesTheLibraryBeforeMonitoringStarts) {
    struct Case {
        const char* name;
        std::int32_t toneDetect;
        std::vector<std::string> rows;
        bool enabled;
        std::vector<telqlib::ToneSpec> tones;
    } cases[] = {
        {"defaults: Japan", 1, {}, true, telqlib::japaneseTones()},
        {"turned off", 0, {}, false, telqlib::japaneseTones()},
        {"a table of the INI, a bad row left out",
         1,
         {"dial|350+440|8|800|1", "busy|480+620|8|500/500|2", "beep|1000|1|100|1"},
         true,
         {*telqlib::parseToneSpec("dial|350+440|8|800|1"),
          *telqlib::parseToneSpec("busy|480+620|8|500/500|2")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        DevInfo info = control.m_stDevInfo;
        info.ToneDetect = c.toneDetect;
        info.ToneTable = c.rows;
        control.ExchangeDevInfo(1, info);
        ASSERT_EQ(control.ChDeviceOpen(), 0);
        const auto tones = fake->toneDetection();
        ASSERT_TRUE(tones);
        EXPECT_EQ(tones->enabled, c.enabled);
        EXPECT_EQ(tones->tones, c.tones);
    }
    EXPECT_NE(log().find("トーン表の行を読めません：beep|1000|1|100|1 No = -1"), std::string::npos);
    EXPECT_NE(log().find("トーン検知：dial|350+440|8|800|1, busy|480+620|8|500/500|2 No = 0"),
              std::string::npos);
}
