#pragma once
// The recorder's main window: start-up, the record button and the stop sequence, the automatic
// recording cycle on the device library's voice events, host commands, the tray icon and the ways
// of ending.
#include "platform/WorkerThread.h"
#include "platform/qt/HostChannelQt.h"
#include "platform/qt/MessageLayer.h"
#include "recorder/RecorderCore.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <array>
#include <memory>

class CQVRTELQRecorderDlg : public QDialog {
    Q_OBJECT
public:
    explicit CQVRTELQRecorderDlg(telq::RecorderEnv env);
    ~CQVRTELQRecorderDlg() override;

    // Runs the initialisation; false when the window closed itself as cancelled.
    bool OnInitDialog();

    telq::RecorderCore& core() { return core_; }
    telq::CTELQcontrol* pControl() const { return core_.control(); }
    telq::ui::MessageWindow& messages() { return m_msg; }

    // Control ids of the window's template.
    enum ControlId {
        IDOK = 1,
        IDCANCEL = 2,
        IDC_RECBUTTON = 1000,
        IDC_STATUS = 1002,
        IDC_PLAY = 1005,
        IDC_SETTING = 1007,
        IDC_ENTRY = 1008,
        IDC_MEMO = 1010,
        IDC_DEBUG1 = 1025,
        IDC_DEBUG2 = 1026,
        IDC_DEBUG3 = 1027,
        IDC_DEBUG4 = 1028,
        IDC_RECMODE = 1029,
    };
    QWidget* control(int id) const;

    // The handlers, as the message layer and the buttons call them.
    std::int32_t OnMessage(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam);
    void OnBnClickedRecbutton();
    void OnBnClickedEntry();
    void OnCommand(int id);

    std::int32_t m_nVoiceState = -1;
    int m_nSilenceTimer = 0;
    int m_nAutoStartTimer = 0;
    int m_nMaxTimeTimer = 0;
    bool m_bDevRemoved = false;

    // How the window ended: the host's stop command leaves a recording thread behind, which the
    // process must not wait for.
    bool abandonedRecording() const { return abandoned_; }
    bool trayIconShown() const { return m_tray && m_tray->isVisible(); }

    // Sets the mode label from RecMode; unknown modes behave as manual recording.
    void showRecMode();

    // Hooks for what this window opens; set by the application (and by tests).
    std::function<bool(CQVRTELQRecorderDlg&)> openSettings; // true: the device was removed
    std::function<bool(CQVRTELQRecorderDlg&)> openPlayer;   // true: the device was removed

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Messages.
    std::int32_t OnDeviceEvent(std::intptr_t code);
    std::int32_t OnRecorderEvent(std::intptr_t code);
    std::int32_t OnRecorderCommand(std::intptr_t command);
    void OnTimer(int id);
    void OnDeviceRemoved();
    void OnVoiceOn();
    void OnVoiceOff();

    // Recording.
    int StartRecThread();
    void StopSequence(bool host);
    void ReevaluateVoice();
    void LogRecState();
    void SetStatusMessage(const std::string& text);
    void SetStatusText(const QString& text);
    void SetRecIcon(bool recording);
    void SetRecButtonText(const QString& text);
    void SetDebug(int index, const QString& text);
    void EnableMemo(bool enable);
    void StartMaxTimeTimer(int intervalMs);
    void KillTimerIf(int& id);
    bool IsAutoMode() const;
    void EndWindow(bool logAndDelete, bool removeIcon);
    // Tidies up after a recording thread that ended without being asked to (its start failed).
    void CheckRecThread();
    // Waits for a recording thread that has not begun capturing (clearing its flag meanwhile).
    void StopStartingThread();
    void DiscardEmptyWorkFile();
    // What the window leaves behind: either ends the application or, when the window was
    // abandoned by the host's stop command, ends the process at once.
    void WriteLog(const std::string& text, int number);

    void OpenHostChannel();
    void CloseHostChannel();

    // Tray.
    bool RegisterTrayIcon();
    void RemoveTrayIcon();

    void buildControls();

    telq::RecorderCore core_;
    telq::ui::MessageWindow m_msg;
    std::unique_ptr<telq::platform::WorkerThread> m_pRecThread;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<telq::ui::HostChannelQt> m_hostChannel;
    QTimer* m_recThreadWatch = nullptr;
    bool abandoned_ = false;
    bool ended_ = false; // the window has been closed by one of the ways of ending
    bool stopping_ = false;
    int busy_ = 0; // handlers on the stack (one may be in a message box's modal loop)
    QTimer* m_trayWatch = nullptr;
    struct BusyScope {
        explicit BusyScope(int& n) : n_(n) { ++n_; }
        ~BusyScope() { --n_; }
        BusyScope(const BusyScope&) = delete;
        BusyScope& operator=(const BusyScope&) = delete;
        int& n_;
    };

    QPushButton* m_btnOk = nullptr;
    QPushButton* m_btnCancel = nullptr;
    QPushButton* m_btnRec = nullptr;
    QLineEdit* m_editStatus = nullptr;
    QPushButton* m_btnPlay = nullptr;
    QPushButton* m_btnSetting = nullptr;
    QLineEdit* m_editMemo = nullptr;
    QPushButton* m_btnEntry = nullptr;
    std::array<QLabel*, 4> m_debug{};
    QLabel* m_labelRecMode = nullptr;
};
