/*
 * Builds the player window on the stack, gives it its control object and settings, optionally
 * preloads a file and blocks until it closes.
 */
#include "player/PlayerLauncher.h"

#include "mainwindow/QVRTELQRecorderDlg.h"
#include "player/PlayerFileDialog.h"
#include "player/TELQPlayerDlg.h"

bool runPlayerWindow(CQVRTELQRecorderDlg& owner) {
    telq::CTELQcontrol* control = owner.pControl();
    if (!control)
        return false;
    CTELQPlayerDlg player(&owner, owner.core().env().iniPath, telq::playerFileDialog());
    player.m_pControl = control;
    player.m_DevInfo = control->m_stDevInfo;
    // Opened from the calls window: the call it names is the file to play.
    if (const std::string& file = owner.fileToPlay(); !file.empty()) {
        // Initialised early because OnInitDialog overwrites the path with the save location;
        // DoModal's second call returns at once.
        player.OnInitDialog();
        player.m_editPlayFile->setText(QString::fromStdString(file));
        player.OnEnUpdatePlayFile();
    }
    player.DoModal();
    return player.m_bDeviceRemoved != 0;
}
