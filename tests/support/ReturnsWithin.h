#pragma once
// Runs `work` on a thread of its own and says whether it came back within `bound`, so that a test
// fails instead of hanging when the work waits for something that never answers. A thread that
// does not come back is left to finish on its own.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace telq::test {

inline bool returnsWithin(const std::function<void()>& work, std::chrono::milliseconds bound) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([work, done] {
        work();
        *done = true;
    }).detach();
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!*done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done->load();
}

} // namespace telq::test
