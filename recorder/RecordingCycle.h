#pragma once
// The recorder's recording cycle, without a window: voice events and the three timers of the
// automatic recording, the record button, host commands, both stop sequences, the memo rename,
// the recovery of recordings an earlier run left, device removal and the ways of ending. It
// writes the shared block and the log and tells a RecorderView what to show; the window forwards
// its handlers here in a line each. The save with its call record is a RecordingSaver's, the
// disk-space guard a DiskSpaceGuard's.
//
// Everything here runs on the user-interface thread, except the recording routine, which runs on
// the recording thread.
#include "core/HandlerGuard.h"
#include "core/LineTone.h"
#include "core/RecorderMessages.h"
#include "platform/WorkerThread.h"
#include "recorder/DiskSpaceGuard.h"
#include "recorder/RecorderCore.h"
#include "recorder/RecorderLedger.h"
#include "recorder/RecorderView.h"
#include "recorder/RecordingSaver.h"
#include "recorder/StatusReporter.h"

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace telq {

class RecordingCycle : private DiskSpaceGuard::Cycle {
public:
    RecordingCycle(RecorderEnv env, RecorderView& view, MessagePort& port,
                   CQVRTELQRecorderDlg* window = nullptr);
    ~RecordingCycle();
    RecordingCycle(const RecordingCycle&) = delete;
    RecordingCycle& operator=(const RecordingCycle&) = delete;

    // Start-up after the window's own set-up; false when the window must close (the reason was
    // shown).
    bool OnInitDialog();

    // Every message of the window: device notifications, recorder events, host commands, timers.
    // A change that matters is written into the status record at once.
    std::int32_t OnMessage(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam);
    void OnBnClickedRecbutton();
    void OnBnClickedEntry();
    void OnLauncher(Launcher which);
    // The end button.
    void OnOk();
    // The window's close request: refused while recording, else confirmed first.
    void OnClose();

    RecorderCore& core() { return core_; }
    CTELQcontrol* pControl() const { return core_.control(); }
    const RecorderEnv& env() const { return core_.env(); }

    // The host's stop command ended the recorder with a recording thread still running, which
    // the process must not wait for.
    bool abandonedRecording() const { return abandoned_; }
    // True once one of the ways of ending has run.
    bool ended() const { return ended_; }
    bool recording() const { return m_pRecThread != nullptr; }
    // When the running recording's thread started (the window's clock); nullopt at rest.
    std::optional<std::time_t> recordingSince() const {
        return m_pRecThread ? std::optional<std::time_t>(recordingSince_) : std::nullopt;
    }

    // Sets the mode label from RecMode; unknown modes behave as manual recording.
    void showRecMode();

    // A save folder that is the work folder, the outbox or a folder inside them would take the
    // recordings from under the recorder: the default save folder is used instead (and stored).
    void KeepSaveFolderOutOfWorkFolders();

    // Recordings still waiting in the outbox for a share, once the save folder is a local one:
    // each is saved there as a finished recording is. Runs at start-up.
    void SaveWaitingRecordingsLocally();

    // Recordings a killed or crashed recorder left in the work folder, each repaired and then
    // finished as a stopped recording is (discarded when too short, else saved). Runs at
    // start-up once the device has started, before any new recording.
    void DeliverStrandedRecordings();
    // Copies a recording left by an earlier run to `saved` and reports it as a save does; on a
    // failed copy it stays where it is.
    void SaveLeftRecording(const std::string& path, const std::string& saved,
                           const std::string& name, const std::string& what);

    // The desktop session ends (SIGTERM, SIGHUP, SIGINT): a running recording is finished and
    // saved, then the recorder ends. When the display has gone the process ends as soon as this
    // returns: everything is done here and now, without waiting for the event loop.
    enum class SessionEnd { Signal, DisplayLost };
    void OnSessionEnd(SessionEnd how = SessionEnd::Signal);

    // Why the last recording stopped by a stop command ended: "silence", an exchange tone's code
    // ("busy_tone", ...), "max_length" (the timers asked) or "host_stop"; "" before any.
    const std::string& lastEndReason() const { return m_strEndReason; }

    // The status record in the save folder (written on a thread of its own).
    const StatusReporter& status() const { return status_; }

    std::int32_t m_nVoiceState = -1;
    int m_nSilenceTimer = 0;
    int m_nAutoStartTimer = 0;
    int m_nMaxTimeTimer = 0;
    bool m_bDevRemoved = false;

private:
    std::int32_t HandleMessage(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam);
    std::int32_t OnDeviceEvent(std::intptr_t code);
    std::int32_t OnRecorderEvent(std::intptr_t code);
    std::int32_t OnRecorderCommand(std::intptr_t command);
    void OnTimer(int id);
    void OnDeviceRemoved();
    void OnVoiceOn();
    void OnVoiceOff();
    std::int32_t OnHostStart();
    void OnHostStopRecorder();

    // Creates and resumes the recording thread: 0, -1 (not created) or -2 (not resumed).
    int StartRecThread();
    void StopSequence(bool host);
    // The recording thread ended without recording (its start failed and it said why): the
    // recorder goes back to rest.
    void RecoverFailedStart(const char* statusText);
    // Tidies up after a recording thread that ended without being asked to.
    void CheckRecThread();
    // Waits for a recording thread that has not begun capturing (clearing its flag meanwhile).
    void StopStartingThread();
    void DiscardEmptyWorkFile();
    // Saves the finished work file; false when the copy failed (the recorder is then at rest).
    bool SaveRecording(bool host, const std::string& recFilePath, const std::string& target);
    // Outcomes of the deliveries to a share: the log, and the status when at rest.
    void OnDeliveryEvents();
    void EndWindow(bool logAndDelete, bool removeIcon);
    // Leaves a block that says the recorder is not recording, for hosts that read it later.
    void MarkEnded(const std::string& statusText);

    // The status record: started with the first record (after the start-up, or as a failed
    // start-up is about to end), written at once when what matters changed (or `always`: the
    // heartbeat), the last one as the recorder ends.
    void StartStatus(bool adapter);
    void ReportStatus(bool always = false);
    void FinishStatus();
    StatusNow StatusNowOf(bool measure) const;
    // Reports what a handler changed as it returns, whichever way it returns.
    struct ReportOnExit {
        RecordingCycle& cycle;
        ~ReportOnExit() {
            if (!cycle.ended_)
                cycle.ReportStatus();
        }
    };
    // Failures to write the record and their end, for the log.
    void OnStatusOutcomes();

    // The ledger: an episode opens as a recording starts and ends as a call saved or a reason.
    void OpenEpisode();
    void DropEpisode(std::string_view reason, double seconds);
    // The recording saved last into a local folder (its record beside it) ends `episode`.
    void SavedLocally(RecorderLedger::Episode episode);
    // The ledger's copy into the save folder.
    void PublishLedger();
    void OnLedgerOutcomes();
    // A recording the delivery put on the share ends its episode.
    void NoteDelivered(const delivery::DeliveryEvent& e);
    // A stretch of exchange tone on the line at rest that no call follows is an episode dropped
    // as tone.
    void WatchLineTone();
    std::int64_t NowMs() const;

    void ReevaluateVoice();
    void LogRecState();
    void WriteLog(const std::string& text, int number);
    void SetStatusMessage(const std::string& text);
    void StartMaxTimeTimer(int intervalMs);
    // What the maximum length's timer does when it runs out: the recording is stopped and saved.
    void StopAtMaxLength(const std::string& stopText);

    // What the disk-space guard asks of the cycle.
    bool recordingThread() const override { return m_pRecThread != nullptr; }
    bool stopping() const override { return stopping_; }
    std::string recordingFile() const override;
    void stopForSpace() override;
    void spaceReturned() override;
    // The guard's answer, and on a refused start from the voice, back to rest.
    bool RoomToRecord();

    // Kills the timer and forgets its id, so that a late expiry is ignored.
    void KillTimerIf(int& id);
    bool IsAutoMode() const;
    // The exchange tone on the line now (the receive side first); None without one.
    LineTone ToneOnTheLine() const;
    // A capture runs on the control object: ours, or the settings sheet's test recording.
    bool CaptureRunning() const;

    // First: the log's failures reach it from the control object, which lives in core_.
    StatusReporter status_;
    RecorderCore core_;
    RecorderView& view_;
    MessagePort& port_;
    RecorderLedger ledger_;
    HandlerGuard guard_;
    RecordingSaver saver_;
    DiskSpaceGuard disk_;
    std::unique_ptr<platform::WorkerThread> m_pRecThread;
    int m_nRecThreadWatch = 0;
    bool abandoned_ = false;
    bool ended_ = false;
    bool stopping_ = false;
    bool launcherOpen_ = false;
    bool endRequested_ = false;
    std::time_t recordingSince_ = 0;
    bool startupFailed_ = false;
    std::string m_strEndReason;
    std::string m_strPendingEndReason; // set by the timer that posts the stop
    // The running recording's episode (0: none), and the episodes of recordings in the outbox by
    // their names there, which end when the delivery has put them on the share.
    RecorderLedger::Episode episode_ = 0;
    std::map<std::string, RecorderLedger::Episode> deliveringEpisodes_;
    bool suspendedNoted_ = false; // voice while a window holds automatic recording
    LineTone lastTone_ = LineTone::None;
    std::optional<std::int64_t> toneFromMs_; // a stretch of tone at rest, from when...
    std::int64_t toneToMs_ = 0;              // ...to when it was last heard
};

} // namespace telq
