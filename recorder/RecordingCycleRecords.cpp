// The call record beside each saved recording: what the cycle knows of how it began and ended,
// what the capture knows of its voice, and what the finished WAV itself says.
#include "archive/CallRecord.h"
#include "archive/RecordingName.h"
#include "core/FileOps.h"
#include "core/WavReader.h"
#include "recorder/RecordingCycle.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace telq {

namespace {

// Builds the call record that sits beside a recording and keeps it with its WAV when that is
// carried over or renamed. The start and end notes leave cause and mode in the cycle's fields;
// once the WAV is complete, RecordOfLastRecording joins them with the shared block, the capture's
// timeline and the file's own header. The start note has to come first, since it clears what the
// end note sets. A left recording has no such notes, so its record rests on the file and the
// block. A record that cannot be written is logged and does not fail the caller.
std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder part keeps its slash; a path without one gives a bare name, relative to the working
// directory.
std::string recordPathBeside(const std::string& wavPath) {
    const std::size_t slash = wavPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : wavPath.substr(0, slash + 1);
    return folder + archive::recordNameFor(baseName(wavPath));
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string hostName() {
    // Zero-filled and passed one byte short below, so the name ends in a zero even when it is cut
    // to fit.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// What the file itself says: its name, size, digest and length; the start its name gives.
archive::CallRecord describeWav(const std::string& wavPath) {
    archive::CallRecord r;
    r.file = baseName(wavPath);
    // Without a digest the size keeps its initial value, and the header check below is given that
    // same size.
    if (auto digest = archive::digestFile(wavPath)) {
        r.bytes = digest->bytes;
        r.sha256 = digest->sha256;
    }
    std::ifstream in(wavPath, std::ios::binary);
    const WavByteReader read = [&in](std::uint64_t offset, std::span<std::uint8_t> out) {
        in.clear();
        // A read past the end leaves the stream failed, and the next read would then fail too,
        // whatever its offset.
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
        return in.gcount() == static_cast<std::streamsize>(out.size());
    };
    // A byte rate of zero would divide by zero. The product needs 64 bits: 5,000,000 data bytes at
    // 16,000 a second give 5,000,000,000 / 16,000 = 312,500 ms.
    if (const WavHeaderCheck check = checkWavHeader(r.bytes, read);
        check.result == 0 && check.header.format.nAvgBytesPerSec > 0)
        r.durationMs =
            std::int64_t{check.header.dataLength} * 1000 / check.header.format.nAvgBytesPerSec;
    if (auto name = archive::parseRecordingName(r.file)) {
        r.start = archive::isoLocalTime(archive::startTime(*name));
        // A length of 312,500 ms puts the end 312 whole seconds after the start, with the other
        // 500 ms passed separately.
        r.end = archive::isoLocalTime(archive::startTime(*name) + r.durationMs / 1000,
                                      static_cast<int>(r.durationMs % 1000));
        r.serial = name->serial;
        r.extension = std::to_string(name->extension);
    }
    r.pc = hostName();
    r.recorder = TELQ_VERSION;
    return r;
}

// Needs r.durationMs, so describeWav comes first. Start 10,250 ms and length 1,900 ms give an end
// of 12,150 ms: second 12 and 150 ms.
void setTimes(archive::CallRecord& r, std::int64_t startMs) {
    const std::int64_t endMs = startMs + r.durationMs;
    r.start = archive::isoLocalTime(static_cast<std::time_t>(startMs / 1000),
                                    static_cast<int>(startMs % 1000));
    r.end = archive::isoLocalTime(static_cast<std::time_t>(endMs / 1000),
                                  static_cast<int>(endMs % 1000));
}

} // namespace

void RecordingCycle::NoteRecordingStart(std::string_view startedBy) {
    recStartedBy_ = startedBy;
    recEndedBy_.clear();
    // Read at the start, so that a mode changed during the recording does not reach its record.
    recMode_ = pControl()->m_pShareMem.get(shm::RecMode);
    pControl()->m_recTimeline = {}; // nothing of an earlier recording
}

void RecordingCycle::NoteRecordingEnd(std::string_view endedBy) {
    // The first cause noted stays; a later one, from the steps that follow the stop, is ignored
    // until the next start clears it.
    if (recEndedBy_.empty())
        recEndedBy_ = endedBy;
}

archive::CallRecord RecordingCycle::RecordOfLastRecording(const std::string& wavPath, bool host) {
    const CTELQcontrol& c = *pControl();
    const SharedBlock& b = c.m_pShareMem;
    archive::CallRecord r = describeWav(wavPath);
    r.startedBy = recStartedBy_;
    r.endedBy = recEndedBy_.empty()
                    ? std::string(host ? archive::ended_by::kHost : archive::ended_by::kButton)
                    : recEndedBy_;
    r.mode = recMode_;
    // Replaces the serial and extension that describeWav took from the file's name.
    r.serial = b.text(shm::SerialNumber);
    r.extension = b.text(shm::ExtensionNumber);
    r.device = b.text(shm::DeviceName);
    const CTELQcontrol::RecTimeline& t = c.m_recTimeline;
    // Without a known timeline the start and end stay those derived from the file's name.
    if (t.known) {
        setTimes(r, t.startMs);
        r.preRollMs = t.preRollMs;
        r.cutMs = t.cutMs;
        r.far = t.segments[0];
        r.near = t.segments[1];
    }
    r.talkFarMs = archive::talkTime(r.far);
    r.talkNearMs = archive::talkTime(r.near);
    return r;
}

archive::CallRecord RecordingCycle::RecordOfLeftRecording(const std::string& wavPath) {
    archive::CallRecord r = describeWav(wavPath);
    // How it began is not known; its voice was not followed to the end.
    r.endedBy = archive::ended_by::kRecovered;
    // The mode is the one set now, not recMode_, which belongs to a recording this run started.
    r.mode = pControl()->m_pShareMem.get(shm::RecMode);
    r.device = pControl()->m_pShareMem.text(shm::DeviceName);
    return r;
}

void RecordingCycle::WriteCallRecordBeside(const std::string& wavPath,
                                           const archive::CallRecord& record) {
    const std::string path = recordPathBeside(wavPath);
    if (int err = archive::writeCallRecord(path, record); err != 0)
        WriteLog("通話記録を書き込めませんでした。録音はそのまま保存されています：" + path + " " +
                     std::strerror(err),
                 -1);
}

void RecordingCycle::CarryCallRecord(const std::string& from, const std::string& saved) {
    const std::string waiting = recordPathBeside(from);
    if (::access(waiting.c_str(), F_OK) != 0) {
        WriteCallRecordBeside(saved, RecordOfLeftRecording(saved));
        return;
    }
    const std::string json =
        archive::retargetCallRecord(readAll(waiting), baseName(saved), std::string());
    const std::string path = recordPathBeside(saved);
    if (int err = fileops::writeAtomically(path, json); err != 0) {
        WriteLog("通話記録を書き込めませんでした。録音はそのまま保存されています：" + path + " " +
                     std::strerror(err),
                 -1);
        // The waiting record stays on the disk; it is removed once its successor has been written.
        return;
    }
    ::unlink(waiting.c_str());
}

void RecordingCycle::RenameCallRecord(const std::string& oldWav, const std::string& newWav,
                                      const std::string& memo) {
    const std::string from = recordPathBeside(oldWav);
    if (::access(from.c_str(), F_OK) != 0)
        return; // none was written
    const std::string to = recordPathBeside(newWav);
    // The record names its WAV, so its text changes along with its own file name. The old one goes
    // last: a failed write leaves it as it was.
    const std::string json = archive::retargetCallRecord(readAll(from), baseName(newWav), memo);
    if (int err = fileops::writeAtomically(to, json); err != 0) {
        WriteLog("通話記録の名前を変更できませんでした：" + from + " " + std::strerror(err), -1);
        return;
    }
    ::unlink(from.c_str());
}

} // namespace telq
