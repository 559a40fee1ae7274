#pragma once
// Opens the settings sheet over the main window.
class CQVRTELQRecorderDlg;

// Builds the settings sheet with `owner` as its parent, gives both pages the control object and
// their own copies of its settings record, runs the sheet modally and destroys it. Returns true
// when the device was removed while the sheet was open (the application is then to end).
bool runSettingsSheet(CQVRTELQRecorderDlg& owner);
