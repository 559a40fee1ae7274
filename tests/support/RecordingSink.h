#pragma once
// Collects the device library's notifications, for tests that do not run the message layer.
#include "telqlib/TELQLib.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace telq::test {

class RecordingSink : public telqlib::NotificationSink {
public:
    struct Post {
        std::uint32_t message;
        std::intptr_t wParam, lParam;
    };
    void post(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam) override {
        std::lock_guard lock(mutex_);
        posts_.push_back({message, wParam, lParam});
        changed_.notify_all();
    }
    std::vector<Post> posts() const {
        std::lock_guard lock(mutex_);
        return posts_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Post> posts_;
};

} // namespace telq::test
