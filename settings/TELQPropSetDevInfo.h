#pragma once
// The device page of the settings sheet: extension number, device identity, the live capture
// volumes, the recording format, mode and times, and the test recording and test playback.
#include "control/DevInfo.h"
#include "core/HandlerGuard.h"
#include "platform/WorkerThread.h"
#include "ui/MessageLayer.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QWidget>
#include <array>
#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CQVRTELQRecorderDlg;

namespace telq {
class CTELQcontrol;
}

class CTELQPropSetDevInfo : public QWidget {
    Q_OBJECT
public:
    // Control ids of template 132; the sheet's own buttons are IDOK, IDCANCEL, ID_APPLY_NOW.
    enum ControlId {
        IDOK = 1,
        IDCANCEL = 2,
        IDC_AUX1 = 1002,
        IDC_EXTENSION = 1008,
        IDC_DEVICENAME = 1009,
        IDC_SERIAL = 1010,
        IDC_TESTSTATUS = 1011,
        IDC_VOLSEL_MASTER = 1014,
        IDC_RECMODE = 1015,
        IDC_VOLSEL_RECV = 1016,
        IDC_VOLSEL_SEND = 1017,
        IDC_RECFORMAT = 1018,
        IDC_RECTIMESMAX = 1019,
        IDC_RECTIMESMIN = 1020,
        IDC_VOL_MASTER = 1021,
        IDC_RECSTOPINTERVAL = 1022,
        IDC_VOLTEXT_MASTER = 1023,
        IDC_VOL_RECV = 1024,
        IDC_VOL_SEND = 1025,
        IDC_VOLTEXT_RECV = 1026,
        IDC_VOLTEXT_SEND = 1027,
        IDC_TESTREC = 1028,
        IDC_TESTPLAY = 1029,
        IDC_TESTCLOSE = 1033,
        IDC_SPIN = 1035,
        IDC_AUX2 = 1036,
        ID_APPLY_NOW = 12321,
    };

    explicit CTELQPropSetDevInfo(QWidget* parent = nullptr);
    ~CTELQPropSetDevInfo() override;

    QWidget* control(int id) const;

    // Run by the sheet when it opens; `sheet` holds the OK, Cancel and Apply buttons.
    bool OnInitDialog(QWidget* sheet);
    // true: read the controls into the members with their checks (the first failing check shows
    // its message, takes the focus and ends the exchange with false); false: members to controls.
    bool DoDataExchange(bool bSaveAndValidate);
    // Writes the page's record and has the control object adopt it.
    void OnOK();

    // Handlers.
    void OnHScroll(int slider, int action);
    void OnBnClickedTestRec();
    void OnBnClickedTestPlay();
    void OnBnClickedTestClose();
    std::int32_t OnMessage(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam);
    void OnTimer(int id);
    int StartTestRecThread();

    telq::ui::MessageWindow& messages() { return m_msg; }
    // The control the last failed check put the focus on.
    QWidget* failedControl() const { return m_pFailedControl; }

    // How worker threads are made; tests make it fail.
    std::function<std::unique_ptr<telq::platform::WorkerThread>(std::function<std::uint32_t()>)>
        m_makeThread;

    // Members as the page declares them.
    std::unique_ptr<telq::platform::WorkerThread> m_pTestPlayThread;
    telq::CTELQcontrol* m_pControl = nullptr;
    telq::DevInfo m_DevInfo;
    std::string m_strIniPath; // the configuration file OK writes
    QString m_strExtensionNumber;
    QPushButton* m_pBtnOK = nullptr;
    QPushButton* m_pBtnCancel = nullptr;
    QPushButton* m_pBtnApply = nullptr;
    bool m_bApplyEnabled = false;
    int m_nTestRecTimer = 0;
    QString m_strDeviceName, m_strSerialNumber;
    std::array<QComboBox*, 3> m_cmbVolume{};
    std::array<int, 3> m_nVolumeSel{};
    QComboBox* m_cmbRecMode = nullptr;
    QComboBox* m_cmbRecTimesMin = nullptr;
    QComboBox* m_cmbRecTimesMax = nullptr;
    QComboBox* m_cmbRecStopInterval = nullptr;
    int m_nRecModeSel = -1, m_nRecTimesMinSel = -1, m_nRecTimesMaxSel = -1,
        m_nRecStopIntervalSel = -1;
    std::array<QSlider*, 3> m_sldVolume{};
    std::array<int, 3> m_nVolume{};
    std::array<QString, 3> m_strVolume;
    int m_nRecFormatSel = -1;
    QComboBox* m_cmbRecFormat = nullptr;
    QString m_strTestStatus;
    QPushButton* m_btnTestRec = nullptr;
    QPushButton* m_btnTestPlay = nullptr;
    std::unique_ptr<telq::platform::WorkerThread> m_pTestRecThread;
    std::string m_strTestFile; // UTF-8 path of the last test recording
    std::time_t m_testRecBegan = 0;
    CQVRTELQRecorderDlg* m_pRecorderWnd = nullptr;
    bool m_bDeviceRemoved = false;
    int m_nAux1 = 0, m_nAux2 = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    // The controls' values into the members without checks (they stay as the user left them
    // when members are written back).
    void readControls();
    void refreshControls();
    // The focus on `w` after a failed check; the exchange stops there.
    bool fail(QWidget* w, const std::string& text);
    void WriteLog(const std::string& text, int number);
    // A box on this thread runs a nested event loop; what must not run inside a handler that is
    // still on the stack goes through m_boxGuard and runs once the handler is done.
    void showBox(const std::string& text);
    void enableSheetButtons(bool enable);
    void saveApplyState();
    // Tidies up after a test recording thread that ended before it was stopped (its capture
    // never started): the page is at rest again.
    void checkTestRecThread();
    void backToRestAfterFailedTestRec(const char* status, bool showMessage);
    void stopTestRec();
    void startTestPlay();
    void stopTestPlay();
    void playbackAtRest();
    void OnDeviceRemoved();
    void OnPlayerFinished();
    std::uint32_t TestPlayThreadProc();
    bool testFileExists() const;
    // Deletes the last test recording and the mark that kept the start-up from delivering it.
    void removeTestFile();
    // The work folder's file that names the test recording (kTestRecordingMarker).
    std::string testMarkerPath() const;

    telq::ui::MessageWindow m_msg;
    QTimer* m_testRecWatch = nullptr;
    QWidget* m_pFailedControl = nullptr;
    // A test playback thread whose finished notice has been handled, released once it has ended.
    std::unique_ptr<telq::platform::WorkerThread> m_pEndingPlayThread;
    // Set when the page goes away during a test playback: the thread stops waiting for the
    // engine and sends no notice.
    std::atomic<bool> m_bPlayAbort{false};
    std::mutex m_csTestPlay; // the test playback lock
    telq::HandlerGuard m_boxGuard{[this](std::function<void()> work) {
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
    }};
    // TestClose asked for the main window's removal handling: it follows once the sheet has gone,
    // since that handling deletes the control object the sheet still uses.
    bool m_bTellRecorderRemoved = false;

    QLineEdit* m_editExtension = nullptr;
    QLineEdit* m_editDeviceName = nullptr;
    QLineEdit* m_editSerial = nullptr;
    std::array<QLabel*, 3> m_lblVolume{};
    QLineEdit* m_editTestStatus = nullptr;
    QPushButton* m_btnTestClose = nullptr;
    QLineEdit* m_editAux1 = nullptr;
    QWidget* m_spin = nullptr;
    QLineEdit* m_editAux2 = nullptr;
};

// The page's message endpoint while it exists (the hook and the test playback thread use it).
extern telq::ui::MessageWindow* m_hWndDevInfo;
