#pragma once
// The host channel wired to a window: a posted request becomes MessageWindow::post, a sent one
// MessageWindow::send, whose result goes back to the host.
#include "platform/HostChannel.h"
#include "ui/MessageLayer.h"

#include <atomic>
#include <string>

namespace telq::ui {

class HostChannelQt {
public:
    HostChannelQt(MessageWindow& window, platform::HostChannelServer::Log log);
    ~HostChannelQt() { stop(); }
    HostChannelQt(const HostChannelQt&) = delete;
    HostChannelQt& operator=(const HostChannelQt&) = delete;

    // See HostChannelServer::start.
    int start(const std::string& path) { return server_.start(path); }
    // On the user-interface thread: new requests are refused, sends already waiting for this
    // thread are handled first (so none reaches a window that is gone), then the socket closes.
    // A send whose handler is running right now (stop called from inside it) is not waited for.
    void stop();
    bool running() const { return server_.running(); }
    int deliveriesInFlight() const { return server_.deliveriesInFlight(); }

private:
    std::atomic<int> handling_{0}; // sent requests whose handler runs on the UI thread now
    platform::HostChannelServer server_;
};

} // namespace telq::ui
