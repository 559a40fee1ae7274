#include "recorder/QVRTELQRecorderDlg.h"

#include "core/Encoding.h"
#include "core/FileOps.h"
#include "recorder/DialogUnits.h"
#include "recorder/Icons.h"
#include "recorder/RecorderMessages.h"
#include "recorder/TrayHost.h"
#include "telqlib/TELQLib.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QTimer>
#include <QValidator>
#include <climits>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

using namespace telq;
using namespace std::chrono_literals;

namespace {

constexpr auto kStartPoll = 500ms; // while a manual start waits for the capture
constexpr auto kStopPoll = 200ms;  // while a stop waits for the recording thread

constexpr const char* kModeNames[] = {"自動録音開始-自動録音停止", "自動録音開始-手動録音停止",
                                      "手動録音開始-手動録音停止"};

QString q(const std::string& s) {
    return QString::fromStdString(s);
}
std::string s(const QString& text) {
    return text.toStdString();
}

std::string printf(const char* format, auto... args) {
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

std::string eventTime(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &tm);
    return printf(format, buffer);
}

// Milliseconds for a timer from seconds in the settings, kept inside what a timer can hold.
int timerInterval(std::int64_t seconds, int extraMs) {
    std::int64_t ms = seconds * 1000 + extraMs;
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
}

// The memo box takes at most 64 bytes of Shift-JIS, and only what Shift-JIS can hold.
class Cp932LimitValidator : public QValidator {
public:
    Cp932LimitValidator(std::size_t maxBytes, QObject* parent)
        : QValidator(parent), maxBytes_(maxBytes) {}
    State validate(QString& input, int&) const override {
        auto bytes = enc::toCp932Strict(input.toStdString());
        return bytes && bytes->size() <= maxBytes_ ? Acceptable : Invalid;
    }

private:
    std::size_t maxBytes_;
};

} // namespace

CQVRTELQRecorderDlg::CQVRTELQRecorderDlg(RecorderEnv env)
    : core_(std::move(env), this), m_msg([this](std::uint32_t m, std::intptr_t w,
                                                std::intptr_t l) { return OnMessage(m, w, l); },
                                         this) {
    setWindowTitle(QStringLiteral("MORVA_B001  Ver：01-02"));
    setWindowIcon(icons::application());
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::CustomizeWindowHint);
    buildControls();
}

CQVRTELQRecorderDlg::~CQVRTELQRecorderDlg() {
    CloseHostChannel();
    // A recording abandoned by the host's stop command is left running: the process ends at once
    // after the window, and its work file stays playable.
    if (abandoned_)
        (void)m_pRecThread.release();
}

void CQVRTELQRecorderDlg::buildControls() {
    const ui::DialogUnits du(font());
    auto place = [&](QWidget* w, int x, int y, int cx, int cy) { du.place(w, x, y, cx, cy); };
    auto button = [&](const char* text, int id, int x, int y, int cx, int cy) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        b->setObjectName(QString::number(id));
        b->setAccessibleName(QString::fromUtf8(text));
        b->setAutoDefault(false);
        b->setDefault(false);
        place(b, x, y, cx, cy);
        return b;
    };
    auto label = [&](const char* text, int x, int y, int cx, int cy, bool visible) {
        auto* l = new QLabel(QString::fromUtf8(text), this);
        place(l, x, y, cx, cy);
        l->setVisible(visible);
        return l;
    };

    m_btnOk = button("終了", IDOK, 331, 60, 11, 10);
    m_btnOk->setVisible(false);
    m_btnOk->setEnabled(false);
    m_btnCancel = button("キャンセル", IDCANCEL, 348, 60, 19, 10);
    m_btnCancel->setVisible(false);
    m_btnCancel->setEnabled(false);

    m_btnRec = button("", IDC_RECBUTTON, 15, 7, 22, 22);
    m_btnRec->setAccessibleName(QStringLiteral("開始"));
    m_btnRec->setProperty("caption", QStringLiteral("開始"));
    m_btnRec->setIconSize(m_btnRec->size() * 0.8);

    m_editStatus = new QLineEdit(this);
    m_editStatus->setObjectName(QString::number(IDC_STATUS));
    m_editStatus->setAccessibleName(QStringLiteral("状態"));
    m_editStatus->setEnabled(false);
    place(m_editStatus, 42, 11, 378, 14);

    m_btnPlay = button("再生", IDC_PLAY, 424, 10, 30, 14);
    m_btnSetting = button("設定", IDC_SETTING, 424, 28, 30, 14);

    m_editMemo = new QLineEdit(this);
    m_editMemo->setObjectName(QString::number(IDC_MEMO));
    m_editMemo->setAccessibleName(QStringLiteral("付加情報"));
    m_editMemo->setValidator(new Cp932LimitValidator(64, m_editMemo));
    m_editMemo->setEnabled(false);
    place(m_editMemo, 116, 47, 304, 14);

    m_debug[0] = label("スタティック", 77, 63, 37, 8, false);
    label("debug info　有音", 14, 62, 23, 8, false);
    label("付加情報", 116, 35, 47, 8, true);
    m_debug[1] = label("スタティック", 77, 62, 38, 8, false);
    label("debug info　無音", 41, 62, 12, 8, false);
    m_debug[2] = label("スタティック", 65, 63, 8, 8, false);
    m_debug[3] = label("スタティック", 65, 62, 8, 8, false);
    for (int i = 0; i < 4; ++i) {
        m_debug[i]->setObjectName(QString::number(IDC_DEBUG1 + i));
        m_debug[i]->clear();
    }

    m_btnEntry = button("登録", IDC_ENTRY, 424, 47, 30, 14);
    m_btnEntry->setEnabled(false);

    m_labelRecMode = label("自動録音開始-自動停止", 14, 47, 97, 14, true);
    m_labelRecMode->setObjectName(QString::number(IDC_RECMODE));
    m_labelRecMode->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_labelRecMode->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // The caption names the mode field for screen readers (their "labelled by" relation).
    label("録音モード", 15, 35, 51, 8, true)->setBuddy(m_labelRecMode);

    setFixedSize(du.size(462, 75));

    connect(m_btnRec, &QPushButton::clicked, this, [this] { OnBnClickedRecbutton(); });
    connect(m_btnEntry, &QPushButton::clicked, this, [this] { OnBnClickedEntry(); });
    connect(m_btnPlay, &QPushButton::clicked, this, [this] { OnCommand(IDC_PLAY); });
    connect(m_btnSetting, &QPushButton::clicked, this, [this] { OnCommand(IDC_SETTING); });
    connect(m_btnOk, &QPushButton::clicked, this, [this] { OnCommand(IDOK); });
    connect(m_btnCancel, &QPushButton::clicked, this, [this] { OnCommand(IDCANCEL); });

    m_recThreadWatch = new QTimer(this);
    m_recThreadWatch->setInterval(kStartPoll);
    connect(m_recThreadWatch, &QTimer::timeout, this, [this] { CheckRecThread(); });
}

QWidget* CQVRTELQRecorderDlg::control(int id) const {
    switch (id) {
    case IDOK:
        return m_btnOk;
    case IDCANCEL:
        return m_btnCancel;
    case IDC_RECBUTTON:
        return m_btnRec;
    case IDC_STATUS:
        return m_editStatus;
    case IDC_PLAY:
        return m_btnPlay;
    case IDC_SETTING:
        return m_btnSetting;
    case IDC_ENTRY:
        return m_btnEntry;
    case IDC_MEMO:
        return m_editMemo;
    case IDC_RECMODE:
        return m_labelRecMode;
    case IDC_DEBUG1:
    case IDC_DEBUG2:
    case IDC_DEBUG3:
    case IDC_DEBUG4:
        return m_debug[id - IDC_DEBUG1];
    default:
        return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Initialisation

bool CQVRTELQRecorderDlg::OnInitDialog() {
    // Device notifications are routed to this window from now on (they are handled only once the
    // event loop runs).
    m_msg.installHook();
    if (!core_.initialise()) {
        m_msg.removeHook();
        return false;
    }
    m_nVoiceState = -1;
    SetStatusText(QStringLiteral("初期化処理完了"));
    if (IsAutoMode())
        m_btnRec->setEnabled(false);
    showRecMode();
    RegisterTrayIcon();
    SetRecIcon(false);
    OpenHostChannel();
    return true;
}

void CQVRTELQRecorderDlg::OpenHostChannel() {
    auto path = platform::hostChannelPath();
    if (!path) {
        WriteLog("ホストコマンド受付を開始できません：ランタイムフォルダがありません", -1);
        return;
    }
    m_hostChannel = std::make_unique<ui::HostChannelQt>(
        m_msg, [this](const std::string& text) { WriteLog("ホストコマンド受付：" + text, -1); });
    if (int r = m_hostChannel->start(*path); r != 0) {
        WriteLog(printf("ホストコマンド受付を開始できません(%d)：%s", r, path->c_str()), -1);
        m_hostChannel.reset();
    }
}

void CQVRTELQRecorderDlg::CloseHostChannel() {
    if (m_hostChannel) {
        m_hostChannel->stop();
        m_hostChannel.reset();
    }
}

void CQVRTELQRecorderDlg::showRecMode() {
    std::int32_t mode = pControl()->m_pShareMem.get(shm::RecMode);
    if (mode >= 0 && mode <= 2) {
        m_labelRecMode->setText(QString::fromUtf8(kModeNames[mode]));
        return;
    }
    // Only a hand-edited INI file gets here: the recorder then records by hand only.
    m_labelRecMode->setText(QStringLiteral("録音モード設定値不正(%1)：手動録音").arg(mode));
    WriteLog(printf("録音モードの設定値(%d)が不正です。手動録音開始-手動録音停止として動作します。",
                    mode),
             -1);
}

// ---------------------------------------------------------------------------------------------
// Small helpers

void CQVRTELQRecorderDlg::WriteLog(const std::string& text, int number) {
    if (auto* c = pControl())
        c->WriteLog(text, number);
}

bool CQVRTELQRecorderDlg::IsAutoMode() const {
    std::int32_t mode = pControl()->m_pShareMem.get(shm::RecMode);
    return mode == 0 || mode == 1;
}

void CQVRTELQRecorderDlg::LogRecState() {
    WriteLog(
        printf("録音状態：%d ０：停止中　１：録音準備中（ボタン押下）　２：録音中　３：録音停止中"
               "　4:録音キック中",
               pControl()->m_pShareMem.get(shm::RecState)),
        0);
}

void CQVRTELQRecorderDlg::SetStatusMessage(const std::string& text) {
    const SharedBlock& b = pControl()->m_pShareMem;
    b.set(shm::StatusCode, 0);
    b.set(shm::StatusSubCode, 0);
    b.setText(shm::StatusMessage, text);
}

void CQVRTELQRecorderDlg::SetStatusText(const QString& text) {
    m_editStatus->setText(text);
}

void CQVRTELQRecorderDlg::SetRecIcon(bool recording) {
    m_btnRec->setIcon(recording ? icons::recordActive() : icons::recordIdle());
}

void CQVRTELQRecorderDlg::SetRecButtonText(const QString& text) {
    // The button shows its icon; the text is its name for screen readers.
    m_btnRec->setProperty("caption", text);
    m_btnRec->setAccessibleName(text);
    m_btnRec->setToolTip(text);
}

void CQVRTELQRecorderDlg::SetDebug(int index, const QString& text) {
    m_debug[index]->setText(text);
}

void CQVRTELQRecorderDlg::EnableMemo(bool enable) {
    m_btnEntry->setEnabled(enable);
    m_editMemo->setEnabled(enable);
}

void CQVRTELQRecorderDlg::KillTimerIf(int& id) {
    if (id != 0)
        m_msg.killTimer(id);
}

void CQVRTELQRecorderDlg::StartMaxTimeTimer(int intervalMs) {
    KillTimerIf(m_nMaxTimeTimer);
    m_nMaxTimeTimer = m_msg.setTimer(msg::ID_TIMER_MAXTIME, std::chrono::milliseconds(intervalMs));
}

void CQVRTELQRecorderDlg::ReevaluateVoice() {
    std::int32_t state = 0;
    TELQ_GetVoiceDetStat(&state);
    m_msg.post(msg::WM_RECORDER_EVENT, 0, state == 1 ? msg::EVT_VOICE_ON : msg::EVT_VOICE_OFF);
}

// ---------------------------------------------------------------------------------------------
// Messages

std::int32_t CQVRTELQRecorderDlg::OnMessage(std::uint32_t message, std::intptr_t wParam,
                                            std::intptr_t lParam) {
    if (!pControl())
        return 0; // the window is ending
    if (message == msg::WM_RECORDER_EVENT || message == msg::WM_RECORDER_COMMAND ||
        message == ui::WM_TIMER) {
        if (busy_ > 0) {
            // A handler further down is in a message box's modal loop: this one waits until
            // that handler has finished, as it would behind one of its blocking waits.
            if (message == ui::WM_TIMER)
                m_msg.killTimer(static_cast<int>(wParam)); // every timer runs once per start
            QTimer::singleShot(
                50, this, [this, message, wParam, lParam] { OnMessage(message, wParam, lParam); });
            return 0;
        }
    }
    BusyScope busy(busy_);
    switch (message) {
    case msg::WM_DEVICE_EVENT:
        return OnDeviceEvent(lParam);
    case msg::WM_RECORDER_EVENT:
        return OnRecorderEvent(lParam);
    case msg::WM_RECORDER_COMMAND:
        return OnRecorderCommand(lParam);
    case ui::WM_TIMER:
        OnTimer(static_cast<int>(wParam));
        return 0;
    default:
        return 0;
    }
}

std::int32_t CQVRTELQRecorderDlg::OnDeviceEvent(std::intptr_t code) {
    switch (code) {
    case msg::DEVICE_REMOVED:
        m_msg.post(msg::WM_RECORDER_EVENT, 0, msg::EVT_DEVICE_REMOVED);
        break;
    case msg::DEVICE_VOICE:
        m_msg.post(msg::WM_RECORDER_EVENT, 0, msg::EVT_VOICE_ON);
        break;
    case msg::DEVICE_NO_VOICE:
        m_msg.post(msg::WM_RECORDER_EVENT, 0, msg::EVT_VOICE_OFF);
        break;
    default:
        break;
    }
    return 0;
}

std::int32_t CQVRTELQRecorderDlg::OnRecorderEvent(std::intptr_t code) {
    switch (code) {
    case msg::EVT_DEVICE_REMOVED:
        OnDeviceRemoved();
        break;
    case msg::EVT_VOICE_ON:
        OnVoiceOn();
        break;
    case msg::EVT_VOICE_OFF:
        OnVoiceOff();
        break;
    default:
        break;
    }
    return 0;
}

void CQVRTELQRecorderDlg::OnDeviceRemoved() {
    if (m_bDevRemoved)
        return;
    m_bDevRemoved = true;
    KillTimerIf(m_nSilenceTimer);
    KillTimerIf(m_nMaxTimeTimer);
    CTELQcontrol& c = *pControl();
    c.m_pShareMem.set(shm::RecMode, 2);
    c.m_bRecording = 0;
    c.messageBox().show("TELQデバイスが取り外されました。接続後再度起動してください。");
    WriteLog("TELQデバイスが取り外されました。", -1);
    if (c.m_pShareMem.get(shm::RecState) == 2)
        OnBnClickedRecbutton();
    StopStartingThread();
    c.m_pShareMem.set(shm::RecState, 1);
    EndWindow(true, true);
}

void CQVRTELQRecorderDlg::OnVoiceOn() {
    CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    if (m_nVoiceState == -1) {
        std::int32_t state = 0;
        TELQ_GetVoiceDetStat(&state);
        if (state != 1 || !c.m_bAutoRecEnable)
            return;
        m_nVoiceState = 2;
        b.set(shm::VoiceDetState, 2);
        b.set(shm::StatusCode, 0);
        b.set(shm::StatusSubCode, 0);
        if (IsAutoMode() && b.get(shm::RecState) == 0 && !m_pRecThread) {
            b.set(shm::RecState, 1);
            KillTimerIf(m_nAutoStartTimer);
            WriteLog("自動録音開始用タイマー停止", 0);
            m_nAutoStartTimer = m_msg.setTimer(msg::ID_TIMER_AUTOSTART, 1ms);
            WriteLog("自動録音開始用タイマー起動", 0);
            StartMaxTimeTimer(timerInterval(b.get(shm::RecTimesMax), 550));
            c.m_bMaxTimeOver = 0;
            WriteLog("最大録音時間用タイマー起動", 0);
        }
    }
    if (m_nVoiceState == 2)
        KillTimerIf(m_nSilenceTimer);
}

void CQVRTELQRecorderDlg::OnVoiceOff() {
    CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    if (b.get(shm::RecState) == 0) {
        m_nVoiceState = -1;
        return;
    }
    if (c.m_bAutoRecEnable && m_nVoiceState == 2) {
        std::int32_t state = -1;
        TELQ_GetVoiceDetStat(&state);
        if (state == 0) {
            m_nSilenceTimer = m_msg.setTimer(
                msg::ID_TIMER_SILENCE,
                std::chrono::milliseconds(timerInterval(b.get(shm::RecStopInterval), 500)));
            SetDebug(1, QStringLiteral("無音検知タイマー起動"));
        }
    }
}

void CQVRTELQRecorderDlg::OnTimer(int id) {
    CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    const std::int32_t mode = b.get(shm::RecMode);
    const QString stopText =
        q(eventTime("TELQイベント：  %s　音圧録音モード：録音停止状態を検知しました。"
                    "停止通知を送信しました."));
    if (id == m_nAutoStartTimer && id != 0) {
        m_msg.killTimer(id);
        if (IsAutoMode() && b.get(shm::RecState) == 1) {
            m_msg.post(msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_RecStartCMD);
            WriteLog("自動録音開始用タイマー処理：PostMessage CMD_TELQ_RecStartCMD", 0);
            return;
        }
        WriteLog("音声検知OnTimer通知だが、手動録音モードなので、何もしない", 0);
        return;
    }
    if (id == m_nSilenceTimer && id != 0) {
        m_msg.killTimer(id);
        if (mode == 0 && b.get(shm::RecState) == 2) {
            b.set(shm::RecState, 3);
            SetDebug(1, stopText);
            m_msg.post(msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_RecStopCMD);
            WriteLog("自動録音停止メッセージ送信：PostMessage CMD_TELQ_RecStopCMD", 0);
            SetDebug(1, QStringLiteral("PostMessage:CMD_TELQ_RecStopCMD"));
            m_nVoiceState = -1;
            return;
        }
        if (b.get(shm::RecState) == 0) {
            WriteLog("自動録音停止用タイマー処理：録音停止中", 0);
            m_nVoiceState = -1;
        }
        return;
    }
    if (id == m_nMaxTimeTimer && id != 0) {
        m_msg.killTimer(id);
        c.m_bMaxTimeOver = 1;
        SetDebug(1, q(eventTime("TELQイベント：  %s　最大録音時間が経過しました。＊＊＊＊＊")));
        WriteLog("最大録音時間経過。", 0);
        const std::string voiceStateText = "音声検知状態 -1（非検知状態で音声初検知→非継続） "
                                           "-1:非検知、1:音声検知、2:音声検知継続中";
        if (mode == 0 && b.get(shm::RecState) == 2) {
            b.set(shm::RecState, 3);
            SetDebug(1, stopText);
            m_msg.post(msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_RecStopCMD);
            SetDebug(1, QStringLiteral("PostMessage:CMD_TELQ_RecStopCMD"));
            WriteLog(
                "最大録音時間用タイマー処理（自動停止メッセージ）：PostMessage CMD_TELQ_RecStopCMD",
                0);
            m_nVoiceState = -1;
            b.set(shm::VoiceDetState, -1);
            WriteLog(voiceStateText, 0);
            return;
        }
        // Any mode other than automatic stop, an unknown one included, ends by the record button.
        if (mode != 0 && b.get(shm::RecState) == 2) {
            OnBnClickedRecbutton();
            WriteLog("最大録音時間用タイマー処理（手動停止メッセージ）：OnBnClickedRecbutton", 0);
        }
        if (pControl() && b.get(shm::RecState) == 0) {
            WriteLog("最大録音時間用タイマー処理（手動停止メッセージ）：OnBnClickedRecbutton", 0);
            m_nVoiceState = -1;
            b.set(shm::VoiceDetState, -1);
            WriteLog(voiceStateText, 0);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Host commands

std::int32_t CQVRTELQRecorderDlg::OnRecorderCommand(std::intptr_t command) {
    CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    switch (command) {
    case msg::CMD_TELQ_RecStartCMD: {
        if (m_pRecThread) {
            // One control object serves one recording at a time.
            SetStatusMessage("録音中のため、録音開始要求を無視しました。 ");
            WriteLog("録音開始要求メッセージ受信：録音スレッド動作中のため無視しました。", 0);
            return 0;
        }
        SetDebug(0, q(printf("子(%d)受信 CMD_TELQ_RecStartCMD 録音開始要求コマンド受信 (%s)", 0,
                             b.text(shm::RecFormatName).c_str())));
        SetRecIcon(true);
        SetStatusText(QStringLiteral("音圧録音処理開始"));
        WriteLog("録音開始要求メッセージ受信処理開始：CMD_TELQ_RecStartCMD", 0);
        CTELQcontrol* control = &c;
        try {
            m_pRecThread = std::make_unique<platform::WorkerThread>([control] {
                control->RecordingStart();
                return 0u;
            });
        } catch (const std::exception&) {
            SetStatusMessage("録音開始スレッドに失敗しました。 ");
            WriteLog("録音開始スレッドに失敗しました。 ", -1);
            return -1;
        }
        if (m_pRecThread->resume() == 0) {
            WriteLog(printf("子[%d] 録音スレッドの起動に失敗しました。", 0), -1);
            return 0;
        }
        m_recThreadWatch->start();
        SetStatusMessage("録音開始スレッドが起動しました。 ");
        WriteLog("録音開始スレッド起動", 0);
        SetStatusText(QStringLiteral("録音中"));
        EnableMemo(false);
        m_btnPlay->setEnabled(false);
        m_btnSetting->setEnabled(false);
        m_editMemo->clear();
        if (b.get(shm::RecMode) == 1) {
            SetRecButtonText(QStringLiteral("停止"));
            m_btnRec->setEnabled(true);
        }
        WriteLog("録音開始要求メッセージ受信処理終了：CMD_TELQ_RecStartCMD", 0);
        return 0;
    }
    case msg::CMD_TELQ_RecStopCMD:
        StopSequence(true);
        return 0;
    case msg::CMD_TELQ_StopCMD:
        // A running capture belongs to the recording thread: it is released by the process
        // ending right after the window, and its work file stays as it is (the header is kept
        // current while it grows).
        TELQ_UnInit();
        SetStatusMessage("プロセス終了しました。");
        CloseHostChannel();
        abandoned_ = m_pRecThread && !m_pRecThread->finished();
        ended_ = true;
        done(QDialog::Accepted);
        return 0;
    default:
        c.m_bAutoRecEnable = 1;
        WriteLog("自動録音許可", 0);
        m_nVoiceState = -1;
        WriteLog("録音停止要求メッセージ受信処理終了：CMD_TELQ_RecStopCMD", 0);
        ReevaluateVoice();
        return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Recording control

int CQVRTELQRecorderDlg::StartRecThread() {
    CTELQcontrol* control = pControl();
    try {
        m_pRecThread = std::make_unique<platform::WorkerThread>([control] {
            control->RecordingStart();
            return 0u;
        });
    } catch (const std::exception&) {
        return -1;
    }
    if (m_pRecThread->resume() == 0) {
        control->messageBox().show("録音モニタースレッドの起動に失敗しました。");
        WriteLog("録音モニタースレッドの起動に失敗しました。", -1);
        return -1;
    }
    SetStatusText(QStringLiteral("録音中"));
    return 0;
}

void CQVRTELQRecorderDlg::OnBnClickedRecbutton() {
    BusyScope busy(busy_);
    CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    const std::int32_t state = b.get(shm::RecState);
    if (state == 2) {
        StopSequence(false);
        return;
    }
    if (state != 0 || m_pRecThread)
        return;

    SetRecIcon(true);
    SetStatusText(QStringLiteral("録音処理開始"));
    WriteLog("録音ボタン処理：手動録音開始処理開始：OnBnClickedRecbutton", 0);
    b.set(shm::RecState, 1);
    LogRecState();
    SetRecButtonText(QStringLiteral("停止"));

    auto backToRest = [&](const char* text) {
        m_pRecThread.reset();
        c.m_bRecording = 0;
        DiscardEmptyWorkFile();
        b.set(shm::RecState, 0);
        LogRecState();
        SetRecIcon(false);
        SetRecButtonText(QStringLiteral("開始"));
        SetStatusText(QString::fromUtf8(text));
        if (IsAutoMode())
            m_btnRec->setEnabled(false);
    };

    if (StartRecThread() != 0) {
        c.messageBox().show("録音開始スレッド起動に失敗しました");
        WriteLog("録音開始スレッド起動に失敗しました", -1);
        backToRest("録音開始スレッド起動に失敗しました");
        return;
    }
    // Every step of the capture start is bounded, so the thread either starts capturing or
    // ends; messages the recording thread shows meanwhile are still served.
    ui::UiThread::waitUntil([&] { return c.m_bRecording || m_pRecThread->finished(); }, kStartPoll);
    if (m_pRecThread->finished()) {
        WriteLog("録音を開始できませんでした。", -1);
        backToRest("録音を開始できませんでした。");
        return;
    }
    m_recThreadWatch->start();
    StartMaxTimeTimer(timerInterval(b.get(shm::RecTimesMax), 0));
    SetStatusText(QStringLiteral("録音中"));
    WriteLog("録音開始スレッド起動", 0);
    EnableMemo(false);
    m_btnPlay->setEnabled(false);
    m_btnSetting->setEnabled(false);
    m_editMemo->clear();
    WriteLog("録音ボタン処理：手動録音開始処理終了：OnBnClickedRecbutton", 0);
}

void CQVRTELQRecorderDlg::CheckRecThread() {
    if (!m_pRecThread) {
        m_recThreadWatch->stop();
        return;
    }
    if (stopping_ || !m_pRecThread->finished() || !pControl())
        return;
    // The recording thread ended without a stop: its start failed (it has reported why).
    m_recThreadWatch->stop();
    CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    m_pRecThread.reset();
    c.m_bRecording = 0;
    DiscardEmptyWorkFile();
    KillTimerIf(m_nMaxTimeTimer);
    b.set(shm::RecState, 0);
    m_nVoiceState = -1;
    b.set(shm::VoiceDetState, -1);
    WriteLog("録音スレッドが録音せずに終了しました。", -1);
    SetRecIcon(false);
    SetRecButtonText(QStringLiteral("開始"));
    SetStatusText(QStringLiteral("録音を開始できませんでした。"));
    m_btnRec->setEnabled(!IsAutoMode());
    m_btnPlay->setEnabled(true);
    m_btnSetting->setEnabled(true);
}

void CQVRTELQRecorderDlg::StopSequence(bool host) {
    CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    const char* endLine = host ? "録音停止要求メッセージ受信処理終了：CMD_TELQ_RecStopCMD"
                               : "録音ボタン処理：手動録音停止処理終了：OnBnClickedRecbutton";
    WriteLog(host ? "録音停止要求メッセージ受信処理開始：CMD_TELQ_RecStopCMD"
                  : "録音ボタン処理：手動録音停止処理開始：OnBnClickedRecbutton",
             0);
    KillTimerIf(m_nMaxTimeTimer);
    if (host)
        WriteLog("最大録音時間用タイマー停止", 0);

    if (!m_pRecThread) {
        // Nothing to stop: a pending automatic start is cancelled and the recorder is at rest.
        KillTimerIf(m_nAutoStartTimer);
        b.set(shm::RecState, 0);
        m_nVoiceState = -1;
        b.set(shm::VoiceDetState, -1);
        SetStatusMessage(" 録音停止受信しました。録音中ではありません。 ");
        WriteLog("録音停止要求：録音スレッドがないため、停止する録音はありません。", 0);
        SetRecIcon(false);
        c.m_bAutoRecEnable = 1;
        WriteLog("自動録音許可", 0);
        WriteLog(endLine, 0);
        ReevaluateVoice();
        return;
    }

    stopping_ = true;
    c.m_bAutoRecEnable = 0;
    WriteLog("自動録音一時禁止", 0);
    if (host) {
        SetStatusMessage(" 録音停止受信しました。 ");
        SetDebug(1, QStringLiteral(" 録音停止受信しました。 "));
    } else {
        SetRecIcon(false);
        SetStatusText(QStringLiteral("録音停止処理開始"));
    }
    b.set(shm::RecState, 3);
    c.m_bRecording = 0;
    if (host)
        SetRecIcon(false);
    else
        LogRecState();

    // A thread still starting sets the flag when its capture begins: keep it clear.
    ui::UiThread::waitUntil(
        [&] {
            c.m_bRecording = 0;
            return m_pRecThread->exitCode() != platform::STILL_ACTIVE;
        },
        kStopPoll);
    m_pRecThread.reset();
    m_recThreadWatch->stop();
    stopping_ = false;
    if (host)
        SetStatusMessage("録音スレッドの終了を確認しました。 ");

    m_nVoiceState = -1;
    b.set(shm::VoiceDetState, -1);
    WriteLog("音声検知状態 -1 -1:非検知、1:音声検知、2:音声検知継続中", 0);

    auto enableLaunchers = [&] {
        m_btnPlay->setEnabled(true);
        m_btnSetting->setEnabled(true);
    };
    auto buttonAtRest = [&] {
        if (host)
            return;
        SetRecButtonText(QStringLiteral("開始"));
        if (IsAutoMode())
            m_btnRec->setEnabled(false);
    };

    const std::uint32_t rate = c.m_stWFEX.nAvgBytesPerSec;
    if (rate == 0) {
        c.messageBox().show("Record Error nAvgBytesPerSec = 0");
        c.m_bAutoRecEnable = 1;
        WriteLog("自動録音許可", 0);
        // Nothing sensible was recorded: the recorder returns to rest, the work file stays.
        b.set(shm::RecState, 0);
        buttonAtRest();
        enableLaunchers();
        return;
    }

    const std::uint32_t recSec = c.m_stckData.cksize / rate;
    const std::string recFilePath = c.RecFilePath;
    if (static_cast<std::int64_t>(recSec) < b.get(shm::RecTimesMin)) {
        SetStatusMessage(
            printf(" 過小録音(%d秒）(%s)ファイルを破棄しました。 ", recSec, recFilePath.c_str()));
        WriteLog(b.text(shm::StatusMessage), 0);
        ::unlink(recFilePath.c_str());
        b.set(shm::RecState, 0);
        SetStatusText(q(b.text(shm::StatusMessage)));
        buttonAtRest();
    } else {
        b.clear(shm::targetFileName);
        std::string target;
        if (auto marker = c.orgFileName.find("__STEREO_"); marker != std::string::npos) {
            c.orgFileName.resize(marker);
            target = c.orgFileName + "__STEREO_.wav";
            b.setText(shm::targetFileName, target);
        } else {
            target = c.orgFileName;
            b.setText(shm::targetFileName, target);
            c.messageBox().show(
                printf("--null-- RecSec=%d pControl->RecFilePath = %s pControl->orgFileName=%s "
                       "targetFileName=%s",
                       recSec, recFilePath.c_str(), c.orgFileName.c_str(), target.c_str()));
        }

        if (b.get(shm::FileSendFlag) != 0) {
            // Another program takes the file from the work folder.
            SetStatusMessage(" ファイルを送信しました。 ");
            b.set(shm::RecState, 0);
            buttonAtRest();
        } else {
            const std::string saved = b.text(shm::RecFileSaveLocation) + "/" + target;
            b.clear(shm::SavedFilePath);
            // A path too long for its cell is not saved under a cut name.
            const bool fits = enc::toCp932(saved).size() < shm::SavedFilePath.size;
            if (fits)
                b.setText(shm::SavedFilePath, saved);
            int err = fits ? fileops::copyReplacing(recFilePath, saved) : ENAMETOOLONG;
            b.set(shm::StatusCode, 0);
            b.set(shm::StatusSubCode, 0);
            b.set(shm::RecState, 0);
            if (err != 0) {
                SetStatusMessage(printf(" 音声ファイルの保存に失敗しました。%s%s ",
                                        recFilePath.c_str(), saved.c_str()));
                SetStatusText(q(b.text(shm::StatusMessage)));
                WriteLog(b.text(shm::StatusMessage), -1);
                c.messageBox().show(
                    "音声ファイルの保存に失敗しました\r\n保存先フォルダを確認してください");
                if (!host && IsAutoMode())
                    m_btnRec->setEnabled(false);
                enableLaunchers();
                c.m_bAutoRecEnable = 1;
                WriteLog("自動録音許可", 0);
                m_nVoiceState = -1;
                if (!host) {
                    SetRecButtonText(QStringLiteral("開始"));
                    ReevaluateVoice();
                }
                return;
            }
            SetStatusMessage(printf(" 音声ファイル(%s)を保存しました。 ", saved.c_str()));
            WriteLog(b.text(shm::StatusMessage), 0);
            ::unlink(recFilePath.c_str());
            SetStatusText(q(b.text(shm::StatusMessage)));
            if (!host) {
                SetRecButtonText(QStringLiteral("開始"));
                EnableMemo(true);
                buttonAtRest();
            }
        }
    }

    enableLaunchers();
    c.m_bAutoRecEnable = 1;
    WriteLog("自動録音許可", 0);
    m_nVoiceState = -1;
    WriteLog(endLine, 0);
    ReevaluateVoice();
}

// ---------------------------------------------------------------------------------------------
// Memo and launchers

namespace {
// A memo becomes part of a file name: it may not lead elsewhere or hold what names cannot.
bool memoFitsAFileName(const std::string& memo) {
    if (memo == "." || memo == "..")
        return false;
    for (unsigned char ch : memo)
        if (ch == '/' || ch < 0x20 || ch == 0x7F)
            return false;
    auto bytes = enc::toCp932Strict(memo);
    return bytes && bytes->size() <= 64;
}
} // namespace

void CQVRTELQRecorderDlg::OnBnClickedEntry() {
    BusyScope busy(busy_);
    CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    const std::string memo = s(m_editMemo->text());
    if (!memoFitsAFileName(memo)) {
        c.messageBox().show("付加情報に「/」や制御文字、「.」「..」だけの名前は使えません。"
                            "\r\n32 文字（64 バイト）以内で入力してください。",
                            MbButtons::Ok, MbIcon::Warning);
        return;
    }
    const std::string oldName = b.text(shm::SavedFilePath);
    std::string newName = oldName;
    // The memo goes into the file's own name, never into the folder part of the path.
    const std::size_t nameStart =
        oldName.rfind('/') == std::string::npos ? 0 : oldName.rfind('/') + 1;
    if (auto wav = oldName.find(".wav", nameStart); wav != std::string::npos) {
        newName = oldName.substr(0, wav) + memo + ".wav";
    } else {
        b.setText(shm::targetFileName, c.orgFileName, SharedBlock::Write::ClearFirst);
        c.messageBox().show(printf("--null-- 備考=%s pControl->RecFilePath = %s "
                                   "pControl->orgFileName=%s targetFileName=%s",
                                   memo.c_str(), c.RecFilePath.c_str(), c.orgFileName.c_str(),
                                   b.text(shm::targetFileName).c_str()));
    }
    int err = 0;
    if (enc::toCp932(newName).size() >= 260)
        err = ENAMETOOLONG;
    else if (newName != oldName)
        err = fileops::renameNoReplace(oldName, newName);
    if (err != 0) {
        c.messageBox().show(
            printf("%s の名前を変更できませんでした。\r\n%s", oldName.c_str(), std::strerror(err)),
            MbButtons::Ok, MbIcon::Warning);
        return;
    }
    EnableMemo(false);
}

void CQVRTELQRecorderDlg::OnCommand(int id) {
    switch (id) {
    case IDOK:
        EndWindow(true, false);
        return;
    case IDCANCEL:
        return;
    case IDC_SETTING:
    case IDC_PLAY: {
        auto& open = id == IDC_SETTING ? openSettings : openPlayer;
        if (!open || !pControl())
            return;
        const char* name = id == IDC_SETTING ? "設定画面" : "再生画面";
        CTELQcontrol& c = *pControl();
        c.m_bAutoRecEnable = 0;
        WriteLog(std::string("Open ") + name, 0);
        bool removed = open(*this);
        // The window may have been ended meanwhile (a host's stop command still acts).
        if (ended_ || !pControl())
            return;
        if (removed) {
            WriteLog(std::string("Close ") + name, 0);
            EndWindow(true, false);
            return;
        }
        EnableMemo(false);
        if (id == IDC_SETTING) {
            showRecMode();
            m_btnRec->setEnabled(!IsAutoMode());
            c.m_bAutoRecEnable = IsAutoMode() ? 1 : 0;
        } else {
            c.m_bAutoRecEnable = 1;
        }
        m_nVoiceState = -1;
        WriteLog(std::string("Close ") + name, 0);
        ReevaluateVoice();
        return;
    }
    default:
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// Window lifecycle

void CQVRTELQRecorderDlg::StopStartingThread() {
    if (!m_pRecThread)
        return;
    ui::UiThread::waitUntil(
        [&] {
            pControl()->m_bRecording = 0;
            return m_pRecThread->finished();
        },
        kStopPoll);
    m_pRecThread.reset();
    m_recThreadWatch->stop();
}

void CQVRTELQRecorderDlg::DiscardEmptyWorkFile() {
    // A start that failed may have left a work file without any sound in it.
    const std::string& path = pControl()->RecFilePath;
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && st.st_size <= 46)
        ::unlink(path.c_str());
}

void CQVRTELQRecorderDlg::EndWindow(bool logAndDelete, bool removeIcon) {
    CloseHostChannel();
    if (removeIcon)
        RemoveTrayIcon();
    if (logAndDelete && pControl()) {
        // A recording thread still starting must end before its control object goes.
        StopStartingThread();
        WriteLog("アプリ終了", 0);
        core_.deleteControl();
    }
    m_msg.removeHook();
    ended_ = true;
    done(QDialog::Accepted);
}

void CQVRTELQRecorderDlg::keyPressEvent(QKeyEvent* event) {
    // Enter and Escape must neither press a button nor close the window.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
        event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CQVRTELQRecorderDlg::closeEvent(QCloseEvent* event) {
    event->ignore();
    BusyScope busy(busy_);
    CTELQcontrol* c = pControl();
    if (c && c->m_pShareMem.get(shm::RecState) == 2) {
        c->messageBox().show("録音中です。\r\n録音停止してから終了ボタン押下してください");
        return;
    }
    MessageBoxService* boxes = c ? &c->messageBox() : core_.env().messageBox;
    if (boxes->show("アプリケーションを終了します。宜しいですか？", MbButtons::YesNo,
                    MbIcon::Question) != MbResult::Yes)
        return;
    EndWindow(true, true);
}

void CQVRTELQRecorderDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Minimised, the recorder lives in the tray; without a tray icon it stays on the taskbar.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && trayIconShown())
        QTimer::singleShot(0, this, [this] { hide(); });
}

bool CQVRTELQRecorderDlg::RegisterTrayIcon() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Many Linux desktops have no notification area: the window then stays on the taskbar
        // (minimising does not hide it) and nothing needs to be confirmed at every start. When
        // one appears later, the icon is added then.
        if (!m_trayWatch) {
            WriteLog("通知領域がないため、タスクトレイアイコンなしで動作します。", 0);
            m_trayWatch = new QTimer(this);
            m_trayWatch->setInterval(5000);
            connect(m_trayWatch, &QTimer::timeout, this, [this] {
                if (QSystemTrayIcon::isSystemTrayAvailable() && pControl()) {
                    m_trayWatch->stop();
                    RegisterTrayIcon();
                }
            });
            m_trayWatch->start();
        }
        return false;
    }
    m_tray = std::make_unique<QSystemTrayIcon>(icons::application());
    m_tray->setToolTip(QStringLiteral("ポイントされたら表示するテキストを指定します"));
    connect(m_tray.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // A StatusNotifier tray reports a click as Trigger and never a double click.
                const bool restore =
                    reason == QSystemTrayIcon::DoubleClick ||
                    (reason == QSystemTrayIcon::Trigger && ui::statusNotifierTray());
                if (!restore)
                    return;
                showNormal();
                raise();
                activateWindow();
                setFocus();
            });
    // Qt reports no refusal of an icon by the tray, so there is no failure to ask about here.
    m_tray->show();
    return true;
}

void CQVRTELQRecorderDlg::RemoveTrayIcon() {
    if (m_tray) {
        m_tray->hide();
        m_tray.reset();
    }
}
