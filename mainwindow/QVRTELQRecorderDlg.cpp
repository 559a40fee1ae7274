/*
 * Builds the recorder's window by hand and connects it to `cycle_`, which decides what happens.
 * Clicks, the close button and messages from `m_msg` go into the cycle; it answers through the
 * setters here, and its timers and posts go back out through `m_msg`. OnInitDialog has to succeed
 * before the tray icon, the host channel and the daily retention run start, since they log or read
 * settings through the control object. Retention works on a copy of the settings and its outcome
 * returns through the event loop. endWindow closes the channel and the message hook before it ends
 * the dialog.
 */
#include "mainwindow/QVRTELQRecorderDlg.h"

#include "core/Encoding.h"
#include "core/Format.h"
#include "core/RecFileName.h"
#include "ui/DialogUnits.h"
#include "ui/Icons.h"
#include "ui/TrayHost.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QTimer>
#include <QValidator>

using namespace telq;

namespace {

// Both directions are UTF-8: this one, and the toStdString calls that read the controls.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The memo box takes at most 64 bytes of Shift-JIS, and only what Shift-JIS can hold.
class Cp932LimitValidator : public QValidator {
public:
    Cp932LimitValidator(std::size_t maxBytes, QObject* parent)
        : QValidator(parent), maxBytes_(maxBytes) {}
    // Answers Invalid, not Intermediate, so the edit box refuses the keystroke at once. With a
    // limit of 64, 32 two-byte characters fit, and a 33rd would make 66 bytes and is not taken.
    State validate(QString& input, int&) const override {
        auto bytes = enc::toCp932Strict(input.toStdString());
        return bytes && bytes->size() <= maxBytes_ ? Acceptable : Invalid;
    }

private:
    std::size_t maxBytes_;
};

} // namespace

// The cycle receives this object while it is still being constructed and before any control
// exists, so its constructor may keep the references but must not call the setters. Likewise the
// lambda may run only once `cycle_` is built.
CQVRTELQRecorderDlg::CQVRTELQRecorderDlg(RecorderEnv env)
    : m_msg([this](std::uint32_t m, std::intptr_t w,
                   std::intptr_t l) { return cycle_.OnMessage(m, w, l); },
            this),
      cycle_(std::move(env), *this, *this, this) {
    setWindowTitle(QStringLiteral("MORVA_B001  Ver：01-02"));
    setWindowIcon(icons::application());
    // CustomizeWindowHint switches off the default decorations, so just the listed ones appear.
    // There is no maximise button, which suits the fixed size set in buildControls.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::CustomizeWindowHint);
    buildControls();
}

// The channel's callback uses this window and `m_msg`, so it is stopped before the members go.
// After endWindow this does nothing, as the pointer is already empty.
CQVRTELQRecorderDlg::~CQVRTELQRecorderDlg() {
    CloseHostChannel();
}

// Positions and sizes are in dialog units worked out from the window's font, so a font change has
// to come before this call. No layout manager is involved: a control that moves needs its
// neighbours checked by hand.
void CQVRTELQRecorderDlg::buildControls() {
    const ui::DialogUnits du(font());
    auto place = [&](QWidget* w, int x, int y, int cx, int cy) { du.place(w, x, y, cx, cy); };
    auto button = [&](const char* text, int id, int x, int y, int cx, int cy) {
        return du.button(this, text, id, x, y, cx, cy);
    };
    auto label = [&](const char* text, int x, int y, int cx, int cy, bool visible) {
        auto* l = du.label(this, text, x, y, cx, cy);
        l->setVisible(visible);
        return l;
    };

    // OK and Cancel stay hidden and disabled, yet they exist so that control() can return them by
    // id. OnCommand has no case for IDCANCEL, so that command does nothing.
    m_btnOk = button("終了", IDOK, 331, 60, 11, 10);
    m_btnOk->setVisible(false);
    m_btnOk->setEnabled(false);
    m_btnCancel = button("キャンセル", IDCANCEL, 348, 60, 19, 10);
    m_btnCancel->setVisible(false);
    m_btnCancel->setEnabled(false);

    m_btnRec = button("", IDC_RECBUTTON, 15, 7, 22, 22);
    m_btnRec->setAccessibleName(QStringLiteral("開始"));
    // The button has no text of its own, since it shows an icon; the caption is kept as a property
    // beside the accessible name. setRecButtonText changes both together.
    m_btnRec->setProperty("caption", QStringLiteral("開始"));
    m_btnRec->setIconSize(m_btnRec->size() * 0.8);

    m_editStatus = new QLineEdit(this);
    m_editStatus->setObjectName(QString::number(IDC_STATUS));
    m_editStatus->setAccessibleName(QStringLiteral("状態"));
    // Read-only rather than disabled: the text reads as a text, and a long path can be scrolled
    // through and copied.
    m_editStatus->setReadOnly(true);
    place(m_editStatus, 42, 11, 378, 14);

    m_btnPlay = button("再生", IDC_PLAY, 424, 10, 30, 14);
    m_btnSetting = button("設定", IDC_SETTING, 424, 28, 30, 14);
    // Beside 再生 and 設定, where the status box and the memo leave room.
    m_btnCalls = button("通話一覧", IDC_CALLS, 380, 28, 40, 14);

    m_editMemo = new QLineEdit(this);
    m_editMemo->setObjectName(QString::number(IDC_MEMO));
    m_editMemo->setAccessibleName(QStringLiteral("付加情報"));
    m_editMemo->setValidator(new Cp932LimitValidator(64, m_editMemo));
    // Disabled, like the entry button below, until the cycle calls enableMemo.
    m_editMemo->setEnabled(false);
    place(m_editMemo, 116, 47, 304, 14);

    m_debug[0] = label("スタティック", 77, 63, 37, 8, false);
    label("debug info　有音", 14, 62, 23, 8, false);
    label("付加情報", 116, 35, 47, 8, true);
    m_debug[1] = label("スタティック", 77, 62, 38, 8, false);
    label("debug info　無音", 41, 62, 12, 8, false);
    m_debug[2] = label("スタティック", 65, 63, 8, 8, false);
    m_debug[3] = label("スタティック", 65, 62, 8, 8, false);
    // The debug labels are numbered upwards from IDC_DEBUG1, and control() turns an id back into
    // an index by subtraction, so the four ids must stay consecutive. The text they were created
    // with is cleared.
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
    connect(m_btnCalls, &QPushButton::clicked, this, [this] { OnCommand(IDC_CALLS); });
    // Owned by the window and not by the tray icon, because setContextMenu takes no ownership. The
    // menu therefore survives when the icon is removed and can be given to a new one.
    m_trayMenu = new QMenu(this);
    m_trayCalls = m_trayMenu->addAction(QStringLiteral("通話一覧"));
    connect(m_trayCalls, &QAction::triggered, this, [this] { OnCommand(IDC_CALLS); });
    connect(m_btnOk, &QPushButton::clicked, this, [this] { OnCommand(IDOK); });
    connect(m_btnCancel, &QPushButton::clicked, this, [this] { OnCommand(IDCANCEL); });
}

// Finds a control by its resource id, or gives nullptr for an id this window doesn't have, so
// callers must check. IDC_DEBUG3, for example, gives index 2.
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
    case IDC_CALLS:
        return m_btnCalls;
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
    // On failure the hook is the one thing to undo, because nothing else has been started yet.
    if (!cycle_.OnInitDialog()) {
        m_msg.removeHook();
        return false;
    }
    RegisterTrayIcon();
    setRecIcon(false);
    OpenHostChannel();
    // Run once at start and then every 24 hours, so a recorder left running for weeks still
    // applies its rules.
    RunRetention();
    m_retentionTimer = new QTimer(this);
    m_retentionTimer->setInterval(std::chrono::hours(24));
    connect(m_retentionTimer, &QTimer::timeout, this, [this] { RunRetention(); });
    m_retentionTimer->start();
    return true;
}

// Copies what the run needs out of the control object and starts it. Returns false without
// starting when there is no control, the cycle has ended or neither rule is active; otherwise it
// returns the answer of start().
bool CQVRTELQRecorderDlg::RunRetention() {
    CTELQcontrol* c = pControl();
    if (!c || cycle_.ended())
        return false;
    const DevInfo& d = c->m_stDevInfo;
    archive::RetentionJob job;
    job.rule = {d.KeepDays, d.KeepGB, d.OwnOnly != 0};
    const archive::CompressRule compressRule =
        archive::compressRuleOf(d.ArchiveFormat, d.CompressAfterDays, d.KeepProtectedAsWav != 0);
    // One active rule is enough. With compression alone, the job still goes along, carrying an
    // inactive retention rule.
    if (!job.rule.active() && !compressRule.active())
        return false;
    const RecorderEnv& env = core().env();
    job.location = d.RecFileSaveLocation;
    job.iniPath = env.iniPath;
    job.offLimits = {env.workFolder, env.workRoot + "/outbox"};
    job.serialText =
        recSerialText(c->m_pShareMem.text(shm::DeviceName), c->m_pShareMem.text(shm::SerialNumber));
    job.now = env.clock->now();
    // The run logs through a writer of its own: it may still be deleting when the recorder ends
    // and its control object, with the log, goes.
    archive::RetentionLog log;
    // The lambda shares ownership of the writer, so the file stays open as long as some copy of
    // `log` exists. If it cannot be opened, `log` stays empty and the run goes ahead with no log
    // function.
    if (auto file = std::make_shared<OperationLog>(*env.clock); file->openToAppend(c->log().path()))
        log = [file](const std::string& text, int number) { file->write(text, number); };
    // Filled from `job` here, while it still holds its values: it is moved away in the start call
    // below.
    std::optional<archive::CompressJob> compress;
    if (compressRule.active()) {
        compress.emplace();
        compress->location = job.location;
        compress->iniPath = job.iniPath;
        compress->offLimits = job.offLimits;
        compress->serialText = job.serialText;
        compress->rule = compressRule;
        compress->now = job.now;
    }
    // Copied before `job` is moved, because the completion callback needs the rule to word its
    // notice.
    const archive::RetentionRule rule = job.rule;
    return m_retention.start(
        std::move(job), std::move(log),
        [this, rule](const archive::RetentionOutcome& outcome) {
            // Queued, so the notice is shown from this window's event loop and not from wherever
            // the run finishes. The outcome is captured by value because the reference need not
            // outlive the callback.
            QMetaObject::invokeMethod(
                this, [this, outcome, rule] { ShowRetentionOutcome(outcome, rule); },
                Qt::QueuedConnection);
        },
        std::move(compress));
}

// Turns an outcome into log lines, a status text and possibly a tray message. The control and the
// cycle are tested again here, since the recorder may have ended between the start of the run and
// this queued call.
void CQVRTELQRecorderDlg::ShowRetentionOutcome(const archive::RetentionOutcome& outcome,
                                               const archive::RetentionRule& rule) {
    std::optional<RetentionNotice> notice = retentionNotice(outcome, rule, m_retentionTold);
    CTELQcontrol* c = pControl();
    if (!notice || !c || cycle_.ended())
        return;
    for (const auto& [text, number] : notice->log)
        WriteLog(text, number);
    // A recording's own status stays until it is saved.
    const SharedBlock& b = c->m_pShareMem;
    // The shared block and the status box get the same text, so other readers of the block see
    // what the window shows. During a recording both are left alone, but the log lines and the
    // tray message still go out.
    if (b.get(shm::RecState) == 0) {
        b.set(shm::StatusCode, 0);
        b.set(shm::StatusSubCode, 0);
        b.setText(shm::StatusMessage, notice->status);
        setStatusText(notice->status);
    }
    if (m_tray && m_tray->isVisible() && !notice->title.empty())
        m_tray->showMessage(q(notice->title), q(notice->message),
                            notice->warning ? QSystemTrayIcon::Warning
                                            : QSystemTrayIcon::Information);
}

// Without a control object there is no log, and the line is dropped silently.
void CQVRTELQRecorderDlg::WriteLog(const std::string& text, int number) {
    if (auto* c = pControl())
        c->WriteLog(text, number);
}

// A failure here is logged and no more: the recorder goes on without host commands, so nothing is
// returned to OnInitDialog.
void CQVRTELQRecorderDlg::OpenHostChannel() {
    auto path = platform::hostChannelPath();
    if (!path) {
        WriteLog("ホストコマンド受付を開始できません：ランタイムフォルダがありません", -1);
        return;
    }
    m_hostChannel = std::make_unique<ui::HostChannelQt>(
        m_msg, [this](const std::string& text) { WriteLog("ホストコマンド受付：" + text, -1); });
    // A non-zero answer is the error code. The object is dropped again, so a non-null
    // `m_hostChannel` means a channel that started.
    if (int r = m_hostChannel->start(*path); r != 0) {
        WriteLog(formatText("ホストコマンド受付を開始できません(%d)：%s", r, path->c_str()), -1);
        m_hostChannel.reset();
    }
}

// May be called repeatedly; both endWindow and the destructor rely on that.
void CQVRTELQRecorderDlg::CloseHostChannel() {
    if (m_hostChannel) {
        m_hostChannel->stop();
        m_hostChannel.reset();
    }
}

// ---------------------------------------------------------------------------------------------
// What the cycle shows

void CQVRTELQRecorderDlg::setStatusText(const std::string& text) {
    // From its start: what happened comes first, a path after it. The whole text in the tooltip.
    m_editStatus->setText(q(text));
    // setText leaves the cursor at the end, which would scroll a long path so that its beginning
    // is out of sight.
    m_editStatus->setCursorPosition(0);
    m_editStatus->setToolTip(m_editStatus->text().trimmed());
}

void CQVRTELQRecorderDlg::setRecIcon(bool recording) {
    m_btnRec->setIcon(recording ? icons::recordActive() : icons::recordIdle());
}

void CQVRTELQRecorderDlg::setRecButtonText(const std::string& text) {
    // The button shows its icon; the text is its name for screen readers.
    m_btnRec->setProperty("caption", q(text));
    m_btnRec->setAccessibleName(q(text));
    m_btnRec->setToolTip(q(text));
}

void CQVRTELQRecorderDlg::enableRecButton(bool enable) {
    m_btnRec->setEnabled(enable);
}

// The calls button is left out on purpose of its use: that window may be open during a recording.
// The enabled state of the play button is also what openPlayerWith tests.
void CQVRTELQRecorderDlg::enableLaunchers(bool enable) {
    m_btnPlay->setEnabled(enable);
    m_btnSetting->setEnabled(enable);
}

void CQVRTELQRecorderDlg::enableMemo(bool enable) {
    m_btnEntry->setEnabled(enable);
    m_editMemo->setEnabled(enable);
}

void CQVRTELQRecorderDlg::clearMemo() {
    m_editMemo->clear();
}

std::string CQVRTELQRecorderDlg::memoText() const {
    return m_editMemo->text().toStdString();
}

void CQVRTELQRecorderDlg::setRecModeText(const std::string& text) {
    m_labelRecMode->setText(q(text));
}

// The index must be 0 to 3; it is not checked.
void CQVRTELQRecorderDlg::setDebug(int index, const std::string& text) {
    m_debug[index]->setText(q(text));
}

// With no tray icon the notice is not shown anywhere else.
void CQVRTELQRecorderDlg::showTrayNotice(const std::string& text) {
    if (trayIconShown())
        m_tray->showMessage(windowTitle(), q(text), QSystemTrayIcon::Warning);
}

// The launchers are callbacks set from outside. An unset one counts as not run and gives false.
bool CQVRTELQRecorderDlg::runLauncher(Launcher which) {
    auto& open = which == Launcher::Settings ? openSettings : openPlayer;
    return open ? open(*this) : false;
}

// Uses reject so that each dialog's exec() returns to its caller, which then cleans up. Windows
// that are not modal stay open, and this window is left out so that closing a launcher cannot end
// the recorder.
void CQVRTELQRecorderDlg::closeLauncher() {
    // Every modal window above this one (the sheet, the player and a file dialog of its own).
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d != this && d->isVisible() && d->isModal())
            d->reject();
}

// The host channel goes first, so no further host command arrives while the window is ending. With
// `removeIcon` false the tray icon is left for later.
void CQVRTELQRecorderDlg::endWindow(bool removeIcon) {
    CloseHostChannel();
    if (removeIcon)
        RemoveTrayIcon();
    m_msg.removeHook();
    done(QDialog::Accepted);
}

// ---------------------------------------------------------------------------------------------
// The cycle's message port

int CQVRTELQRecorderDlg::setTimer(int id, std::chrono::milliseconds interval) {
    return m_msg.setTimer(id, interval);
}

void CQVRTELQRecorderDlg::killTimer(int id) {
    m_msg.killTimer(id);
}

void CQVRTELQRecorderDlg::post(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam) {
    m_msg.post(message, wParam, lParam);
}

void CQVRTELQRecorderDlg::waitUntil(const std::function<bool()>& done,
                                    std::chrono::milliseconds step) {
    ui::UiThread::waitUntil(done, step);
}

// Even when called on the UI thread, the work waits until the current handler has returned to the
// event loop. Work still queued when the window is destroyed is discarded by Qt.
void CQVRTELQRecorderDlg::callLater(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------
// Buttons and window events

void CQVRTELQRecorderDlg::OnCommand(int id) {
    switch (id) {
    case IDOK:
        cycle_.OnOk();
        return;
    case IDC_SETTING:
        // Tested here as well as in runLauncher, so the cycle is not told about a launcher that
        // cannot open.
        if (openSettings)
            cycle_.OnLauncher(Launcher::Settings);
        return;
    case IDC_PLAY:
        if (openPlayer)
            cycle_.OnLauncher(Launcher::Player);
        return;
    case IDC_CALLS:
        // Not a launcher: the calls window stays open beside a running recorder.
        if (openCalls)
            openCalls(*this);
        return;
    default:
        return;
    }
}

void CQVRTELQRecorderDlg::openPlayerWith(const std::string& wavPath) {
    // As the button: only while the launchers are enabled (no recording runs).
    if (!m_btnPlay->isEnabled())
        return;
    // The path is set just for the length of this command, so the player has to read it before
    // OnCommand returns. Clearing it keeps a later press of the button from opening the same file
    // again.
    m_fileToPlay = wavPath;
    OnCommand(IDC_PLAY);
    m_fileToPlay.clear();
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

// The window never closes by itself: the event is refused and the cycle is asked, which can end
// the dialog through endWindow when it is ready.
void CQVRTELQRecorderDlg::closeEvent(QCloseEvent* event) {
    event->ignore();
    cycle_.OnClose();
}

// The hide is put off by a zero timer so that Qt finishes handling the state change first. Testing
// for the icon matters because a hidden window is brought back by clicking it.
void CQVRTELQRecorderDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Minimised, the recorder lives in the tray; without a tray icon it stays on the taskbar.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && trayIconShown())
        QTimer::singleShot(0, this, [this] { hide(); });
}

// Returns true once an icon has been created, and false while the desktop has no notification
// area. In that case a timer looks again every 5 seconds; `m_trayWatch` also makes sure that the
// log line and the timer come just once.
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
                // The control is tested too, so no icon is added after the recorder has let go of
                // it.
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
                // showNormal undoes both the minimising and the hiding done in changeEvent; the
                // calls after it bring the window to the front and give it the keyboard.
                showNormal();
                raise();
                activateWindow();
                setFocus();
            });
    m_tray->setContextMenu(m_trayMenu);
    // Qt reports no refusal of an icon by the tray, so there is no failure to ask about here.
    m_tray->show();
    return true;
}

// Hidden before it is destroyed, and the empty pointer then tells the other methods that there is
// no icon. A second call does nothing.
void CQVRTELQRecorderDlg::RemoveTrayIcon() {
    if (m_tray) {
        m_tray->hide();
        m_tray.reset();
    }
}
