#pragma once
// A worker thread created suspended, resumed by its owner, polled for its exit code and deleted
// by its owner once it has ended.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace telq::platform {

inline constexpr std::uint32_t STILL_ACTIVE = 259;

class WorkerThread {
public:
    // Starts the thread held at its first step; `procedure` runs after resume().
    explicit WorkerThread(std::function<std::uint32_t()> procedure)
        : procedure_(std::move(procedure)), thread_([this] { run(); }) {}
    // Waits for the thread; a thread never resumed is released and runs nothing.
    ~WorkerThread() {
        {
            std::lock_guard lock(mutex_);
            if (!resumed_)
                cancelled_ = true;
            resumed_ = true;
        }
        resumedChanged_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // The suspend count before the call: 1 the first time, 0 when it was already running.
    std::uint32_t resume() {
        std::lock_guard lock(mutex_);
        if (resumed_)
            return 0;
        resumed_ = true;
        resumedChanged_.notify_all();
        return 1;
    }
    std::uint32_t exitCode() const { return exitCode_.load(); }
    bool finished() const { return exitCode_.load() != STILL_ACTIVE; }

private:
    void run() {
        {
            std::unique_lock lock(mutex_);
            resumedChanged_.wait(lock, [this] { return resumed_; });
            if (cancelled_) {
                exitCode_ = 0;
                return;
            }
        }
        exitCode_ = procedure_();
    }

    std::function<std::uint32_t()> procedure_;
    std::mutex mutex_;
    std::condition_variable resumedChanged_;
    bool resumed_ = false;
    bool cancelled_ = false;
    std::atomic<std::uint32_t> exitCode_{STILL_ACTIVE};
    std::thread thread_; // last: starts after the members above exist
};

} // namespace telq::platform
