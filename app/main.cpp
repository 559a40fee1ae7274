// telq-recorder: call recorder for the TEL-Q line adapter.
#include "app/QVRTELQRecorderApp.h"
#include "calls/CallsLauncher.h"
#include "core/Paths.h"
#include "mainwindow/QVRTELQRecorderDlg.h"
#include "platform/audio/PulseDevices.h"
#include "player/PlayerLauncher.h"
#include "settings/SettingsLauncher.h"
#include "telqlib/PulseTelqLib.h"
#include "ui/MessageLayer.h"
#include "ui/QtMessageBox.h"
#include "ui/QtTranslations.h"
#include "ui/SessionSignals.h"

#include <QApplication>
#include <QFileInfo>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char kUsage[] = R"(Usage: telq-recorder [OPTION]
Records the calls of one telephone line through the TEL-Q line adapter into WAV files,
started and stopped by voice and silence, by the record button or by telq-host.
Without an option the recorder starts (one per user) and waits in the tray.

Options:
  -h, --help     print this help and exit
      --version  print the version and exit

Settings: $XDG_CONFIG_HOME/telq-recorder/telq-recorder.ini (default ~/.config) for an
installed copy, beside the program for a development build or a portable copy.
Log: $XDG_STATE_HOME/telq-recorder/log/ (default ~/.local/state), or log/ beside it.
Recordings: ~/TELQ. See telq-recorder(1) and telq-host(1).
)";

} // namespace

int main(int argc, char** argv) {
    // Answered before any QApplication exists: they need no display.
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("telq-recorder %s\n", TELQ_VERSION);
        return 0;
    }
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    QApplication app(argc, argv);
    telq::ui::installQtTranslations(app); // Qt's own buttons and dialogs in Japanese
    app.setQuitOnLastWindowClosed(false);
    app.setDesktopFileName(QStringLiteral("telq-recorder")); // the menu entry's icon and name
    auto exe = telq::paths::executablePath();
    telq::QtMessageBox messageBox(exe ? QFileInfo(QString::fromStdString(*exe)).completeBaseName()
                                      : QStringLiteral("telq-recorder"));

    telq::CQVRTELQRecorderApp recorderApp;
    telq::AppEnv env;
    env.messageBox = &messageBox;
    env.acquireLock = [](telq::platform::InstanceLock& lock) {
        return lock.acquire(telq::kInstanceLockName);
    };
    env.executablePath = [&] { return exe; };
    env.runMainWindow = [&](const std::string& iniPath) {
        telq::audio::PulseDeviceList devices;
        telq::telqlib::setBackend(std::make_unique<telq::telqlib::PulseTelqLib>());
        telq::RecorderEnv renv;
        renv.messageBox = &messageBox;
        renv.iniPath = iniPath;
        renv.logFolder = recorderApp.m_strLogFolder;
        renv.workRoot = telq::paths::workRoot();
        renv.workFolder = telq::paths::workFolder();
        renv.devices = &devices;
        renv.notifySink = &telq::ui::DeviceNotificationQueue::instance();
        CQVRTELQRecorderDlg dialog(std::move(renv));
        dialog.openPlayer = runPlayerWindow;
        dialog.openSettings = runSettingsSheet;
        dialog.openCalls = [](CQVRTELQRecorderDlg& owner) { telq::calls::showCallsWindow(owner); };
        if (!dialog.OnInitDialog())
            return 1;
        QObject::connect(&dialog, &QDialog::finished, &app, &QApplication::quit);
        // Logout and shutdown finish a running recording before the recorder ends.
        // So does losing the display (the desktop's display server ends first): Qt's platform
        // plug-in ends the process right after, so the recording is finished there and then.
        telq::ui::SessionSignals sessionSignals(
            [&dialog] { dialog.cycle().OnSessionEnd(); },
            [&dialog, &messageBox] {
                messageBox.setDisplayGone();
                dialog.cycle().OnSessionEnd(telq::RecordingCycle::SessionEnd::DisplayLost);
            });
        dialog.show();
        int code = app.exec();
        if (dialog.abandonedRecording())
            std::_Exit(code); // a recording thread nobody may wait for is still running
        return code;
    };
    int code = recorderApp.InitInstance(env);
    telq::telqlib::setBackend(nullptr);
    return code;
}
