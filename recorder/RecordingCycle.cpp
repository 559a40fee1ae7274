#include "recorder/RecordingCycle.h"

#include "archive/CallEdit.h"
#include "archive/CallLedger.h"
#include "archive/RecordingName.h"
#include "archive/Retention.h"
#include "core/Encoding.h"
#include "core/FileOps.h"
#include "core/Format.h"
#include "core/RecFileName.h"
#include "core/RecorderMessages.h"
#include "core/WavRepair.h"
#include "delivery/Outbox.h"
#include "telqlib/TELQLib.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace telq {

using namespace std::chrono_literals;

namespace {

constexpr auto kStartPoll = 500ms; // while a manual start waits for the capture
constexpr auto kStopPoll = 200ms;  // while a stop waits for the recording thread
// Our own timer id: the look at the recording thread while it runs.
constexpr int ID_TIMER_RECTHREAD = 50010;
// How often msg::ID_TIMER_LINETONE looks at the line for an exchange tone.
constexpr auto kLineToneLook = 500ms;

constexpr const char* kModeNames[] = {"自動録音開始-自動録音停止", "自動録音開始-手動録音停止",
                                      "手動録音開始-手動録音停止"};

std::string eventTime(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &tm);
    return formatText(format, buffer);
}

// Milliseconds for a timer from seconds in the settings, kept inside what a timer can hold.
int timerInterval(std::int64_t seconds, int extraMs) {
    std::int64_t ms = seconds * 1000 + extraMs;
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
}

} // namespace

RecordingCycle::RecordingCycle(RecorderEnv env, RecorderView& view, MessagePort& port,
                               CQVRTELQRecorderDlg* window)
    : status_(*env.clock,
              StatusPlaces{env.iniPath, env.workRoot + "/outbox", delivery::kSmbTimeout},
              [&port] { port.post(msg::WM_RECORDER_EVENT, 0, msg::EVT_STATUS_RECORD); }),
      core_(
          [this](RecorderEnv e) {
              // Every failure the log records is the status record's last error; a start-up
              // that fails still says so in one.
              e.failureLogged = [this, also = std::move(e.failureLogged)](std::string_view text,
                                                                          int number) {
                  status_.noteError(text);
                  if (also)
                      also(text, number);
              };
              e.startupRefused = [this](const std::string&) {
                  startupFailed_ = true;
                  StartStatus(false);
              };
              return e;
          }(std::move(env)),
          window),
      view_(view), port_(port),
      ledger_(
          core_.env().iniPath, [&port] { port.post(msg::WM_RECORDER_EVENT, 0, msg::EVT_LEDGER); },
          delivery::kSmbTimeout),
      guard_([this](std::function<void()> work) { port_.callLater(std::move(work)); }),
      saver_(core_, [this] { port_.post(msg::WM_RECORDER_EVENT, 0, msg::EVT_DELIVERY); }),
      disk_(*this, core_, view_, port_, saver_.remote().outboxFolder()) {}

RecordingCycle::~RecordingCycle() {
    // A recording abandoned by the host's stop command is left running: the process ends at once
    // after the window, and its work file stays playable.
    if (abandoned_ && m_pRecThread && !m_pRecThread->finished()) {
        (void)m_pRecThread.release();
        return;
    }
    // Destroyed while recording (a test, or an ending that did not stop it): the capture ends and
    // its work file stays.
    if (m_pRecThread && pControl())
        pControl()->m_bRecording = 0;
}

// ---------------------------------------------------------------------------------------------
// Start-up

bool RecordingCycle::OnInitDialog() {
    if (!core_.initialise()) {
        // Said in a record too when the start-up failed after the settings were read.
        FinishStatus();
        return false;
    }
    m_nVoiceState = -1;
    view_.setStatusText("初期化処理完了");
    // The ledger first: the recordings an earlier run left end the episodes it left open.
    ledger_.start(archive::thisPcName());
    pControl()->testRecordingEnded = [this](std::time_t began, std::uint32_t seconds) {
        const RecorderLedger::Episode test = ledger_.episode(std::int64_t{began} * 1000);
        ledger_.dropped(test, archive::drop_reason::kTest, seconds);
        PublishLedger();
    };
    KeepSaveFolderOutOfWorkFolders();
    // Recordings left in the outbox by an earlier run go to the share now.
    if (std::string why = saver_.remote().resume(pControl()->m_stDevInfo.RecFileSaveLocation);
        !why.empty()) {
        WriteLog(why, -1);
        SetStatusMessage(why);
        view_.setStatusText(why);
    }
    SaveWaitingRecordingsLocally();
    DeliverStrandedRecordings();
    disk_.start();
    if (IsAutoMode())
        view_.enableRecButton(false);
    showRecMode();
    StartStatus(true);
    port_.setTimer(msg::ID_TIMER_LINETONE, kLineToneLook);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The status record

void RecordingCycle::StartStatus(bool adapter) {
    CTELQcontrol& c = *pControl();
    int heartbeat = c.m_stDevInfo.HeartbeatSec;
    // What a reader of the record takes: a second to a day.
    constexpr int kMaxHeartbeat = 24 * 3600;
    if (heartbeat < 1 || heartbeat > kMaxHeartbeat) {
        const int used = heartbeat < 1 ? kDefaultHeartbeatSec : kMaxHeartbeat;
        WriteLog(formatText("状態ファイルの間隔の設定値(HeartbeatSec=%d)が不正です。%d "
                            "秒ごとに書き込みます。",
                            heartbeat, used),
                 -1);
        heartbeat = used;
    }
    telqlib::Backend* library = telqlib::backend();
    status_.start(archive::thisPcName(), heartbeat,
                  adapter && library ? library->soundServer() : std::string());
    ReportStatus(true);
    PublishLedger();
    port_.setTimer(msg::ID_TIMER_STATUS, std::chrono::seconds(heartbeat));
}

StatusNow RecordingCycle::StatusNowOf(bool measure) const {
    StatusNow now;
    const CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    now.location = c.m_stDevInfo.RecFileSaveLocation;
    now.recState = b.get(shm::RecState);
    now.mode = b.get(shm::RecMode);
    now.adapter = !startupFailed_ && !m_bDevRemoved;
    switch (disk_.level()) {
    case diskguard::Level::Enough:
        now.diskLevel = archive::disk_level::kEnough;
        break;
    case diskguard::Level::Low:
        now.diskLevel = archive::disk_level::kLow;
        break;
    case diskguard::Level::Full:
        now.diskLevel = archive::disk_level::kFull;
        break;
    }
    const std::string& outboxFolder = saver_.remote().outboxFolder();
    if (!measure) {
        now.outboxCount = static_cast<std::int64_t>(delivery::countWaiting(outboxFolder));
        return now;
    }
    now.serial = recSerialText(b.text(shm::DeviceName), b.text(shm::SerialNumber));
    now.extension = b.text(shm::ExtensionNumber);
    if (now.adapter)
        now.device = b.text(shm::DeviceName);
    if (telqlib::Backend* library = telqlib::backend(); library && now.adapter)
        for (int lane = 0; lane < 2; ++lane)
            now.lastVoiceMs[lane] = library->lastVoiceMs(lane);
    const delivery::Outbox outbox(outboxFolder);
    for (const std::string& name : outbox.pending()) {
        struct stat st {};
        if (::stat(outbox.pathOf(name).c_str(), &st) != 0)
            continue;
        ++now.outboxCount;
        now.outboxBytes += static_cast<std::uint64_t>(st.st_size);
        // When it was recorded: its name says, else the file.
        const auto parsed = archive::parseRecordingName(name);
        const std::time_t recorded = parsed ? archive::startTime(*parsed) : st.st_mtime;
        if (now.outboxOldest < 0 || recorded < now.outboxOldest)
            now.outboxOldest = recorded;
    }
    const DiskSpaceGuard::Look look = disk_.lastLook();
    now.workFreeBytes = look.workFreeBytes;
    now.saveFreeBytes = look.saveFreeBytes;
    now.minutesLeft = look.minutesLeft;
    return now;
}

void RecordingCycle::ReportStatus(bool always) {
    if (!status_.started() || !pControl())
        return;
    if (always || status_.changedSince(StatusNowOf(false)))
        status_.report(StatusNowOf(true));
}

void RecordingCycle::FinishStatus() {
    if (!pControl())
        return;
    // Its last lines, and their copy into the save folder (never long: a share that does not
    // answer gets them at the next start).
    ledger_.finish(pControl()->m_stDevInfo.RecFileSaveLocation, std::chrono::seconds(1));
    port_.killTimer(msg::ID_TIMER_LINETONE);
    if (!status_.started())
        return;
    StatusNow now = StatusNowOf(true);
    now.recState = 0; // as the block is left
    // Never long: a share that does not answer keeps the last record it has.
    status_.finish(now, std::chrono::seconds(2));
    port_.killTimer(msg::ID_TIMER_STATUS);
}

void RecordingCycle::OnLedgerOutcomes() {
    for (const RecorderLedger::Outcome& o : ledger_.takeOutcomes())
        WriteLog(o.text, o.failed ? -1 : 0);
}

// ---------------------------------------------------------------------------------------------
// The ledger

std::int64_t RecordingCycle::NowMs() const {
    const Clock& clock = *core_.env().clock;
    if (&clock == &Clock::system())
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    return std::int64_t{clock.now()} * 1000;
}

void RecordingCycle::OpenEpisode() {
    episode_ = ledger_.episode(NowMs());
    toneFromMs_.reset(); // a tone just before is this call's (the ringback before an answer)
}

void RecordingCycle::DropEpisode(std::string_view reason, double seconds) {
    if (episode_ == 0)
        return;
    ledger_.dropped(std::exchange(episode_, 0), reason, seconds);
    PublishLedger();
}

void RecordingCycle::SavedLocally(RecorderLedger::Episode episode) {
    const archive::CallRecord& r = saver_.lastSaved();
    ledger_.saved(episode,
                  {r.file, r.bytes, r.sha256, saver_.lastRecordName(), saver_.lastRecordSha256()});
    // Bounded: a ledger on a disk that hangs holds up the save no longer than this.
    ledger_.flush(std::chrono::milliseconds(500));
    PublishLedger();
}

void RecordingCycle::PublishLedger() {
    if (CTELQcontrol* c = pControl())
        ledger_.publish(c->m_stDevInfo.RecFileSaveLocation);
}

void RecordingCycle::WatchLineTone() {
    const LineTone tone = ToneOnTheLine();
    const std::int64_t now = NowMs();
    const bool atRest = !CaptureRunning() && pControl()->m_pShareMem.get(shm::RecState) == 0;
    if (!atRest) {
        // A tone during a call (or one that goes on after it) is the call's.
        toneFromMs_.reset();
    } else if (tone != LineTone::None) {
        if (!toneFromMs_ && lastTone_ == LineTone::None)
            toneFromMs_ = now;
        if (toneFromMs_)
            toneToMs_ = now;
    } else if (toneFromMs_) {
        // Over once no call has followed it within the silence that ends one.
        const std::int64_t grace =
            std::max<std::int64_t>(2, pControl()->m_pShareMem.get(shm::RecStopInterval)) * 1000;
        if (now - toneToMs_ >= grace) {
            const RecorderLedger::Episode toneOnly = ledger_.episode(*toneFromMs_);
            ledger_.dropped(toneOnly, archive::drop_reason::kTone,
                            static_cast<double>(toneToMs_ - *toneFromMs_) / 1000.0);
            toneFromMs_.reset();
            PublishLedger();
        }
    }
    lastTone_ = tone;
}

void RecordingCycle::OnStatusOutcomes() {
    for (const StatusReporter::Outcome& o : status_.takeOutcomes()) {
        if (o.failed)
            WriteLog("状態ファイルを保存先に書き込めません。次の間隔で再び書き込みます：" +
                         o.where + (o.reason.empty() ? "" : " " + o.reason),
                     -1);
        else
            WriteLog("状態ファイルを保存先に書き込めるようになりました：" + o.where, 0);
    }
}

void RecordingCycle::showRecMode() {
    std::int32_t mode = pControl()->m_pShareMem.get(shm::RecMode);
    if (mode >= 0 && mode <= 2) {
        view_.setRecModeText(kModeNames[mode]);
        return;
    }
    // Only a hand-edited INI file gets here: the recorder then records by hand only.
    view_.setRecModeText(formatText("録音モード設定値不正(%d)：手動録音", mode));
    WriteLog(
        formatText("録音モードの設定値(%d)が不正です。手動録音開始-手動録音停止として動作します。",
                   mode),
        -1);
}

// ---------------------------------------------------------------------------------------------
// Small helpers

void RecordingCycle::WriteLog(const std::string& text, int number) {
    if (auto* c = pControl())
        c->WriteLog(text, number);
}

bool RecordingCycle::IsAutoMode() const {
    std::int32_t mode = pControl()->m_pShareMem.get(shm::RecMode);
    return mode == 0 || mode == 1;
}

void RecordingCycle::LogRecState() {
    WriteLog(formatText(
                 "録音状態：%d ０：停止中　１：録音準備中（ボタン押下）　２：録音中　３：録音停止中"
                 "　4:録音キック中",
                 pControl()->m_pShareMem.get(shm::RecState)),
             0);
}

void RecordingCycle::SetStatusMessage(const std::string& text) {
    const SharedBlock& b = pControl()->m_pShareMem;
    b.set(shm::StatusCode, 0);
    b.set(shm::StatusSubCode, 0);
    b.setText(shm::StatusMessage, text);
}

void RecordingCycle::KillTimerIf(int& id) {
    if (id != 0)
        port_.killTimer(id);
    id = 0;
}

void RecordingCycle::StartMaxTimeTimer(int intervalMs) {
    KillTimerIf(m_nMaxTimeTimer);
    m_nMaxTimeTimer = port_.setTimer(msg::ID_TIMER_MAXTIME, std::chrono::milliseconds(intervalMs));
}

void RecordingCycle::ReevaluateVoice() {
    std::int32_t state = 0;
    TELQ_GetVoiceDetStat(&state);
    port_.post(msg::WM_RECORDER_EVENT, 0, state == 1 ? msg::EVT_VOICE_ON : msg::EVT_VOICE_OFF);
}

bool RecordingCycle::CaptureRunning() const {
    // The settings sheet's test recording runs on the same control object.
    const CTELQcontrol& c = *pControl();
    return m_pRecThread != nullptr || c.m_bRecording || c.m_pShareMem.get(shm::RecState) == 2;
}

// ---------------------------------------------------------------------------------------------
// Messages

std::int32_t RecordingCycle::OnMessage(std::uint32_t message, std::intptr_t wParam,
                                       std::intptr_t lParam) {
    const std::int32_t result = HandleMessage(message, wParam, lParam);
    if (!ended_)
        ReportStatus();
    return result;
}

std::int32_t RecordingCycle::HandleMessage(std::uint32_t message, std::intptr_t wParam,
                                           std::intptr_t lParam) {
    if (!pControl())
        return 0; // the recorder is ending
    if (message == msg::WM_RECORDER_COMMAND && lParam == msg::CMD_TELQ_StatusWrittenCMD)
        return status_.secondsSinceWritten(); // only reads: at once, even behind a box
    if (message == msg::WM_RECORDER_COMMAND && lParam == msg::CMD_TELQ_StatusErrorCMD)
        return status_.lastWriteError();
    if (message == msg::WM_TIMER && wParam == msg::ID_TIMER_STATUS) {
        // The heartbeat only reads what it writes: also behind a box (a removal's among them).
        if (!ended_) {
            ReportStatus(true);
            PublishLedger();
        }
        return 0;
    }
    if (message == msg::WM_TIMER && wParam == msg::ID_TIMER_LINETONE) {
        if (!guard_.busy() && !ended_ && !m_bDevRemoved)
            WatchLineTone();
        return 0;
    }
    if (message == msg::WM_TIMER && wParam == ID_TIMER_RECTHREAD) {
        // A handler further down (the removal's, a stop's) finishes the thread itself; the next
        // look comes after it.
        if (!guard_.busy() && !m_bDevRemoved)
            CheckRecThread();
        return 0;
    }
    if (message == msg::WM_RECORDER_COMMAND && lParam == msg::CMD_TELQ_FreeSpaceCMD)
        return disk_.freeMinutes(); // it only measures: answered at once, even behind a box
    if (message == msg::WM_TIMER && wParam == msg::ID_TIMER_DISKSPACE) {
        // Behind a handler that waits in a box's loop this look is left out; the next one comes.
        if (!guard_.busy() && !ended_ && !m_bDevRemoved) {
            HandlerGuard::Scope busy(guard_);
            disk_.check();
        }
        return 0;
    }
    if (message == msg::WM_RECORDER_EVENT || message == msg::WM_RECORDER_COMMAND ||
        message == msg::WM_TIMER) {
        // A handler further down is in a message box's modal loop: this one waits until that
        // handler has finished, as it would behind one of its blocking waits.
        if (message == msg::WM_TIMER && guard_.busy())
            port_.killTimer(static_cast<int>(wParam)); // every timer runs once per start
        if (guard_.deferWhileBusy(
                [this, message, wParam, lParam] { OnMessage(message, wParam, lParam); }))
            return 0;
    }
    HandlerGuard::Scope busy(guard_);
    switch (message) {
    case msg::WM_DEVICE_EVENT:
        return OnDeviceEvent(lParam);
    case msg::WM_RECORDER_EVENT:
        return OnRecorderEvent(lParam);
    case msg::WM_RECORDER_COMMAND:
        return OnRecorderCommand(lParam);
    case msg::WM_TIMER:
        OnTimer(static_cast<int>(wParam));
        return 0;
    default:
        return 0;
    }
}

std::int32_t RecordingCycle::OnDeviceEvent(std::intptr_t code) {
    switch (code) {
    case msg::DEVICE_REMOVED:
        port_.post(msg::WM_RECORDER_EVENT, 0, msg::EVT_DEVICE_REMOVED);
        break;
    case msg::DEVICE_VOICE:
        port_.post(msg::WM_RECORDER_EVENT, 0, msg::EVT_VOICE_ON);
        break;
    case msg::DEVICE_NO_VOICE:
        port_.post(msg::WM_RECORDER_EVENT, 0, msg::EVT_VOICE_OFF);
        break;
    default:
        break;
    }
    return 0;
}

std::int32_t RecordingCycle::OnRecorderEvent(std::intptr_t code) {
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
    case msg::EVT_DELIVERY:
        OnDeliveryEvents();
        break;
    case msg::EVT_STATUS_RECORD:
        OnStatusOutcomes();
        break;
    case msg::EVT_LEDGER:
        OnLedgerOutcomes();
        break;
    default:
        break;
    }
    return 0;
}

void RecordingCycle::OnDeviceRemoved() {
    if (m_bDevRemoved)
        return;
    m_bDevRemoved = true;
    KillTimerIf(m_nSilenceTimer);
    KillTimerIf(m_nMaxTimeTimer);
    CTELQcontrol& c = *pControl();
    c.m_pShareMem.set(shm::RecMode, 2);
    c.m_bRecording = 0;
    ReportStatus(true); // before the box, which waits for a person
    c.messageBox().show("TELQデバイスが取り外されました。接続後再度起動してください。");
    WriteLog("TELQデバイスが取り外されました。", -1);
    saver_.noteEnd(archive::ended_by::kRemoval);
    if (c.m_pShareMem.get(shm::RecState) == 2)
        OnBnClickedRecbutton();
    StopStartingThread();
    DropEpisode(archive::drop_reason::kRemoved, 0); // a recording that had not begun
    c.m_pShareMem.set(shm::RecState, 1);
    EndWindow(true, true);
}

void RecordingCycle::OnVoiceOn() {
    CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    if (m_nVoiceState == -1) {
        std::int32_t state = 0;
        TELQ_GetVoiceDetStat(&state);
        if (state == 1 && !c.m_bAutoRecEnable && launcherOpen_ && IsAutoMode() &&
            b.get(shm::RecState) == 0 && !m_pRecThread && !suspendedNoted_) {
            // Voice that would have started a recording: once while the window is open.
            suspendedNoted_ = true;
            const RecorderLedger::Episode held = ledger_.episode(NowMs());
            ledger_.dropped(held, archive::drop_reason::kSuspended, 0);
            PublishLedger();
        }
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
            m_nAutoStartTimer = port_.setTimer(msg::ID_TIMER_AUTOSTART, 1ms);
            WriteLog("自動録音開始用タイマー起動", 0);
            StartMaxTimeTimer(timerInterval(b.get(shm::RecTimesMax), 550));
            c.m_bMaxTimeOver = 0;
            WriteLog("最大録音時間用タイマー起動", 0);
        }
    }
    if (m_nVoiceState == 2)
        KillTimerIf(m_nSilenceTimer);
}

void RecordingCycle::OnVoiceOff() {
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
            m_nSilenceTimer = port_.setTimer(
                msg::ID_TIMER_SILENCE,
                std::chrono::milliseconds(timerInterval(b.get(shm::RecStopInterval), 500)));
            view_.setDebug(1, "無音検知タイマー起動");
        }
    }
}

void RecordingCycle::OnTimer(int id) {
    CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    const std::int32_t mode = b.get(shm::RecMode);
    const std::string stopText =
        eventTime("TELQイベント：  %s　音圧録音モード：録音停止状態を検知しました。"
                  "停止通知を送信しました.");
    if (id == m_nAutoStartTimer && id != 0) {
        KillTimerIf(m_nAutoStartTimer);
        if (IsAutoMode() && b.get(shm::RecState) == 1) {
            c.m_bVoiceStart = 1;
            port_.post(msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_RecStartCMD);
            WriteLog("自動録音開始用タイマー処理：PostMessage CMD_TELQ_RecStartCMD", 0);
            return;
        }
        WriteLog("音声検知OnTimer通知だが、手動録音モードなので、何もしない", 0);
        return;
    }
    if (id == m_nSilenceTimer && id != 0) {
        KillTimerIf(m_nSilenceTimer);
        if (mode == 0 && b.get(shm::RecState) == 2) {
            b.set(shm::RecState, 3);
            view_.setDebug(1, stopText);
            // The silence may be an exchange tone (busy tone after the far party hung up).
            const LineTone tone = ToneOnTheLine();
            m_strPendingEndReason = tone != LineTone::None ? lineToneCode(tone) : "silence";
            if (tone != LineTone::None)
                WriteLog(std::string("トーン検知により録音停止：") + lineToneName(tone), 0);
            port_.post(msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_RecStopCMD);
            WriteLog("自動録音停止メッセージ送信：PostMessage CMD_TELQ_RecStopCMD", 0);
            view_.setDebug(1, "PostMessage:CMD_TELQ_RecStopCMD");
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
        KillTimerIf(m_nMaxTimeTimer);
        c.m_bMaxTimeOver = 1;
        view_.setDebug(1, eventTime("TELQイベント：  %s　最大録音時間が経過しました。＊＊＊＊＊"));
        WriteLog("最大録音時間経過。", 0);
        StopAtMaxLength(stopText);
    }
}

void RecordingCycle::StopAtMaxLength(const std::string& stopText) {
    const SharedBlock& b = pControl()->m_pShareMem;
    const std::int32_t mode = b.get(shm::RecMode);
    const std::string voiceStateText = "音声検知状態 -1（非検知状態で音声初検知→非継続） "
                                       "-1:非検知、1:音声検知、2:音声検知継続中";
    if (mode == 0 && b.get(shm::RecState) == 2) {
        b.set(shm::RecState, 3);
        view_.setDebug(1, stopText);
        m_strPendingEndReason = "max_length";
        port_.post(msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_RecStopCMD);
        view_.setDebug(1, "PostMessage:CMD_TELQ_RecStopCMD");
        WriteLog(
            "最大録音時間用タイマー処理（自動停止メッセージ）：PostMessage CMD_TELQ_RecStopCMD", 0);
        m_nVoiceState = -1;
        b.set(shm::VoiceDetState, -1);
        WriteLog(voiceStateText, 0);
        return;
    }
    // Any mode other than automatic stop, an unknown one included, ends by the record button.
    if (mode != 0 && b.get(shm::RecState) == 2) {
        saver_.noteEnd(archive::ended_by::kMaxLength);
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

// ---------------------------------------------------------------------------------------------
// The disk-space guard's side of the cycle

std::string RecordingCycle::recordingFile() const {
    // The capture names its file before it sets the flag; until the next start nothing renames it.
    const CTELQcontrol* c = pControl();
    return m_pRecThread && c && c->m_bRecording ? c->RecFilePath : std::string();
}

void RecordingCycle::stopForSpace() {
    KillTimerIf(m_nMaxTimeTimer);
    pControl()->m_bMaxTimeOver = 1;
    StopAtMaxLength("空き容量不足のため録音を停止します。");
}

void RecordingCycle::spaceReturned() {
    // A call refused for want of room may still be on the line.
    if (IsAutoMode() && pControl()->m_bAutoRecEnable && !launcherOpen_)
        ReevaluateVoice();
}

bool RecordingCycle::RoomToRecord() {
    if (disk_.roomToRecord())
        return true;
    CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    if (b.get(shm::RecState) == 1) {
        // A start the voice asked for: back to rest, and the next call tries again.
        KillTimerIf(m_nMaxTimeTimer);
        b.set(shm::RecState, 0);
        m_nVoiceState = -1;
        b.set(shm::VoiceDetState, -1);
        c.m_bVoiceStart = 0;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Host commands

std::int32_t RecordingCycle::OnRecorderCommand(std::intptr_t command) {
    CTELQcontrol& c = *pControl();
    switch (command) {
    case msg::CMD_TELQ_RecStartCMD:
        return OnHostStart();
    case msg::CMD_TELQ_RecStopCMD:
        m_strEndReason = m_strPendingEndReason.empty() ? "host_stop" : m_strPendingEndReason;
        m_strPendingEndReason.clear();
        saver_.noteEnd(m_strEndReason == "host_stop" ? archive::ended_by::kHost
                                                     : std::string_view(m_strEndReason));
        StopSequence(true);
        return 0;
    case msg::CMD_TELQ_LineToneCMD: {
        telqlib::Backend* library = telqlib::backend();
        return library ? packLineTones(library->lineTone(0), library->lineTone(1)) : 0;
    }
    case msg::CMD_TELQ_StopCMD:
        OnHostStopRecorder();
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

LineTone RecordingCycle::ToneOnTheLine() const {
    telqlib::Backend* library = telqlib::backend();
    if (!library)
        return LineTone::None;
    const LineTone receive = library->lineTone(0);
    return receive != LineTone::None ? receive : library->lineTone(1);
}

std::int32_t RecordingCycle::OnHostStart() {
    const SharedBlock& b = pControl()->m_pShareMem;
    if (CaptureRunning()) {
        // One control object serves one recording at a time.
        SetStatusMessage("録音中のため、録音開始要求を無視しました。 ");
        WriteLog("録音開始要求メッセージ受信：録音スレッド動作中のため無視しました。", 0);
        return 0;
    }
    if (!RoomToRecord())
        return 0;
    view_.setDebug(0, formatText("子(%d)受信 CMD_TELQ_RecStartCMD 録音開始要求コマンド受信 (%s)", 0,
                                 b.text(shm::RecFormatName).c_str()));
    view_.setRecIcon(true);
    view_.setStatusText("音圧録音処理開始");
    WriteLog("録音開始要求メッセージ受信処理開始：CMD_TELQ_RecStartCMD", 0);
    saver_.noteStart(pControl()->m_bVoiceStart ? archive::started_by::kVoice
                                               : archive::started_by::kHost);
    OpenEpisode();
    if (int r = StartRecThread(); r == -1) {
        SetStatusMessage("録音開始スレッドに失敗しました。 ");
        WriteLog("録音開始スレッドに失敗しました。 ", -1);
        DropEpisode(archive::drop_reason::kNoAdapter, 0);
        return -1;
    } else if (r != 0) {
        WriteLog(formatText("子[%d] 録音スレッドの起動に失敗しました。", 0), -1);
        DropEpisode(archive::drop_reason::kNoAdapter, 0);
        return 0;
    }
    SetStatusMessage("録音開始スレッドが起動しました。 ");
    WriteLog("録音開始スレッド起動", 0);
    view_.setStatusText("録音中");
    view_.enableMemo(false);
    view_.enableLaunchers(false);
    view_.clearMemo();
    if (b.get(shm::RecMode) == 1) {
        view_.setRecButtonText("停止");
        view_.enableRecButton(true);
    }
    WriteLog("録音開始要求メッセージ受信処理終了：CMD_TELQ_RecStartCMD", 0);
    return 0;
}

void RecordingCycle::OnHostStopRecorder() {
    // A running capture belongs to the recording thread: it is released by the process ending
    // right after the window, and its work file stays as it is (the header is kept current while
    // it grows).
    TELQ_UnInit();
    abandoned_ = m_pRecThread && !m_pRecThread->finished();
    FinishStatus();
    MarkEnded("プロセス終了しました。");
    ended_ = true;
    view_.endWindow(false);
}

// ---------------------------------------------------------------------------------------------
// Recording control

int RecordingCycle::StartRecThread() {
    CTELQcontrol* control = pControl();
    // A stop reads only what this recording leaves: nothing of an earlier one.
    control->RecFilePath.clear();
    control->orgFileName.clear();
    control->m_stckData = {};
    control->m_stWFEX = {};
    auto routine = core_.env().recordingRoutine;
    try {
        m_pRecThread = std::make_unique<platform::WorkerThread>([control, routine] {
            const int r = routine ? routine(*control) : control->RecordingStart();
            return static_cast<std::uint32_t>(r == 0 ? 0 : 1);
        });
    } catch (const std::exception&) {
        return -1;
    }
    if (m_pRecThread->resume() == 0)
        return -2;
    recordingSince_ = core_.env().clock->now();
    m_nRecThreadWatch = port_.setTimer(ID_TIMER_RECTHREAD, kStartPoll);
    return 0;
}

void RecordingCycle::OnBnClickedRecbutton() {
    HandlerGuard::Scope busy(guard_);
    const ReportOnExit report{*this};
    CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    const std::int32_t state = b.get(shm::RecState);
    if (state == 2) {
        StopSequence(false);
        return;
    }
    if (state != 0 || m_pRecThread || !RoomToRecord())
        return;

    view_.setRecIcon(true);
    view_.setStatusText("録音処理開始");
    WriteLog("録音ボタン処理：手動録音開始処理開始：OnBnClickedRecbutton", 0);
    b.set(shm::RecState, 1);
    LogRecState();
    view_.setRecButtonText("停止");

    auto backToRest = [&](const char* text) {
        DropEpisode(archive::drop_reason::kNoAdapter, 0);
        KillTimerIf(m_nRecThreadWatch);
        m_pRecThread.reset();
        c.m_bRecording = 0;
        DiscardEmptyWorkFile();
        b.set(shm::RecState, 0);
        LogRecState();
        view_.setRecIcon(false);
        view_.setRecButtonText("開始");
        view_.setStatusText(text);
        if (IsAutoMode())
            view_.enableRecButton(false);
    };

    c.m_bVoiceStart = 0;
    saver_.noteStart(archive::started_by::kButton);
    OpenEpisode();
    if (int r = StartRecThread(); r != 0) {
        if (r == -2) {
            c.messageBox().show("録音モニタースレッドの起動に失敗しました。");
            WriteLog("録音モニタースレッドの起動に失敗しました。", -1);
        }
        c.messageBox().show("録音開始スレッド起動に失敗しました");
        WriteLog("録音開始スレッド起動に失敗しました", -1);
        backToRest("録音開始スレッド起動に失敗しました");
        return;
    }
    view_.setStatusText("録音中");
    // Every step of the capture start is bounded, so the thread either starts capturing or
    // ends; messages the recording thread shows meanwhile are still served.
    port_.waitUntil([&] { return c.m_bRecording || m_pRecThread->finished(); }, kStartPoll);
    if (m_pRecThread->finished()) {
        WriteLog("録音を開始できませんでした。", -1);
        backToRest("録音を開始できませんでした。");
        return;
    }
    StartMaxTimeTimer(timerInterval(b.get(shm::RecTimesMax), 0));
    view_.setStatusText("録音中");
    WriteLog("録音開始スレッド起動", 0);
    view_.enableMemo(false);
    view_.enableLaunchers(false);
    view_.clearMemo();
    WriteLog("録音ボタン処理：手動録音開始処理終了：OnBnClickedRecbutton", 0);
}

void RecordingCycle::CheckRecThread() {
    if (!m_pRecThread) {
        KillTimerIf(m_nRecThreadWatch);
        return;
    }
    if (stopping_ || !m_pRecThread->finished() || !pControl())
        return;
    // The recording thread ended without a stop: its start failed (it has reported why).
    RecoverFailedStart("録音を開始できませんでした。");
}

void RecordingCycle::RecoverFailedStart(const char* statusText) {
    CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    KillTimerIf(m_nRecThreadWatch);
    m_pRecThread.reset();
    c.m_bRecording = 0;
    DiscardEmptyWorkFile();
    // Its capture could not open the line.
    DropEpisode(archive::drop_reason::kNoAdapter, 0);
    KillTimerIf(m_nMaxTimeTimer);
    b.set(shm::RecState, 0);
    m_nVoiceState = -1;
    b.set(shm::VoiceDetState, -1);
    WriteLog("録音スレッドが録音せずに終了しました。", -1);
    view_.setRecIcon(false);
    view_.setRecButtonText("開始");
    view_.setStatusText(statusText);
    view_.enableRecButton(!IsAutoMode());
    view_.enableLaunchers(true);
}

void RecordingCycle::StopSequence(bool host) {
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
        // A test recording of the settings sheet is not ours to stop, and while the sheet or the
        // player is open automatic recording stays held.
        KillTimerIf(m_nAutoStartTimer);
        const bool testRecording = c.m_bRecording || b.get(shm::RecState) == 2;
        if (!testRecording) {
            b.set(shm::RecState, 0);
            m_nVoiceState = -1;
            b.set(shm::VoiceDetState, -1);
        }
        SetStatusMessage(" 録音停止受信しました。録音中ではありません。 ");
        WriteLog("録音停止要求：録音スレッドがないため、停止する録音はありません。", 0);
        if (!testRecording)
            view_.setRecIcon(false);
        if (!launcherOpen_) {
            c.m_bAutoRecEnable = 1;
            WriteLog("自動録音許可", 0);
        }
        WriteLog(endLine, 0);
        if (!launcherOpen_)
            ReevaluateVoice();
        return;
    }

    stopping_ = true;
    c.m_bAutoRecEnable = 0;
    WriteLog("自動録音一時禁止", 0);
    if (host) {
        SetStatusMessage(" 録音停止受信しました。 ");
        view_.setDebug(1, " 録音停止受信しました。 ");
    } else {
        view_.setRecIcon(false);
        view_.setStatusText("録音停止処理開始");
    }
    b.set(shm::RecState, 3);
    c.m_bRecording = 0;
    if (host)
        view_.setRecIcon(false);
    else
        LogRecState();

    // A thread still starting sets the flag when its capture begins: keep it clear.
    port_.waitUntil(
        [&] {
            c.m_bRecording = 0;
            return m_pRecThread->exitCode() != platform::STILL_ACTIVE;
        },
        kStopPoll);
    const bool recorded = m_pRecThread->exitCode() == 0;
    stopping_ = false;
    if (!recorded) {
        // The thread ended without a recording (its start failed and it said why): nothing of
        // it is to be saved, and nothing of an earlier recording either.
        RecoverFailedStart("録音を開始できませんでした。");
        c.m_bAutoRecEnable = 1;
        WriteLog("自動録音許可", 0);
        WriteLog(endLine, 0);
        ReevaluateVoice();
        return;
    }
    m_pRecThread.reset();
    KillTimerIf(m_nRecThreadWatch);
    if (host)
        SetStatusMessage("録音スレッドの終了を確認しました。 ");

    m_nVoiceState = -1;
    b.set(shm::VoiceDetState, -1);
    WriteLog("音声検知状態 -1 -1:非検知、1:音声検知、2:音声検知継続中", 0);

    auto buttonAtRest = [&] {
        if (host)
            return;
        view_.setRecButtonText("開始");
        if (IsAutoMode())
            view_.enableRecButton(false);
    };

    const std::uint32_t rate = c.m_stWFEX.nAvgBytesPerSec;
    if (rate == 0) {
        episode_ = 0; // left open: its work file stays for the next start
        c.messageBox().show("Record Error nAvgBytesPerSec = 0");
        c.m_bAutoRecEnable = 1;
        WriteLog("自動録音許可", 0);
        // Nothing sensible was recorded: the recorder returns to rest, the work file stays.
        b.set(shm::RecState, 0);
        buttonAtRest();
        view_.enableLaunchers(true);
        return;
    }

    const std::uint32_t recSec = c.m_stckData.cksize / rate;
    const std::string recFilePath = c.RecFilePath;
    if (static_cast<std::int64_t>(recSec) < b.get(shm::RecTimesMin)) {
        SetStatusMessage(formatText(" 過小録音(%d秒）(%s)ファイルを破棄しました。 ", recSec,
                                    recFilePath.c_str()));
        WriteLog(b.text(shm::StatusMessage), 0);
        ::unlink(recFilePath.c_str());
        DropEpisode(archive::drop_reason::kShort, static_cast<double>(c.m_stckData.cksize) / rate);
        b.set(shm::RecState, 0);
        view_.setStatusText(b.text(shm::StatusMessage));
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
                formatText("--null-- RecSec=%d pControl->RecFilePath = %s pControl->orgFileName=%s "
                           "targetFileName=%s",
                           recSec, recFilePath.c_str(), c.orgFileName.c_str(), target.c_str()));
        }

        if (b.get(shm::FileSendFlag) != 0) {
            // Another program takes the file from the work folder.
            episode_ = 0;
            SetStatusMessage(" ファイルを送信しました。 ");
            b.set(shm::RecState, 0);
            buttonAtRest();
        } else if (!SaveRecording(host, recFilePath, target)) {
            return;
        }
    }

    view_.enableLaunchers(true);
    c.m_bAutoRecEnable = 1;
    WriteLog("自動録音許可", 0);
    m_nVoiceState = -1;
    WriteLog(endLine, 0);
    ReevaluateVoice();
}

bool RecordingCycle::SaveRecording(bool host, const std::string& recFilePath,
                                   const std::string& target) {
    CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    // The program's own UTF-8 path: the block's Shift-JIS copy may have lost characters.
    const std::string& location = c.m_stDevInfo.RecFileSaveLocation;
    // A share: the work file moves into the outbox and the delivery thread takes it from there.
    const bool remote = delivery::looksRemote(location);
    std::string saved = RemoteSave::urlOf(location, target);
    b.clear(shm::SavedFilePath);
    // A path too long for its cell is not saved under a cut name.
    const bool fits = enc::toCp932(saved).size() < shm::SavedFilePath.size;
    if (fits)
        b.setText(shm::SavedFilePath, saved);
    std::string why;
    std::size_t waiting = 0;
    // The call's line is on the disk before its work file goes: a kill in between saves it again
    // at the next start rather than leaving it without a line.
    const RecorderLedger::Episode episode = std::exchange(episode_, 0);
    const auto kept = [&] { SavedLocally(episode); };
    const int err = fits ? saver_.saveFinished(recFilePath, target, host, saved, waiting, why, kept)
                         : ENAMETOOLONG;
    if (fits && remote) // the outbox numbers a name that already waits there
        b.setText(shm::SavedFilePath, saved, SharedBlock::Write::ClearFirst);
    if (!why.empty())
        WriteLog(why, -1);
    b.set(shm::StatusCode, 0);
    b.set(shm::StatusSubCode, 0);
    b.set(shm::RecState, 0);
    if (err != 0) {
        SetStatusMessage(formatText(" 音声ファイルの保存に失敗しました。%s%s ", recFilePath.c_str(),
                                    saved.c_str()));
        view_.setStatusText(b.text(shm::StatusMessage));
        WriteLog(b.text(shm::StatusMessage), -1);
        status_.noteSaveOutcome(true); // its episode stays open: the work file stays
        ReportStatus();                // before the box, which waits for a person
        c.messageBox().show("音声ファイルの保存に失敗しました\r\n保存先フォルダを確認してください");
        if (!host && IsAutoMode())
            view_.enableRecButton(false);
        view_.enableLaunchers(true);
        c.m_bAutoRecEnable = 1;
        WriteLog("自動録音許可", 0);
        m_nVoiceState = -1;
        if (!host) {
            view_.setRecButtonText("開始");
            ReevaluateVoice();
        }
        return false;
    }
    status_.noteSaved(saver_.lastSaved());
    status_.noteSaveOutcome(false);
    if (remote)
        deliveringEpisodes_[saved.substr(saved.rfind('/') + 1)] = episode;
    if (remote) {
        SetStatusMessage(formatText(" 音声ファイル(%s)を送信します。（送信待ち %zu 件） ",
                                    saved.c_str(), waiting));
    } else {
        SetStatusMessage(formatText(" 音声ファイル(%s)を保存しました。 ", saved.c_str()));
    }
    WriteLog(b.text(shm::StatusMessage), 0);
    view_.setStatusText(b.text(shm::StatusMessage));
    if (!host) {
        view_.setRecButtonText("開始");
        view_.enableMemo(true);
        if (IsAutoMode())
            view_.enableRecButton(false);
    }
    return true;
}

void RecordingCycle::KeepSaveFolderOutOfWorkFolders() {
    CTELQcontrol& c = *pControl();
    const std::string folder = c.m_stDevInfo.RecFileSaveLocation;
    if (delivery::looksRemote(folder))
        return;
    const std::string& work = core_.env().workFolder;
    if (!fileops::isSameOrInside(folder, work) &&
        !fileops::isSameOrInside(folder, saver_.remote().outboxFolder()))
        return;
    const std::string& fallback = core_.env().workRoot;
    const std::string text = formatText(
        "保存先フォルダ（%s）はワークフォルダまたは送信待ちフォルダのため使用できません。"
        "保存先を %s にしました。",
        folder.c_str(), fallback.c_str());
    WriteLog(text, -1);
    SetStatusMessage(text);
    view_.setStatusText(text);
    c.m_stDevInfo.RecFileSaveLocation = fallback;
    DevInfo adopted = c.m_stDevInfo;
    c.ExchangeDevInfo(1, adopted);
    ReadWriteDevInfo(1, c.m_stDevInfo, core_.env().iniPath);
}

void RecordingCycle::SaveWaitingRecordingsLocally() {
    CTELQcontrol& c = *pControl();
    const std::string& folder = c.m_stDevInfo.RecFileSaveLocation;
    if (delivery::looksRemote(folder))
        return; // the delivery takes them to the share
    const delivery::Outbox outbox(saver_.remote().outboxFolder());
    const std::vector<std::string> waiting = outbox.pending();
    if (waiting.empty())
        return;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        WriteLog(formatText("保存先フォルダがないため、送信待ちの録音 %zu 件を送信待ちフォルダに"
                            "残します：%s",
                            waiting.size(), outbox.folder().c_str()),
                 -1);
        return;
    }
    for (const std::string& name : waiting) {
        const std::string path = outbox.pathOf(name);
        SaveLeftRecording(path, RemoteSave::urlOf(folder, name), name,
                          "共有フォルダへの送信待ちだった録音を保存先フォルダに保存しました：");
    }
}

void RecordingCycle::DeliverStrandedRecordings() {
    namespace fs = std::filesystem;
    CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    const fs::path work = core_.env().workFolder;
    std::string testFile;
    std::ifstream(work / kTestRecordingMarker) >> testFile;

    std::set<fs::path> found; // in name order, which is the order they were made in
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(work, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.' || name == testFile || !entry.is_regular_file(ec))
            continue;
        found.insert(entry.path());
    }
    // Held while a file is dealt with. A file whose writer holds the lock is still being
    // recorded by another process (telq-record-once, say): not stranded, and not ours.
    struct WorkFileLock {
        int fd;
        ~WorkFileLock() {
            if (fd >= 0)
                ::close(fd);
        }
    };
    for (const fs::path& file : found) {
        const std::string path = file.string();
        const WorkFileLock lock{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
        if (lock.fd >= 0 && ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            WriteLog("作業フォルダの録音は書き込み中のため、そのまま残します：" + path, 0);
            continue;
        }
        const WavRepair repaired = repairWavSizes(path);
        if (repaired.result != WavRepair::Result::Repaired) {
            // Not ours to deliver or delete: it stays where it is.
            WriteLog("作業フォルダに録音ではないファイルがあります。そのまま残します：" + path, -1);
            continue;
        }
        const std::uint32_t rate = repaired.format.nAvgBytesPerSec;
        const auto recSec = static_cast<std::uint32_t>(repaired.dataBytes / rate);
        if (static_cast<std::int64_t>(recSec) < b.get(shm::RecTimesMin)) {
            SetStatusMessage(
                formatText(" 過小録音(%d秒）(%s)ファイルを破棄しました。 ", recSec, path.c_str()));
            WriteLog(b.text(shm::StatusMessage), 0);
            ::unlink(path.c_str());
            ledger_.dropped(ledger_.leftOpen(file.filename().string()),
                            archive::drop_reason::kShort,
                            static_cast<double>(repaired.dataBytes) / rate);
            view_.setStatusText(b.text(shm::StatusMessage));
            continue;
        }
        const std::string& folder = c.m_stDevInfo.RecFileSaveLocation;
        if (delivery::looksRemote(folder)) {
            // Into the outbox like any finished recording; the delivery takes it from there.
            std::string url, why;
            std::size_t waiting = 0;
            if (saver_.enqueueLeft(folder, path, file.filename().string(), url, waiting, why) !=
                0) {
                WriteLog("前回の録音を送信待ちにできません。作業フォルダに残します：" + path +
                             (why.empty() ? "" : " " + why),
                         -1);
                continue;
            }
            status_.noteSaved(saver_.lastSaved());
            deliveringEpisodes_[url.substr(url.rfind('/') + 1)] =
                ledger_.leftOpen(file.filename().string());
            WriteLog("前回終了時に作業フォルダに残った録音を送信待ちにしました：" + path, 0);
            SetStatusMessage(formatText(" 音声ファイル(%s)を送信します。（送信待ち %zu 件） ",
                                        url.c_str(), waiting));
            WriteLog(b.text(shm::StatusMessage), 0);
            view_.setStatusText(b.text(shm::StatusMessage));
            continue;
        }
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            WriteLog("保存先フォルダがないため、前回の録音を作業フォルダに残します：" + path, -1);
            continue;
        }
        SaveLeftRecording(path, folder + "/" + file.filename().string(), file.filename().string(),
                          "前回終了時に作業フォルダに残った録音を保存しました：");
    }
}

void RecordingCycle::SaveLeftRecording(const std::string& path, const std::string& saved,
                                       const std::string& name, const std::string& what) {
    const SharedBlock& b = pControl()->m_pShareMem;
    const RecorderLedger::Episode episode = ledger_.leftOpen(name);
    if (saver_.saveLeft(path, saved, [&] { SavedLocally(episode); }) != 0) {
        SetStatusMessage(
            formatText(" 音声ファイルの保存に失敗しました。%s%s ", path.c_str(), saved.c_str()));
        WriteLog(b.text(shm::StatusMessage), -1);
        view_.setStatusText(b.text(shm::StatusMessage));
        status_.noteSaveOutcome(true);
        return;
    }
    status_.noteSaved(saver_.lastSaved());
    status_.noteSaveOutcome(false);
    b.setText(shm::SavedFilePath, saved, SharedBlock::Write::ClearFirst);
    b.setText(shm::targetFileName, name, SharedBlock::Write::ClearFirst);
    WriteLog(what + path, 0);
    SetStatusMessage(formatText(" 音声ファイル(%s)を保存しました。 ", saved.c_str()));
    WriteLog(b.text(shm::StatusMessage), 0);
    view_.setStatusText(b.text(shm::StatusMessage));
}

void RecordingCycle::OnSessionEnd(SessionEnd how) {
    if (ended_ || !pControl())
        return;
    if (how == SessionEnd::DisplayLost) {
        WriteLog("ディスプレイとの接続が切れました。録音を終えて終了します。", 0);
        const bool halfWay = guard_.busy();
        if (!halfWay) {
            // Half-way through a handler (its box was up) nothing more is safe: a recording
            // stays in the work folder for the next start.
            HandlerGuard::Scope busy(guard_);
            saver_.noteEnd(archive::ended_by::kSessionEnd);
            if (m_pRecThread)
                StopSequence(true);
        }
        if (!halfWay && !launcherOpen_ && pControl()) {
            EndWindow(true, true);
            return;
        }
        // The player or the sheet may still use the control object: it stays.
        WriteLog("アプリ終了", 0);
        FinishStatus();
        MarkEnded("アプリ終了");
        ended_ = true;
        return;
    }
    // Never under a handler that is still on the stack (a stop sequence's box): after it.
    if (guard_.deferWhileBusy([this] { OnSessionEnd(); }))
        return;
    WriteLog("セッション終了の通知を受けました。録音を終えて終了します。", 0);
    if (launcherOpen_) {
        // The player or the sheet closes first (ending what it runs); OnLauncher then ends.
        endRequested_ = true;
        view_.closeLauncher();
        return;
    }
    HandlerGuard::Scope busy(guard_);
    saver_.noteEnd(archive::ended_by::kSessionEnd);
    if (m_pRecThread)
        StopSequence(true);
    if (pControl())
        EndWindow(true, true);
}

void RecordingCycle::OnDeliveryEvents() {
    CTELQcontrol* c = pControl();
    std::vector<delivery::DeliveryEvent> events = saver_.remote().takeEvents();
    if (!c)
        return;
    const SharedBlock& b = c->m_pShareMem;
    const bool atRest = b.get(shm::RecState) == 0;
    using Kind = delivery::DeliveryEvent::Kind;
    bool delivered = false;
    for (const delivery::DeliveryEvent& e : events) {
        std::string text;
        int number = 0;
        switch (e.kind) {
        case Kind::Delivered:
            NoteDelivered(e);
            delivered = true;
            text = formatText(" 音声ファイル(%s)を保存しました。 ", e.url.c_str());
            status_.noteRenamed(e.name, e.url.substr(e.url.rfind('/') + 1));
            status_.noteSaveOutcome(false);
            break;
        case Kind::Renamed: {
            text = formatText(" 音声ファイルの名前を変更しました。(%s) ", e.url.c_str());
            const std::string to = e.url.substr(e.url.rfind('/') + 1);
            status_.noteRenamed(e.name, to);
            ledger_.renamed(e.name, to, e.record,
                            e.recordJson.empty() ? std::string()
                                                 : archive::textDigest(e.recordJson));
            delivered = true; // its line goes to the share's copy too
            break;
        }
        case Kind::Failed:
            text = formatText(" 音声ファイルを保存先へ送信できません。%s（送信待ち %zu 件） ",
                              e.reason.c_str(), saver_.remote().waiting());
            number = -1;
            status_.noteSaveOutcome(true);
            break;
        case Kind::RenameFailed:
            text = formatText(" 音声ファイルの名前を変更できませんでした。%s ", e.reason.c_str());
            number = -1;
            break;
        case Kind::RecordFailed:
            // The recording itself is safe: only the log hears of it.
            WriteLog(formatText("通話記録を保存先へ送信できません。%s", e.reason.c_str()), -1);
            continue;
        }
        WriteLog(text, number);
        // The block keeps saying where the last recording went; a later one's state stays.
        if (!atRest)
            continue;
        if ((e.kind == Kind::Delivered || e.kind == Kind::Renamed) &&
            RemoteSave::urlOf(c->m_stDevInfo.RecFileSaveLocation, e.name) ==
                b.text(shm::SavedFilePath)) {
            b.setText(shm::SavedFilePath, e.url, SharedBlock::Write::ClearFirst);
            b.setText(shm::targetFileName, e.url.substr(e.url.rfind('/') + 1),
                      SharedBlock::Write::ClearFirst);
        }
        SetStatusMessage(text);
        view_.setStatusText(text);
    }
    if (delivered)
        PublishLedger();
}

void RecordingCycle::NoteDelivered(const delivery::DeliveryEvent& e) {
    RecorderLedger::Episode episode = 0;
    if (const auto it = deliveringEpisodes_.find(e.name); it != deliveringEpisodes_.end()) {
        episode = it->second;
        deliveringEpisodes_.erase(it);
    } else {
        episode = ledger_.leftOpen(e.name); // it waited there from an earlier run
    }
    RecorderLedger::Saved call;
    call.call = e.url.substr(e.url.rfind('/') + 1);
    call.bytes = e.bytes;
    if (!e.record.empty()) {
        // The record as it went to the share holds the digest the send took.
        if (const auto parsed = archive::parseCallRecord(e.recordJson, call.call); parsed.record) {
            call.bytes = parsed.record->bytes;
            call.sha256 = parsed.record->sha256;
        }
        call.record = e.record;
        archive::Sha256 sha;
        sha.update(reinterpret_cast<const unsigned char*>(e.recordJson.data()),
                   e.recordJson.size());
        if (const auto digest = sha.finish())
            call.recordSha256 = digest->sha256;
    }
    ledger_.saved(episode, call);
}

// ---------------------------------------------------------------------------------------------
// Memo and launchers

void RecordingCycle::OnBnClickedEntry() {
    HandlerGuard::Scope busy(guard_);
    const ReportOnExit report{*this};
    CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    const std::string memo = view_.memoText();
    const std::string oldName = b.text(shm::SavedFilePath);
    const bool onShare = delivery::looksRemote(oldName);
    if (!archive::memoFitsAFileName(memo, onShare)) {
        c.messageBox().show(archive::memoRefusal(onShare), MbButtons::Ok, MbIcon::Warning);
        return;
    }
    std::string newName = oldName;
    // The memo goes into the file's own name, never into the folder part of the path.
    const std::size_t nameStart =
        oldName.rfind('/') == std::string::npos ? 0 : oldName.rfind('/') + 1;
    if (auto wav = oldName.find(".wav", nameStart); wav != std::string::npos) {
        newName = oldName.substr(0, wav) + memo + ".wav";
    } else {
        b.setText(shm::targetFileName, c.orgFileName, SharedBlock::Write::ClearFirst);
        c.messageBox().show(formatText("--null-- 備考=%s pControl->RecFilePath = %s "
                                       "pControl->orgFileName=%s targetFileName=%s",
                                       memo.c_str(), c.RecFilePath.c_str(), c.orgFileName.c_str(),
                                       b.text(shm::targetFileName).c_str()));
    }
    int err = 0;
    if (enc::toCp932(newName).size() >= 260)
        err = ENAMETOOLONG;
    else if (newName != oldName)
        err = delivery::looksRemote(oldName) ? saver_.remote().rename(oldName, newName)
                                             : fileops::renameNoReplace(oldName, newName);
    if (err == 0 && newName != oldName && delivery::looksRemote(oldName))
        if (const auto it = deliveringEpisodes_.find(oldName.substr(nameStart));
            it != deliveringEpisodes_.end()) {
            deliveringEpisodes_[newName.substr(nameStart)] = it->second;
            deliveringEpisodes_.erase(oldName.substr(nameStart));
        }
    // On a share the delivery renames the record with its recording.
    if (err == 0 && newName != oldName && !delivery::looksRemote(oldName)) {
        const std::string json = saver_.renameRecord(oldName, newName, memo);
        const std::string to = newName.substr(nameStart);
        ledger_.renamed(oldName.substr(nameStart), to,
                        json.empty() ? std::string() : delivery::Outbox::recordNameOf(to),
                        json.empty() ? std::string() : archive::textDigest(json));
        status_.noteRenamed(oldName.substr(nameStart), to);
        PublishLedger();
    }
    if (err != 0) {
        c.messageBox().show(formatText("%s の名前を変更できませんでした。\r\n%s", oldName.c_str(),
                                       std::strerror(err)),
                            MbButtons::Ok, MbIcon::Warning);
        return;
    }
    view_.enableMemo(false);
}

void RecordingCycle::OnLauncher(Launcher which) {
    const ReportOnExit report{*this};
    if (!pControl())
        return;
    const bool settings = which == Launcher::Settings;
    const char* name = settings ? "設定画面" : "再生画面";
    CTELQcontrol& c = *pControl();
    c.m_bAutoRecEnable = 0;
    WriteLog(std::string("Open ") + name, 0);
    launcherOpen_ = true;
    suspendedNoted_ = false;
    bool removed = view_.runLauncher(which);
    launcherOpen_ = false;
    // The recorder may have been ended meanwhile (a host's stop command still acts).
    if (ended_ || !pControl())
        return;
    if (endRequested_) {
        WriteLog(std::string("Close ") + name, 0);
        OnSessionEnd();
        return;
    }
    if (removed) {
        WriteLog(std::string("Close ") + name, 0);
        EndWindow(true, false);
        return;
    }
    view_.enableMemo(false);
    if (settings) {
        showRecMode();
        view_.enableRecButton(!IsAutoMode());
        c.m_bAutoRecEnable = IsAutoMode() ? 1 : 0;
    } else {
        c.m_bAutoRecEnable = 1;
    }
    m_nVoiceState = -1;
    WriteLog(std::string("Close ") + name, 0);
    ReevaluateVoice();
}

// ---------------------------------------------------------------------------------------------
// Ending

void RecordingCycle::OnOk() {
    EndWindow(true, false);
}

void RecordingCycle::OnClose() {
    const ReportOnExit report{*this};
    // These two boxes hold nothing the cycle changes: voice, timers and host commands go on
    // while they are up.
    CTELQcontrol* c = pControl();
    if (!c || ended_)
        return;
    if (c->m_pShareMem.get(shm::RecState) == 2) {
        c->messageBox().show("録音中です。\r\n録音停止してから終了ボタン押下してください");
        return;
    }
    if (c->messageBox().show("アプリケーションを終了します。宜しいですか？", MbButtons::YesNo,
                             MbIcon::Question) != MbResult::Yes)
        return;
    // The recorder may have ended meanwhile, or a call may have begun: it is saved first.
    if (ended_ || !pControl())
        return;
    // From here on the stop and the ending are one handler: a session end or a removal that
    // comes while one of the save's boxes is up waits until after it.
    HandlerGuard::Scope busy(guard_);
    if (m_pRecThread && pControl()->m_pShareMem.get(shm::RecState) == 2)
        StopSequence(false);
    EndWindow(true, true);
}

void RecordingCycle::StopStartingThread() {
    if (!m_pRecThread)
        return;
    port_.waitUntil(
        [&] {
            pControl()->m_bRecording = 0;
            return m_pRecThread->finished();
        },
        kStopPoll);
    m_pRecThread.reset();
    KillTimerIf(m_nRecThreadWatch);
}

void RecordingCycle::DiscardEmptyWorkFile() {
    // A start that failed may have left a work file without any sound in it.
    const std::string& path = pControl()->RecFilePath;
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && st.st_size <= 46)
        ::unlink(path.c_str());
}

void RecordingCycle::EndWindow(bool logAndDelete, bool removeIcon) {
    if (logAndDelete && pControl()) {
        // A recording thread still starting must end before its control object goes.
        StopStartingThread();
        WriteLog("アプリ終了", 0);
        FinishStatus();
        core_.deleteControl();
    }
    MarkEnded(m_bDevRemoved ? "TELQデバイスが取り外されました。" : "アプリ終了");
    ended_ = true;
    saver_.remote().stop();
    view_.endWindow(removeIcon);
}

void RecordingCycle::MarkEnded(const std::string& statusText) {
    // Watchers keep their mapping of the block after the recorder has gone: it must not show
    // a recording that is not happening.
    if (!core_.shareMem.data())
        return;
    const SharedBlock b(core_.shareMem.data());
    b.set(shm::RecState, 0);
    b.set(shm::VoiceDetState, -1);
    b.set(shm::StatusCode, 0);
    b.set(shm::StatusSubCode, 0);
    b.setText(shm::StatusMessage, statusText, SharedBlock::Write::ClearFirst);
}

} // namespace telq
