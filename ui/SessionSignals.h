#pragma once
// SIGTERM, SIGHUP and SIGINT (logout, shutdown, Ctrl+C) taken into the event loop: the handler
// only writes a byte to a pipe, and the event loop calls the owner's function. A second signal
// before the first has been dealt with ends the process at once.
#include <QObject>
#include <functional>

class QSocketNotifier;

namespace telq::ui {

class SessionSignals : public QObject {
public:
    // Installs the handlers; `onEnd` runs on the event loop's thread for the first signal.
    explicit SessionSignals(std::function<void()> onEnd, QObject* parent = nullptr);
    ~SessionSignals() override;

private:
    std::function<void()> onEnd_;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace telq::ui
