#include "recorder/RecorderCore.h"

#include "control/DevInfo.h"
#include "core/ShareMem.h"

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
    pControl = std::make_unique<CTELQcontrol>(
        window_, ControlEnv{env_.messageBox, env_.clock, env_.logFolder, env_.exitProcess});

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
        platform::sharedMemoryInUseElsewhere(env_.shmName))
        env_.messageBox->show(platform::systemErrorText(shareMem.error()));
    pControl->m_pShareMem.clearAll();

    DevInfo& info = pControl->m_stDevInfo;
    ReadWriteDevInfo(0, info, env_.iniPath);
    if (::access(env_.iniPath.c_str(), F_OK) != 0)
        ReadWriteDevInfo(1, info, env_.iniPath);
    DevInfo adopted = info;
    pControl->ExchangeDevInfo(1, adopted);

    if (checkFolders() == -2) {
        warn("ワークフォルダ（" + env_.workFolder + "）の作成に失敗しました。", -2);
        return false;
    }
    return true;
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
    std::string save = block.text(shm::RecFileSaveLocation);
    struct stat st {};
    if (::stat(save.c_str(), &st) != 0) {
        warn("保存先フォルダが見つかりませんでした。\r\n保存先フォルダを確認して下さい。", -1);
    } else if (!S_ISDIR(st.st_mode) && ::mkdir(save.c_str(), 0755) != 0) {
        warn("保存先フォルダと同じファイル名が存在します。\r\n保存先フォルダを確認して下さい。",
             -1);
    }
    return 0;
}

} // namespace telq
