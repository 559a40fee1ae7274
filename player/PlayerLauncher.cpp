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
    player.DoModal();
    return player.m_bDeviceRemoved != 0;
}
