#include "calls/CallsLauncher.h"

#include "archive/CallIndex.h"
#include "calls/CallsWindow.h"
#include "delivery/Outbox.h"
#include "mainwindow/QVRTELQRecorderDlg.h"

#include <QSysInfo>

namespace telq::calls {

CallsWindow& showCallsWindow(CQVRTELQRecorderDlg& owner) {
    auto* window = owner.findChild<CallsWindow*>(QString(), Qt::FindDirectChildrenOnly);
    if (!window) {
        const RecorderEnv& renv = owner.core().env();
        CallsWindowEnv env;
        if (const CTELQcontrol* control = owner.pControl())
            env.saveLocation = control->m_stDevInfo.RecFileSaveLocation;
        env.outbox = delivery::outboxBeside(renv.workFolder);
        env.iniPath = renv.iniPath;
        env.indexPath = archive::defaultIndexPath();
        env.messageBox = renv.messageBox;
        // Read from the cycle's state only: the window never acts on the recording.
        env.runningCall = [&owner]() -> std::optional<RunningCall> {
            const CTELQcontrol* control = owner.pControl();
            const auto since = owner.cycle().recordingSince();
            if (!control || !since)
                return std::nullopt;
            return RunningCall{*since, control->m_pShareMem.text(shm::ExtensionNumber),
                               QSysInfo::machineHostName().toStdString()};
        };
        env.canUsePlayer = [&owner] {
            QWidget* play = owner.control(CQVRTELQRecorderDlg::IDC_PLAY);
            return owner.openPlayer && play && play->isEnabled();
        };
        env.playOnTelephone = [&owner](const std::string& path) { owner.openPlayerWith(path); };
        window = new CallsWindow(std::move(env), &owner);
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    window->showNormal();
    window->raise();
    window->activateWindow();
    return *window;
}

} // namespace telq::calls
