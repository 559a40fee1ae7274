// The disk-space guard. Of the work folder only the file being recorded counts: recordings left
// there by failed saves are not copied anywhere, and counting them would stretch the recording's
// length past its maximum and switch the guard off just as the disk fills.
#include "recorder/DiskSpaceGuard.h"

#include "core/RecorderMessages.h"
#include "delivery/SaveLocation.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <sys/stat.h>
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

std::uint64_t fileBytes(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

} // namespace

DiskSpaceGuard::DiskSpaceGuard(Cycle& cycle, RecorderCore& core, RecorderView& view,
                               MessagePort& port, std::string outboxFolder)
    : cycle_(cycle), core_(core), view_(view), port_(port), outbox_(std::move(outboxFolder)) {}

void DiskSpaceGuard::log(const std::string& text, int number) {
    if (CTELQcontrol* c = core_.control())
        c->WriteLog(text, number);
}

void DiskSpaceGuard::setStatusMessage(const std::string& text) {
    const SharedBlock& b = core_.control()->m_pShareMem;
    b.set(shm::StatusCode, 0);
    b.set(shm::StatusSubCode, 0);
    b.setText(shm::StatusMessage, text);
}

bool DiskSpaceGuard::recording() const {
    return cycle_.recordingThread() && core_.control()->m_pShareMem.get(shm::RecState) == 2;
}

bool DiskSpaceGuard::atRest() const {
    return !cycle_.recordingThread() && core_.control()->m_pShareMem.get(shm::RecState) == 0;
}

diskguard::Verdict DiskSpaceGuard::judge() const {
    const CTELQcontrol& c = *core_.control();
    const SharedBlock& b = c.m_pShareMem;
    diskguard::Figures f;
    f.work = diskguard::measure(core_.env().workFolder);
    const std::string& location = c.m_stDevInfo.RecFileSaveLocation;
    if (!delivery::looksRemote(location)) {
        // What a share's server has free is not known here; a local folder's is.
        f.save = diskguard::measure(location);
        f.waitingBytes = recordingBytesIn(outbox_);
    }
    f.recording = recording();
    // The recording being made, to be copied at its end; nothing else in the work folder is.
    f.recordingBytes = f.recording ? fileBytes(cycle_.recordingFile()) : 0;
    const std::int64_t maximum = b.get(shm::RecTimesMax);
    f.secondsToMaximum =
        f.recording
            ? maximum - static_cast<std::int64_t>(f.recordingBytes / diskguard::kBytesPerSecond)
            : maximum;
    f.minimumSeconds = b.get(shm::RecTimesMin);
    return diskguard::judge(f);
}

std::int32_t DiskSpaceGuard::freeMinutes() const {
    return static_cast<std::int32_t>(std::min<std::int64_t>(judge().minutesLeft, INT32_MAX));
}

std::string DiskSpaceGuard::guardedFolder(const diskguard::Verdict& v) const {
    return v.where == diskguard::Where::Work ? core_.env().workFolder
                                             : core_.control()->m_stDevInfo.RecFileSaveLocation;
}

void DiskSpaceGuard::start() {
    check();
    port_.setTimer(msg::ID_TIMER_DISKSPACE, std::chrono::milliseconds(diskguard::kCheckIntervalMs));
}

void DiskSpaceGuard::check() {
    using diskguard::Level;
    const diskguard::Verdict v = judge();
    warnOnce(v);
    if (recording() && !cycle_.stopping() && v.level == Level::Full && stopText_.empty()) {
        // Stopped and saved as the maximum length stops it, while the next seconds still fit.
        stopText_ = diskguard::stoppedText(v, guardedFolder(v));
        log(stopText_, -1);
        view_.showTrayNotice(stopText_);
        cycle_.stopForSpace();
        if (!core_.control())
            return;
    }
    const bool rest = atRest();
    if (!stopText_.empty() && rest) {
        // After the save's own text, which named the file.
        setStatusMessage(stopText_);
        view_.setStatusText(stopText_);
        stopText_.clear();
        noRoom_ = v.level == Level::Full;
        return;
    }
    if (rest && v.level == Level::Full)
        noRoom_ = true;
    if (noRoom_ && v.level != Level::Full) {
        noRoom_ = false;
        const std::string text = diskguard::recoveredText(v);
        log(text, 0);
        if (rest) {
            setStatusMessage(text);
            view_.setStatusText(text);
            cycle_.spaceReturned();
        }
    }
}

DiskSpaceGuard::Look DiskSpaceGuard::lastLook() const {
    Look look;
    look.level = level_;
    look.minutesLeft = minutesLeft_;
    const auto bytes = [](const std::optional<diskguard::Space>& space) {
        return space
                   ? static_cast<std::int64_t>(std::min<std::uint64_t>(space->freeBytes, INT64_MAX))
                   : std::int64_t{-1};
    };
    look.workFreeBytes = bytes(diskguard::measure(core_.env().workFolder));
    if (const CTELQcontrol* c = core_.control();
        c && !delivery::looksRemote(c->m_stDevInfo.RecFileSaveLocation))
        look.saveFreeBytes = bytes(diskguard::measure(c->m_stDevInfo.RecFileSaveLocation));
    return look;
}

void DiskSpaceGuard::warnOnce(const diskguard::Verdict& v) {
    minutesLeft_ = v.minutesLeft;
    const diskguard::Level before = std::exchange(level_, v.level);
    if (v.level == diskguard::Level::Enough || before != diskguard::Level::Enough)
        return;
    const std::string text = diskguard::warningText(v, guardedFolder(v));
    log(text, -1);
    view_.setStatusText(text);
    view_.showTrayNotice(text);
}

bool DiskSpaceGuard::roomToRecord() {
    // A stop not yet reported is old news once the next start is asked for (the log and the
    // tray have it).
    stopText_.clear();
    const diskguard::Verdict v = judge();
    warnOnce(v);
    if (v.level != diskguard::Level::Full)
        return true;
    noRoom_ = true;
    const std::string text = diskguard::refusedText(v, guardedFolder(v));
    setStatusMessage(text);
    log(text, -1);
    view_.setStatusText(text);
    return false;
}

} // namespace telq
