/*
 * Runs posted jobs one after another on a worker thread and queues their results to the receiver's
 * thread. The queue, the worker and its Senders share ownership of one state block, so a worker or
 * Sender that outlives the queue still finds it. One mutex guards that block; the destructor
 * clears the receiver in it, and from then on a Sender drops its work.
 */
#include "calls/BackgroundQueue.h"

#include <chrono>

namespace telq::calls {

struct BackgroundQueueShared {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::deque<std::function<void()>> jobs;
    bool busy = false;
    bool stop = false;
    bool ended = false;
    QObject* receiver = nullptr; // null once the owner has gone
};

BackgroundQueue::BackgroundQueue(QObject* receiver) : shared_(std::make_shared<Shared>()) {
    shared_->receiver = receiver;
    thread_ = std::thread([s = shared_] {
        std::unique_lock lock(s->mutex);
        for (;;) {
            s->wake.wait(lock, [&] { return s->stop || !s->jobs.empty(); });
            if (s->stop)
                break;
            auto job = std::move(s->jobs.front());
            s->jobs.pop_front();
            s->busy = true;
            // Unlocked while the job runs, because post(), replace(), idle() and a Sender called
            // inside the job take this same mutex.
            lock.unlock();
            job();
            job = nullptr; // what the job holds goes on this thread
            lock.lock();
            s->busy = false;
        }
        s->ended = true;
        s->done.notify_all();
    });
}

BackgroundQueue::~BackgroundQueue() {
    std::unique_lock lock(shared_->mutex);
    shared_->receiver = nullptr;
    shared_->stop = true;
    shared_->jobs.clear();
    shared_->wake.notify_all();
    // Waiting releases the mutex, which the worker needs to leave its loop and set ended.
    const bool ended = shared_->done.wait_for(lock, std::chrono::milliseconds(200),
                                              [&] { return shared_->ended; });
    lock.unlock();
    if (ended)
        thread_.join();
    else
        thread_.detach(); // it holds its own share of the state
}

void BackgroundQueue::post(std::function<void()> job) {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.push_back(std::move(job));
    shared_->wake.notify_all();
}

void BackgroundQueue::replace(std::function<void()> job) {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.clear();
    shared_->jobs.push_back(std::move(job));
    shared_->wake.notify_all();
}

void BackgroundQueue::Sender::operator()(std::function<void()> work) const {
    // Held across the call so the destructor cannot clear the receiver between the test and its
    // use. The queued call only posts, so the work does not run under this lock.
    std::lock_guard lock(shared_->mutex);
    if (shared_->receiver)
        QMetaObject::invokeMethod(shared_->receiver, std::move(work), Qt::QueuedConnection);
}

BackgroundQueue::Sender BackgroundQueue::sender() const {
    Sender s;
    s.shared_ = shared_;
    return s;
}

bool BackgroundQueue::idle() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->busy && shared_->jobs.empty();
}

} // namespace telq::calls
