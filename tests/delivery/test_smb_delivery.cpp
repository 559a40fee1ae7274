#include "archive/CallRecord.h"
#include "delivery/DeliveryService.h"
#include "support/FileModes.h"
#include "support/ReturnsWithin.h"
#include "support/SambaServer.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>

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

// The recorder's file mode is for its local folders: on a share the server gives its files its own
// rights, whatever the recorder's setting and the local file's mode.
TEST_F(SmbDelivery, AShareGivesItsOwnRightsWhateverTheRecordersMode) {
    std::set<int> onShare;
    for (mode_t created : {telq::filemode::kOwnerOnly, telq::filemode::kGroupReads}) {
        telq::test::FileModes modes(created, 022);
        const std::string name = "mode" + std::to_string(created) + ".wav";
        writeFile(dir / name, sound(1000, 'm'));
        ::chmod((dir / name).c_str(), created);
        SmbResult sent = client().deliver(dir / name, where(), name);
        ASSERT_TRUE(sent) << sent.reason;
        onShare.insert(telq::test::modeOf(server->sharePath("office/" + name)));
    }
    EXPECT_EQ(onShare.size(), 1u);
    EXPECT_NE(*onShare.begin(), -1);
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
    ASSERT_TRUE(
        eventually([&] { return !std::filesystem::exists(server->sharePath("office/left.wav")); }));
    EXPECT_EQ(readFile(server->sharePath("office/left memo.wav")), sound(50'000, 'l'));
    service.stop();
    std::vector<DeliveryEvent> events = service.takeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, DeliveryEvent::Kind::Renamed);
    EXPECT_EQ(events[1].url, where().urlOf("left memo.wav"));
}

// A recording's call record waits beside it in the outbox and reaches the share after it, named
// and pointing at the name the share gave the recording; a memo renames both there.
TEST_F(SmbDelivery, ACallRecordFollowsItsRecordingUnderTheNameTheShareGaveIt) {
    writeFile(dir / "taken.wav", sound(1000, 't'));
    ASSERT_TRUE(client().deliver(dir / "taken.wav", where(), "call.wav"));
    Outbox box(dir / "outbox");
    box.ensure();
    telq::archive::CallRecord record;
    record.file = "call.wav";
    record.bytes = 400'000;
    writeFile(box.pathOf("call.wav"), sound(400'000, 'c'));
    writeFile(box.pathOf("call.json"), telq::archive::toJson(record));
    DeliveryOptions o = options();
    o.retargetRecord = telq::archive::retargetCallRecord;
    DeliveryService service(Outbox(dir / "outbox"), o);
    service.start();
    // Whenever the record is there, its recording is there whole.
    const std::string wav = server->sharePath("office/call(2).wav");
    const std::string json = server->sharePath("office/call(2).json");
    ASSERT_TRUE(eventually([&] {
        if (!std::filesystem::exists(json))
            return false;
        EXPECT_EQ(readFile(wav).size(), 400'000u);
        return true;
    }));
    auto parsed = telq::archive::parseCallRecord(readFile(json), "call(2).wav");
    ASSERT_TRUE(parsed.record) << parsed.error;
    EXPECT_EQ(parsed.record->bytes, 400'000u);
    EXPECT_EQ(parsed.record->memo, "");
    EXPECT_EQ(shareFiles(), (std::vector<std::string>{"call(2).json", "call(2).wav", "call.wav"}));
    ASSERT_TRUE(eventually([&] { return std::filesystem::is_empty(dir / "outbox"); }));

    ASSERT_EQ(service.rename("call.wav", "call(2) memo.wav"), 0);
    ASSERT_TRUE(eventually(
        [&] { return std::filesystem::exists(server->sharePath("office/call(2) memo.json")); }));
    parsed = telq::archive::parseCallRecord(readFile(server->sharePath("office/call(2) memo.json")),
                                            "call(2) memo.wav");
    ASSERT_TRUE(parsed.record) << parsed.error;
    EXPECT_EQ(parsed.record->memo, " memo");
    EXPECT_EQ(shareFiles(),
              (std::vector<std::string>{"call(2) memo.json", "call(2) memo.wav", "call.wav"}));
    service.stop();
    for (const DeliveryEvent& e : service.takeEvents())
        EXPECT_NE(e.kind, DeliveryEvent::Kind::RecordFailed) << e.reason;
}

TEST_F(SmbDelivery, AnyNameArrivesAsItIsAndAFileTheServerRefusesHoldsBackNoOther) {
    // "%", "#" and spaces are parts of names, not of the address.
    const std::string odd = "X_STEREO_要確認 100%41 #1.wav";
    writeFile(dir / "odd.wav", sound(20'000, 'o'));
    SmbResult r = client().deliver(dir / "odd.wav", where(), odd);
    ASSERT_TRUE(r) << r.reason;
    EXPECT_EQ(readFile(server->sharePath("office/" + odd)), sound(20'000, 'o'));
    ASSERT_TRUE(client().rename(where(), odd, "memo 50%25#.wav"));
    EXPECT_EQ(shareFiles(), (std::vector<std::string>{"memo 50%25#.wav"}));

    // An outbox from before memos were checked: its oldest recording has a name no file server
    // takes. The later ones go; it stays, and its reason is told once.
    Outbox box(dir / "outbox");
    box.ensure();
    writeFile(box.pathOf("X_STEREO_要確認?.wav"), sound(10'000, 'q'));
    std::this_thread::sleep_for(20ms);
    writeFile(box.pathOf("later.wav"), sound(10'000, 'l'));
    DeliveryService service(Outbox(dir / "outbox"), options());
    service.start();
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(box.pathOf("later.wav")); }));
    EXPECT_EQ(readFile(server->sharePath("office/later.wav")), sound(10'000, 'l'));
    writeFile(dir / "work.wav", sound(10'000, 'n'));
    std::string moved;
    ASSERT_EQ(box.moveIn(dir / "work.wav", "next.wav", moved), 0);
    service.kick();
    ASSERT_TRUE(eventually([&] { return service.waiting() == 1 && service.attempts() >= 5; }));
    EXPECT_EQ(readFile(server->sharePath("office/next.wav")), sound(10'000, 'n'));
    EXPECT_EQ(box.pending(), (std::vector<std::string>{"X_STEREO_要確認?.wav"}));
    EXPECT_EQ(shareFiles(), (std::vector<std::string>{"later.wav", "memo 50%25#.wav", "next.wav"}));
    service.stop();
    std::size_t failures = 0;
    for (const DeliveryEvent& e : service.takeEvents())
        if (e.kind == DeliveryEvent::Kind::Failed) {
            ++failures;
            EXPECT_EQ(e.name, "X_STEREO_要確認?.wav");
        }
    EXPECT_EQ(failures, 1u);
}

// Two recorders (two processes) deliver files of the same name into one folder, each round at
// the same moment: a name goes three rounds running, so they meet on "call-N.wav" and on each
// of its numbered names. Many rounds, as the moment they meet in varies.
TEST_F(SmbDelivery, TwoRecordersDeliveringTheSameNameAtOnceBothArriveWholeUnderTheirOwnNames) {
    constexpr int kRounds = 150;
    constexpr int kRoundsAName = 3;
    auto nameOf = [](int round) { return "call-" + std::to_string(round / kRoundsAName) + ".wav"; };
    auto content = [](int who, int round) {
        return sound(20'000 + round, static_cast<char>(who * 16 + round));
    };
    auto* barrier = static_cast<pthread_barrier_t*>(::mmap(nullptr, sizeof(pthread_barrier_t),
                                                           PROT_READ | PROT_WRITE,
                                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(barrier, MAP_FAILED);
    pthread_barrierattr_t shared;
    pthread_barrierattr_init(&shared);
    pthread_barrierattr_setpshared(&shared, PTHREAD_PROCESS_SHARED);
    pthread_barrier_init(barrier, &shared, 2);
    std::vector<pid_t> children;
    for (int who = 0; who < 2; ++who) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string home = dir / ("recorder" + std::to_string(who));
            std::filesystem::create_directories(home);
            DeliveryService service(Outbox(home + "/outbox"), options());
            service.start();
            for (int round = 0; round < kRounds; ++round) {
                writeFile(home + "/work.wav", content(who, round));
                pthread_barrier_wait(barrier);
                std::string moved;
                if (service.outbox().moveIn(home + "/work.wav", nameOf(round), moved) != 0)
                    ::_exit(2);
                service.kick();
                // The outbox says it was delivered.
                if (!eventually([&] { return service.waiting() == 0; }))
                    ::_exit(3);
            }
            service.stop();
            for (const DeliveryEvent& e : service.takeEvents())
                if (e.kind != DeliveryEvent::Kind::Delivered)
                    ::_exit(4);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ::munmap(barrier, sizeof(pthread_barrier_t));
    std::map<std::string, std::string> arrived;
    for (const std::string& name : shareFiles())
        arrived[name] = readFile(server->sharePath("office/" + name));
    std::map<std::string, std::string> unclaimed = arrived;
    std::vector<std::string> lost;
    for (int round = 0; round < kRounds; ++round)
        for (int who = 0; who < 2; ++who) {
            const auto it = std::find_if(unclaimed.begin(), unclaimed.end(), [&](const auto& f) {
                return f.second == content(who, round);
            });
            if (it == unclaimed.end())
                lost.push_back("round " + std::to_string(round) + " of recorder " +
                               std::to_string(who));
            else
                unclaimed.erase(it);
        }
    EXPECT_TRUE(lost.empty()) << ::testing::PrintToString(lost);
    std::vector<std::string> strays;
    for (const auto& [name, bytes] : unclaimed)
        strays.push_back(name);
    EXPECT_TRUE(strays.empty()) << ::testing::PrintToString(strays); // none twice, no part left
    // Each name and its numbered names, one file each, nothing else.
    std::set<std::string> expected;
    for (int round = 0; round < kRounds; ++round) {
        const std::string stem = nameOf(round).substr(0, nameOf(round).size() - 4);
        const int first = 2 * (round % kRoundsAName) + 1;
        for (int n = first; n <= first + 1; ++n)
            expected.insert(n == 1 ? stem + ".wav" : stem + "(" + std::to_string(n) + ").wav");
    }
    std::vector<std::string> missing, extra;
    for (const std::string& name : expected)
        if (!arrived.count(name))
            missing.push_back(name);
    for (const auto& [name, bytes] : arrived)
        if (!expected.count(name))
            extra.push_back(name);
    EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << ::testing::PrintToString(extra);
}

// In one process the delivery thread, a retention run and the calls window's queue may all be on
// the share at once: each arrives whole and each listing is right, with no crash in the library.
TEST_F(SmbDelivery, ThreadsOfOneProcessOnTheShareAtOnceEachGetTheirAnswer) {
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round)
        writeFile(dir / ("call" + std::to_string(round) + ".wav"),
                  sound(200'000, char('a' + round)));
    std::atomic<bool> delivered{false};
    std::mutex lock;
    std::vector<std::string> failures;
    auto failed = [&](const SmbResult& r) {
        const std::lock_guard<std::mutex> hold(lock);
        failures.push_back(r.reason);
    };
    std::jthread sender([&] {
        for (int round = 0; round < kRounds; ++round) {
            const std::string name = "call" + std::to_string(round) + ".wav";
            if (const SmbResult sent = client().deliver(dir / name, where(), name); !sent)
                failed(sent);
        }
        delivered = true;
    });
    std::jthread reader([&] {
        const SmbClient kept(creds(), 3000ms, true);
        while (!delivered) {
            std::vector<SmbEntry> entries;
            std::string bytes;
            // The first delivery makes the folder.
            if (const SmbResult listed = kept.list(where(), entries); !listed) {
                if (listed.err != ENOENT)
                    failed(listed);
                continue;
            }
            if (entries.empty())
                continue;
            // A part file listed a moment ago may be gone since.
            const SmbResult read = kept.read(where(), entries.front().name, 4096, bytes);
            if (!read && read.err != ENOENT)
                failed(read);
        }
    });
    sender.join();
    reader.join();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    ASSERT_EQ(shareFiles().size(), std::size_t{kRounds});
    for (int round = 0; round < kRounds; ++round)
        EXPECT_EQ(readFile(server->sharePath("office/call" + std::to_string(round) + ".wav")),
                  sound(200'000, char('a' + round)));
}

TEST_F(SmbDelivery, AMemoWaitingForTheShareIsKeptInTheOutboxAndDoneByTheNextService) {
    // On the share already; the server goes away before the memo.
    writeFile(dir / "a.wav", sound(5'000, 'a'));
    ASSERT_TRUE(client().deliver(dir / "a.wav", where(), "a.wav"));
    server->stop();
    {
        DeliveryService service(Outbox(dir / "outbox"), options());
        service.start();
        ASSERT_EQ(service.rename("a.wav", "a memo.wav"), 0);
        ASSERT_TRUE(eventually([&] { return service.attempts() >= 2; }));
    } // a logout
    server->start();
    DeliveryService next(Outbox(dir / "outbox"), options());
    next.start();
    ASSERT_TRUE(eventually([&] { return shareFiles() == std::vector<std::string>{"a memo.wav"}; }))
        << ::testing::PrintToString(shareFiles());
    EXPECT_EQ(readFile(server->sharePath("office/a memo.wav")), sound(5'000, 'a'));
    EXPECT_TRUE(eventually([&] { return next.outbox().queuedRenames().empty(); }));
}

TEST_F(SmbDelivery, AMemoDuringTheCopyFollowsTheRecordingOntoTheShare) {
    const std::string bytes = sound(40'000'000, 'm');
    writeFile(dir / "work.wav", bytes);
    DeliveryService service(Outbox(dir / "outbox"), options());
    std::string moved;
    ASSERT_EQ(service.outbox().moveIn(dir / "work.wav", "c.wav", moved), 0);
    service.start();
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(
                   server->sharePath("office/" + SmbClient::partName("c.wav")), ec) > 0 &&
               !ec;
    }));
    ASSERT_EQ(service.rename("c.wav", "c memo.wav"), 0);
    EXPECT_EQ(service.outbox().queuedRenames().size(), 1u); // on disk while the copy goes on
    ASSERT_TRUE(eventually([&] { return shareFiles() == std::vector<std::string>{"c memo.wav"}; }))
        << ::testing::PrintToString(shareFiles());
    EXPECT_EQ(readFile(server->sharePath("office/c memo.wav")), bytes);
    EXPECT_TRUE(eventually([&] { return service.outbox().queuedRenames().empty(); }));
}

TEST_F(SmbDelivery, AMemoForARecordingThatWaitsWakesItsDelivery) {
    server->stop();
    DeliveryOptions o = options();
    o.retryMin = o.retryMax = std::chrono::hours(1); // no retry comes by itself
    DeliveryService service(Outbox(dir / "outbox"), o);
    writeFile(dir / "work.wav", sound(5'000, 'w'));
    std::string moved;
    ASSERT_EQ(service.outbox().moveIn(dir / "work.wav", "b.wav", moved), 0);
    service.start();
    ASSERT_TRUE(eventually([&] { return service.attempts() >= 1; }));
    server->start();
    ASSERT_EQ(service.rename("b.wav", "b memo.wav"), 0);
    ASSERT_TRUE(eventually([&] { return service.waiting() == 0; }));
    EXPECT_EQ(readFile(server->sharePath("office/b memo.wav")), sound(5'000, 'w'));
}

// A server that stops answering: connections stay open, nothing comes back.
TEST_F(SmbDelivery, StopAndASwitchReturnWhileTheServerDoesNotAnswerAndTheOutboxKeepsTheRecording) {
    const std::string bytes = sound(60'000'000, 's');
    writeFile(dir / "work.wav", bytes);
    DeliveryOptions o = options();
    o.timeout = 10000ms;
    auto service = std::make_unique<DeliveryService>(Outbox(dir / "outbox"), o);
    std::string moved;
    ASSERT_EQ(service->outbox().moveIn(dir / "work.wav", "long.wav", moved), 0);
    service->start();
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(
                   server->sharePath("office/" + SmbClient::partName("long.wav")), ec) > 0 &&
               !ec;
    }));
    server->freeze();
    // Each stop is watched from aside, with a bound well under one network timeout: the test
    // fails instead of hanging when one waits for the server.
    auto returns = [](const std::function<void()>& work) {
        return telq::test::returnsWithin(work, 5s);
    };
    EXPECT_TRUE(returns([&] { service->stop(); })); // the end of the recorder

    // A switch: a new service on the same outbox, which waits for the old thread to let go.
    auto next = std::make_unique<DeliveryService>(Outbox(dir / "outbox"), o);
    next->start();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(returns([&] { next->stop(); }));
    EXPECT_EQ(next->outbox().pending(), std::vector<std::string>{"long.wav"});

    server->thaw();
    DeliveryService last(Outbox(dir / "outbox"), options());
    last.start();
    ASSERT_TRUE(eventually([&] { return last.waiting() == 0; }));
    EXPECT_EQ(readFile(server->sharePath("office/long.wav")), bytes);
    ASSERT_TRUE(eventually([&] { return shareFiles() == std::vector<std::string>{"long.wav"}; }))
        << ::testing::PrintToString(shareFiles());
}
