#pragma once
// The recording cycle's side of a save folder on an SMB share: the outbox beside the work folder,
// the credentials file beside the INI file, and one delivery thread for the folder in use. The
// thread's outcomes come back to the user-interface thread as a recorder event.
#include "delivery/DeliveryService.h"
#include "recorder/RecorderView.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace telq {

class RemoteSave {
public:
    // `notify` runs on the delivery thread; it must only post.
    RemoteSave(std::string outboxFolder, std::string credentialsPath, std::function<void()> notify);
    ~RemoteSave();

    // Starts (or moves to) the delivery for `location` when it names a share; what waits in the
    // outbox goes first. Returns why it cannot ("" when it can, or the folder is local).
    std::string resume(const std::string& location);

    // Where a recording named `name` goes on the share of `location`.
    static std::string urlOf(const std::string& location, const std::string& name);

    // Moves the finished work file into the outbox and asks for its delivery. 0 or an errno
    // value; `url` becomes the place it goes to (a numbered name when the outbox holds one),
    // `waiting` the recordings in the outbox with it.
    // `addRecord` is called with the recording's path in the outbox before the delivery is
    // asked for, so that its call record waits beside it.
    int enqueue(const std::string& location, const std::string& workFile, const std::string& name,
                std::string& url, std::size_t& waiting, std::string& error,
                const std::function<void(const std::string& outboxPath)>& addRecord = {});

    // Renames a recording saved as `fromUrl` to `toUrl` (same folder): in the outbox while it
    // waits, on the share once it is there. 0 or an errno value.
    int rename(const std::string& fromUrl, const std::string& toUrl);

    std::vector<delivery::DeliveryEvent> takeEvents();
    std::size_t waiting() const;
    const std::string& outboxFolder() const { return outbox_; }
    void stop();

private:
    std::string outbox_;
    std::string credentialsPath_;
    std::function<void()> notify_;
    std::string location_;
    std::unique_ptr<delivery::DeliveryService> service_;
};

} // namespace telq
