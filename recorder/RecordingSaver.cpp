// The save of a finished recording and its call record: what the cycle knows of how it began and
// ended, what the capture knows of its voice, and what the WAV's bytes say as the copy reads them.
#include "recorder/RecordingSaver.h"

#include "archive/RecordingName.h"
#include "core/FileOps.h"
#include "core/WavReader.h"
#include "delivery/SaveLocation.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace telq {

namespace {

// Moves a finished or left recording to its save location and writes its call record there. A
// remote location goes through the outbox, where a callback adds the record to the queued WAV; a
// local one is copied, hashed during the copy, given its record, and then loses its work file. The
// notes of start and end must precede saveFinished, which reads them for the record. Each save
// leaves its record in lastSaved_, and writeRecord leaves the name and digest of the record file
// for whoever asks next. A failed copy ends a local save with the source still in place, while a
// failed record is just logged.
std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Cuts after the last slash, so "/a/b.wav" gives the folder "/a/"; a bare file name gives an empty
// folder and so a relative path.
std::string recordPathBeside(const std::string& wavPath) {
    const std::size_t slash = wavPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : wavPath.substr(0, slash + 1);
    return folder + archive::recordNameFor(baseName(wavPath));
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string hostName() {
    // The last byte is kept out of the call's reach and stays zero, so a name that fills the
    // buffer is still terminated.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// The sink holds `sha` by reference: the hash must outlive it, and finish() belongs after the copy
// has returned.
fileops::ByteSink into(archive::Sha256& sha) {
    return [&sha](const unsigned char* data, std::size_t size) { sha.update(data, size); };
}

// What the WAV says: its name, size and digest, its length from the header of `source` (a local
// file with its bytes, never the saved one), and the start its name gives. Without a digest the
// size is the source's, and the digest follows later (the send to a share takes it).
archive::CallRecord describeWav(const std::string& source, const std::string& name,
                                const std::optional<archive::FileDigest>& digest) {
    archive::CallRecord r;
    r.file = name;
    struct stat st {};
    // A source that cannot be examined counts as size 0. The header check below uses this size and
    // not the digest's, since it reads from `source`.
    const std::uint64_t size =
        ::stat(source.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    r.bytes = digest ? digest->bytes : size;
    if (digest)
        r.sha256 = digest->sha256;
    std::ifstream in(source, std::ios::binary);
    const WavByteReader read = [&in](std::uint64_t offset, std::span<std::uint8_t> out) {
        // Clears the end-of-file state of an earlier short read; otherwise the reads after it
        // would fail as well.
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
        // A partly filled buffer counts as a failure, so the header check does not take stale
        // bytes for file content.
        return in.gcount() == static_cast<std::streamsize>(out.size());
    };
    // The rate is tested before it divides. With 2,400,000 data bytes at 16,000 a second,
    // 2,400,000,000 / 16,000 gives 150,000 ms; 64 bits keep the product from overflowing in longer
    // recordings.
    if (const WavHeaderCheck check = checkWavHeader(size, read);
        check.result == 0 && check.header.format.nAvgBytesPerSec > 0)
        r.durationMs =
            std::int64_t{check.header.dataLength} * 1000 / check.header.format.nAvgBytesPerSec;
    if (auto parsed = archive::parseRecordingName(r.file)) {
        r.start = archive::isoLocalTime(archive::startTime(*parsed));
        // The name gives whole seconds, so the remainder of the length becomes the milliseconds of
        // the end: 150,250 ms is 150 seconds later and 250 ms.
        r.end = archive::isoLocalTime(archive::startTime(*parsed) + r.durationMs / 1000,
                                      static_cast<int>(r.durationMs % 1000));
        r.serial = parsed->serial;
        r.extension = std::to_string(parsed->extension);
    }
    r.pc = hostName();
    r.recorder = TELQ_VERSION;
    return r;
}

// Overwrites the times from the name with the capture's own, to the millisecond. The end is start
// plus r.durationMs, which must be set by then: 20,900 + 1,200 = 22,100 ms, written as second 22
// and 100 ms.
void setTimes(archive::CallRecord& r, std::int64_t startMs) {
    const std::int64_t endMs = startMs + r.durationMs;
    r.start = archive::isoLocalTime(static_cast<std::time_t>(startMs / 1000),
                                    static_cast<int>(startMs % 1000));
    r.end = archive::isoLocalTime(static_cast<std::time_t>(endMs / 1000),
                                  static_cast<int>(endMs % 1000));
}

} // namespace

RecordingSaver::RecordingSaver(RecorderCore& core, std::function<void()> notifyDelivery)
    : core_(core),
      remote_(core.env().workRoot + "/outbox", delivery::credentialsPathFor(core.env().iniPath),
              std::move(notifyDelivery)) {}

void RecordingSaver::log(const std::string& text, int number) {
    // Without a control the message is dropped. The other methods that use the control expect it
    // to exist.
    if (CTELQcontrol* c = core_.control())
        c->WriteLog(text, number);
}

// Must run as each recording starts: a cause left in endedBy_ would block noteEnd, and an old
// timeline would give the new record the wrong times.
void RecordingSaver::noteStart(std::string_view startedBy) {
    CTELQcontrol& c = *core_.control();
    startedBy_ = startedBy;
    endedBy_.clear();
    // Kept from the start, since the block may hold another mode by the time the record is made.
    mode_ = c.m_pShareMem.get(shm::RecMode);
    c.m_recTimeline = {}; // nothing of an earlier recording
}

void RecordingSaver::noteEnd(std::string_view endedBy) {
    // Of several calls for one recording the first decides; with none, the record falls back on
    // `host`.
    if (endedBy_.empty())
        endedBy_ = endedBy;
}

int RecordingSaver::saveFinished(const std::string& workFile, const std::string& target, bool host,
                                 std::string& saved, std::size_t& waiting, std::string& why,
                                 const std::function<void()>& kept) {
    // The program's own UTF-8 path: the block's Shift-JIS copy may have lost characters.
    const std::string location = core_.control()->m_stDevInfo.RecFileSaveLocation;
    // On this path `kept` is not called and the work file is left to enqueue; the result is
    // enqueue's own.
    if (delivery::looksRemote(location)) {
        // The record waits beside its WAV in the outbox before the delivery is asked for.
        const auto addRecord = [&](const std::string& wav) {
            // The record describes the WAV at the path enqueue hands over, not `workFile`, so its
            // name and the record's place match the queued file.
            lastSaved_ = recordOfLastRecording(wav, baseName(wav), std::nullopt, host);
            writeRecordBeside(wav, lastSaved_);
        };
        return remote_.enqueue(location, workFile, target, saved, waiting, why, addRecord);
    }
    archive::Sha256 sha;
    // On an error the work file is untouched and no record is written, so the save can be tried
    // again.
    if (int err = fileops::copyReplacing(workFile, saved, into(sha)); err != 0)
        return err;
    // After the WAV is whole in its place.
    lastSaved_ = recordOfLastRecording(workFile, baseName(saved), sha.finish(), host);
    writeRecordBeside(saved, lastSaved_);
    // Runs while the work file still exists and after the record's name and digest are known. What
    // the caller must have on the disk before that file goes belongs here.
    if (kept)
        kept();
    ::unlink(workFile.c_str());
    return 0;
}

int RecordingSaver::saveLeft(const std::string& path, const std::string& saved,
                             const std::function<void()>& kept) {
    archive::Sha256 sha;
    if (int err = fileops::copyReplacing(path, saved, into(sha)); err != 0)
        return err;
    const std::optional<archive::FileDigest> digest = sha.finish();
    const std::string waiting = recordPathBeside(path);
    // With no record waiting, nothing tells how the recording began, so one is made from the file
    // and the block.
    if (::access(waiting.c_str(), F_OK) != 0) {
        lastSaved_ = recordOfLeftRecording(path, baseName(saved), digest);
        writeRecordBeside(saved, lastSaved_);
    } else {
        std::string json =
            archive::retargetCallRecord(readAll(waiting), baseName(saved), std::string());
        // A record from the outbox has no digest yet: the send was to take it.
        if (digest)
            json = archive::withDigest(json, *digest);
        // lastSaved_ mirrors the carried record. Where that text does not parse, a recovered
        // description takes its place in memory, while the file below still gets the carried text.
        lastSaved_ = archive::parseCallRecord(json, baseName(saved))
                         .record.value_or(recordOfLeftRecording(path, baseName(saved), digest));
        const std::string record = recordPathBeside(saved);
        // The waiting record is removed after a successful write, not before, so that a failure
        // does not lose it.
        if (int err = writeRecord(record, json); err != 0)
            log("通話記録を書き込めませんでした。録音はそのまま保存されています：" + record + " " +
                    std::strerror(err),
                -1);
        else
            ::unlink(waiting.c_str());
    }
    if (kept)
        kept();
    ::unlink(path.c_str());
    return 0;
}

int RecordingSaver::enqueueLeft(const std::string& location, const std::string& path,
                                const std::string& name, std::string& url, std::size_t& waiting,
                                std::string& why) {
    const auto addRecord = [&](const std::string& wav) {
        // The mode and device come from the block and the rest from the WAV, as for any left
        // recording; the digest is absent at this point.
        lastSaved_ = recordOfLeftRecording(wav, baseName(wav), std::nullopt);
        writeRecordBeside(wav, lastSaved_);
    };
    return remote_.enqueue(location, path, name, url, waiting, why, addRecord);
}

archive::CallRecord
RecordingSaver::recordOfLastRecording(const std::string& source, const std::string& name,
                                      const std::optional<archive::FileDigest>& digest,
                                      bool host) const {
    const CTELQcontrol& c = *core_.control();
    const SharedBlock& b = c.m_pShareMem;
    // Comes first: it fills the length that setTimes needs and the name-based values that the
    // lines below replace.
    archive::CallRecord r = describeWav(source, name, digest);
    r.startedBy = startedBy_;
    r.endedBy = endedBy_.empty()
                    ? std::string(host ? archive::ended_by::kHost : archive::ended_by::kButton)
                    : endedBy_;
    r.mode = mode_;
    r.serial = b.text(shm::SerialNumber);
    r.extension = b.text(shm::ExtensionNumber);
    r.device = b.text(shm::DeviceName);
    const CTELQcontrol::RecTimeline& t = c.m_recTimeline;
    // With no known timeline the start and end from the name stand, and the talk times below are
    // taken from the record's initial segments.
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

archive::CallRecord
RecordingSaver::recordOfLeftRecording(const std::string& source, const std::string& name,
                                      const std::optional<archive::FileDigest>& d) const {
    const SharedBlock& b = core_.control()->m_pShareMem;
    archive::CallRecord r = describeWav(source, name, d);
    // How it began is not known; its voice was not followed to the end.
    r.endedBy = archive::ended_by::kRecovered;
    // The present mode, not mode_: that one was noted for a recording of this run.
    r.mode = b.get(shm::RecMode);
    r.device = b.text(shm::DeviceName);
    return r;
}

int RecordingSaver::writeRecord(const std::string& path, const std::string& json) {
    // Cleared before the write, so that after a failure the two fields do not pass off an earlier
    // record as this one.
    lastRecordName_.clear();
    lastRecordSha256_.clear();
    if (const int err = fileops::writeAtomically(path, json); err != 0)
        return err;
    archive::Sha256 sha;
    // Hashes the same bytes that were written, without reading the file back.
    sha.update(reinterpret_cast<const unsigned char*>(json.data()), json.size());
    if (const auto digest = sha.finish()) {
        // Name and digest are set together or both stay empty, so a reader may test either one.
        lastRecordName_ = baseName(path);
        lastRecordSha256_ = digest->sha256;
    }
    return 0;
}

void RecordingSaver::writeRecordBeside(const std::string& wavPath,
                                       const archive::CallRecord& record) {
    const std::string path = recordPathBeside(wavPath);
    if (int err = writeRecord(path, archive::toJson(record)); err != 0)
        log("通話記録を書き込めませんでした。録音はそのまま保存されています：" + path + " " +
                std::strerror(err),
            -1);
}

// Returns the new record's text, or an empty string when there was none or the write failed. It
// does not go through writeRecord, so lastRecordName_ and lastRecordSha256_ still tell of the last
// save.
std::string RecordingSaver::renameRecord(const std::string& oldWav, const std::string& newWav,
                                         const std::string& memo) {
    const std::string from = recordPathBeside(oldWav);
    if (::access(from.c_str(), F_OK) != 0)
        return {}; // none was written
    const std::string to = recordPathBeside(newWav);
    const std::string json = archive::retargetCallRecord(readAll(from), baseName(newWav), memo);
    // Until this succeeds the old record stays under its old name; it is unlinked afterwards.
    if (int err = fileops::writeAtomically(to, json); err != 0) {
        log("通話記録の名前を変更できませんでした：" + from + " " + std::strerror(err), -1);
        return {};
    }
    ::unlink(from.c_str());
    return json;
}

} // namespace telq
