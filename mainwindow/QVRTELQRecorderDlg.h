#pragma once
// The recorder's main window: its controls, the tray icon and the host channel. The recording
// cycle lives in telq::RecordingCycle; the window shows what the cycle tells it (RecorderView),
// gives it timers and posts over the message layer (MessagePort), and forwards each handler.
#include "recorder/RecordingCycle.h"
#include "recorder/RetentionRunner.h"
#include "ui/HostChannelQt.h"
#include "ui/MessageLayer.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <array>
#include <functional>
#include <memory>

class CQVRTELQRecorderDlg : public QDialog, private telq::RecorderView, private telq::MessagePort {
    Q_OBJECT
public:
    explicit CQVRTELQRecorderDlg(telq::RecorderEnv env);
    ~CQVRTELQRecorderDlg() override;

    // Runs the initialisation; false when the window closed itself as cancelled.
    bool OnInitDialog();

    telq::RecordingCycle& cycle() { return cycle_; }
    telq::RecorderCore& core() { return cycle_.core(); }
    telq::CTELQcontrol* pControl() const { return cycle_.pControl(); }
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
        IDC_CALLS = 1030,
    };
    QWidget* control(int id) const;

    // The handlers, as the message layer and the buttons call them.
    std::int32_t OnMessage(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam) {
        return cycle_.OnMessage(message, wParam, lParam);
    }
    void OnBnClickedRecbutton() { cycle_.OnBnClickedRecbutton(); }
    void OnBnClickedEntry() { cycle_.OnBnClickedEntry(); }
    void OnCommand(int id);

    // How the window ended: the host's stop command leaves a recording thread behind, which the
    // process must not wait for.
    bool abandonedRecording() const { return cycle_.abandonedRecording(); }
    bool trayIconShown() const { return m_tray && m_tray->isVisible(); }

    // Runs the retention rule on the save folder, aside from this thread; at start-up and then
    // once a day. False when the rule is off or a run is still going.
    bool RunRetention();
    bool retentionRunning() const { return m_retention.running(); }

    // Hooks for what this window opens; set by the application (and by tests).
    std::function<bool(CQVRTELQRecorderDlg&)> openSettings; // true: the device was removed
    std::function<bool(CQVRTELQRecorderDlg&)> openPlayer;   // true: the device was removed
    std::function<void(CQVRTELQRecorderDlg&)> openCalls;    // not modal

    // Opens the player as its button does, with `wavPath` chosen (from the calls window).
    void openPlayerWith(const std::string& wavPath);
    // The file the player is to open with; empty when it opens as its button does.
    const std::string& fileToPlay() const { return m_fileToPlay; }
    // The tray icon's menu entry that opens the calls window.
    QAction* callsAction() const { return m_trayCalls; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // RecorderView
    void setStatusText(const std::string& text) override;
    void setRecIcon(bool recording) override;
    void setRecButtonText(const std::string& text) override;
    void enableRecButton(bool enable) override;
    void enableLaunchers(bool enable) override;
    void enableMemo(bool enable) override;
    void clearMemo() override;
    std::string memoText() const override;
    void setRecModeText(const std::string& text) override;
    void setDebug(int index, const std::string& text) override;
    void showTrayNotice(const std::string& text) override;
    bool runLauncher(telq::Launcher which) override;
    void closeLauncher() override;
    void endWindow(bool removeIcon) override;

    // MessagePort
    int setTimer(int id, std::chrono::milliseconds interval) override;
    void killTimer(int id) override;
    void post(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam) override;
    void waitUntil(const std::function<bool()>& done, std::chrono::milliseconds step) override;
    void callLater(std::function<void()> work) override;

    void WriteLog(const std::string& text, int number);
    void OpenHostChannel();
    void CloseHostChannel();
    bool RegisterTrayIcon();
    void RemoveTrayIcon();
    void buildControls();
    void ShowRetentionOutcome(const telq::archive::RetentionOutcome& outcome,
                              const telq::archive::RetentionRule& rule);

    telq::ui::MessageWindow m_msg;
    telq::RecordingCycle cycle_;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<telq::ui::HostChannelQt> m_hostChannel;
    QTimer* m_trayWatch = nullptr;

    QPushButton* m_btnOk = nullptr;
    QPushButton* m_btnCancel = nullptr;
    QPushButton* m_btnRec = nullptr;
    QLineEdit* m_editStatus = nullptr;
    QPushButton* m_btnPlay = nullptr;
    QPushButton* m_btnSetting = nullptr;
    QPushButton* m_btnCalls = nullptr;
    QMenu* m_trayMenu = nullptr;
    QAction* m_trayCalls = nullptr;
    std::string m_fileToPlay;
    QLineEdit* m_editMemo = nullptr;
    QPushButton* m_btnEntry = nullptr;
    std::array<QLabel*, 4> m_debug{};
    QLabel* m_labelRecMode = nullptr;

    QTimer* m_retentionTimer = nullptr;
    telq::RetentionTold m_retentionTold;
    telq::RetentionRunner m_retention; // last: it stops before anything it reports to goes
};
