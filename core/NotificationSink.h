#pragma once
// Where the device library's notifications go. The recorder's message layer implements it and
// forwards each post, in order, to the user-interface thread. Called from the library's own
// thread.
#include <cstdint>

namespace telq {

class NotificationSink {
public:
    virtual ~NotificationSink() = default;
    virtual void post(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam) = 0;
};

} // namespace telq
