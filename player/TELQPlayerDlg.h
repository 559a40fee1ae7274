#pragma once
// The player window: chooses a WAV file and plays it through the adapter's playback device with
// the receive line on the playback side, and sets the device's playback volumes.
#include "control/TELQcontrol.h"
#include "platform/WorkerThread.h"
#include "ui/MessageLayer.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <array>
#include <memory>

namespace telq {
class PlayerFileDialog;
}

class CTELQPlayerDlg : public QDialog {
    Q_OBJECT
public:
    CTELQPlayerDlg(QWidget* parent, std::string iniPath, telq::PlayerFileDialog& fileDialog);
    ~CTELQPlayerDlg() override;

    enum ControlId {
        IDOK = 1,
        IDC_PLAY_STATUS = 1002,
        IDC_PLAY = 1005,
        IDC_STOP = 1006,
        IDC_SELECT_FILE = 1011,
        IDC_PLAY_FILE = 1012,
        IDC_RESIZE = 1028,
        IDC_VOL_RECV_TEXT = 1029,
        IDC_VOL_RECV = 1030,
        IDC_VOL_SEND_TEXT = 1031,
        IDC_VOL_SEND = 1032,
        IDC_BUTTON3 = 1034,
    };
    QWidget* control(int id) const;

    // Initialises the window (the opener calls it before the modal run); DoModal does both.
    void OnInitDialog();
    int DoModal();

    // Handlers.
    void OnBnClickedSelectFile();
    void OnEnUpdatePlayFile();
    void OnBnClickedPlay();
    void OnBnClickedStop();
    void OnHScroll(int index, int position);
    void OnOK();
    std::int32_t OnMessage(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam);

    // The playback thread; the argument is the control object.
    static std::uint32_t PlayThreadProc(telq::CTELQcontrol* pParam);

    // True while a playback thread of this window has not ended.
    bool playbackRunning() const;

    std::unique_ptr<telq::platform::WorkerThread> m_pPlayThread;
    QString m_strPlayFile;
    telq::CTELQcontrol* m_pControl = nullptr;
    telq::DevInfo m_DevInfo;
    std::array<QSlider*, 2> m_sldPlayVol{};
    std::array<std::int32_t, 2> m_nPlayVol{};
    std::array<QString, 2> m_strPlayVol;
    QString m_strPlayStatus;
    QPushButton* m_btnPlay = nullptr;
    QPushButton* m_btnStop = nullptr;
    QPushButton* m_btnSelectFile = nullptr;
    QPushButton* m_btnBack = nullptr;
    QLineEdit* m_editPlayFile = nullptr;
    std::int32_t m_bDeviceRemoved = 0;
    telq::PlayerFileDialog* m_pFileDlg = nullptr; // set while the file dialog is shown

    telq::ui::MessageWindow& messages() { return m_msg; }

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Moves the members to the controls (false) or reads the controls back (true; returns
    // false when a value is out of range, after telling the user).
    bool UpdateData(bool bSaveAndValidate);
    std::int32_t OnRecorderEvent(std::intptr_t code);
    void OnDeviceRemoved();
    void SetRecvLine(int line);
    void WriteLog(const std::string& text, int number);
    // Ends a running playback and waits for its thread, still serving its finished notice.
    void StopAndWaitPlayback();
    void ReleaseEndedThread();
    void buildControls();

    telq::ui::MessageWindow m_msg;
    std::string m_iniPath;
    telq::PlayerFileDialog& m_fileDialog;
    // A thread whose finished notice has been handled, joined once it has returned.
    std::unique_ptr<telq::platform::WorkerThread> m_pEndedThread;
    QLineEdit* m_editPlayStatus = nullptr;
    std::array<QLabel*, 2> m_labelPlayVol{};
    QPushButton* m_btnResize = nullptr;
    QPushButton* m_btnButton3 = nullptr;
    bool m_bUpdating = false;
    bool m_bInitialised = false;
};
