#pragma once
// The local outbox: finished recordings wait here, beside the work folder, until they are on the
// share. A recording gets in by a rename on the same file system, which is instant and survives a
// crash; it leaves only once the share holds it under its final name at its full size.
#include <optional>
#include <string>
#include <vector>

namespace telq::delivery {

class Outbox {
public:
    explicit Outbox(std::string folder) : folder_(std::move(folder)) {}

    const std::string& folder() const { return folder_; }
    std::string pathOf(const std::string& name) const { return folder_ + "/" + name; }

    // Makes the folder when it is missing; false when it cannot.
    bool ensure() const;

    // Moves `workFile` in under `name`, or under a numbered name when one of that name already
    // waits. 0 or an errno value; `movedName` is the name it got.
    int moveIn(const std::string& workFile, const std::string& name, std::string& movedName) const;

    // The names of the recordings that wait, oldest first (not their call records).
    std::vector<std::string> pending() const;

    // A recording's call record waits beside it as "<stem>.json". Once its recording is on the
    // share, the record is staged for the share's name as ".<stem on the share>.json" (kept out
    // of pending()) until it is there too.
    static std::string recordNameOf(const std::string& recording);
    static bool isRecordName(const std::string& name);
    std::string stagedPathOf(const std::string& recordName) const {
        return pathOf("." + recordName);
    }
    // Records beside no recording ("<stem>.json"), and the staged ones (their share names).
    std::vector<std::string> looseRecords() const;
    std::vector<std::string> stagedRecords() const;

    // A memo's rename that waits for the share, kept as a file beside the recordings
    // (".<from>.rename": the new name, then the name on the share once it is there) so that it
    // outlives the process.
    struct QueuedRename {
        std::string from;    // the recording's name in the outbox (or on the share)
        std::string to;      // the name it is to get
        std::string onShare; // its name on the share; empty while it is not there yet
    };
    // 0 or an errno value; the record is on disk when it returns.
    int queueRename(const QueuedRename& rename) const;
    std::vector<QueuedRename> queuedRenames() const;
    std::optional<QueuedRename> queuedRename(const std::string& from) const;
    void dropRename(const std::string& from) const;

private:
    std::string folder_;
};

// The outbox beside `workFolder` (<its parent>/outbox: $HOME/TELQ/outbox for $HOME/TELQ/rectmp).
std::string outboxBeside(const std::string& workFolder);

// The number of recordings waiting in `folder` (0 when it does not exist).
std::size_t countWaiting(const std::string& folder);

} // namespace telq::delivery
