#pragma once
// Opens the calls window beside the main window (not modal: the recorder goes on meanwhile).
class CQVRTELQRecorderDlg;

namespace telq::calls {
class CallsWindow;

// Shows the calls window of `owner`, made on first use; a second call brings it to the front.
CallsWindow& showCallsWindow(CQVRTELQRecorderDlg& owner);

} // namespace telq::calls
