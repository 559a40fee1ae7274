#pragma once
// The host command channel: a Unix domain socket in the user's runtime folder that carries window
// messages (message, first parameter, second parameter) from another process of the same user to
// the recorder, posted or sent. Only one message number is accepted per server; everything else
// is refused, logged and never acted on.
//
// Wire format (little-endian). Request, 32 bytes:
//   0  uint32 magic 0x48514C54 ("TLQH")   4  uint16 version 1   6  uint16 frame length 32
//   8  uint32 mode (1 post, 2 send)      12  uint32 message
//   16 int64  first parameter            24  int64  second parameter
// Reply, 16 bytes, one per request:
//   0  uint32 magic 0x52514C54 ("TLQR")   4  uint16 version 1   6  uint16 status (ReplyStatus)
//   8  int32  the handler's result (sent) or 0 (posted)       12  uint32 reserved 0
// A post is answered as soon as it is queued; a send once the handler has returned. A refused or
// malformed request is answered (where possible) and the connection closed.
#include "core/RecorderMessages.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace telq::platform {

inline constexpr const char* kHostSocketName = "telq-recorder.sock";

// <runtime folder>/telq-recorder.sock; nullopt without a private runtime folder.
std::optional<std::string> hostChannelPath();

namespace wire {
inline constexpr std::uint32_t kRequestMagic = 0x48514C54; // "TLQH"
inline constexpr std::uint32_t kReplyMagic = 0x52514C54;   // "TLQR"
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kRequestSize = 32;
inline constexpr std::size_t kReplySize = 16;
inline constexpr std::uint32_t kModePost = 1;
inline constexpr std::uint32_t kModeSend = 2;

enum class ReplyStatus : std::uint16_t {
    Done = 0,          // posted, or sent and handled (result valid)
    Refused = 1,       // a message number this channel does not accept
    ProtocolError = 2, // bad magic, version, length or mode
    Busy = 3,          // too many clients at once
    ShuttingDown = 4,  // the server is stopping
};

using Request = std::array<std::uint8_t, kRequestSize>;
Request encodeRequest(bool sent, std::uint32_t message, std::int64_t wParam, std::int64_t lParam);
} // namespace wire

class HostChannelServer {
public:
    // Called on a connection thread, possibly on several at once; `sent` asks for the result.
    using Deliver = std::function<std::int32_t(bool sent, std::uint32_t message,
                                               std::intptr_t wParam, std::intptr_t lParam)>;
    // Refusals and failures, one line each, from any server thread (calls are serialised).
    using Log = std::function<void(const std::string&)>;

    struct Options {
        std::uint32_t acceptedMessage = msg::WM_RECORDER_COMMAND;
        // Longest wait for a client's request or for it to take a reply.
        std::chrono::milliseconds ioTimeout{5000};
        int maxClients = 8;
    };

    HostChannelServer(Deliver deliver, Log log);
    HostChannelServer(Deliver deliver, Log log, Options options);
    ~HostChannelServer(); // stop()
    HostChannelServer(const HostChannelServer&) = delete;
    HostChannelServer& operator=(const HostChannelServer&) = delete;

    // Listens on `path` (mode 0600). A socket file nobody listens on is replaced; a live one is
    // left alone. 0, or -1 unusable path, -2 another server listens there, -3 socket failure.
    int start(const std::string& path);
    // From now on requests are answered ShuttingDown instead of delivered.
    void requestStop();
    // Deliver calls that have not returned yet.
    int deliveriesInFlight() const;
    // Stops accepting, ends idle connections, closes and unlinks the socket. Returns once every
    // connection thread has ended, except those still inside Deliver (they end on their own and
    // no longer log).
    void stop();
    bool running() const { return listenFd_ >= 0; }
    const std::string& path() const { return path_; }

    struct State;

private:
    void report(const std::string& text) const;

    Deliver deliver_;
    Log log_;
    Options options_;
    std::shared_ptr<State> state_;
    int listenFd_ = -1;
    std::string path_;
    std::uint64_t inode_ = 0;
    std::uint64_t device_ = 0;
    std::thread acceptThread_;
};

struct HostCallResult {
    enum class Status {
        Ok,            // posted or sent; `result` is the handler's result for a send
        NotRunning,    // no socket, or nobody listens on it
        Refused,       // the server refused the message number
        ProtocolError, // the server did not understand us, or we did not understand it
        Busy,          // the server has too many clients
        Timeout,       // no reply within the timeout
        Failed,        // anything else (see `error`)
    };
    Status status = Status::Failed;
    std::int32_t result = 0;
    std::string error;
};

// Connects to `path` (the peer must run as this user), writes one request and, when
// `waitForReply`, waits up to `timeout` for its reply. Without waiting, Ok means written.
HostCallResult hostCall(const std::string& path, bool sent, std::uint32_t message,
                        std::intptr_t wParam, std::intptr_t lParam,
                        std::chrono::milliseconds timeout, bool waitForReply = true);

} // namespace telq::platform
