#pragma once
// A message box on the user-interface thread runs a nested event loop, so other handlers can run
// while a handler waits for the box. What must not run inside a handler that is still on the
// stack is deferred here and runs once the last such handler has returned.
#include <functional>
#include <utility>
#include <vector>

namespace telq {

class HandlerGuard {
public:
    // `schedule` runs its work later on the same thread (after the current handler returns).
    explicit HandlerGuard(std::function<void(std::function<void()>)> schedule)
        : schedule_(std::move(schedule)) {}

    class Scope {
    public:
        explicit Scope(HandlerGuard& g) : g_(g) { ++g_.depth_; }
        ~Scope() {
            if (--g_.depth_ == 0 && !g_.deferred_.empty())
                g_.schedule_([&g = g_] { g.runDeferred(); });
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        HandlerGuard& g_;
    };

    bool busy() const { return depth_ != 0; }
    // Queues `work` while a handler is on the stack (true); false when nothing is and the caller
    // runs it now.
    bool deferWhileBusy(std::function<void()> work) {
        if (depth_ == 0)
            return false;
        deferred_.push_back(std::move(work));
        return true;
    }

private:
    void runDeferred() {
        // Another handler has come up meanwhile: its end schedules this again.
        if (depth_ != 0)
            return;
        auto work = std::exchange(deferred_, {});
        for (auto& w : work)
            w();
    }

    std::function<void(std::function<void()>)> schedule_;
    std::vector<std::function<void()>> deferred_;
    int depth_ = 0;
};

} // namespace telq
