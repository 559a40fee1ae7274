#pragma once
// The thread that runs a device's completion handler: messages are delivered in the order they
// were posted, outside every lock of the device, so the handler may queue buffers again.
#include "platform/audio/Wave.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace telq::audio {

class CompletionThread {
public:
    explicit CompletionThread(WaveProc proc);
    ~CompletionThread(); // delivers what is queued, then ends
    CompletionThread(const CompletionThread&) = delete;
    CompletionThread& operator=(const CompletionThread&) = delete;

    void post(std::uint32_t message, WaveHeader* header);
    // Returns once everything posted so far has been delivered; at once on the thread itself.
    void waitDelivered();
    bool onThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();

    WaveProc proc_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::uint32_t, WaveHeader*>> queue_;
    std::uint64_t posted_ = 0, delivered_ = 0;
    bool ending_ = false;
    std::thread thread_;
};

} // namespace telq::audio
