#pragma once
// What the recording cycle needs from the main window: a view that shows what it is told, and
// the window's message port (timers with fixed ids, posts to itself, blocking waits). The window
// implements both over Qt; the cycle's tests implement them by hand.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace telq {

enum class Launcher { Player, Settings };

class RecorderView {
public:
    virtual ~RecorderView() = default;
    virtual void setStatusText(const std::string& text) = 0;
    virtual void setRecIcon(bool recording) = 0;
    // The record button's caption ("開始" or "停止"); it shows an icon, so this is its name.
    virtual void setRecButtonText(const std::string& text) = 0;
    virtual void enableRecButton(bool enable) = 0;
    // The player and settings buttons.
    virtual void enableLaunchers(bool enable) = 0;
    // The memo box and its registration button.
    virtual void enableMemo(bool enable) = 0;
    virtual void clearMemo() = 0;
    virtual std::string memoText() const = 0;
    virtual void setRecModeText(const std::string& text) = 0;
    virtual void setDebug(int index, const std::string& text) = 0;
    // A notice from the tray icon, for what the user must act on even with the window hidden;
    // without a tray icon there is none (the status text says the same).
    virtual void showTrayNotice(const std::string& text) = 0;
    // Runs the player or the settings sheet until it closes; true when the device was removed
    // meanwhile.
    virtual bool runLauncher(Launcher which) = 0;
    // Closes an open player or settings sheet (the session is ending); runLauncher then returns.
    virtual void closeLauncher() = 0;
    // The recorder has ended: the window closes its host channel, its tray icon when asked, its
    // hook, and itself.
    virtual void endWindow(bool removeIcon) = 0;
};

class MessagePort {
public:
    virtual ~MessagePort() = default;
    // A timer keyed by `id` that delivers WM_TIMER (wParam = id) until it is killed; setting a
    // running id restarts it. Returns the id.
    virtual int setTimer(int id, std::chrono::milliseconds interval) = 0;
    virtual void killTimer(int id) = 0;
    // Queued for the window, handled in order.
    virtual void post(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam) = 0;
    // Blocks until done() holds, looking every `step`, while still serving what worker threads
    // ask of this thread (their message boxes). No window message is handled meanwhile.
    virtual void waitUntil(const std::function<bool()>& done, std::chrono::milliseconds step) = 0;
    // Runs `work` on this thread once the current handler has returned.
    virtual void callLater(std::function<void()> work) = 0;
};

} // namespace telq
