#include "recorder/RecorderCore.h"

#include "control/DevInfo.h"
#include "core/FileMode.h"
#include "core/IniFile.h"
#include "core/ShareMem.h"
#include "delivery/SaveLocation.h"

#include <sys/stat.h>
#include <unistd.h>

namespace telq {

RecorderCore::RecorderCore(RecorderEnv env, CQVRTELQRecorderDlg* window)
    : env_(std::move(env)), window_(window) {}

void RecorderCore::warn(const std::string& text, int number) {
    env_.messageBox->show(text);
    pControl->WriteLog(text, number);
}

bool RecorderCore::initialise() {
    // The log is the first file made: the mode of what the recorder creates comes first.
    {
        IniFile ini;
        ini.load(env_.iniPath);
        filemode::setCreated(filemode::fromSettings(ini));
    }
    pControl = std::make_unique<CTELQcontrol>(
        window_, ControlEnv{env_.messageBox, env_.clock, env_.logFolder, env_.exitProcess,
                            env_.devices, env_.notifySink, env_.failureLogged});

    auto result = shareMem.open(env_.shmName, shm::kBlockSize);
    if (result == platform::SharedMemory::Result::CreateFailed ||
        result == platform::SharedMemory::Result::MapFailed) {
        std::string text = result == platform::SharedMemory::Result::CreateFailed
                               ? "main, RTP管理用共有メモリー取得エラー："
                               : "main, 共有メモリーアドレスマッピングエラー：";
        warn(text + platform::systemErrorText(shareMem.error()), -1);
        return false;
    }
    pControl->m_hShareMem = shareMem.fd();
    pControl->m_pShareMem = SharedBlock(shareMem.data());
    if (result == platform::SharedMemory::Result::OpenedExisting &&
        platform::sharedMemoryInUseElsewhere(shareMem.fd()))
        env_.messageBox->show(platform::systemErrorText(shareMem.error()));
    pControl->m_pShareMem.clearAll();

    DevInfo& info = pControl->m_stDevInfo;
    ReadWriteDevInfo(0, info, env_.iniPath);
    if (::access(env_.iniPath.c_str(), F_OK) != 0)
        ReadWriteDevInfo(1, info, env_.iniPath);
    DevInfo adopted = info;
    pControl->ExchangeDevInfo(1, adopted);

    int r = checkStartup();
    if (r == -2) {
        const std::string text = "ワークフォルダ（" + env_.workFolder + "）の作成に失敗しました。";
        pControl->WriteLog(text, -2);
        if (env_.startupRefused)
            env_.startupRefused(text);
        env_.messageBox->show(text);
        return false;
    }
    if (r != 0) {
        const char* text = "TELQデバイスが接続されていません。\r\n接続後再度起動してください。";
        pControl->WriteLog(text, r);
        if (env_.startupRefused)
            env_.startupRefused(text);
        env_.messageBox->show(text);
        return false;
    }
    return true;
}

int RecorderCore::checkStartup() {
    if (int r = checkFolders(); r != 0)
        return r;
    CTELQcontrol& control = *pControl;
    const SharedBlock& block = control.m_pShareMem;
    if (control.FindAudioDevices() != 0)
        return -8;
    // Device notifications reach this thread through the sink given to the device library.
    control.m_dwThreadId = static_cast<std::uint32_t>(::gettid());

    block.set(shm::RecState, 0);
    if (int r = control.ChDeviceOpen(); r != 0) {
        block.set(shm::DeviceOpenFlag, 0);
        block.set(shm::StatusCode, r);
        block.set(shm::StatusSubCode, 0);
        control.WriteLog("ChDeviceOpen()　に失敗しました", -6);
        return r;
    }
    if (block.rawText(shm::micDevice(0).szName) == block.rawText(shm::DeviceName))
        block.set(shm::RecDeviceId, block.get(shm::micDevice(0).nDeviceID));
    control.ExchangeDevInfo(0, control.m_stDevInfo);
    ReadWriteDevInfo(1, control.m_stDevInfo, env_.iniPath);
    return 0;
}

bool RecorderCore::makeFolder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        ::unlink(path.c_str());
    if (::stat(path.c_str(), &st) != 0)
        ::mkdir(path.c_str(), 0755);
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int RecorderCore::checkFolders() {
    const SharedBlock& block = pControl->m_pShareMem;
    block.set(shm::RecState, 0);
    for (const std::string& folder : {env_.workRoot, env_.workFolder}) {
        block.setText(shm::WorkFolder, folder);
        if (!makeFolder(folder)) {
            warn("テンポラリフォルダの作成に失敗しました。\r\n終了します。", -2);
            return -2;
        }
    }
    pControl->m_strWorkFolder = env_.workFolder;
    // The program's own UTF-8 path: the block's Shift-JIS copy may have lost characters.
    const std::string& save = pControl->m_stDevInfo.RecFileSaveLocation;
    struct stat st {};
    if (delivery::looksRemote(save)) {
        // A share is looked at by the delivery thread: the start-up never waits for the network.
        if (!delivery::parseSaveLocation(save))
            warn("保存先の共有フォルダの指定が正しくありません。\r\n保存先を確認して下さい。", -1);
    } else if (::stat(save.c_str(), &st) != 0) {
        warn("保存先フォルダが見つかりませんでした。\r\n保存先フォルダを確認して下さい。", -1);
    } else if (!S_ISDIR(st.st_mode) && ::mkdir(save.c_str(), 0755) != 0) {
        warn("保存先フォルダと同じファイル名が存在します。\r\n保存先フォルダを確認して下さい。",
             -1);
    }
    return 0;
}

} // namespace telq
