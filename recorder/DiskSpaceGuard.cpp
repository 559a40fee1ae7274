// The recording cycle's disk-space guard. The work folder and a local save folder are measured
// before each start and every few seconds; a recording is stopped and saved while its next
// seconds still fit, so that no write of it fails.
#include "core/RecorderMessages.h"
#include "delivery/SaveLocation.h"
#include "recorder/RecordingCycle.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <utility>

namespace telq {

namespace {

// The bytes of the recordings in `folder` (hidden files are not recordings).
std::uint64_t recordingBytesIn(const std::string& folder) {
    namespace fs = std::filesystem;
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.' || !entry.is_regular_file(ec))
            continue;
        const std::uintmax_t size = entry.file_size(ec);
        if (!ec)
            total += size;
    }
    return total;
}

} // namespace

diskguard::Verdict RecordingCycle::JudgeDiskSpace() const {
    const CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    diskguard::Figures f;
    f.work = diskguard::measure(env().workFolder);
    const std::string& location = c.m_stDevInfo.RecFileSaveLocation;
    if (!delivery::looksRemote(location)) {
        // What a share's server has free is not known here; a local folder's is.
        f.save = diskguard::measure(location);
        f.waitingBytes = recordingBytesIn(remote_.outboxFolder());
    }
    // The recording being made is the work folder's file; others there wait for a save too.
    f.recordingBytes = recordingBytesIn(env().workFolder);
    f.recording = m_pRecThread != nullptr && b.get(shm::RecState) == 2;
    const std::int64_t maximum = b.get(shm::RecTimesMax);
    f.secondsToMaximum =
        f.recording
            ? maximum - static_cast<std::int64_t>(f.recordingBytes / diskguard::kBytesPerSecond)
            : maximum;
    f.minimumSeconds = b.get(shm::RecTimesMin);
    return diskguard::judge(f);
}

std::string RecordingCycle::GuardedFolder(const diskguard::Verdict& v) const {
    return v.where == diskguard::Where::Work ? env().workFolder
                                             : pControl()->m_stDevInfo.RecFileSaveLocation;
}

void RecordingCycle::StartDiskGuard() {
    CheckDiskSpace();
    m_nDiskTimer = port_.setTimer(msg::ID_TIMER_DISKSPACE,
                                  std::chrono::milliseconds(diskguard::kCheckIntervalMs));
}

std::optional<std::int32_t> RecordingCycle::OnDiskGuardMessage(std::uint32_t message,
                                                               std::intptr_t wParam,
                                                               std::intptr_t lParam) {
    if (message == msg::WM_RECORDER_COMMAND && lParam == msg::CMD_TELQ_FreeSpaceCMD) {
        // It only measures: answered at once, even while a handler's box is up.
        return static_cast<std::int32_t>(
            std::min<std::int64_t>(JudgeDiskSpace().minutesLeft, INT32_MAX));
    }
    if (message != msg::WM_TIMER || wParam != msg::ID_TIMER_DISKSPACE)
        return std::nullopt;
    // Behind a handler that waits in a box's loop this look is left out; the next one comes.
    if (!guard_.busy() && !ended_ && !m_bDevRemoved) {
        HandlerGuard::Scope busy(guard_);
        CheckDiskSpace();
    }
    return 0;
}

void RecordingCycle::CheckDiskSpace() {
    using diskguard::Level;
    CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    const diskguard::Verdict v = JudgeDiskSpace();
    const bool recording = m_pRecThread != nullptr && b.get(shm::RecState) == 2 && !stopping_;
    WarnOnce(v);
    if (recording && v.level == Level::Full && m_strDiskStop.empty()) {
        // Stopped and saved as the maximum length stops it, while the next seconds still fit.
        m_strDiskStop = diskguard::stoppedText(v, GuardedFolder(v));
        WriteLog(m_strDiskStop, -1);
        view_.showTrayNotice(m_strDiskStop);
        KillTimerIf(m_nMaxTimeTimer);
        c.m_bMaxTimeOver = 1;
        StopAtMaxLength("空き容量不足のため録音を停止します。");
        if (!pControl())
            return;
    }
    const bool atRest = m_pRecThread == nullptr && b.get(shm::RecState) == 0;
    if (!m_strDiskStop.empty() && atRest) {
        // After the save's own text, which named the file.
        SetStatusMessage(m_strDiskStop);
        view_.setStatusText(m_strDiskStop);
        m_strDiskStop.clear();
        m_bNoRoom = v.level == Level::Full;
        return;
    }
    if (atRest && v.level == Level::Full)
        m_bNoRoom = true;
    if (m_bNoRoom && v.level != Level::Full) {
        m_bNoRoom = false;
        const std::string text = diskguard::recoveredText(v);
        WriteLog(text, 0);
        if (atRest) {
            SetStatusMessage(text);
            view_.setStatusText(text);
            // A call refused for want of room may still be on the line.
            if (IsAutoMode() && c.m_bAutoRecEnable && !launcherOpen_)
                ReevaluateVoice();
        }
    }
}

void RecordingCycle::WarnOnce(const diskguard::Verdict& v) {
    const diskguard::Level before = std::exchange(m_diskLevel, v.level);
    if (v.level == diskguard::Level::Enough || before != diskguard::Level::Enough)
        return;
    const std::string text = diskguard::warningText(v, GuardedFolder(v));
    WriteLog(text, -1);
    view_.setStatusText(text);
    view_.showTrayNotice(text);
}

bool RecordingCycle::RoomToRecord() {
    // A stop not yet reported is old news once the next start is asked for (the log and the
    // tray have it).
    m_strDiskStop.clear();
    const diskguard::Verdict v = JudgeDiskSpace();
    WarnOnce(v);
    if (v.level != diskguard::Level::Full)
        return true;
    CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    m_bNoRoom = true;
    const std::string text = diskguard::refusedText(v, GuardedFolder(v));
    SetStatusMessage(text);
    WriteLog(text, -1);
    view_.setStatusText(text);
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

} // namespace telq
