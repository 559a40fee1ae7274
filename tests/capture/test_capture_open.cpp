// Capture opening and work-file naming on the control object, without an audio device: the
// device number handed to the capture device is one no server has.
#include "CaptureRig.h"
#include "core/RecFileName.h"
#include "support/TableDeviceList.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace telq;
using namespace telq::test;

namespace {

constexpr const char* kUnsupported = "未対応の録音フォーマットです。変更してください。";
constexpr int kNoSuchDevice = 60;

// A TEL-Q capture device listed after `before` other devices.
TableDeviceList adapterAt(int before) {
    TableDeviceList list;
    for (int i = 0; i < before; ++i)
        list.capture.push_back({"Microphone (Built-in " + std::to_string(i) + ")"});
    list.capture.push_back({"Microphone (TEL-Q Audio)"});
    return list;
}

WaveFormat blockFormat(const SharedBlock& b) {
    WaveFormat f;
    f.wFormatTag = b.get(shm::RecWaveFormat_wFormatTag);
    f.nChannels = b.get(shm::RecWaveFormat_nChannels);
    f.nSamplesPerSec = b.get(shm::RecWaveFormat_nSamplesPerSec);
    f.nAvgBytesPerSec = b.get(shm::RecWaveFormat_nAvgBytesPerSec);
    f.nBlockAlign = b.get(shm::RecWaveFormat_nBlockAlign);
    f.wBitsPerSample = b.get(shm::RecWaveFormat_wBitsPerSample);
    f.cbSize = b.get(shm::RecWaveFormat_cbSize);
    return f;
}

} // namespace

TEST(OpenRecDevice, WithoutAnAdapterOnlyMesTextChanges) {
    TableDeviceList list;
    list.capture.push_back({"Microphone (Built-in)"});
    CaptureRig rig(nullptr, &list);
    const std::string logBefore = rig.logText();
    rig.block().setText(shm::StatusMessage, "before");

    EXPECT_EQ(rig.control.OpenRecDevice(), -1);
    EXPECT_EQ(rig.block().text(shm::MesText),
              "::サウンド入力デバイス(0)のオープンに失敗しました。");
    EXPECT_EQ(rig.block().text(shm::StatusMessage), "before");
    EXPECT_TRUE(rig.boxes().empty());
    EXPECT_EQ(rig.logText(), logBefore);
    EXPECT_FALSE(rig.control.m_hWaveIn);
}

TEST(OpenRecDevice, DiscoveryPutsTheFirstDevicesRecordingFormatInPlace) {
    // Whatever the block held, discovery names slot 1 of the first adapter: the format-name
    // refusals below are only reachable through OpenRecEndpoint.
    TableDeviceList list = adapterAt(kNoSuchDevice);
    CaptureRig rig(nullptr, &list);
    rig.block().setText(shm::RecFormatName, "CCITT u-Law, 8 kHz, stereo, 8-bit");
    rig.block().set(shm::RecDeviceId, 3);

    EXPECT_EQ(rig.control.OpenRecDevice(), -1);
    EXPECT_EQ(rig.block().get(shm::micDevice(0).nDeviceID), kNoSuchDevice);
    EXPECT_EQ(rig.block().text(shm::RecFormatName), "8 kHz, stereo, 16-bit");
    EXPECT_EQ(rig.control.m_stWFEX, (WaveFormat{1, 2, 8000, 32000, 4, 16, 0}));
    EXPECT_TRUE(rig.boxes().empty());
    EXPECT_EQ(rig.block().text(shm::StatusMessage),
              "TELQデバイスが変更されています。再設定してください。PNO=0 AudioDeviceID=3)");
}

TEST(OpenRecDevice, FormatNamesAreReadOrRefused) {
    struct Case {
        const char* name;
        bool accepted;
        WaveFormat format;
    } cases[] = {
        {"8 kHz, stereo, 16-bit", true, {1, 2, 8000, 32000, 4, 16, 0}},
        {"11.025 kHz, mono, 8-bit", true, {1, 1, 11025, 11025, 1, 8, 0}},
        {"44.1 kHz, stereo, 16-bit", true, {1, 2, 44100, 176400, 4, 16, 0}},
        {"CCITT u-Law, 8 kHz, stereo, 8-bit", false, {}},
        {"", false, {}},
        {"garbage", false, {}},
        {"7.9 kHz, mono, 16-bit", false, {}},
        {"8 kHz, quad, 16-bit", false, {}},     // neither mono nor stereo
        {"8 kHz, stereo, bits", false, {}},     // no bit count
        {"8 kHz, stereo, 4-bit", false, {}},    // a block of 0 bytes
        {"nan kHz, stereo, 16-bit", false, {}}, // not a rate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRig rig;
        const SharedBlock& b = rig.block();
        b.setText(shm::RecFormatName, c.name);
        b.set(shm::micDevice(0).nDeviceID, kNoSuchDevice);
        b.set(shm::RecDeviceId, 7);
        b.set(shm::StatusCode, 5);
        b.set(shm::StatusSubCode, 6);
        const std::string logBefore = rig.logText();

        EXPECT_EQ(rig.control.OpenRecEndpoint(), -1);
        EXPECT_FALSE(rig.control.m_hWaveIn);
        if (c.accepted) {
            EXPECT_EQ(rig.control.m_stWFEX, c.format);
            EXPECT_EQ(blockFormat(b), c.format);
            // The device refused to open.
            EXPECT_EQ(b.text(shm::StatusMessage),
                      "TELQデバイスが変更されています。再設定してください。PNO=0 AudioDeviceID=7)");
            EXPECT_EQ(b.get(shm::StatusCode), 0);
            EXPECT_EQ(b.get(shm::StatusSubCode), 0);
            EXPECT_TRUE(rig.boxes().empty());
            EXPECT_EQ(rig.logText(), logBefore);
        } else {
            EXPECT_EQ(blockFormat(b), WaveFormat{});
            EXPECT_EQ(b.text(shm::StatusMessage), "");
            EXPECT_EQ(b.get(shm::StatusCode), 5);
            EXPECT_EQ(rig.boxes(), std::vector<std::string>{kUnsupported});
            const std::string added = rig.logText().substr(logBefore.size());
            EXPECT_NE(added.find(std::string("Mes = ") + kUnsupported + " No = -1"),
                      std::string::npos)
                << added;
        }
    }
}

TEST(MakeRecFileName, FillsTheControlObjectAndTheBlock) {
    struct Case {
        const char* deviceName;
        const char* serial;
        const char* extension;
        const char* name; // with <T> for the date and time
    } cases[] = {
        {"TEL-Q_00000", "00000", "00000", "00000-<T>_<T>_0_0__STEREO_.wav"},
        {"TEL-Q_12345", "12345", "00201", "12345-<T>_<T>_12345_201__STEREO_.wav"},
        {"Headset", "12345", "00201", "xTELQ-<T>_<T>_0_201__STEREO_.wav"},
        {"TEL-Q_1", "1234567", "0020199", "12345-<T>_<T>_12345_201__STEREO_.wav"},
    };
    ManualClock clock(1709626061); // 2024-03-05 08:07:41 UTC
    clock.setTick(123456789);
    const std::tm local = clock.localTime(clock.now());
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRig rig(nullptr, nullptr, &clock);
        const SharedBlock& b = rig.block();
        b.setText(shm::DeviceName, c.deviceName);
        b.setText(shm::SerialNumber, c.serial);
        b.setText(shm::ExtensionNumber, c.extension);
        b.setText(shm::RecFileName, std::string(127, 'Z'));

        std::string expected = c.name;
        for (auto at = expected.find("<T>"); at != std::string::npos; at = expected.find("<T>"))
            expected.replace(at, 3, stamp);

        rig.control.RecFilePath = "old";
        EXPECT_EQ(rig.control.MakeRecFileName(rig.control.RecFilePath), 0);
        EXPECT_EQ(rig.control.orgFileName, expected);
        EXPECT_EQ(rig.control.RecFilePath, rig.dir / ("rectmp/" + expected));
        EXPECT_EQ(b.text(shm::RecFileName), expected);
        const std::uint8_t* cell = b.data() + shm::RecFileName.offset;
        EXPECT_TRUE(std::all_of(cell + expected.size(), cell + shm::RecFileName.size,
                                [](std::uint8_t c) { return c == 0; }))
            << "the old name is not cleared";
        EXPECT_EQ(b.get(shm::RecStartTick), 123456789u);
        const auto time = systemTimeFrom(local).toBytes();
        EXPECT_TRUE(std::equal(time.begin(), time.end(), b.data() + shm::RecStartTime.offset));
    }
}

TEST(MakeRecFileName, TwoRecordingsInOneSecondShareTheName) {
    // Within one second the clock gives the same name: the later work file replaces the earlier.
    ManualClock clock(1709626061);
    CaptureRig rig(nullptr, nullptr, &clock);
    rig.control.MakeRecFileName(rig.control.RecFilePath);
    const std::string first = rig.control.RecFilePath;
    rig.control.MakeRecFileName(rig.control.RecFilePath);
    EXPECT_EQ(rig.control.RecFilePath, first);

    clock.advance(1);
    rig.control.MakeRecFileName(rig.control.RecFilePath);
    EXPECT_NE(rig.control.RecFilePath, first);
}
