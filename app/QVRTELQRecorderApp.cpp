#include "app/QVRTELQRecorderApp.h"

#include "core/Paths.h"

namespace telq {

int CQVRTELQRecorderApp::InitInstance(AppEnv& env) {
    using Lock = platform::InstanceLock::Result;
    switch (env.acquireLock(m_hMutex)) {
    case Lock::Failed:
        env.messageBox->show("起動時に、エラーが発生しました");
        return 1;
    case Lock::AlreadyRunning:
        env.messageBox->show("このプログラムは既に実行されています。");
        return 1;
    case Lock::Acquired:
        break;
    }
    auto exe = env.executablePath();
    if (!exe) {
        env.messageBox->show("iniファイル処理エラー");
        m_hMutex.release();
        return 1;
    }
    auto places = paths::settingsPlaces(*exe);
    if (!places) {
        env.messageBox->show(kNoWritablePlaceMessage);
        m_hMutex.release();
        return 1;
    }
    m_pszProfileName = places->ini;
    m_strLogFolder = places->logFolder;
    int code = env.runMainWindow(m_pszProfileName);
    m_hMutex.release();
    return code;
}

} // namespace telq
