#include "control/TELQcontrol.h"

#include "control/AudioDiscovery.h"
#include "core/RecorderMessages.h"
#include "platform/audio/WaveIn.h"
#include "platform/audio/WaveOut.h"

#include <cstdlib>
#include <unistd.h>

namespace telq {

CTELQcontrol::CTELQcontrol(CQVRTELQRecorderDlg* parent, ControlEnv env)
    : m_pParentDlg(parent), env_(std::move(env)), m_LogFile(*env_.clock) {
    if (!env_.exitProcess)
        env_.exitProcess = [](int code) { std::_Exit(code); };
    OpenLogFile();
}

CTELQcontrol::~CTELQcontrol() {
    m_LogFile.close();
}

void CTELQcontrol::OpenLogFile() {
    switch (m_LogFile.open(env_.logFolder)) {
    case OperationLog::OpenResult::Ok:
        return;
    case OperationLog::OpenResult::OpenFailed:
        messageBox().show("Failed to open log file for writing.\nApplication will be closed now.");
        env_.exitProcess(0);
        return;
    case OperationLog::OpenResult::PurgeFailed: {
        const char* text = "過去ログファイルの処理に失敗しました";
        messageBox().show(text);
        m_LogFile.write(text, 0);
        m_LogFile.close();
        env_.exitProcess(0);
        return;
    }
    }
}

void CTELQcontrol::WriteLog(std::string_view message, int number) {
    m_LogFile.write(message, number);
    if (number < 0 && env_.failureLogged)
        env_.failureLogged(message, number);
}

void CTELQcontrol::ExchangeDevInfo(int bAdopt, DevInfo& info) {
    if (!bAdopt) {
        info.DeviceName = m_pShareMem.text(shm::DeviceName);
        info.SerialNumber = m_pShareMem.text(shm::SerialNumber);
        return;
    }
    m_stDevInfo = info;
    mirrorDevInfo(m_stDevInfo, m_pShareMem);
    m_bAutoRecEnable = m_pShareMem.get(shm::RecMode) != 2 ? 1 : 0;
}

int CTELQcontrol::FindAudioDevices() {
    return env_.devices ? audio::FindAudioDevices(m_pShareMem, *env_.devices) : -9;
}

int CTELQcontrol::FindAudioDevice(int bPlay) {
    if (!env_.devices)
        return bPlay ? -8 : -9;
    return audio::FindAudioDevice(m_pShareMem, *env_.devices, bPlay);
}

namespace {
// Sets a stored volume block as it stands. Selector 1 leaves the master level alone when it is 0
// (the player's way of setting channels only), so a stored master of 0 is set on its own too:
// a user who muted it finds it muted after a restart.
std::int32_t setStoredVolume(std::int32_t (*set)(std::int32_t, telqlib::VolumeBlock*),
                             telqlib::VolumeBlock block) {
    if (const std::int32_t r = set(telqlib::kSelectChannels, &block); r != 0)
        return r;
    return block.master == 0 ? set(telqlib::kSelectMaster, &block) : 0;
}
} // namespace

int CTELQcontrol::ChDeviceOpen() {
    const SharedBlock& b = m_pShareMem;
    // The device library takes the block's texts as they stand (Shift-JIS).
    const std::string deviceName = b.rawText(shm::micDevice(0).szName);
    const std::string serial = b.rawText(shm::SerialNumber);
    std::int32_t r = TELQ_Init(env_.notifySink, static_cast<std::uint32_t>(::gettid()),
                               msg::WM_DEVICE_NOTIFY, deviceName.c_str(), serial.c_str());
    if (r != 0) {
        WriteLog("TELQ_Init(　" + b.text(shm::micDevice(0).szName) + " ）に失敗しました", -6);
        return r;
    }

    // Both copies are cleared before either is written. They hold 29 bytes and the terminator;
    // a longer serial number is cut.
    b.clear(shm::SerialNumberA);
    b.clear(shm::SerialNumberB);
    for (shm::TextField copy : {shm::SerialNumberA, shm::SerialNumberB})
        b.setRawText(copy, b.rawText(shm::SerialNumber));

    telqlib::VolumeBlock vol{};
    if (TELQ_GetDevRecVolume(&vol) != 0)
        return -3;
    vol.master = b.get(shm::RecVolMaster);
    vol.recv = b.get(shm::RecVolRecv);
    vol.send = b.get(shm::RecVolSend);
    if (setStoredVolume(TELQ_SetDevRecVolume, vol) != 0) {
        b.setText(shm::StatusMessage, "TELQ_SetDevRecVolume チャンネル に失敗しました。1015");
        return 0;
    }

    vol = {};
    if (TELQ_GetDevPlayVolume(&vol) != 0)
        return -3;
    vol.master = b.get(shm::PlayVolDevMaster);
    vol.recv = b.get(shm::PlayVolDevRecv);
    vol.send = b.get(shm::PlayVolDevSend);
    if (setStoredVolume(TELQ_SetDevPlayVolume, vol) != 0) {
        b.setText(shm::StatusMessage, "TELQ_SetDevPlayVolume チャンネル に失敗しました。1015");
        return 0;
    }

    telqlib::VolumeBlock app{m_stDevInfo.PlayVolAppMaster, m_stDevInfo.PlayVolAppRecv,
                             m_stDevInfo.PlayVolAppSend, 0};
    if (setStoredVolume(TELQ_SetAppPlayVolume, app) != 0) {
        b.setText(shm::StatusMessage, "TELQ_SetAppPlayVolume チャンネル に失敗しました。1015");
        return 0;
    }

    if (TELQ_SetRecvLine(0) != 0)
        return -4;
    b.setText(shm::StatusMessage, "TELQ_SetRecvLine　ライン 電話機側 成功しました:");

    if (TELQ_DevRemDetect(0) != 0)
        return -5;
    b.set(shm::StatusSubCode, 0);
    b.setText(shm::StatusMessage, "TELQ_DevRemDetect　取り外し監視開始しました。");

    // The exchange's tones are no call: the detection is told before it starts.
    std::vector<std::string> unreadable;
    const telqlib::ToneDetectorSettings tones = toneDetection(m_stDevInfo, &unreadable);
    for (const std::string& row : unreadable)
        WriteLog("トーン表の行を読めません：" + row, -1);
    if (telqlib::Backend* library = telqlib::backend())
        library->SetToneDetection(tones);
    if (tones.enabled) {
        std::string table;
        for (const telqlib::ToneSpec& spec : tones.tones)
            table += (table.empty() ? "" : ", ") + telqlib::formatToneSpec(spec);
        WriteLog("トーン検知：" + table, 0);
    }

    if (TELQ_VoiceDetect(0) != 0)
        return -6;
    FitPreRollToTap();
    b.set(shm::StatusSubCode, 0);
    b.setText(shm::StatusMessage, "hWinReturn=" + std::to_string(b.get(shm::hWinReturn)) +
                                      "  TELQ_VoiceDetect 音声検知監視開始　成功しました");
    return 0;
}

int CTELQcontrol::ChRecvLine(int line) {
    if (TELQ_SetRecvLine(line) != 0) {
        WriteLog("受話ライン切替 ERROR", -4);
        return -4;
    }
    WriteLog(line == 1 ? "受話ライン切替 PLAY側" : "受話ライン切替 TEL側", 0);
    return 0;
}

} // namespace telq
