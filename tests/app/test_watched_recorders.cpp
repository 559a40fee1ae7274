// The office's recorders watched end to end: the real recorder on the virtual line writes its
// status record into the save folder that the real `telq-archive serve` reads, beside the record of
// a second recorder (another PC). A call that carries one party only, the adapter pulled out and
// the program killed each begin their condition, the next start clears them, and each beginning and
// clearing reaches a real mail server (aiosmtpd) and a webhook receiver on loopback once; /metrics
// passes promtool and `telq-archive health` says CRITICAL while the recorder is silent.
#define TELQ_HOST_BIN TELQ_ARCHIVE_BIN
#include "archive/CallRecord.h"
#include "archive/RecorderStatus.h"
#include "archive/Retention.h"
#include "host/ToolProcess.h"
#include "support/RealRecorder.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "web/HttpClient.h"
#include "web/Promtool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>

namespace telq {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::Process;
using test::TempDir;
using test::ToolProcess;
using namespace std::chrono_literals;

const std::string kReceivers = std::string(TELQ_SOURCE_DIR) + "/tests/web/receivers/";
const std::string kLine = std::string(TELQ_SOURCE_DIR) + "/scripts/virtual-line";

using test::waitFor;

int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// A receiver of tests/web/receivers saving what it takes in as OUT/<n>.json.
class Receiver {
public:
    Receiver(const std::string& script, const std::string& out) : out_(out) {
        process_ = std::make_unique<ToolProcess>(
            std::vector<std::string>{kReceivers + script, "--out", out},
            std::map<std::string, std::string>{}, TELQ_PYTHON3);
        process_->readUntil([](const std::string& o) { return o.find('\n') != std::string::npos; });
        if (const auto at = process_->out().find("listening "); at != std::string::npos)
            port_ = std::stoi(process_->out().substr(at + 10));
    }
    int port() const { return port_; }
    std::vector<Json> received() const {
        std::vector<fs::path> files;
        if (fs::exists(out_))
            for (const auto& e : fs::directory_iterator(out_))
                if (e.path().extension() == ".json")
                    files.push_back(e.path());
        std::sort(files.begin(), files.end());
        std::vector<Json> all;
        for (const fs::path& p : files)
            all.push_back(Json::parse(test::readFile(p)));
        return all;
    }

private:
    std::string out_;
    std::unique_ptr<ToolProcess> process_;
    int port_ = 0;
};

// The webhook's alerts as "<recorder> <condition> <state>".
std::vector<std::string> alertsOf(const Receiver& hook) {
    std::vector<std::string> out;
    for (const Json& r : hook.received()) {
        const Json body = Json::parse(r.at("body").get<std::string>());
        out.push_back(body.at("recorder").get<std::string>() + " " +
                      body.at("condition").get<std::string>() + " " +
                      body.at("state").get<std::string>());
    }
    return out;
}

std::size_t countOf(const std::vector<std::string>& all, const std::string& one) {
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), one));
}

// A call into the line with the far party only: `words`, then `silence` seconds of nothing.
std::string farPartyOnly(const TempDir& dir, const std::string& words, int silence) {
    const std::string speech = dir / "speech.wav", call = dir / "call.wav";
    EXPECT_EQ(std::system(("espeak-ng -v en -s 150 -w " + speech + " '" + words + "'").c_str()), 0);
    EXPECT_EQ(std::system(("sox " + speech + " -r 8000 -b 16 " + call + " remix 1 0 pad 0.5 " +
                           std::to_string(silence))
                              .c_str()),
              0);
    return call;
}

std::string pc() {
    return archive::thisPcName();
}

TEST(WatchedRecorders, EachConditionOfARealRecorderBeginsAndClearsAndIsSentOnce) {
    if (::access(TELQ_PYTHON3, X_OK) != 0 ||
        std::system((std::string(TELQ_PYTHON3) + " -c 'import aiosmtpd' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "python3-aiosmtpd is needed";
    TempDir dir;
    const std::string exe = test::installRecorder(dir, "telq-recorder", TELQ_RECORDER_BIN);
    test::writeFile(dir / "bin/telq-recorder.ini",
                    "[DevInfoRecCond]\r\nRecMode=0\r\nRecTimesMin=2\r\nRecStopInterval=2\r\n"
                    "[Status]\r\nHeartbeatSec=2\r\n");
    const std::vector<std::string> env = test::recorderEnvironment(dir);
    const std::string save = dir / "home/TELQ";
    fs::create_directories(save + "/" + std::string(archive::kRecordersFolder));

    // A second recorder of the office, reporting as it should.
    archive::RecorderStatus other;
    other.pc = "desk-2";
    other.extension = "202";
    other.time = archive::isoLocalTime(std::time(nullptr));
    other.started = other.time;
    other.seq = 1;
    other.heartbeatSec = 3600;
    other.adapter = true;
    test::writeFile(save + "/.telq/recorders/desk-2.json", archive::toJson(other));

    Receiver smtp("smtp_receiver.py", dir / "mails");
    Receiver hook("webhook_receiver.py", dir / "hooks");
    ASSERT_GT(smtp.port(), 0);
    ASSERT_GT(hook.port(), 0);
    const int port = freePort();
    const std::string conf = dir / "telq-archive.conf";
    test::writeFile(conf, "[Archive]\nFolder=" + save + "\nListen=127.0.0.1\nPort=" +
                              std::to_string(port) + "\nState=" + (dir / "state") +
                              "\nTLS=no\nMetrics=yes\n"
                              "[Alerts]\nMailTo=kanri@example.jp\nMailFrom=telq@example.jp\n"
                              "Smtp=smtp://127.0.0.1:" +
                              std::to_string(smtp.port()) +
                              "\nWebhook=http://127.0.0.1:" + std::to_string(hook.port()) +
                              "/hook\nMinIntervalSec=0\nRetrySec=1\nRetryMaxSec=2\n"
                              "OneLaneCalls=1\nOneLaneSeconds=2\n");
    ToolProcess serve({"serve", "--config", conf}, {{"TZ", "Asia/Tokyo"}}, TELQ_ARCHIVE_BIN);
    ASSERT_TRUE(serve.readUntil([](const std::string& o) {
        return o.find("serving ") != std::string::npos;
    })) << serve.err();

    auto metrics = [&] { return test::get(port, "/metrics").body; };
    auto series = [&](const std::string& name, const std::string& condition = {}) {
        std::string labels = "{pc=\"" + pc() + "\"";
        const std::string page = metrics();
        // The extension label comes after pc; the condition after both.
        const auto at = page.find(name + labels);
        if (at == std::string::npos)
            return std::optional<double>();
        std::string line = page.substr(at, page.find('\n', at) - at);
        if (!condition.empty()) {
            const std::string want = "condition=\"" + condition + "\"";
            for (auto from = page.find(name + labels); from != std::string::npos;
                 from = page.find(name + labels, from + 1)) {
                line = page.substr(from, page.find('\n', from) - from);
                if (line.find(want) != std::string::npos)
                    break;
            }
            if (line.find(want) == std::string::npos)
                return std::optional<double>();
        }
        return std::optional<double>(std::stod(line.substr(line.rfind(' ') + 1)));
    };
    auto holds = [&](const std::string& condition) {
        return series("telq_recorder_condition", condition) == 1.0;
    };
    auto forget = [&] {
        ::shm_unlink("/CasaLumina");
        fs::remove(dir / "run/telq-recorder.sock");
    };
    auto up = [&] {
        return waitFor([&] {
            return fs::exists(dir / "run/telq-recorder.sock") &&
                   test::monitorsTheLine(test::recorderBlock());
        });
    };

    forget();
    auto recorder = std::make_unique<Process>(exe, env, dir / "1.err");
    ASSERT_TRUE(up()) << test::readFile(dir / "1.err");
    ASSERT_TRUE(waitFor([&] { return series("telq_recorder_up") == 1.0; }))
        << metrics() << serve.err();

    // 1. A call of one party only: its near lane carries no voice.
    const std::string call =
        farPartyOnly(dir, "Hello, this is a call where only one side talks.", 4);
    ASSERT_EQ(std::system((kLine + " play " + call).c_str()), 0);
    ASSERT_TRUE(waitFor([&] { return holds("one_lane"); })) << metrics() << serve.err();

    // 2. The adapter pulled out: the recorder says so in its record while its box waits.
    struct Reattach {
        std::string line;
        ~Reattach() { std::system((line + " attach >/dev/null 2>&1").c_str()); }
    } reattach{kLine};
    ASSERT_EQ(std::system((kLine + " remove").c_str()), 0);
    ASSERT_TRUE(waitFor([&] { return holds("adapter"); })) << metrics() << serve.err();

    // 3. Killed: no record comes any more, and after three beats it is silent.
    recorder->stop();
    ASSERT_TRUE(waitFor([&] { return holds("silent"); })) << metrics() << serve.err();
    EXPECT_EQ(series("telq_recorder_up"), 0.0);
    {
        ToolProcess health({"health", "--config", conf}, {{"TZ", "Asia/Tokyo"}}, TELQ_ARCHIVE_BIN);
        EXPECT_EQ(health.finish(), 2) << health.out() << health.err();
        EXPECT_EQ(health.out().rfind("CRITICAL - ", 0), 0u) << health.out();
        EXPECT_NE(health.out().find("recorders=2 silent=1 adapter=1"), std::string::npos)
            << health.out();
        std::printf("health while silent: %s", health.out().c_str());
    }
    const std::string page = metrics();
    if (auto checked = test::promtoolCheck(page, dir.path().string())) {
        EXPECT_EQ(checked->first, 0) << checked->second;
    }
    EXPECT_NE(page.find("telq_recorder_up{pc=\"desk-2\",extension=\"202\"} 1"), std::string::npos)
        << page;

    // 4. Plugged back in and started again: what held clears.
    ASSERT_EQ(std::system((kLine + " attach").c_str()), 0);
    forget();
    recorder = std::make_unique<Process>(exe, env, dir / "2.err");
    ASSERT_TRUE(up()) << test::readFile(dir / "2.err");
    ASSERT_TRUE(waitFor([&] { return !holds("silent") && !holds("adapter"); }))
        << metrics() << serve.err();

    // Each beginning and clearing went to the webhook once, and by mail once.
    const std::string me = pc();
    std::vector<std::string> want = {me + " one_lane begin", me + " adapter begin",
                                     me + " silent begin", me + " silent clear",
                                     me + " adapter clear"};
    ASSERT_TRUE(waitFor([&] {
        const auto got = alertsOf(hook);
        return std::all_of(want.begin(), want.end(),
                           [&](const std::string& w) { return countOf(got, w) >= 1; });
    })) << ::testing::PrintToString(alertsOf(hook));
    ASSERT_TRUE(waitFor([&] { return smtp.received().size() >= want.size(); }));
    std::this_thread::sleep_for(3s); // a second copy of any would have come by now
    const auto got = alertsOf(hook);
    for (const std::string& w : want)
        EXPECT_EQ(countOf(got, w), 1u) << w << " in " << ::testing::PrintToString(got);
    for (const std::string& g : got)
        EXPECT_EQ(g.rfind(me + " ", 0), 0u) << "desk-2 raised nothing: " << g;
    const auto mails = smtp.received();
    EXPECT_EQ(mails.size(), got.size());
    for (const Json& mail : mails) {
        const std::string body = mail.at("body").get<std::string>();
        EXPECT_NE(body.find("録音機 " + me), std::string::npos) << body;
        EXPECT_NE(body.find("http://127.0.0.1:" + std::to_string(port) + "/recorders"),
                  std::string::npos)
            << body;
    }
    // For the record of what an administrator receives: the first mail and the first webhook.
    std::printf("mail: %s\n%s\nwebhook: %s\n", mails.front().at("subject").dump().c_str(),
                mails.front().at("body").get<std::string>().c_str(),
                hook.received().front().at("body").get<std::string>().c_str());
}

} // namespace
} // namespace telq
