// telq-recorder: call recorder for the TEL-Q line adapter.
#include "core/Paths.h"
#include "core/QVRTELQRecorderApp.h"
#include "recorder/QVRTELQRecorderDlg.h"
#include "recorder/QtMessageBox.h"

#include <QApplication>
#include <QFileInfo>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    auto exe = telq::paths::executablePath();
    telq::QtMessageBox messageBox(exe ? QFileInfo(QString::fromStdString(*exe)).completeBaseName()
                                      : QStringLiteral("telq-recorder"));

    telq::AppEnv env;
    env.messageBox = &messageBox;
    env.acquireLock = [](telq::platform::InstanceLock& lock) {
        return lock.acquire(telq::kInstanceLockName);
    };
    env.executablePath = [&] { return exe; };
    env.runMainWindow = [&](const std::string& iniPath) {
        telq::RecorderEnv renv;
        renv.messageBox = &messageBox;
        renv.iniPath = iniPath;
        renv.logFolder = telq::paths::logFolderFor(*exe);
        renv.workRoot = telq::paths::workRoot();
        renv.workFolder = telq::paths::workFolder();
        CQVRTELQRecorderDlg dialog(std::move(renv));
        if (!dialog.OnInitDialog())
            return 1;
        dialog.show();
        QObject::connect(&dialog, &QDialog::finished, &app, &QApplication::quit);
        return app.exec();
    };
    telq::CQVRTELQRecorderApp recorderApp;
    return recorderApp.InitInstance(env);
}
