/*
 * Queues messages under one mutex and hands them to the handler one by one on a single thread. One
 * condition variable serves both directions: it wakes the thread for work or ending, and wakes
 * waitDelivered after each delivery.
 */
#include "platform/audio/CompletionThread.h"

namespace telq::audio {

CompletionThread::CompletionThread(WaveProc proc)
    : proc_(std::move(proc)), thread_([this] { run(); }) {}

CompletionThread::~CompletionThread() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void CompletionThread::post(std::uint32_t message, WaveHeader* header) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(message, header);
        ++posted_;
    }
    changed_.notify_all();
}

void CompletionThread::waitDelivered() {
    // The handler's own message is not counted until it returns, so waiting here would never end.
    if (onThisThread())
        return;
    std::unique_lock lock(mutex_);
    // Fixed at entry, so messages posted later do not prolong the wait.
    const std::uint64_t target = posted_;
    changed_.wait(lock, [&] { return delivered_ >= target; });
}

void CompletionThread::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return ending_ || !queue_.empty(); });
        if (queue_.empty())
            return; // ending, and everything delivered
        auto [message, header] = queue_.front();
        queue_.pop_front();
        lock.unlock();
        if (proc_)
            proc_(message, header);
        lock.lock();
        ++delivered_;
        changed_.notify_all();
    }
}

} // namespace telq::audio
