#pragma once
// The ways a desktop session ends a running recorder, taken to the owner's functions:
// - SIGTERM, SIGHUP and SIGINT (logout, shutdown, Ctrl+C) go into the event loop: the handler
//   only writes a byte to a pipe, and the event loop calls `onEnd`. Further signals within a few
//   seconds of the first are the same ending (systemd sends SIGHUP right after SIGTERM); a signal
//   after that, while the ending is still going on, ends the process at once.
// - The display going away (the display server or compositor ends before any signal comes):
//   Qt's platform plug-ins then end the process from inside the event loop (xcb with exit(1),
//   Wayland with _exit(1)) right after their warning. `onDisplayLost` runs on the event loop's
//   thread at that warning, or failing that from exit(); it must finish without the event loop,
//   because the process ends as soon as it returns.
#include <QObject>
#include <functional>

class QSocketNotifier;

namespace telq::ui {

class SessionSignals : public QObject {
public:
    // Installs the handlers. One object at a time.
    explicit SessionSignals(std::function<void()> onEnd, std::function<void()> onDisplayLost = {},
                            QObject* parent = nullptr);
    ~SessionSignals() override;

    // Signals after the first within this time are the same ending.
    static constexpr int kRepeatAfterMs = 3000;

    // Runs the current object's `onDisplayLost` once, on the event loop's thread (the plug-in's
    // warning, or exit()).
    static void displayLost();

private:
    static void atExit();

    std::function<void()> onEnd_;
    std::function<void()> onDisplayLost_;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace telq::ui
