#include "calls/CallsLauncher.h"

#include "archive/CallIndex.h"
#include "archive/RecordingName.h"
#include "calls/CallsWindow.h"
#include "delivery/Outbox.h"
#include "mainwindow/QVRTELQRecorderDlg.h"

#include <QSysInfo>
#include <memory>
#include <optional>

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
        // Read from the cycle's state only: the window never acts on the recording. Its time is
        // the one in its name, as the call is listed once saved: the recording thread names the
        // file before it sets m_bRecording, so from then on the block's RecFileName is this
        // recording's (until then it may be the last one's). Kept for the stop, which clears
        // m_bRecording first.
        struct Named {
            std::time_t since = 0;
            std::time_t start = 0;
        };
        auto named = std::make_shared<std::optional<Named>>();
        env.runningCall = [&owner, named]() -> std::optional<RunningCall> {
            const CTELQcontrol* control = owner.pControl();
            const auto since = owner.cycle().recordingSince();
            if (!control || !since) {
                named->reset();
                return std::nullopt;
            }
            if (*named && (*named)->since != *since)
                named->reset();
            if (control->m_bRecording) {
                // A name that tells no time (a serial text with a "-") is listed by its file's.
                const auto name =
                    archive::parseRecordingName(control->m_pShareMem.text(shm::RecFileName));
                *named = Named{*since, name ? archive::startTime(*name) : *since};
            }
            if (!*named)
                return std::nullopt; // not named yet
            return RunningCall{(*named)->start, control->m_pShareMem.text(shm::ExtensionNumber),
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
