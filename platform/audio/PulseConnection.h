#pragma once
// One connection to the PulseAudio server, with its own event thread. Every client of the project
// finds the server the same way: the default server first (PULSE_SERVER, the session's socket),
// then the project's own server in the private runtime folder (scripts/virtual-line starts it
// there). Never autospawns, never hangs: each attempt is bounded.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace telq::audio {

class PulseConnection {
    class ReadPacer; // the reads held back to the interval

public:
    static constexpr std::chrono::milliseconds kConnectTimeout{2000};
    static constexpr std::chrono::milliseconds kRequestTimeout{5000};

    // "" stands for libpulse's default server; then "unix:<runtimeDir>/pulse/native".
    static std::vector<std::string> defaultServers();

    // kNoError and `out` connected, or kErrNotEnabled when no server on the list answers.
    // A non-zero `readInterval` lets the event thread read from the server at most once per
    // interval once connected: a capture that can wait that long is then handed its audio in
    // fewer, larger pieces, for fewer wake-ups. While a thread waits for the server (waitFor,
    // waitOperation, an Awaiting of its own) reads go at the server's pace.
    static int open(std::unique_ptr<PulseConnection>& out,
                    const std::vector<std::string>& servers = defaultServers(),
                    std::chrono::milliseconds timeout = kConnectTimeout,
                    std::chrono::milliseconds readInterval = std::chrono::milliseconds(0));

    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* mainloop() const { return loop_; }
    pa_context* context() const { return context_; }
    // The loop's interface as the context uses it: events made through the context (such as
    // pa_context_rttime_new's) are freed through this one.
    pa_mainloop_api* api() const;
    // The address that answered ("" for the default server).
    const std::string& server() const { return server_; }
    // False once the server has gone away.
    bool alive() const;

    // Holds the event thread's lock; a no-op on the event thread itself.
    class Lock {
    public:
        explicit Lock(const PulseConnection& c);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
        bool locked_;
    };

    // Made and ended with the lock held, not on the event thread, around a wait for the server
    // of one's own (pa_threaded_mainloop_wait): its replies are not held back for the interval.
    class Awaiting {
    public:
        explicit Awaiting(const PulseConnection& c);
        ~Awaiting();
        Awaiting(const Awaiting&) = delete;
        Awaiting& operator=(const Awaiting&) = delete;

    private:
        ReadPacer* pacer_;
    };

    // With the lock held, not on the event thread: waits until done() holds, the context fails or
    // the timeout passes. Callbacks that change what done() reads must call signal().
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // With the lock held: waits for an operation and releases it. False on failure or timeout.
    bool waitOperation(pa_operation* op, std::chrono::milliseconds timeout = kRequestTimeout);
    void signal() const { pa_threaded_mainloop_signal(loop_, 0); }

    // Called on the event thread when the server connection fails after it was established.
    void setLostHandler(std::function<void()> handler) { lostHandler_ = std::move(handler); }

private:
    PulseConnection() = default;
    int connect(const std::string& server, std::chrono::milliseconds timeout,
                std::chrono::milliseconds readInterval);
    static void stateCallback(pa_context* c, void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::string server_;
    bool ready_ = false;
    std::function<void()> lostHandler_;
    // Outlives the loop, whose events it wraps.
    std::unique_ptr<ReadPacer> pacer_;
};

} // namespace telq::audio
