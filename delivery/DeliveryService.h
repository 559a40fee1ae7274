#pragma once
// Takes finished recordings from the outbox to the share on a thread of its own, so that neither
// the window nor the recording cycle ever waits for the network. Attempts follow a new recording
// at once; after a failure they repeat at a growing interval. The owner hears of outcomes through
// `notify` (called on the delivery thread) and collects them with takeEvents() on its own thread.
#include "delivery/Outbox.h"
#include "delivery/SmbClient.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace telq::delivery {

struct DeliveryOptions {
    SaveLocation where;
    std::optional<Credentials> credentials;
    std::chrono::milliseconds timeout{kSmbTimeout}; // each network wait
    std::chrono::milliseconds retryMin{2000};       // the first interval after a failure
    std::chrono::milliseconds retryMax{240000};     // the interval doubles up to this
    // A call record for its recording's new name: the recording got `recordingName`, and
    // `memoAdded` was added to its name by a memo (empty when the share numbered it). Empty: the
    // record goes as it is.
    std::function<std::string(const std::string& json, const std::string& recordingName,
                              const std::string& memoAdded)>
        retargetRecord;
    // What a recording's send read of it, for its call record: `digestRecording` starts one for a
    // send, whose `sink` sees every byte sent and whose `complete` puts what it saw into the
    // record (JSON) as it follows the recording. Empty: the record goes as it was written.
    struct SentDigest {
        fileops::ByteSink sink;
        std::function<std::string(const std::string& json)> complete;
    };
    std::function<SentDigest()> digestRecording;
};

struct DeliveryEvent {
    // RecordFailed: a call record could not follow its recording (the recording is safe).
    enum class Kind { Delivered, Failed, Renamed, RenameFailed, RecordFailed };
    Kind kind = Kind::Delivered;
    std::string name;   // the recording's name in the outbox (Renamed: the old name)
    std::string url;    // where it is now on the share (Delivered, Renamed)
    std::string reason; // Failed, RenameFailed
    // Delivered: the recording's size, and its call record as it went to the share after it
    // (`record` its name there; both empty when it had none or it could not follow).
    std::uint64_t bytes = 0;
    std::string record{};
    std::string recordJson{};
};

class DeliveryService {
public:
    DeliveryService(Outbox outbox, DeliveryOptions options);
    ~DeliveryService();
    DeliveryService(const DeliveryService&) = delete;
    DeliveryService& operator=(const DeliveryService&) = delete;

    // Set before start(); called on the delivery thread after events were queued.
    void setNotify(std::function<void()> notify);
    // Starts the thread, which first tries what waits from earlier runs. A thread of an earlier
    // service on the same outbox that is still finishing a network call goes first.
    void start();
    // Returns within about a second whatever the server does: a thread still waiting for the
    // network is left to end on its own and calls `notify` no more; what it did not finish stays
    // in the outbox for the next start.
    void stop();

    const Outbox& outbox() const;
    const SaveLocation& where() const;

    // A recording was moved into the outbox: try now.
    void kick();
    // Passes over the outbox so far (each start, kick and retry makes one).
    int attempts() const;
    // Recordings waiting in the outbox.
    std::size_t waiting() const;
    std::vector<DeliveryEvent> takeEvents();

    // Renames a recording, in the outbox while it waits there, else on the share (later, on the
    // delivery thread: a Renamed or RenameFailed event follows; until then the rename is kept in
    // the outbox, so a new start does it). 0, or an errno value of the local rename.
    int rename(const std::string& from, const std::string& to);

private:
    struct Core;
    std::shared_ptr<Core> core_; // shared with the thread, which may outlive this service
    std::thread thread_;
};

} // namespace telq::delivery
