/*
 * Plays a chosen WAV file on a worker thread while the window keeps serving messages, and stores
 * the two playback volumes. Play sets PlayingFlag, switches the receive line and starts
 * PlayThreadProc, which waits for the engine's end event, tears the playback down and sends a
 * finished notice to the window. That notice restores the buttons and parks the thread in
 * m_pEndedThread until it can be joined. Stopping a running playback clears the flag and leaves
 * the rest to the same notice. m_pControl and m_DevInfo must be set before OnInitDialog, and
 * closing waits for a running thread.
 */
#include "player/TELQPlayerDlg.h"

#include "core/Format.h"

#include "core/RecorderMessages.h"
#include "delivery/Outbox.h"
#include "delivery/SaveLocation.h"
#include "platform/audio/WaveOut.h"
#include "player/PlayerFileDialog.h"
#include "telqlib/TELQLib.h"
#include "ui/DialogUnits.h"
#include "ui/Icons.h"

#include <QCloseEvent>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QTimer>
#include <cstdio>
#include <system_error>

using namespace telq;
using namespace std::chrono_literals;

namespace {

// The open player window (its finished notice and the hook's forwarding go there), and whether
// its hook is installed.
ui::MessageWindow* m_hWndPlay = nullptr;
bool g_hPlayHook = false;

constexpr int kPathCharsMax = 256;     // m_strPlayFile, checked when the data is read back
constexpr int kPlayPathCharsMax = 259; // PlayFilePath takes 259 characters and the terminator

// What a window handle prints as in the log: the window's own number.
unsigned handleOf(const void* window) {
    // Keeps the low 32 bits to fit the log's %08x: 0x7f12a0b0c0d0 prints as a0b0c0d0.
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(window) & 0xFFFFFFFFu);
}

} // namespace

CTELQPlayerDlg::CTELQPlayerDlg(QWidget* parent, std::string iniPath, PlayerFileDialog& fileDialog)
    : QDialog(parent), m_msg([this](std::uint32_t m, std::intptr_t w,
                                    std::intptr_t l) { return OnMessage(m, w, l); },
                             this),
      m_iniPath(std::move(iniPath)), m_fileDialog(fileDialog) {
    setWindowTitle(QStringLiteral("再生画面"));
    // A modal frame with a caption and no system menu.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    setModal(true);
    buildControls();
}

// The wait comes first, while m_hWndPlay is still set, so that the thread's finished notice can
// reach this window. m_hWndPlay is cleared only if it still points here, which leaves another
// window's registration alone.
CTELQPlayerDlg::~CTELQPlayerDlg() {
    // No playback thread outlives its window.
    StopAndWaitPlayback();
    if (g_hPlayHook) {
        m_msg.removeHook();
        g_hPlayHook = false;
    }
    if (m_hWndPlay == &m_msg)
        m_hWndPlay = nullptr;
}

// Coordinates are dialog units, converted by du from the dialog's font. The group box spans 7 to
// 326 across and 7 to 74 down, which leaves a margin of 7 inside the 333 by 81 window.
void CTELQPlayerDlg::buildControls() {
    const ui::DialogUnits du(font());
    auto place = [&](QWidget* w, int x, int y, int cx, int cy) { du.place(w, x, y, cx, cy); };
    auto button = [&](const char* text, int id, int x, int y, int cx, int cy) {
        return du.button(this, text, id, x, y, cx, cy);
    };
    auto label = [&](const char* text, int x, int y, int cx, int cy) {
        return du.label(this, text, x, y, cx, cy);
    };

    auto* group = new QGroupBox(QStringLiteral("音声ファイル再生"), this);
    place(group, 7, 7, 319, 67);
    group->lower();
    auto* fileLabel = label("再生ファイル選択", 15, 21, 58, 9);

    m_editPlayFile = new QLineEdit(this);
    // Object names carry the numeric control id, so that a widget can be found by it.
    m_editPlayFile->setObjectName(QString::number(IDC_PLAY_FILE));
    m_editPlayFile->setAccessibleName(fileLabel->text());
    // Closed to typing: the path arrives through setText only.
    m_editPlayFile->setEnabled(false);
    place(m_editPlayFile, 78, 19, 184, 13);

    m_btnSelectFile = button("...", IDC_SELECT_FILE, 264, 19, 14, 14);
    m_btnBack = button("戻る", IDOK, 287, 19, 28, 14);
    m_btnBack->setDefault(true);
    m_btnBack->setAutoDefault(true);

    // The play and stop buttons show their icons; their texts are their accessible names.
    m_btnPlay = button("", IDC_PLAY, 16, 45, 24, 21);
    m_btnPlay->setAccessibleName(QStringLiteral("再生"));
    m_btnPlay->setToolTip(QStringLiteral("再生"));
    m_btnPlay->setEnabled(false);
    m_btnStop = button("", IDC_STOP, 44, 45, 24, 21);
    m_btnStop->setAccessibleName(QStringLiteral("停止"));
    m_btnStop->setToolTip(QStringLiteral("停止"));
    m_btnStop->setEnabled(false);
    // Done after placing, since the icon scales with the button: one of 40 by 30 pixels gets an
    // icon of 28 by 21.
    for (QPushButton* b : {m_btnPlay, m_btnStop})
        b->setIconSize(b->size() * 0.7);

    const char* rows[2] = {"受話　 ：", "送話　 ："};
    const char* names[2] = {"受話", "送話"};
    const int y[2] = {44, 59};
    const int sliderY[2] = {44, 57};
    const int numberWidth[2] = {15, 16};
    for (int i = 0; i < 2; ++i) {
        label(rows[i], 85, y[i], 28, 8);
        m_labelPlayVol[i] = label("30", 118, y[i], numberWidth[i], 8);
        m_labelPlayVol[i]->setObjectName(
            QString::number(i == 0 ? IDC_VOL_RECV_TEXT : IDC_VOL_SEND_TEXT));
        m_labelPlayVol[i]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label("%", 136, y[i], 8, 8);
        auto* s = new QSlider(Qt::Horizontal, this);
        s->setObjectName(QString::number(i == 0 ? IDC_VOL_RECV : IDC_VOL_SEND));
        s->setAccessibleName(QString::fromUtf8(names[i]));
        s->setRange(0, 100);
        s->setPageStep(20); // a fifth of the range, as the platform's slider has it
        s->setTickPosition(QSlider::NoTicks);
        place(s, 147, sliderY[i], 132, 12);
        m_sldPlayVol[i] = s;
        // The index is captured by value because the loop variable is gone when the signal fires.
        // Without the m_bUpdating test, a setValue in UpdateData(false) would come back as a
        // user's move and set the device volume.
        connect(s, &QSlider::valueChanged, this, [this, i](int v) {
            if (!m_bUpdating)
                OnHScroll(i, v);
        });
    }

    m_editPlayStatus = new QLineEdit(this);
    m_editPlayStatus->setObjectName(QString::number(IDC_PLAY_STATUS));
    place(m_editPlayStatus, 285, 51, 41, 12);
    m_btnResize = button("Resize", IDC_RESIZE, 289, 33, 25, 14);
    m_btnButton3 = button("Button3", IDC_BUTTON3, 287, 65, 31, 9);
    // These three stay hidden and disabled. The status line still receives its texts through
    // UpdateData, although the user does not see them.
    for (QWidget* w : {static_cast<QWidget*>(m_editPlayStatus), static_cast<QWidget*>(m_btnResize),
                       static_cast<QWidget*>(m_btnButton3)}) {
        w->setVisible(false);
        w->setEnabled(false);
    }

    setFixedSize(du.size(333, 81));

    connect(m_btnSelectFile, &QPushButton::clicked, this, [this] { OnBnClickedSelectFile(); });
    connect(m_btnPlay, &QPushButton::clicked, this, [this] { OnBnClickedPlay(); });
    connect(m_btnStop, &QPushButton::clicked, this, [this] { OnBnClickedStop(); });
    connect(m_btnBack, &QPushButton::clicked, this, [this] { OnOK(); });
    // textChanged also fires for setText, unlike textEdited, so a path set from outside updates
    // the Play button too.
    connect(m_editPlayFile, &QLineEdit::textChanged, this, [this] {
        if (!m_bUpdating)
            OnEnUpdatePlayFile();
    });
}

QWidget* CTELQPlayerDlg::control(int id) const {
    switch (id) {
    case IDOK:
        return m_btnBack;
    case IDC_PLAY_STATUS:
        return m_editPlayStatus;
    case IDC_PLAY:
        return m_btnPlay;
    case IDC_STOP:
        return m_btnStop;
    case IDC_SELECT_FILE:
        return m_btnSelectFile;
    case IDC_PLAY_FILE:
        return m_editPlayFile;
    case IDC_RESIZE:
        return m_btnResize;
    case IDC_VOL_RECV_TEXT:
        return m_labelPlayVol[0];
    case IDC_VOL_RECV:
        return m_sldPlayVol[0];
    case IDC_VOL_SEND_TEXT:
        return m_labelPlayVol[1];
    case IDC_VOL_SEND:
        return m_sldPlayVol[1];
    case IDC_BUTTON3:
        return m_btnButton3;
    default:
        return nullptr;
    }
}

bool CTELQPlayerDlg::UpdateData(bool bSaveAndValidate) {
    if (!bSaveAndValidate) {
        // setText and setValue emit their change signals synchronously. The flag keeps the
        // handlers from re-entering: they read the controls back and would overwrite members that
        // have not been shown yet.
        m_bUpdating = true;
        if (m_editPlayFile->text() != m_strPlayFile)
            m_editPlayFile->setText(m_strPlayFile);
        for (int i = 0; i < 2; ++i) {
            m_sldPlayVol[i]->setValue(m_nPlayVol[i]);
            m_labelPlayVol[i]->setText(m_strPlayVol[i]);
        }
        m_editPlayStatus->setText(m_strPlayStatus);
        m_bUpdating = false;
        return true;
    }
    // The members are overwritten before the checks, so they hold the refused values when this
    // returns false.
    m_strPlayFile = m_editPlayFile->text();
    for (int i = 0; i < 2; ++i)
        m_nPlayVol[i] = m_sldPlayVol[i]->value();
    m_strPlayVol[0] = m_labelPlayVol[0]->text();
    m_strPlayVol[1] = m_labelPlayVol[1]->text();
    m_strPlayStatus = m_editPlayStatus->text();
    // 256 characters pass and 257 are refused. size() counts UTF-16 units, so a character stored
    // as a surrogate pair counts as two.
    if (m_strPlayFile.size() > kPathCharsMax) {
        m_pControl->messageBox().show(formatText("%d 文字以内で入力してください。", kPathCharsMax));
        return false;
    }
    for (int v : m_nPlayVol)
        if (v < 0 || v > 100) {
            m_pControl->messageBox().show("0 から 100 までの整数を入力してください。");
            return false;
        }
    return true;
}

void CTELQPlayerDlg::WriteLog(const std::string& text, int number) {
    if (m_pControl)
        m_pControl->WriteLog(text, number);
}

// 1 puts the receive line on the playback side, 0 back on the telephone side. A failure is only
// logged, and the caller carries on.
void CTELQPlayerDlg::SetRecvLine(int line) {
    if (TELQ_SetRecvLine(line) != 0)
        WriteLog("受話ライン切替 ERROR", -4);
    else
        WriteLog(line == 1 ? "受話ライン切替 PLAY側" : "受話ライン切替 TEL側", 0);
}

// ---------------------------------------------------------------------------------------------
// Initialisation

int CTELQPlayerDlg::DoModal() {
    OnInitDialog();
    return exec();
}

void CTELQPlayerDlg::OnInitDialog() {
    // DoModal calls this again after an opener that has already initialised the window and put a
    // file in it; a second pass would replace that file with the save location.
    if (m_bInitialised)
        return;
    m_bInitialised = true;
    m_hWndPlay = &m_msg;
    WriteLog(formatText("再生画面 m_hWndPlay = %08x", handleOf(m_hWndPlay)), 0);
    m_pControl->PlayingFlag = 0;
    m_btnPlay->setIcon(icons::play());
    m_btnStop->setIcon(icons::stop());
    // OnBnClickedPlay falls back to this path when the edit is empty, so one left by an earlier
    // window must go.
    m_pControl->PlayFilePath.clear();

    m_nPlayVol[0] = m_DevInfo.PlayVolDevRecv;
    m_nPlayVol[1] = m_DevInfo.PlayVolDevSend;
    for (int i = 0; i < 2; ++i)
        m_strPlayVol[i] = QString::number(m_nPlayVol[i]);
    UpdateData(false);

    m_strPlayFile = QString::fromStdString(m_DevInfo.RecFileSaveLocation);
    UpdateData(false);
    // UpdateData suppressed the edit's signal, so the handler is called directly. A save location
    // without ".wav" in it leaves Play disabled.
    OnEnUpdatePlayFile();

    // Device notifications come to this window while it is open.
    m_msg.installHook();
    g_hPlayHook = true;
}

// ---------------------------------------------------------------------------------------------
// File

void CTELQPlayerDlg::OnBnClickedSelectFile() {
    // Marks the file dialog as shown for OnDeviceRemoved, which cancels it. The dialog keeps
    // serving events, so a removal can be handled before choose() returns.
    m_pFileDlg = &m_fileDialog;
    // A share cannot be browsed here: what waits for it in the outbox, else the work folder.
    std::string folder = m_DevInfo.RecFileSaveLocation;
    if (delivery::looksRemote(folder)) {
        const std::string work = m_pControl->m_pShareMem.text(shm::WorkFolder);
        const std::string outbox = delivery::outboxBeside(work);
        folder = delivery::countWaiting(outbox) > 0 ? outbox : work;
    }
    const auto chosen = m_fileDialog.choose(this, QString::fromStdString(folder),
                                            QStringLiteral("Audio Files (*.wav)"));
    // After a removal the window is closing, so even an accepted choice is dropped.
    if (chosen && !m_bDeviceRemoved) {
        m_strPlayFile = *chosen;
        if (m_strPlayFile.contains(QStringLiteral(".wav")))
            m_btnPlay->setEnabled(true);
        // A new text in the edit runs its change handler, which disables Play for a name
        // without ".wav" even when an earlier choice had enabled it.
        const bool changed = m_editPlayFile->text() != m_strPlayFile;
        UpdateData(false);
        if (changed)
            OnEnUpdatePlayFile();
    }
    m_pFileDlg = nullptr;
}

void CTELQPlayerDlg::OnEnUpdatePlayFile() {
    UpdateData(true);
    // The match is case-sensitive and may sit anywhere in the path.
    m_btnPlay->setEnabled(m_strPlayFile.contains(QStringLiteral(".wav")));
    UpdateData(false);
}

// ---------------------------------------------------------------------------------------------
// Playback

bool CTELQPlayerDlg::playbackRunning() const {
    // Two slots can hold a live thread: m_pPlayThread until its finished notice is handled,
    // m_pEndedThread from then until it is joined. A thread still returning from its notice
    // therefore counts as running.
    return (m_pPlayThread && !m_pPlayThread->finished()) ||
           (m_pEndedThread && !m_pEndedThread->finished());
}

void CTELQPlayerDlg::OnBnClickedPlay() {
    CTELQcontrol& c = *m_pControl;
    if (c.PlayingFlag != 0)
        return; // no pause: Play stays disabled while a playback runs
    m_btnPlay->setEnabled(false);
    if (!m_strPlayFile.isEmpty())
        c.PlayFilePath = m_strPlayFile.left(kPlayPathCharsMax).toStdString();
    if (c.PlayFilePath.empty()) {
        c.PlayFilePath.clear();
        c.messageBox().show("音声ファイルを選択してください。");
        return;
    }
    if (c.PlayFilePath.find("wav") == std::string::npos) {
        c.PlayFilePath.clear();
        c.messageBox().show("フォルダー選択から音声ファイルを選択してください。");
        return;
    }
    // Set before the thread exists, because the thread resets it to 0 when the engine fails to
    // start. Set afterwards, it could overwrite that 0 and block the next Play.
    c.PlayingFlag = 1;
    WriteLog("再生処理開始", 0);
    SetRecvLine(1);

    // The previous thread may still be writing its last log line after its notice, so it is joined
    // before a new one starts.
    ReleaseEndedThread();
    const char* failure = nullptr;
    try {
        // The worker gets the control object, not the window; it reaches the window only through
        // m_hWndPlay.
        m_pPlayThread =
            std::make_unique<platform::WorkerThread>([&c] { return PlayThreadProc(&c); });
        if (m_pPlayThread->resume() != 1)
            failure = "ERR:再生開始ｽﾚｯﾄﾞの起動(Resume)に失敗しました。";
    } catch (const std::system_error&) {
        failure = "ERR:再生開始ｽﾚｯﾄﾞの作成に失敗しました。";
    }
    if (failure) {
        // Undoes the start: the status is shown, the buttons return, the flag goes back to 0 so
        // that Play is accepted again, and the line returns to the telephone side.
        m_pPlayThread.reset();
        m_strPlayStatus = QString::fromUtf8(failure);
        WriteLog("再生開始ｽﾚｯﾄﾞの作成に失敗しました。", -1);
        UpdateData(false);
        m_btnPlay->setEnabled(true);
        m_btnStop->setEnabled(false);
        UpdateData(false);
        c.PlayingFlag = 0;
        SetRecvLine(0);
        return;
    }
    // The worker runs from its resume: there is no start-up state to wait for.
    WriteLog("start 再生スレッド", 0);
    // Choosing a file and going back are blocked while playing; the finished notice enables both
    // again.
    m_btnStop->setEnabled(true);
    m_btnSelectFile->setEnabled(false);
    m_btnBack->setEnabled(false);
    m_editPlayFile->setEnabled(false);
    UpdateData(false);
    m_strPlayStatus =
        QStringLiteral("音声再生ｽﾚｯﾄﾞが起動しました。！！　再生中！！！！！！！！！！");
    UpdateData(false);
    WriteLog("再生中", 0);
}

void CTELQPlayerDlg::OnBnClickedStop() {
    CTELQcontrol& c = *m_pControl;
    m_btnStop->setEnabled(false);
    WriteLog("再生停止処理開始", 0);
    SetRecvLine(0);
    // The exchange tells the two cases apart in one atomic step. If the flag was 1, a playback was
    // running, and its thread will report the end. If it was anything else, the exchange fails,
    // and the rest of this method sets the stopped state itself.
    std::int32_t playing = 1;
    if (c.PlayingFlag.compare_exchange_strong(playing, 0))
        return; // the engine ends at its next buffer; the finished notice restores the window
    m_btnPlay->setAccessibleName(QStringLiteral("再生"));
    m_strPlayStatus = QStringLiteral("再生終了しました！！");
    c.PlayingFlag = 0;
    m_btnStop->setEnabled(false);
    ReleaseEndedThread();
    UpdateData(false);
    WriteLog("再生停止", 0);
}

// Runs on the worker thread. It prepares the shared state, starts the engine, sleeps until the end
// event, frees the device and tells the window. Being static, it works on the control object and
// not on the window's members.
std::uint32_t CTELQPlayerDlg::PlayThreadProc(CTELQcontrol* pParam) {
    CTELQcontrol& c = *pParam;
    const SharedBlock& b = c.m_pShareMem;
    // send() returns once the window's thread has handled the notice. That thread must therefore
    // keep serving messages while it waits for this one; a plain join there would deadlock.
    auto finished = [] {
        if (m_hWndPlay)
            m_hWndPlay->send(msg::WM_RECORDER_EVENT, 0, msg::CMD_PlayerFinishedCMD);
    };
    b.set(shm::PlayStartClear, 0);
    // Reset before the start: a very short playback could end at once, and a later reset would
    // erase its event and leave the wait below without an end.
    c.PlayEndEvent.reset();

    const int r = c.PlayingStart();
    // -1 means the file could not be opened, -2 a device error. Both skip the wait and the
    // teardown, and clear the flag before the notice enables Play again.
    if (r == -1 || r == -2) {
        const char* text =
            r == -1 ? "再生ファイルが開けませんでした。" : "再生デバイスで、エラーが発生しました。";
        c.messageBox().show(text);
        c.WriteLog(text, r);
        c.PlayingFlag = 0;
        finished();
        return 0;
    }
    // The engine always ends the playback (its final block, the stop request, a lost device, or
    // nothing queued at all); the wait is in steps only so that it never sleeps unseen.
    while (!c.PlayEndEvent.wait(1000ms)) {
    }

    c.WriteLog("再生終了イベント受信", 0);
    // The device is released before the notice goes out, since the notice enables Play and a new
    // playback could follow at once.
    c.TearDownPlayback(g_csPlayDevice, {"再生バッファー解放失敗", "再生デバイスクローズ失敗"});
    b.setText(shm::MesText, " ::再生スレッド終了しました。");
    c.WriteLog(
        formatText("再生終了メッセージ送信 CMD_PlayerFinishedCMD：再生画面 m_hWndPlay = %08x",
                   handleOf(m_hWndPlay)),
        0);
    finished();
    c.WriteLog("Exit 再生スレッド", 0);
    return 0;
}

void CTELQPlayerDlg::ReleaseEndedThread() {
    // Joins a thread that has returned from its finished notice (it only logs after it).
    if (m_pEndedThread) {
        // Waits in 20 ms steps instead of joining directly, so that messages are still served;
        // reset() then joins a thread that has already ended.
        ui::UiThread::waitUntil([&] { return m_pEndedThread->finished(); }, 20ms);
        m_pEndedThread.reset();
    }
}

void CTELQPlayerDlg::StopAndWaitPlayback() {
    if (!m_pControl)
        return;
    if (m_pPlayThread && !m_pPlayThread->finished()) {
        // Any value but 1 means there is no running playback left to stop, for instance because
        // Stop was already pressed, so only the wait remains.
        if (m_pControl->PlayingFlag == 1)
            OnBnClickedStop();
        // The thread's finished notice is served while waiting.
        ui::UiThread::waitUntil([&] { return !m_pPlayThread || m_pPlayThread->finished(); }, 20ms);
    }
    // The notice served during the wait moves the thread to m_pEndedThread. That is why the wait
    // also ends on an empty m_pPlayThread, and why both slots are emptied here.
    m_pPlayThread.reset();
    ReleaseEndedThread();
}

// ---------------------------------------------------------------------------------------------
// Volumes

void CTELQPlayerDlg::OnHScroll(int index, int position) {
    // Reads the other slider as well, because the block carries both volumes to the device
    // together.
    UpdateData(true);
    m_nPlayVol[index] = position;
    m_strPlayVol[index] = QString::number(m_nPlayVol[index]);
    telqlib::VolumeBlock block{0, m_nPlayVol[0], m_nPlayVol[1], 0};
    TELQ_SetDevPlayVolume(1, &block);
    // Read back into the same block, so that sliders and labels show what the device reports: if
    // 75 is asked for and 74 comes back, both show 74.
    TELQ_GetDevPlayVolume(&block);
    m_nPlayVol[0] = block.recv;
    m_nPlayVol[1] = block.send;
    for (int i = 0; i < 2; ++i) {
        m_strPlayVol[i] = QString::number(m_nPlayVol[i]);
        UpdateData(false);
    }
}

// ---------------------------------------------------------------------------------------------
// Closing

void CTELQPlayerDlg::OnOK() {
    m_DevInfo.PlayVolDevRecv = m_nPlayVol[0];
    m_DevInfo.PlayVolDevSend = m_nPlayVol[1];
    // The master follows the louder side: 30 and 70 store 70.
    m_DevInfo.PlayVolDevMaster = std::max(m_nPlayVol[0], m_nPlayVol[1]);
    ReadWriteDevInfo(1, m_DevInfo, m_iniPath);
    m_pControl->ExchangeDevInfo(1, m_DevInfo);
    if (!UpdateData(true))
        return;
    StopAndWaitPlayback(); // "戻る" is disabled while playing; nothing runs here normally
    accept();
}

void CTELQPlayerDlg::reject() {
    // Esc (and device removal): a running playback is stopped first, so that its thread and
    // its finished notice never outlive the window. Nothing is saved.
    StopAndWaitPlayback();
    QDialog::reject();
}

void CTELQPlayerDlg::closeEvent(QCloseEvent* event) {
    // The close is refused and routed through reject(), so that it stops a running playback just
    // as Esc does.
    event->ignore();
    reject();
}

// ---------------------------------------------------------------------------------------------
// Messages

std::int32_t CTELQPlayerDlg::OnMessage(std::uint32_t message, std::intptr_t, std::intptr_t lParam) {
    switch (message) {
    case msg::WM_RECORDER_EVENT:
        return OnRecorderEvent(lParam);
    case msg::WM_DEVICE_EVENT:
        // Posted rather than handled here, so that this delivery returns before the removal
        // handling starts, which shows a message box and may wait for the thread.
        if (lParam == msg::DEVICE_REMOVED)
            m_msg.post(msg::WM_RECORDER_EVENT, 0, msg::EVT_DEVICE_REMOVED);
        return 0;
    default:
        return 0;
    }
}

std::int32_t CTELQPlayerDlg::OnRecorderEvent(std::intptr_t code) {
    switch (code) {
    case msg::CMD_PlayerFinishedCMD:
        WriteLog("再生終了メッセージ受信", 0);
        // The thread is still inside this notice: it is joined once it has returned.
        if (m_pPlayThread) {
            // Empties the parking slot first; the move below would otherwise destroy an earlier
            // thread object in place.
            ReleaseEndedThread();
            m_pEndedThread = std::move(m_pPlayThread);
            // Runs from the event loop after this notice has returned. A thread that is still
            // logging then stays parked for the next ReleaseEndedThread. With this as context, the
            // call is dropped if the window is gone.
            QTimer::singleShot(0, this, [this] {
                if (m_pEndedThread && m_pEndedThread->finished())
                    m_pEndedThread.reset();
            });
        }
        WriteLog("再生終了", 0);
        // Needed for a playback that ran to its end, where OnBnClickedStop did not switch the line
        // back.
        m_pControl->ChRecvLine(0);
        m_btnPlay->setEnabled(true);
        m_btnStop->setEnabled(false);
        m_btnSelectFile->setEnabled(true);
        m_btnBack->setEnabled(true);
        m_editPlayFile->setEnabled(false);
        UpdateData(false);
        return 0;
    case msg::EVT_DEVICE_REMOVED:
        OnDeviceRemoved();
        return 0;
    default:
        return 0;
    }
}

void CTELQPlayerDlg::OnDeviceRemoved() {
    if (m_bDeviceRemoved)
        return;
    // Set before anything else: a repeated event returns above, a file choice still open is
    // dropped, and runPlayerWindow reports the removal from it.
    m_bDeviceRemoved = 1;
    // A running playback is stopped here, with the line switched back, before the window goes.
    if (m_pControl->PlayingFlag == 1) {
        OnBnClickedStop();
        WriteLog("再生終了処理。", -1);
    }
    if (m_pFileDlg)
        m_pFileDlg->cancel();
    m_pControl->messageBox().show("TELQデバイスが取り外されました。接続後再度起動してください。");
    WriteLog("TELQデバイスが取り外されました。", -1);
    WriteLog("再生画面閉じる：OnOK。", -1);
    // Closes without saving the volumes, and waits for the thread of the playback stopped above.
    reject();
}
