#include "core/Clock.h"

#include <time.h>

namespace telq {

std::time_t Clock::now() const {
    return std::time(nullptr);
}

std::uint32_t Clock::tickMs() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
              static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

std::tm Clock::localTime(std::time_t t) const {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

Clock& Clock::system() {
    static Clock clock;
    return clock;
}

} // namespace telq
