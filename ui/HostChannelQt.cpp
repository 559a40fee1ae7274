#include "ui/HostChannelQt.h"

namespace telq::ui {

HostChannelQt::HostChannelQt(MessageWindow& window, platform::HostChannelServer::Log log)
    : server_(
          [this, w = &window](bool sent, std::uint32_t message, std::intptr_t wParam,
                              std::intptr_t lParam) -> std::int32_t {
              if (!sent) {
                  w->post(message, wParam, lParam);
                  return 0;
              }
              std::int32_t result = 0;
              // Another program's command never runs inside a blocking wait of this thread.
              UiThread::call(
                  [&] {
                      ++handling_;
                      result = w->send(message, wParam, lParam);
                      --handling_;
                  },
                  true);
              return result;
          },
          std::move(log)) {}

void HostChannelQt::stop() {
    if (!server_.running())
        return;
    server_.requestStop();
    if (UiThread::isCurrent()) {
        // Every delivery still in flight must either finish here or be a send whose handler is
        // on this very stack (stop called from inside it), which cannot finish while we wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        UiThread::waitUntil(
            [&] {
                return server_.deliveriesInFlight() == handling_.load() ||
                       std::chrono::steady_clock::now() >= end;
            },
            std::chrono::milliseconds(5), true);
    }
    server_.stop();
}

} // namespace telq::ui
