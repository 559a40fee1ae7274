#include "core/RecorderMessages.h"
#include "host/HostTestSupport.h"
#include "platform/HostNotice.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace telq;
using namespace telq::test;
using platform::NoticeMode;
using platform::NoticeResult;

namespace {

// A private runtime folder for the process while the test runs.
class PlayNotice : public ::testing::Test {
protected:
    TempDir dir;
    std::string savedRuntime;
    bool hadRuntime = false;

    void SetUp() override {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) {
            hadRuntime = true;
            savedRuntime = old;
        }
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    }
    void TearDown() override {
        if (hadRuntime)
            ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }

    // Returns quickly whatever the endpoint does; bounded waits are the point.
    static NoticeResult timed(std::int32_t h, NoticeMode mode = NoticeMode::Post) {
        auto start = std::chrono::steady_clock::now();
        NoticeResult r = platform::deliverPlayNotice(h, mode, 200ms);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        return r;
    }
};

TEST_F(PlayNotice, ReachesTheListeningWatcherPostedOrSent) {
    Recording watcher;
    platform::HostChannelServer endpoint(watcher.deliver(), watcher.log(),
                                         platform::playNoticeOptions());
    auto path = platform::notifyEndpointPath(4242);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir / "telq-notify-4242.sock");
    ASSERT_EQ(endpoint.start(*path), 0);

    EXPECT_EQ(timed(4242), NoticeResult::Delivered);
    ASSERT_TRUE(eventually([&] { return watcher.delivered().size() == 1; }));
    EXPECT_EQ(timed(4242, NoticeMode::Send), NoticeResult::Delivered);
    const std::vector<Delivered> expected = {
        {false, msg::WM_PLAY_NOTICE, 99, 33018},
        {true, msg::WM_PLAY_NOTICE, 99, 33018},
    };
    EXPECT_EQ(watcher.delivered(), expected);

    // The watcher's endpoint takes notices only.
    auto command =
        platform::hostCall(*path, false, msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_StopCMD, 10s);
    EXPECT_EQ(command.status, platform::HostCallResult::Status::Refused);
    EXPECT_EQ(watcher.delivered().size(), 2u);
}

TEST_F(PlayNotice, NobodyMissingDeadOrStuckEndpointsEndQuickly) {
    EXPECT_EQ(timed(0), NoticeResult::Nobody);
    EXPECT_EQ(timed(5555), NoticeResult::NoEndpoint);
    EXPECT_EQ(timed(-3), NoticeResult::NoEndpoint);

    leaveStaleSocket(dir / "telq-notify-6000.sock");
    EXPECT_EQ(timed(6000), NoticeResult::NoEndpoint);
    EXPECT_EQ(timed(6000, NoticeMode::Send), NoticeResult::NoEndpoint);

    // A watcher that listens but never answers: a send gives up after its timeout.
    Recording watcher;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    watcher.answer = [&](std::intptr_t) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
        return 0;
    };
    platform::HostChannelServer stuck(watcher.deliver(), watcher.log(),
                                      platform::playNoticeOptions());
    ASSERT_EQ(stuck.start(dir / "telq-notify-7000.sock"), 0);
    EXPECT_EQ(timed(7000, NoticeMode::Send), NoticeResult::Failed);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(eventually([&] { return stuck.deliveriesInFlight() == 0; }));
}

TEST_F(PlayNotice, FollowsOnlyASocketOfThisUser) {
    const std::string plain = dir / "telq-notify-8000.sock";
    writeFile(plain, "");
    EXPECT_EQ(timed(8000), NoticeResult::NotOurs);

    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a socket to another user";
    Recording watcher;
    platform::HostChannelServer endpoint(watcher.deliver(), watcher.log(),
                                         platform::playNoticeOptions());
    const std::string path = dir / "telq-notify-8001.sock";
    ASSERT_EQ(endpoint.start(path), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(timed(8001), NoticeResult::NotOurs);
    EXPECT_TRUE(watcher.delivered().empty());
}

} // namespace
