#pragma once
// Opens the player window over the main window and runs it modally.
class CQVRTELQRecorderDlg;

// Builds the player with `owner` as parent, hands it the control object and a copy of its
// settings, runs it modally. True when the device was removed while it was open.
bool runPlayerWindow(CQVRTELQRecorderDlg& owner);
