#include "delivery/DeliveryService.h"
#include "support/SambaServer.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace telq::delivery;
using namespace std::chrono_literals;
using telq::test::readFile;
using telq::test::SambaServer;
using telq::test::TempDir;
using telq::test::writeFile;

// libsmbclient keeps a few talloc blocks for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libtalloc.so\n";
}

namespace {

class SmbDelivery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (SambaServer::unavailable().empty())
            server = new SambaServer;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (!server)
            GTEST_SKIP() << SambaServer::unavailable();
        server->start();
        std::filesystem::remove_all(server->sharePath("office"));
    }

    static Credentials creds(const std::string& password = SambaServer::kPassword) {
        return {server->user(), password, ""};
    }
    static SaveLocation where(const std::string& rest = "calls/office") {
        return *parseSaveLocation(server->url(rest));
    }
    static SmbClient client(const std::string& password = SambaServer::kPassword) {
        return SmbClient(creds(password), 3000ms);
    }
    // Waits for `done` at most a bound that only a fault reaches.
    static bool eventually(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    static std::vector<std::string> shareFiles(const std::string& folder = "office") {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(server->sharePath(folder)))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    DeliveryOptions options(const std::string& password = SambaServer::kPassword) {
        DeliveryOptions o;
        o.where = where();
        o.credentials = creds(password);
        o.timeout = 3000ms;
        o.retryMin = 20ms;
        o.retryMax = 80ms;
        return o;
    }

    static SambaServer* server;
    TempDir dir;
};
SambaServer* SmbDelivery::server = nullptr;

std::string sound(std::size_t bytes, char seed) {
    std::string s(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i)
        s[i] = static_cast<char>(seed + i * 31 % 251);
    return s;
}

} // namespace

TEST_F(SmbDelivery, ARecordingArrivesWholeUnderItsNameAndATakenNameIsNeverReplaced) {
    const std::string bytes = sound(3'000'000, 'a');
    writeFile(dir / "call.wav", bytes);
    SmbResult first = client().deliver(dir / "call.wav", where(), "call.wav");
    ASSERT_TRUE(first) << first.reason;
    EXPECT_EQ(first.name, "call.wav");
    EXPECT_EQ(readFile(server->sharePath("office/call.wav")), bytes);

    writeFile(dir / "call.wav", "second");
    SmbResult second = client().deliver(dir / "call.wav", where(), "call.wav");
    ASSERT_TRUE(second) << second.reason;
    EXPECT_EQ(second.name, "call(2).wav");
    EXPECT_EQ(readFile(server->sharePath("office/call.wav")), bytes);
    EXPECT_EQ(shareFiles(), (std::vector<std::string>{"call(2).wav", "call.wav"}));

    // The memo's rename, which never replaces either.
    EXPECT_EQ(client().rename(where(), "call(2).wav", "call.wav").err, EEXIST);
    ASSERT_TRUE(client().rename(where(), "call(2).wav", "call memo.wav"));
    EXPECT_EQ(readFile(server->sharePath("office/call memo.wav")), "second");
}

TEST_F(SmbDelivery, RefusalsKeepTheLocalFileAndLeaveNoFinalName) {
    struct Case {
        const char* name;
        std::string password;
        std::string rest;
        std::size_t bytes;
    } cases[] = {
        {"wrong password", "not-the-password", "calls/office", 1000},
        {"no such share", SambaServer::kPassword, "nothere/office", 1000},
        {"share full", SambaServer::kPassword, "small/office", 3 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rest.rfind("small", 0) == 0 && !server->hasSmallShare())
            continue;
        writeFile(dir / "call.wav", sound(c.bytes, 'b'));
        SmbResult r = client(c.password).deliver(dir / "call.wav", where(c.rest), "call.wav");
        EXPECT_FALSE(r);
        EXPECT_FALSE(r.reason.empty());
        EXPECT_EQ(r.reason.find(c.password), std::string::npos);
        EXPECT_EQ(std::filesystem::file_size(dir / "call.wav"), c.bytes);
    }
    EXPECT_FALSE(std::filesystem::exists(server->sharePath("office/call.wav")));
    if (server->hasSmallShare()) {
        EXPECT_TRUE(std::filesystem::is_empty(server->smallPath("office")));
    }
}

TEST_F(SmbDelivery, AServerGoneInTheMiddleOfACopyLeavesOnlyAPartFileAndTheRetryCompletesIt) {
    const std::string bytes = sound(80'000'000, 'c');
    writeFile(dir / "long.wav", bytes);
    SmbResult broken;
    std::thread copy([&] { broken = client().deliver(dir / "long.wav", where(), "long.wav"); });
    const std::string part = server->sharePath("office/" + SmbClient::partName("long.wav"));
    EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(part, ec) > 0 && !ec;
    }));
    server->stop();
    copy.join();
    EXPECT_FALSE(broken);
    EXPECT_FALSE(std::filesystem::exists(server->sharePath("office/long.wav")));

    server->start();
    SmbResult retried = client().deliver(dir / "long.wav", where(), "long.wav");
    ASSERT_TRUE(retried) << retried.reason;
    EXPECT_EQ(std::filesystem::file_size(server->sharePath("office/long.wav")), bytes.size());
    EXPECT_EQ(readFile(server->sharePath("office/long.wav")), bytes);
    EXPECT_EQ(shareFiles(), (std::vector<std::string>{"long.wav"}));
}

TEST_F(SmbDelivery, RecordingsMadeWhileTheServerIsDownArriveWhenItIsBack) {
    server->stop();
    DeliveryService service(Outbox(dir / "outbox"), options());
    std::atomic<int> notices{0};
    service.setNotify([&] { ++notices; });
    service.start();
    for (const char* name : {"one.wav", "two.wav"}) {
        writeFile(dir / "work.wav", sound(100'000, name[0]));
        std::string moved;
        ASSERT_EQ(service.outbox().moveIn(dir / "work.wav", name, moved), 0);
        service.kick();
    }
    ASSERT_TRUE(eventually([&] { return service.attempts() >= 4; }));
    EXPECT_EQ(service.waiting(), 2u);
    // A memo while it waits renames it in the outbox.
    ASSERT_EQ(service.rename("one.wav", "one memo.wav"), 0);
    EXPECT_EQ(service.outbox().pending(), (std::vector<std::string>{"one memo.wav", "two.wav"}));

    server->start();
    ASSERT_TRUE(eventually([&] { return service.waiting() == 0; }));
    EXPECT_EQ(shareFiles(), (std::vector<std::string>{"one memo.wav", "two.wav"}));
    EXPECT_EQ(readFile(server->sharePath("office/two.wav")), sound(100'000, 't'));
    service.stop();

    std::vector<DeliveryEvent> events = service.takeEvents();
    ASSERT_EQ(events.size(), 3u); // one failure however often it was retried, two arrivals
    EXPECT_EQ(events[0].kind, DeliveryEvent::Kind::Failed);
    EXPECT_EQ(events[1].kind, DeliveryEvent::Kind::Delivered);
    EXPECT_EQ(events[2].url, where().urlOf("two.wav"));
    EXPECT_GE(notices.load(), 3);
}

TEST_F(SmbDelivery, AWrongPasswordKeepsTheRecordingAndSaysWhyOnce) {
    DeliveryService service(Outbox(dir / "outbox"), options("wrong-pass"));
    writeFile(dir / "work.wav", sound(1000, 'w'));
    std::string moved;
    ASSERT_EQ(service.outbox().moveIn(dir / "work.wav", "call.wav", moved), 0);
    service.start();
    ASSERT_TRUE(eventually([&] { return service.attempts() >= 4; }));
    service.stop();
    std::vector<DeliveryEvent> events = service.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, DeliveryEvent::Kind::Failed);
    EXPECT_EQ(events[0].reason.find("wrong-pass"), std::string::npos);
    EXPECT_EQ(service.waiting(), 1u);
    EXPECT_EQ(readFile(dir / "outbox/call.wav"), sound(1000, 'w'));
}

TEST_F(SmbDelivery, WhatWaitedFromAnEarlierRunGoesAtStartAndAMemoFollowsItsRecording) {
    // A recorder killed after the move into the outbox left this behind.
    Outbox box(dir / "outbox");
    box.ensure();
    writeFile(box.pathOf("left.wav"), sound(50'000, 'l'));
    DeliveryService service(Outbox(dir / "outbox"), options());
    service.start();
    ASSERT_TRUE(eventually([&] { return service.waiting() == 0; }));
    EXPECT_EQ(readFile(server->sharePath("office/left.wav")), sound(50'000, 'l'));

    ASSERT_EQ(service.rename("left.wav", "left memo.wav"), 0);
    ASSERT_TRUE(eventually(
        [&] { return std::filesystem::exists(server->sharePath("office/left memo.wav")); }));
    service.stop();
    std::vector<DeliveryEvent> events = service.takeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, DeliveryEvent::Kind::Renamed);
    EXPECT_EQ(events[1].url, where().urlOf("left memo.wav"));
}
