#include "core/RecorderMessages.h"
#include "host/HostTestSupport.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace telq;
using namespace telq::test;
using platform::HostCallResult;
using platform::HostChannelServer;
using Status = HostCallResult::Status;

namespace {

class HostChannel : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir / "telq-recorder.sock";
    Recording rec;

    std::unique_ptr<HostChannelServer> makeServer(HostChannelServer::Options options = {}) {
        auto server = std::make_unique<HostChannelServer>(rec.deliver(), rec.log(), options);
        EXPECT_EQ(server->start(path), 0);
        return server;
    }
    HostCallResult call(bool sent, std::intptr_t code, std::intptr_t w = 0) {
        return platform::hostCall(path, sent, msg::WM_RECORDER_COMMAND, w, code, 10s);
    }
};

TEST_F(HostChannel, PostsAndSendsReachDeliverInOrderAndASendGetsTheHandlersResult) {
    auto server = makeServer();
    rec.answer = [](std::intptr_t l) { return l == msg::CMD_TELQ_RecStartCMD ? -1 : 7; };

    auto r1 = call(false, msg::CMD_TELQ_RecStartCMD);
    auto r2 = call(true, msg::CMD_TELQ_RecStartCMD);
    auto r3 = call(true, msg::CMD_TELQ_RecStopCMD, -5);
    auto r4 = call(false, 0x1'0000'0001LL, 42); // parameters keep their full width
    EXPECT_EQ(r1.status, Status::Ok);
    EXPECT_EQ(r1.result, 0);
    EXPECT_EQ(r2.status, Status::Ok);
    EXPECT_EQ(r2.result, -1);
    EXPECT_EQ(r3.result, 7);
    EXPECT_EQ(r4.status, Status::Ok);

    const std::vector<Delivered> expected = {
        {false, msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_RecStartCMD},
        {true, msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_RecStartCMD},
        {true, msg::WM_RECORDER_COMMAND, -5, msg::CMD_TELQ_RecStopCMD},
        {false, msg::WM_RECORDER_COMMAND, 42, 0x1'0000'0001LL},
    };
    EXPECT_EQ(rec.delivered(), expected);
    EXPECT_TRUE(rec.logged().empty());
}

TEST_F(HostChannel, SeveralRequestsOnOneConnectionAreHandledInOrder) {
    auto server = makeServer();
    int fd = connectRaw(path);
    ASSERT_GE(fd, 0);
    std::string burst;
    for (int i = 0; i < 5; ++i)
        burst += bytes(platform::wire::encodeRequest(i % 2 == 1, msg::WM_RECORDER_COMMAND, 0, i));
    ASSERT_EQ(::write(fd, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    std::string replies = readSome(fd, 5 * platform::wire::kReplySize);
    ::close(fd);
    ASSERT_EQ(replies.size(), 5 * platform::wire::kReplySize);
    ASSERT_EQ(rec.delivered().size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rec.delivered()[i].lParam, i);
}

struct BadRequest {
    const char* name;
    std::string data;
    bool closeAfterWriting;
    bool expectReply; // a refusal reply, or just the end of the connection
    std::uint16_t replyStatus;
    const char* logged;
};

std::string withHeader(std::uint16_t version, std::uint16_t length, std::size_t total) {
    std::string data = bytes(
        platform::wire::encodeRequest(false, msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_StopCMD));
    data[4] = static_cast<char>(version & 0xFF);
    data[5] = static_cast<char>(version >> 8);
    data[6] = static_cast<char>(length & 0xFF);
    data[7] = static_cast<char>(length >> 8);
    data.resize(total, 'x');
    return data;
}

TEST_F(HostChannel, RefusesAndLogsWhatIsNotAnAcceptedRequestAndNeverDeliversIt) {
    auto server = makeServer();
    using platform::wire::ReplyStatus;
    auto status = [](ReplyStatus s) { return static_cast<std::uint16_t>(s); };
    std::string otherMessage =
        bytes(platform::wire::encodeRequest(true, msg::WM_PLAY_NOTICE, 99, msg::CMD_PlayerMesCMD));
    std::string unknownMode = withHeader(1, 32, 32);
    unknownMode[8] = 7;
    const BadRequest cases[] = {
        {"other message", otherMessage, false, true, status(ReplyStatus::Refused),
         "refused message 0x8065"},
        {"device event", bytes(platform::wire::encodeRequest(false, msg::WM_DEVICE_EVENT, 0, 2)),
         false, true, status(ReplyStatus::Refused), "refused message 0x800B"},
        {"garbage", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, true,
         status(ReplyStatus::ProtocolError), "bad magic"},
        {"truncated", otherMessage.substr(0, 20), true, false, 0, "truncated request (20 of 32"},
        {"oversized", withHeader(1, 4096, 4096), false, true, status(ReplyStatus::ProtocolError),
         "request of 4096 bytes"},
        {"undersized", withHeader(1, 16, 32), false, true, status(ReplyStatus::ProtocolError),
         "request of 16 bytes"},
        {"version", withHeader(2, 32, 32), false, true, status(ReplyStatus::ProtocolError),
         "unsupported version 2"},
        {"mode", unknownMode, false, true, status(ReplyStatus::ProtocolError), "unknown mode 7"},
    };
    for (const BadRequest& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connectRaw(path);
        ASSERT_GE(fd, 0);
        // The server may close while a long request is still arriving; that is its answer.
        ::send(fd, c.data.data(), c.data.size(), MSG_NOSIGNAL);
        if (c.closeAfterWriting)
            ::shutdown(fd, SHUT_WR);
        std::string reply = readSome(fd, 64);
        ::close(fd);
        if (c.expectReply) {
            ASSERT_EQ(reply.size(), platform::wire::kReplySize);
            EXPECT_EQ(static_cast<std::uint8_t>(reply[6]) |
                          (static_cast<std::uint8_t>(reply[7]) << 8),
                      c.replyStatus);
        } else {
            EXPECT_TRUE(reply.empty());
        }
        EXPECT_TRUE(eventually([&] { return rec.logContains(c.logged); })) << c.logged;
    }
    EXPECT_TRUE(rec.delivered().empty());

    // The client API reports the refusal as such, and the server still serves good requests.
    auto refused = platform::hostCall(path, false, msg::WM_RECORDER_EVENT, 0, 1, 10s);
    EXPECT_EQ(refused.status, Status::Refused);
    EXPECT_EQ(call(true, msg::CMD_TELQ_RecStopCMD).result, 2 * msg::CMD_TELQ_RecStopCMD);
    EXPECT_EQ(rec.delivered().size(), 1u);
}

TEST_F(HostChannel, ASilentClientStallsNobodyAndIsDroppedAfterTheTimeout) {
    HostChannelServer::Options options;
    options.ioTimeout = 5000ms;
    options.maxClients = 3;
    auto server = makeServer(options);

    int silent1 = connectRaw(path);
    int silent2 = connectRaw(path);
    ASSERT_GE(silent1, 0);
    ASSERT_GE(silent2, 0);
    // Two silent clients hold their places; a third client is served at once.
    auto r = call(true, msg::CMD_TELQ_RecStartCMD);
    EXPECT_EQ(r.status, Status::Ok);
    EXPECT_EQ(r.result, 2 * msg::CMD_TELQ_RecStartCMD);

    // A half-sent request holds a place too; with all places taken, a newcomer hears "busy".
    // (The third client's own place frees a moment after its reply: retry while told "busy".)
    int partial = -1;
    ASSERT_TRUE(eventually([&] {
        partial = connectRaw(path);
        if (partial >= 0 && ::send(partial, "TLQH", 4, MSG_NOSIGNAL) == 4 &&
            readSome(partial, 1, 500ms).empty())
            return true;
        ::close(partial);
        return false;
    }));
    ASSERT_TRUE(eventually([&] {
        auto busy = call(false, msg::CMD_TELQ_RecStopCMD);
        return busy.status == Status::Busy;
    }));
    EXPECT_TRUE(rec.logContains("already connected"));

    // The silent ones are dropped after the timeout: the server closes their connections.
    EXPECT_EQ(readSome(silent1, 1), "");
    EXPECT_EQ(readSome(silent2, 1), "");
    EXPECT_EQ(readSome(partial, 1), "");
    ::close(silent1);
    ::close(silent2);
    ::close(partial);
    EXPECT_TRUE(eventually([&] { return rec.logContains("sent nothing within 5000 ms"); }));
    EXPECT_TRUE(eventually([&] { return rec.logContains("truncated request (4 of 32"); }));
    EXPECT_EQ(call(false, msg::CMD_TELQ_RecStopCMD).status, Status::Ok);
}

TEST_F(HostChannel, TheSocketIsOwnerOnlyAndStopRemovesIt) {
    auto server = makeServer();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    server->stop();
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(call(false, msg::CMD_TELQ_RecStartCMD).status, Status::NotRunning);
    EXPECT_EQ(
        platform::hostCall(dir / "absent.sock", false, msg::WM_RECORDER_COMMAND, 0, 1, 10s).status,
        Status::NotRunning);
}

TEST_F(HostChannel, AStaleSocketIsReplacedButALiveOneOrAnotherFileIsNot) {
    leaveStaleSocket(path);
    auto server = makeServer();
    EXPECT_TRUE(rec.logContains("replaced the stale socket"));
    EXPECT_EQ(call(false, msg::CMD_TELQ_RecStartCMD).status, Status::Ok);

    Recording other;
    HostChannelServer second(other.deliver(), other.log());
    EXPECT_EQ(second.start(path), -2);
    EXPECT_TRUE(other.logContains("already listens"));
    EXPECT_EQ(call(false, msg::CMD_TELQ_RecStopCMD).status, Status::Ok);
    EXPECT_EQ(rec.delivered().size(), 2u);
    EXPECT_TRUE(other.delivered().empty());

    const std::string plain = dir / "plain.sock";
    writeFile(plain, "keep me");
    HostChannelServer third(other.deliver(), other.log());
    EXPECT_EQ(third.start(plain), -1);
    EXPECT_EQ(readFile(plain), "keep me");
}

TEST_F(HostChannel, StopReturnsWhileADeliveryIsStillRunningAndRefusesNewOnes) {
    // As when the recorder's handler of a sent stop command shuts the channel down itself.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    rec.answer = [&](std::intptr_t) {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return 5;
    };
    auto server = makeServer();
    HostCallResult result;
    std::thread client([&] { result = call(true, msg::CMD_TELQ_StopCMD); });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; }));
    }
    EXPECT_EQ(server->deliveriesInFlight(), 1);
    server->requestStop();
    auto late = call(false, msg::CMD_TELQ_RecStartCMD);
    EXPECT_EQ(late.status, Status::NotRunning);
    EXPECT_NE(late.error.find("shutting down"), std::string::npos);
    server->stop();
    EXPECT_FALSE(server->running());
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    client.join();
    EXPECT_EQ(result.status, Status::Ok);
    EXPECT_EQ(result.result, 5);
    EXPECT_EQ(rec.delivered().size(), 1u);
}

TEST_F(HostChannel, APeerOfAnotherUserIsRefusedAndLogged) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    auto server = makeServer();
    // Let uid 65534 reach the socket, so that only the peer check stands in its way.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const auto request = bytes(
        platform::wire::encodeRequest(false, msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_StopCMD));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(77);
        int fd = connectRaw(path);
        if (fd < 0)
            ::_exit(10);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char c;
        ssize_t n = ::read(fd, &c, 1); // the server closes without a word
        ::_exit(n == 0 || n < 0 ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot change to uid 65534 here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(eventually([&] { return rec.logContains("from uid 65534"); }));
    EXPECT_TRUE(rec.delivered().empty());
}

} // namespace

TEST_F(HostChannel, TenThousandRandomMessagesAreRefusedWithoutCrashOrHang) {
    auto server = makeServer();
    std::mt19937 random(20261214);
    std::uniform_int_distribution<int> byte(0, 255), length(0, 80);
    const auto good = platform::wire::encodeRequest(true, 0, 0, 0);
    for (int i = 0; i < 10000; ++i) {
        std::string frame;
        if (i % 2 == 0) {
            // A well-formed frame with any message number but the accepted one.
            frame = bytes(good);
            std::uint32_t message = static_cast<std::uint32_t>(random());
            if (message == msg::WM_RECORDER_COMMAND)
                ++message;
            std::memcpy(frame.data() + 12, &message, 4);
        } else {
            for (int n = length(random); n > 0; --n)
                frame.push_back(static_cast<char>(byte(random)));
        }
        int fd = connectRaw(path);
        ASSERT_GE(fd, 0);
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        readSome(fd, platform::wire::kReplySize);
        ::close(fd);
    }
    EXPECT_TRUE(rec.delivered().empty());
    EXPECT_EQ(call(true, msg::CMD_TELQ_RecStopCMD).status, Status::Ok);
    EXPECT_EQ(rec.delivered().size(), 1u);
}
