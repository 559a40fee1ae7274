#pragma once
// Saving a finished recording: the copy into a local save folder, or the move into the outbox
// for a share, and the call record beside the WAV. The record's size and SHA-256 come from the
// bytes the copy (or, for a share, the send) reads anyway: the saved file, which may be on a USB
// disk or a network mount, is never read back.
//
// Runs on the user-interface thread; the delivery to a share runs on its own thread.
#include "archive/CallRecord.h"
#include "recorder/RecorderCore.h"
#include "recorder/RemoteSave.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace telq {

class RecordingSaver {
public:
    // `notifyDelivery` runs on the delivery thread; it must only post.
    RecordingSaver(RecorderCore& core, std::function<void()> notifyDelivery);

    RemoteSave& remote() { return remote_; }
    const RemoteSave& remote() const { return remote_; }

    // How the recording being started began, and the first cause that asked it to stop.
    void noteStart(std::string_view startedBy);
    void noteEnd(std::string_view endedBy);

    // Saves the finished work file as `target` in the save location with its call record: copied
    // into a local folder (the work file then goes), or moved into the outbox, where its record
    // waits beside it. `saved` comes in as where it is to go and leaves as where it went (the
    // outbox numbers a name that already waits there); `waiting`: the recordings in the outbox;
    // `why`: why the share cannot be used. 0 or an errno value; on a failure the work file stays.
    // `kept` runs once a local save's WAV and record are in place, before the work file goes.
    int saveFinished(const std::string& workFile, const std::string& target, bool host,
                     std::string& saved, std::size_t& waiting, std::string& why,
                     const std::function<void()>& kept = {});

    // A recording an earlier run left at `path`, copied to `saved`: a record that waited beside
    // it goes along, else it gets one that says it was recovered; then `path` goes. 0 or an errno
    // value; on a failure it stays where it is.
    int saveLeft(const std::string& path, const std::string& saved,
                 const std::function<void()>& kept = {});
    // The same into the outbox for the share of `location`, under `name`.
    int enqueueLeft(const std::string& location, const std::string& path, const std::string& name,
                    std::string& url, std::size_t& waiting, std::string& why);

    // The call record of the recording saved last (by any of the three above); empty before.
    const archive::CallRecord& lastSaved() const { return lastSaved_; }
    // The record file written beside the recording saved last into a local folder: its name and
    // the SHA-256 of its bytes as written (both empty when none could be written).
    const std::string& lastRecordName() const { return lastRecordName_; }
    const std::string& lastRecordSha256() const { return lastRecordSha256_; }

    // The memo renamed a saved WAV: its record follows, with the memo. The record as now
    // written; empty when there was none or it could not follow.
    std::string renameRecord(const std::string& oldWav, const std::string& newWav,
                             const std::string& memo);

private:
    // The record of the recording just finished. `source` holds its bytes (the work file, or
    // the file in the outbox), `name` is the saved WAV's name.
    archive::CallRecord recordOfLastRecording(const std::string& source, const std::string& name,
                                              const std::optional<archive::FileDigest>& digest,
                                              bool host) const;
    // The record of a recording an earlier run left, which the cycle never saw end.
    archive::CallRecord recordOfLeftRecording(const std::string& source, const std::string& name,
                                              const std::optional<archive::FileDigest>& d) const;
    // Writes "<stem>.json" beside the WAV; a failure is logged and leaves the WAV as it is.
    void writeRecordBeside(const std::string& wavPath, const archive::CallRecord& record);
    // `json` written as the record at `path`: 0 or an errno value; kept as the last record.
    int writeRecord(const std::string& path, const std::string& json);
    void log(const std::string& text, int number);

    RecorderCore& core_;
    RemoteSave remote_;
    std::string startedBy_;
    std::string endedBy_;
    std::int32_t mode_ = 0;
    archive::CallRecord lastSaved_;
    std::string lastRecordName_;
    std::string lastRecordSha256_;
};

} // namespace telq
