#pragma once
// Wall-clock and tick source; tests replace it to cross midnight or a 31-day boundary.
#include <cstdint>
#include <ctime>

namespace telq {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::time_t now() const;
    // Milliseconds since an arbitrary start, wrapping like a 32-bit tick count.
    virtual std::uint32_t tickMs() const;
    std::tm localTime(std::time_t t) const;
    std::tm localNow() const { return localTime(now()); }

    static Clock& system();
};

class ManualClock : public Clock {
public:
    explicit ManualClock(std::time_t t = 0) : now_(t) {}
    std::time_t now() const override { return now_; }
    std::uint32_t tickMs() const override { return tick_; }
    void set(std::time_t t) { now_ = t; }
    void advance(std::time_t seconds) { now_ += seconds; }
    void setTick(std::uint32_t t) { tick_ = t; }

private:
    std::time_t now_;
    std::uint32_t tick_ = 0;
};

} // namespace telq
