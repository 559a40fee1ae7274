/*
 * Turns the number a watcher stored in hNotifyWnd into a socket path and sends one WM_PLAY_NOTICE
 * there through hostCall. deliverPlayNotice settles the number and builds the path;
 * deliverPlayNoticeTo then checks the socket file and folds the call's status into a NoticeResult.
 * Nothing is remembered between calls, so a watcher that appears or goes away is noticed at the
 * next notice.
 */
#include "platform/HostNotice.h"

#include "core/RecorderMessages.h"
#include "platform/RuntimeDir.h"

#include <sys/stat.h>
#include <unistd.h>

namespace telq::platform {

std::optional<std::string> notifyEndpointPath(std::int32_t hNotifyWnd) {
    if (hNotifyWnd <= 0)
        return std::nullopt;
    auto dir = runtimeDir();
    if (!dir)
        return std::nullopt;
    return *dir + "/" + kNotifySocketPrefix + std::to_string(hNotifyWnd) + ".sock";
}

HostChannelServer::Options playNoticeOptions() {
    HostChannelServer::Options options;
    options.acceptedMessage = msg::WM_PLAY_NOTICE;
    options.ioTimeout = std::chrono::milliseconds(1000);
    // The engine posts in bursts and does not wait: leave room so that none is turned away.
    options.maxClients = 32;
    return options;
}

const char* noticeResultText(NoticeResult result) {
    switch (result) {
    case NoticeResult::Nobody:
        return "nobody to notify";
    case NoticeResult::Delivered:
        return "delivered";
    case NoticeResult::NoEndpoint:
        return "no endpoint";
    case NoticeResult::NotOurs:
        return "endpoint not of this user";
    case NoticeResult::Failed:
        return "failed";
    }
    return "failed";
}

NoticeResult deliverPlayNotice(std::int32_t hNotifyWnd, NoticeMode mode,
                               std::chrono::milliseconds timeout) {
    // Tested before the path is built, because notifyEndpointPath rejects 0 and negatives alike: 0
    // must give Nobody, while -5 ends as NoEndpoint.
    if (hNotifyWnd == 0)
        return NoticeResult::Nobody;
    auto path = notifyEndpointPath(hNotifyWnd);
    if (!path)
        return NoticeResult::NoEndpoint;
    return deliverPlayNoticeTo(*path, mode, timeout);
}

NoticeResult deliverPlayNoticeTo(const std::string& path, NoticeMode mode,
                                 std::chrono::milliseconds timeout) {
    // Any process may write hNotifyWnd: follow only a socket that this user made.
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails the socket test below even when it
    // points to a socket of this user.
    if (::lstat(path.c_str(), &st) != 0)
        return NoticeResult::NoEndpoint;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
        return NoticeResult::NotOurs;
    const bool sent = mode == NoticeMode::Send;
    // The last argument makes only a Send wait for the reply. For a Post, Ok means written, so a
    // refusal by the watcher still counts as Delivered.
    HostCallResult r = hostCall(path, sent, msg::WM_PLAY_NOTICE, msg::PLAY_NOTICE_FIRST,
                                msg::CMD_PlayerMesCMD, timeout, sent);
    switch (r.status) {
    case HostCallResult::Status::Ok:
        return NoticeResult::Delivered;
    case HostCallResult::Status::NotRunning:
        return NoticeResult::NoEndpoint;
    default:
        return NoticeResult::Failed;
    }
}

} // namespace telq::platform
