#include "delivery/DeliveryService.h"

#include "core/FileOps.h"

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace telq::delivery {

DeliveryService::DeliveryService(Outbox outbox, DeliveryOptions options)
    : outbox_(std::move(outbox)), options_(std::move(options)),
      client_(options_.credentials, options_.timeout) {}

DeliveryService::~DeliveryService() {
    stop();
}

void DeliveryService::setNotify(std::function<void()> notify) {
    notify_ = std::move(notify);
}

void DeliveryService::start() {
    if (thread_.joinable())
        return;
    outbox_.ensure();
    kicked_ = true;
    thread_ = std::thread([this] { run(); });
}

void DeliveryService::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // The recorder ends without waiting for a long copy: it goes again at the next start.
    cancel_ = true;
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void DeliveryService::kick() {
    {
        std::lock_guard lock(mutex_);
        kicked_ = true;
    }
    wake_.notify_all();
}

std::size_t DeliveryService::waiting() const {
    return countWaiting(outbox_.folder());
}

std::vector<DeliveryEvent> DeliveryService::takeEvents() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
}

int DeliveryService::rename(const std::string& from, const std::string& to) {
    {
        std::lock_guard lock(mutex_);
        if (from != current_ && !deliveredAs_.count(from) &&
            ::access(outbox_.pathOf(from).c_str(), F_OK) == 0)
            return fileops::renameNoReplace(outbox_.pathOf(from), outbox_.pathOf(to));
        renames_.emplace_back(from, to);
        kicked_ = true;
    }
    wake_.notify_all();
    return 0;
}

void DeliveryService::report(DeliveryEvent event) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    if (notify_)
        notify_();
}

void DeliveryService::failed(const std::string& reason) {
    // Once per change of reason, not once per retry.
    if (reason == lastReason_)
        return;
    lastReason_ = reason;
    report({DeliveryEvent::Kind::Failed, {}, {}, reason});
}

bool DeliveryService::attempt() {
    for (const std::string& name : outbox_.pending()) {
        {
            std::lock_guard lock(mutex_);
            if (stop_)
                return true;
            // A memo may have renamed it in the outbox since the listing.
            if (::access(outbox_.pathOf(name).c_str(), F_OK) != 0)
                continue;
            current_ = name;
        }
        SmbResult r = client_.deliver(outbox_.pathOf(name), options_.where, name, &cancel_);
        {
            std::lock_guard lock(mutex_);
            current_.clear();
            if (r)
                deliveredAs_[name] = r.name;
        }
        if (!r) {
            if (r.err != ECANCELED)
                failed(r.reason);
            return false;
        }
        // Only now, with the final name and the full size on the share, does the local copy go.
        ::unlink(outbox_.pathOf(name).c_str());
        lastReason_.clear();
        report({DeliveryEvent::Kind::Delivered, name, options_.where.urlOf(r.name), {}});
    }
    while (true) {
        std::pair<std::string, std::string> job;
        {
            std::lock_guard lock(mutex_);
            if (renames_.empty() || stop_)
                return true;
            job = renames_.front();
        }
        std::string from = job.first;
        {
            std::lock_guard lock(mutex_);
            if (auto it = deliveredAs_.find(from); it != deliveredAs_.end())
                from = it->second;
        }
        SmbResult r = client_.rename(options_.where, from, job.second);
        if (!r && r.err != EEXIST && r.err != ENOENT) {
            failed(r.reason);
            return false; // the server again later
        }
        {
            std::lock_guard lock(mutex_);
            renames_.pop_front();
        }
        if (r)
            report({DeliveryEvent::Kind::Renamed, job.first, options_.where.urlOf(job.second), {}});
        else
            report({DeliveryEvent::Kind::RenameFailed, job.first, {}, r.reason});
    }
}

void DeliveryService::run() {
    using clock = std::chrono::steady_clock;
    std::chrono::milliseconds interval{0};
    clock::time_point retryAt = clock::time_point::max();
    std::unique_lock lock(mutex_);
    while (!stop_) {
        wake_.wait_until(lock, retryAt,
                         [&] { return stop_ || kicked_ || clock::now() >= retryAt; });
        if (stop_)
            break;
        kicked_ = false;
        lock.unlock();
        const bool ok = attempt();
        ++attempts_;
        lock.lock();
        if (ok) {
            interval = std::chrono::milliseconds{0};
            retryAt = clock::time_point::max();
        } else {
            interval = interval.count() == 0 ? options_.retryMin
                                             : std::min(interval * 2, options_.retryMax);
            retryAt = clock::now() + interval;
        }
    }
}

} // namespace telq::delivery
