#include "control/TELQcontrol.h"

#include <cstdlib>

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

} // namespace telq
