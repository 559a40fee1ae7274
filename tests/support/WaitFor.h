#pragma once
// Waits for a real program to do something it does in its own time: true once `done` holds,
// false when `limit` passed first. Looks every 100 ms.
#include <chrono>
#include <functional>
#include <thread>

namespace telq::test {

inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

} // namespace telq::test
