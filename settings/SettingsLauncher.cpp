/*
 * Runs the settings sheet modally on copies of the control object's settings record. The pages
 * must have their values before exec, and the removal flag is read while the sheet, a local
 * object, still exists.
 */
#include "settings/SettingsLauncher.h"

#include "control/TELQcontrol.h"
#include "mainwindow/QVRTELQRecorderDlg.h"
#include "settings/TELQPropSheetSetting.h"

bool runSettingsSheet(CQVRTELQRecorderDlg& owner) {
    telq::CTELQcontrol* control = owner.pControl();
    if (!control)
        return false;
    CTELQPropSheetSetting sheet(&owner);
    const std::string& iniPath = owner.core().env().iniPath;
    sheet.m_pageDevInfo.m_pControl = control;
    sheet.m_pageDevInfo.m_DevInfo = control->m_stDevInfo;
    sheet.m_pageDevInfo.m_strIniPath = iniPath;
    sheet.m_pageRecFileInfo.m_pControl = control;
    sheet.m_pageRecFileInfo.m_DevInfo = control->m_stDevInfo;
    sheet.m_pageRecFileInfo.m_strIniPath = iniPath;
    sheet.exec();
    return sheet.m_pageDevInfo.m_bDeviceRemoved;
}
