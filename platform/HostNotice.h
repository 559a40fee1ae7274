#pragma once
// WM_PLAY_NOTICE to the watcher named by the shared block's hNotifyWnd. A watcher that wants
// the notices listens on <runtime folder>/telq-notify-<N>.sock (a HostChannelServer accepting
// WM_PLAY_NOTICE, see playNoticeOptions) and stores N, a positive number such as its process id,
// in hNotifyWnd. The playback engine calls deliverPlayNotice from its threads; it never waits
// longer than the timeout.
#include "platform/HostChannel.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace telq::platform {

inline constexpr const char* kNotifySocketPrefix = "telq-notify-";

// <runtime folder>/telq-notify-<hNotifyWnd>.sock; nullopt for 0, a negative value, or no private
// runtime folder.
std::optional<std::string> notifyEndpointPath(std::int32_t hNotifyWnd);

// Server options for a watcher's endpoint: only WM_PLAY_NOTICE, short waits.
HostChannelServer::Options playNoticeOptions();

enum class NoticeMode {
    Post, // written to the endpoint, no wait for the watcher
    Send, // waits (up to the timeout) until the watcher has handled it
};

enum class NoticeResult {
    Nobody,     // hNotifyWnd is 0: nothing sent
    Delivered,  // posted, or sent and handled
    NoEndpoint, // no socket for that value, or nobody listens on it (or a negative value)
    NotOurs,    // the path is not a socket of this user: left alone
    Failed,     // refused, timed out or broken
};

const char* noticeResultText(NoticeResult result);

NoticeResult deliverPlayNotice(std::int32_t hNotifyWnd, NoticeMode mode = NoticeMode::Post,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(200));

// The same to an endpoint given by its path.
NoticeResult
deliverPlayNoticeTo(const std::string& path, NoticeMode mode = NoticeMode::Post,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(200));

} // namespace telq::platform
