#pragma once
// The alerts of the web archive: each condition of a recorder that begins or clears
// (ConditionChange) is written to the service's log and sent once, by mail to every MailTo and as
// a JSON POST to the Webhook, through one outbox: alerts.json in the state folder (mode 0600,
// replaced whole and synced on every change), so that a restart or a receiver that is away loses
// none. What a receiver has not accepted is tried again with a doubling wait (RetrySec up to
// RetryMaxSec), in order, each receiver on its own.
//
// Per recorder and condition at most one alert goes every MinIntervalSec: a change within it is
// held, and a further one folds into it (the latest state goes when the interval has passed; none
// goes when that state is the one sent last). A change that repeats the one sent last (the same
// state since the same time, as after a restart) is not sent again.
#include "web/Conditions.h"
#include "web/ServiceConfig.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace telq::web {

struct AlertSetup {
    AlertSettings settings;
    std::string stateDir;
    std::string pageUrl; // the link when the settings give no PageUrl: the service's /recorders
    // One line of the service's log; to stderr when unset. Called under the sender's lock.
    std::function<void(const std::string&)> log;
};

// The outbox's file in the state folder.
std::string alertQueuePath(const std::string& stateDir);

class AlertSender {
public:
    explicit AlertSender(AlertSetup setup);
    ~AlertSender(); // stop()
    AlertSender(const AlertSender&) = delete;
    AlertSender& operator=(const AlertSender&) = delete;

    // Checks the settings (addresses, a Webhook that is https:// or http:// to loopback, the
    // credentials file: a regular file of this account that others cannot read), reads the outbox
    // and starts sending what waits in it. Empty, or why the service cannot start.
    std::string start();
    // From any thread; returns at once.
    void notify(const ConditionChange& change);
    // Ends a send under way (it stays in the outbox) and the thread.
    void stop();

    // Alerts not yet accepted by their receivers (one per receiver).
    std::size_t waiting() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

} // namespace telq::web
