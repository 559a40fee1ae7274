#pragma once
// One thread that runs jobs in order, away from the user-interface thread, and hands results
// back to a window's thread. A window that closes while a job hangs (a share that does not answer)
// does not wait for it beyond a moment (0.2 s): the thread is left to finish on its own, and what
// it then hands back is dropped.
#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace telq::calls {

struct BackgroundQueueShared;

class BackgroundQueue {
public:
    explicit BackgroundQueue(QObject* receiver);
    ~BackgroundQueue();
    BackgroundQueue(const BackgroundQueue&) = delete;
    BackgroundQueue& operator=(const BackgroundQueue&) = delete;

    // Runs `job` on the thread after the jobs before it.
    void post(std::function<void()> job);
    // Drops the jobs not yet begun, then posts `job`.
    void replace(std::function<void()> job);
    // What a job hands results back through (it may outlive the queue): runs `work` on the
    // receiver's thread, unless the receiver has gone.
    class Sender {
    public:
        void operator()(std::function<void()> work) const;

    private:
        friend class BackgroundQueue;
        std::shared_ptr<struct BackgroundQueueShared> shared_;
    };
    Sender sender() const;
    // No job begun or waiting.
    bool idle() const;

private:
    using Shared = BackgroundQueueShared;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

} // namespace telq::calls
