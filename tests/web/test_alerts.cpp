// The alerts against real receivers on loopback: a mail server (Python's aiosmtpd, with AUTH, over
// plain text, STARTTLS and TLS) and a webhook receiver (Python's http.server, over HTTP and
// HTTPS), both started by the test and saving what they receive. What a receiver took in is
// read back decoded: the mail's subject and body in Japanese, the webhook's JSON. Then the
// outbox: a receiver down at first, one that refuses, a sender and the service restarted with
// alerts waiting; the interval per recorder and condition; settings refused at start.
// ToolProcess runs telq-host unless told otherwise; here it runs python3 and telq-archive.
#define TELQ_HOST_BIN TELQ_ARCHIVE_BIN
#include "host/ToolProcess.h"
#include "support/TempDir.h"
#include "web/Alerts.h"
#include "web/TlsCertificate.h"
#include "web/Users.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace telq::web {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ToolProcess;
using namespace std::chrono_literals;

constexpr std::time_t kNoon = 1797217200; // 2026-12-14 12:00:00 JST
// Written to the credentials file and expected by the mail receiver; the tests also search the log
// and the refusal texts for it, where it must not appear.
constexpr const char* kPassword = "S3cret-pass-for-smtp";
// The path of a webhook can itself be the secret, so the receiver must get it in full while the
// log must show no part of it.
constexpr const char* kSecretPath = "/hook/SECRET-TOKEN-8f2a";
// Given to the sender as the page to link. The part after the last slash matters: an alert about a
// ledger finding replaces it with "verify".
constexpr const char* kPage = "https://archive.example.jp:8443/recorders";

const std::string kReceivers = std::string(TELQ_TEST_SOURCE_DIR) + "/receivers/";

// An empty path counts as no Python; otherwise the file has to exist and be executable for this
// user.
bool havePython() {
    return std::string(TELQ_PYTHON3).size() > 0 && ::access(TELQ_PYTHON3, X_OK) == 0;
}

// Asks Python itself by importing the module in a short-lived process, so the answer holds for the
// very interpreter that will run the receiver; exit code 0 means it is there.
bool haveAiosmtpd() {
    if (!havePython())
        return false;
    ToolProcess p({"-c", "import aiosmtpd"}, {}, TELQ_PYTHON3);
    return p.finish() == 0;
}

// Binds to port 0 on loopback, so the system picks a free port, and reads the choice back with
// getsockname(). The socket is closed before returning so that a receiver or service can bind the
// port later; until one does, connections to it are expected to fail, which the tests with an
// absent receiver build on.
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

// Polls every 50 ms and asks done() before looking at the clock, so a condition that already holds
// costs no wait and is checked at least once even with a limit of 0. The steady clock keeps the
// limit right when the system time is changed.
template <typename Done> bool waitUntil(Done done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// One of the receivers in tests/web/receivers, saving what it takes in into `out`.
class Receiver {
public:
    Receiver(const std::string& script, const std::string& out, std::vector<std::string> args)
        : out_(out) {
        // The script's path and --out go in front of the caller's options, because Python takes
        // its first argument as the script and hands the rest to it.
        args.insert(args.begin(), {kReceivers + script, "--out", out});
        process_ =
            std::make_unique<ToolProcess>(args, std::map<std::string, std::string>{}, TELQ_PYTHON3);
        // The receiver prints a line once it listens; waiting for the whole line keeps a port
        // number from being read half-written.
        const bool up = process_->readUntil(
            [](const std::string& o) { return o.find('\n') != std::string::npos; });
        EXPECT_TRUE(up) << process_->err();
        // The number follows "listening ", which is 10 characters long. If the line never came or
        // reads otherwise, port_ stays 0, and a test that needs the port can assert on it.
        if (const auto at = process_->out().find("listening "); up && at != std::string::npos)
            port_ = std::stoi(process_->out().substr(at + 10));
    }
    int port() const { return port_; }

    // What it accepted, in order.
    std::vector<Json> received() const {
        std::vector<fs::path> files;
        // A receiver may keep other files beside the messages, such as the count in "refused", so
        // only .json files are taken.
        for (const fs::path& p : test::filesIn(out_))
            if (p.extension() == ".json")
                files.push_back(p);
        // The order of arrival is taken from the file names, since a folder listing promises none;
        // the receivers have to name their files so that they sort that way.
        std::sort(files.begin(), files.end());
        std::vector<Json> out;
        for (const fs::path& p : files)
            out.push_back(Json::parse(test::readFile(p)));
        return out;
    }
    // Satisfied by count or more. A test that must rule out a repeated message compares the exact
    // number afterwards.
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = 20s) const {
        return waitUntil([&] { return received().size() >= count; }, limit);
    }

private:
    std::string out_;
    std::unique_ptr<ToolProcess> process_;
    // 0 means that the receiver did not report a port.
    int port_ = 0;
};

// The service's log as the sender writes it.
class LogLines {
public:
    // The returned function keeps a pointer to this object, so the object must outlive the sender
    // that logs through it; in the fixture it is a member, while the senders are locals of the
    // tests. It locks because the sender may log from a thread of its own while the test reads.
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    // Hands out a copy made under the lock, so all() and count() can walk through the lines
    // without holding it and without calling back into a locked mutex.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::string all() const {
        std::string out;
        for (const std::string& l : lines())
            out += l + "\n";
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Counts the lines that contain part, not its occurrences: a line with two of them adds 1.
    std::size_t count(const std::string& part) const {
        std::size_t n = 0;
        for (const std::string& l : lines())
            n += l.find(part) != std::string::npos;
        return n;
    }
    bool waitFor(const std::string& part, std::size_t times = 1,
                 std::chrono::milliseconds limit = 20s) const {
        return waitUntil([&] { return count(part) >= times; }, limit);
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Since is when the condition began and at is when this change was noticed. A clear keeps the
// since of its begin: a silence from 12:00 that ends at 12:30 has since 12:00 and at 12:30, and
// the alert shows both times.
ConditionChange change(const std::string& pc, Condition c, bool begins, std::time_t since,
                       std::time_t at, const std::string& text = "") {
    ConditionChange ch;
    ch.pc = pc;
    ch.condition = c;
    ch.begins = begins;
    ch.since = since;
    ch.at = at;
    ch.text = text;
    return ch;
}

// The receiver saves headers as pairs of name and value. The first one with exactly this name is
// returned, upper and lower case being distinct, and a missing header gives an empty text.
std::string header(const Json& mail, const std::string& name) {
    for (const Json& h : mail.at("headers"))
        if (h.at(0).get<std::string>() == name)
            return h.at(1).get<std::string>();
    return {};
}

class AlertFixture : public ::testing::Test {
protected:
    // Mails and webhook posts state times in the local zone, so it is set before a sender exists;
    // the outbox also needs its state folder made first.
    void SetUp() override {
        ::setenv("TZ", "Asia/Tokyo", 1);
        ::tzset();
        ASSERT_EQ(makeStateFolder(state()), "");
    }
    std::string state() const { return dir / "state"; }

    // Settings for tests that should not wait: no interval between alerts, and a first retry after
    // 1 s that can grow to 2 s at most.
    static AlertSettings quick() {
        AlertSettings a;
        a.minIntervalSec = 0;
        a.retrySec = 1;
        a.retryMaxSec = 2;
        return a;
    }
    // Starts a sender on the test's state folder. Calling it again after the first sender is gone
    // acts as a restart, because the new one finds the outbox left there. The error is checked
    // with EXPECT since ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<AlertSender> start(const AlertSettings& settings) {
        AlertSetup setup;
        setup.settings = settings;
        setup.stateDir = state();
        setup.pageUrl = kPage;
        setup.log = log.sink();
        auto sender = std::make_unique<AlertSender>(setup);
        const std::string error = sender->start();
        EXPECT_EQ(error, "");
        return sender;
    }
    // The mode is set explicitly after writing, so it does not depend on the umask: 0600 is
    // accepted, and 0644 serves the test of a refusal.
    std::string credentialsFile(mode_t mode) {
        const std::string path = dir / "smtp.credentials";
        test::writeFile(path, std::string("username=alerts\npassword=") + kPassword + "\n");
        ::chmod(path.c_str(), mode);
        return path;
    }
    // A self-signed certificate for 127.0.0.1 and localhost: its PEM file, the key's beside it.
    std::string certificate() {
        // With no certificate and key named, loadCertificate() makes a pair in this folder. Both
        // names are listed because the receivers are reached by address as well as by name.
        const std::string certDir = dir / "cert";
        fs::create_directories(certDir);
        const TlsCertificate made = loadCertificate("", "", certDir, "localhost,127.0.0.1");
        EXPECT_EQ(made.error, "");
        return madeCertificatePath(certDir);
    }
    // The argument is not used: the made key lies in the same folder whatever the certificate's
    // path, so certificate() has to be called first.
    std::string keyOf(const std::string&) { return madeKeyPath(dir / "cert"); }

    test::TempDir dir;
    LogLines log;
};

// With receivers, which are Python programs.
class Alerts : public AlertFixture {
protected:
    // The fixture's own SetUp() comes first, and a skip issued here keeps the test's body from
    // running at all.
    void SetUp() override {
        AlertFixture::SetUp();
        if (!havePython())
            GTEST_SKIP() << "python3 is not installed";
    }
};

using AlertSettingsCheck = AlertFixture;
using AlertOutboxFile = AlertFixture;
using AlertMail = Alerts;
using AlertWebhook = Alerts;
using AlertOutbox = Alerts;
using AlertRateLimit = Alerts;

// A mail to each MailTo, over each way to the server, with the credentials' user logged in.
TEST_F(AlertMail, SaysWhichPcWhatSinceWhenAndLinksThePageInJapanese) {
    if (!haveAiosmtpd())
        GTEST_SKIP() << "python3-aiosmtpd is not installed";
    // Plays two parts: the receiver presents it, and the sender is given it as CaFile, without
    // which a self-signed certificate would be refused.
    const std::string cert = certificate();
    // With "starttls" the address still says smtp, because the connection begins in plain text and
    // is then upgraded; only TLS from the first byte uses smtps. overTls is what the receiver must
    // have seen when the mail came in.
    struct Case {
        const char* name;
        const char* tls; // the receiver's
        const char* scheme;
        bool overTls;
    } cases[] = {
        {"plain text on loopback", "none", "smtp", false},
        {"STARTTLS, required by the server", "starttls", "smtp", true},
        {"TLS from the start", "implicit", "smtps", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counts at the end of the loop are for one case, so the lines of the case before are
        // dropped.
        log.clear();
        const std::string out = dir / (std::string("mail-") + c.tls);
        Receiver smtp("smtp_receiver.py", out,
                      {"--tls", c.tls, "--cert", cert, "--key", keyOf(cert), "--user", "alerts",
                       "--password", kPassword});
        ASSERT_GT(smtp.port(), 0);
        // Each case reports the same condition with the same since. An outbox kept from the case
        // before would remember it as already sent, and no mail would go.
        fs::remove_all(state());
        ASSERT_EQ(makeStateFolder(state()), "");
        AlertSettings a = quick();
        // Two recipients, so each change makes two mails: 2 after the begin and 4 after the clear.
        a.mailTo = {"kanri@example.jp", "boss@example.jp"};
        a.mailFrom = "telq@example.jp";
        a.smtp = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(smtp.port());
        a.smtpCredentials = credentialsFile(0600);
        a.caFile = cert;
        auto sender = start(a);
        sender->notify(change("PC-01", Condition::Silent, true, kNoon, kNoon + 180,
                              "状態記録が3分間届いていません"));
        // The begin's mails have to be in before the clear is reported; that puts them at 0 and 1
        // and the clear's at 2 and 3.
        ASSERT_TRUE(smtp.waitFor(2)) << log.all();
        sender->notify(change("PC-01", Condition::Silent, false, kNoon, kNoon + 1800));
        ASSERT_TRUE(smtp.waitFor(4)) << log.all();
        const std::vector<Json> mails = smtp.received();
        ASSERT_EQ(mails.size(), 4u);

        std::vector<std::string> recipients;
        for (const Json& m : mails) {
            EXPECT_EQ(m.at("mail_from"), "telq@example.jp");
            // Each mail goes to a single recipient, who is also the only one named in To, so the
            // two do not learn of each other.
            ASSERT_EQ(m.at("rcpt_tos").size(), 1u);
            recipients.push_back(m.at("rcpt_tos").at(0));
            EXPECT_EQ(header(m, "To"), m.at("rcpt_tos").at(0).get<std::string>());
            EXPECT_EQ(m.at("login"), "alerts");
            EXPECT_EQ(m.at("tls"), c.overTls);
            // MIME as mail programs read it: an encoded subject, UTF-8 text, a date, an id.
            const std::string raw = m.at("raw");
            // Looked for in the raw text, because the subject the receiver saves is already
            // decoded and would not show whether it had been encoded.
            EXPECT_NE(raw.find("\r\nSubject: =?UTF-8?B?"), std::string::npos) << raw;
            EXPECT_EQ(m.at("content_type"), "text/plain");
            EXPECT_EQ(m.at("charset"), "utf-8");
            EXPECT_EQ(header(m, "MIME-Version"), "1.0");
            EXPECT_NE(header(m, "Date"), "");
            // The part after the @ is the domain of MailFrom.
            EXPECT_NE(header(m, "Message-ID").find("@example.jp>"), std::string::npos);
        }
        // Which of the two recipients is served first is left open, so the list is sorted before
        // it is compared.
        std::sort(recipients.begin(), recipients.end());
        EXPECT_EQ(recipients, (std::vector<std::string>{"boss@example.jp", "boss@example.jp",
                                                        "kanri@example.jp", "kanri@example.jp"}));
        // Mails 0 and 2 belong to different changes, so their ids must differ even though the
        // recorder and the condition are the same.
        EXPECT_NE(header(mails[0], "Message-ID"), header(mails[2], "Message-ID"));

        const std::string beginBody = mails[0].at("body");
        EXPECT_EQ(mails[0].at("subject"), "TEL-Q 録音機 PC-01: 応答なし(発生)");
        EXPECT_NE(beginBody.find("録音機 PC-01 で「応答なし」が発生しました。"), std::string::npos)
            << beginBody;
        EXPECT_NE(beginBody.find("PC: PC-01\n"), std::string::npos) << beginBody;
        EXPECT_NE(beginBody.find("発生: 2026-12-14 12:00:00 JST"), std::string::npos) << beginBody;
        EXPECT_NE(beginBody.find("詳細: 状態記録が3分間届いていません"), std::string::npos);
        EXPECT_NE(beginBody.find(std::string("録音機の一覧: ") + kPage), std::string::npos);
        const std::string clearBody = mails[2].at("body");
        EXPECT_EQ(mails[2].at("subject"), "TEL-Q 録音機 PC-01: 応答なし(解消)");
        EXPECT_NE(clearBody.find("の「応答なし」が解消しました。"), std::string::npos) << clearBody;
        EXPECT_NE(clearBody.find("発生: 2026-12-14 12:00:00 JST"), std::string::npos);
        EXPECT_NE(clearBody.find("解消: 2026-12-14 12:30:00 JST"), std::string::npos);

        // Each change and each mail in the log; never the password.
        EXPECT_EQ(log.count("alert: PC-01 silent begins"), 1u) << log.all();
        // One for the begin and one for the clear, counted for this recipient alone.
        EXPECT_EQ(log.count("alert sent (mail to kanri@example.jp)"), 2u) << log.all();
        EXPECT_EQ(log.all().find(kPassword), std::string::npos);
        sender.reset();
    }
}

// A PC's name with line breaks cannot add a header or a recipient, nor a line to the log.
TEST_F(AlertMail, APcNameWithLineBreaksAddsNoHeaderRecipientOrLogLine) {
    if (!haveAiosmtpd())
        GTEST_SKIP() << "python3-aiosmtpd is not installed";
    Receiver smtp("smtp_receiver.py", dir / "mail", {});
    Receiver hook("webhook_receiver.py", dir / "hook", {});
    AlertSettings a = quick();
    a.mailTo = {"kanri@example.jp"};
    a.mailFrom = "telq@example.jp";
    a.smtp = "smtp://127.0.0.1:" + std::to_string(smtp.port());
    a.webhook = "http://127.0.0.1:" + std::to_string(hook.port()) + "/hook";
    auto sender = start(a);
    // In a header, the first line break would end the subject and start a Bcc line, and the empty
    // line after it would end the headers and begin the body.
    const std::string forged = "PC-01\r\nBcc: victim@example.com\r\n\r\nforged body";
    // The detail text carries a line break too, since it reaches the mail by another way than the
    // name.
    sender->notify(change(forged, Condition::Adapter, true, kNoon, kNoon, "line\r\nX-Extra: 1"));
    ASSERT_TRUE(smtp.waitFor(1)) << log.all();
    ASSERT_TRUE(hook.waitFor(1)) << log.all();

    const Json mail = smtp.received().at(0);
    EXPECT_EQ(mail.at("rcpt_tos"), Json::array({"kanri@example.jp"}));
    for (const Json& h : mail.at("headers"))
        EXPECT_TRUE(h.at(0) != "Bcc" && h.at(0) != "X-Extra") << h.dump();
    const std::string subject = mail.at("subject");
    EXPECT_EQ(subject.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(subject, "TEL-Q 録音機 PC-01??Bcc: victim@example.com????forged body: "
                       "アダプタなし(発生)");
    const std::string body = mail.at("body");
    EXPECT_NE(body.find("PC: PC-01??Bcc: victim@example.com????forged body\n"), std::string::npos)
        << body;
    EXPECT_NE(body.find("詳細: line??X-Extra: 1\n"), std::string::npos) << body;

    // The JSON carries the name as the recorder gave it, escaped; its text line is plain.
    const Json posted = Json::parse(hook.received().at(0).at("body").get<std::string>());
    // The body was parsed from JSON, which turns the escapes back into line breaks; equality shows
    // that nothing was replaced in this field, unlike in the text meant for people.
    EXPECT_EQ(posted.at("recorder"), forged);
    EXPECT_EQ(posted.at("text").get<std::string>().find_first_of("\r\n"), std::string::npos);

    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
}

// One POST per change, with its fields; the log names the receiver without its secret path.
TEST_F(AlertWebhook, OnePostPerChangeWithItsFields) {
    Receiver hook("webhook_receiver.py", dir / "hook", {});
    AlertSettings a = quick();
    a.webhook = "http://127.0.0.1:" + std::to_string(hook.port()) + kSecretPath;
    auto sender = start(a);
    sender->notify(change("PC-01", Condition::Silent, true, kNoon, kNoon + 180, "状態記録なし"));
    sender->notify(change("PC-02", Condition::OneLane, true, kNoon + 60, kNoon + 60));
    sender->notify(change("PC-01", Condition::Silent, false, kNoon, kNoon + 1800));
    ASSERT_TRUE(hook.waitFor(3)) << log.all();
    // The receiver saves a post before the sender has dealt with its answer. Waiting for an empty
    // outbox makes sure that nothing is left to be sent a second time when the posts are counted.
    ASSERT_TRUE(waitUntil([&] { return sender->waiting() == 0; }));
    const std::vector<Json> posts = hook.received();
    ASSERT_EQ(posts.size(), 3u);
    // For the clear, since repeats the begin's 12:00 and at is 12:30. The words stop after 発生 or
    // 解消 because the post's text goes on inside the parentheses.
    struct Expected {
        const char* recorder;
        const char* condition;
        const char* state;
        const char* since;
        const char* at;
        const char* words;
    } expected[] = {
        {"PC-01", "silent", "begin", "2026-12-14T12:00:00.000+09:00",
         "2026-12-14T12:03:00.000+09:00", "PC-01: 応答なし(発生"},
        {"PC-02", "one_lane", "begin", "2026-12-14T12:01:00.000+09:00",
         "2026-12-14T12:01:00.000+09:00", "PC-02: 片側無音(発生"},
        {"PC-01", "silent", "clear", "2026-12-14T12:00:00.000+09:00",
         "2026-12-14T12:30:00.000+09:00", "PC-01: 応答なし(解消"},
    };
    // A set, so an id used twice would leave fewer than three.
    std::set<std::string> ids;
    for (std::size_t i = 0; i < posts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(posts[i].at("path"), kSecretPath);
        EXPECT_EQ(posts[i].at("headers").value("Content-Type", ""),
                  "application/json; charset=utf-8");
        const Json j = Json::parse(posts[i].at("body").get<std::string>());
        EXPECT_EQ(j.at("recorder"), expected[i].recorder);
        EXPECT_EQ(j.at("condition"), expected[i].condition);
        EXPECT_EQ(j.at("state"), expected[i].state);
        EXPECT_EQ(j.at("since"), expected[i].since);
        EXPECT_EQ(j.at("at"), expected[i].at);
        EXPECT_NE(j.at("text").get<std::string>().find(expected[i].words), std::string::npos)
            << j.at("text");
        EXPECT_EQ(j.at("page"), kPage);
        ids.insert(j.at("id").get<std::string>());
    }
    EXPECT_EQ(ids.size(), 3u);
    // The log may name the scheme, host and port, which is enough to tell receivers apart; the
    // path after them must stay out.
    EXPECT_NE(log.all().find("webhook http://127.0.0.1:" + std::to_string(hook.port())),
              std::string::npos)
        << log.all();
    EXPECT_EQ(log.all().find("SECRET-TOKEN"), std::string::npos) << log.all();
}

// A receiver that is not there at first, and one that answers 503: the alert goes once it can,
// after waits that double up to RetryMaxSec.
TEST_F(AlertWebhook, AReceiverDownAtFirstOrRefusingGetsItAfterTheBackOff) {
    // Nothing listens here yet, so the first attempts fail at the connection.
    const int port = freePort();
    AlertSettings a = quick();
    a.webhook = "http://127.0.0.1:" + std::to_string(port) + "/hook";
    auto sender = start(a);
    sender->notify(change("PC-01", Condition::Disk, true, kNoon, kNoon));
    // Three failures show the whole pattern: the waits are 1 s, then 2 s, then a doubled 4 s that
    // is cut to RetryMaxSec = 2. That makes one line with 1 s and two with 2 s.
    ASSERT_TRUE(log.waitFor("alert not sent", 3)) << log.all();
    EXPECT_EQ(log.count("tried again in 1 s"), 1u) << log.all();
    EXPECT_EQ(log.count("tried again in 2 s"), 2u) << log.all(); // capped
    EXPECT_EQ(sender->waiting(), 1u);
    // Started on the port the sender has been trying all along; the alert has to arrive by the
    // next retry, without being reported again.
    Receiver hook("webhook_receiver.py", dir / "hook", {"--port", std::to_string(port)});
    ASSERT_EQ(hook.port(), port);
    ASSERT_TRUE(hook.waitFor(1, 10s)) << log.all();
    EXPECT_TRUE(log.waitFor("tries"));
    EXPECT_EQ(Json::parse(hook.received().at(0).at("body").get<std::string>()).at("condition"),
              "disk");
    // The first sender has to be gone before another starts, as both would work on the same state
    // folder.
    sender.reset();

    // Unlike the absent receiver, this one takes the connection and answers the first two posts
    // with 503, so an answer other than success has to keep the alert waiting as well.
    Receiver refusing("webhook_receiver.py", dir / "refusing", {"--fail", "2"});
    a.webhook = "http://localhost:" + std::to_string(refusing.port()) + "/hook";
    sender = start(a);
    sender->notify(change("PC-02", Condition::Save, true, kNoon, kNoon));
    ASSERT_TRUE(refusing.waitFor(1, 10s)) << log.all();
    // The receiver's own count of refusals, which must agree with the two 503 lines in the log.
    EXPECT_EQ(test::readFile(dir / "refusing/refused"), "2");
    EXPECT_EQ(log.count("the receiver answered HTTP 503"), 2u) << log.all();
    EXPECT_EQ(log.count("alert sent (the webhook http://localhost:" +
                        std::to_string(refusing.port()) + "): PC-02 save begins"),
              1u)
        << log.all();
}

// HTTPS: a receiver whose certificate no authority vouches for gets nothing; with CaFile naming
// its certificate the same alert goes.
TEST_F(AlertWebhook, HttpsReceiversCertificateIsVerified) {
    const std::string cert = certificate();
    Receiver hook("webhook_receiver.py", dir / "hook", {"--cert", cert, "--key", keyOf(cert)});
    AlertSettings a = quick();
    a.webhook = "https://127.0.0.1:" + std::to_string(hook.port()) + "/hook";
    auto sender = start(a);
    sender->notify(change("PC-01", Condition::Clock, true, kNoon, kNoon));
    // Waits for a second failure, so the sender is seen to retry and still deliver nothing.
    ASSERT_TRUE(log.waitFor("alert not sent", 2)) << log.all();
    // The reason in the log has to name the certificate, so that it is not mistaken for a receiver
    // that is down.
    EXPECT_NE(log.all().find("certificate"), std::string::npos) << log.all();
    EXPECT_TRUE(hook.received().empty());
    sender.reset();

    a.caFile = cert;
    // No change is reported to this sender: what arrives is the alert the first one left in the
    // outbox, so only the CaFile setting has made the difference.
    sender = start(a);
    ASSERT_TRUE(hook.waitFor(1)) << log.all();
    ASSERT_TRUE(waitUntil([&] { return sender->waiting() == 0; }));
    EXPECT_EQ(hook.received().size(), 1u);
}

// What no receiver had accepted is in alerts.json (0600) and goes after a restart, once: mail and
// webhook both through the outbox; a change the monitor reports again after the restart is not
// sent again.
TEST_F(AlertOutbox, WhatWasNotAcceptedIsSentAfterARestartOnce) {
    // Without aiosmtpd the test still runs with the webhook alone, which is why the expected
    // counts below are 2 or 1.
    const bool mail = haveAiosmtpd();
    const int smtpPort = freePort(), hookPort = freePort();
    AlertSettings a = quick();
    a.webhook = "http://127.0.0.1:" + std::to_string(hookPort) + "/hook";
    if (mail) {
        a.mailTo = {"kanri@example.jp"};
        a.mailFrom = "telq@example.jp";
        a.smtp = "smtp://127.0.0.1:" + std::to_string(smtpPort);
    }
    const ConditionChange silent = change("PC-01", Condition::Silent, true, kNoon, kNoon + 180);
    {
        auto sender = start(a);
        sender->notify(silent);
        // One failure for each way: mail and webhook are queued and tried separately, so either
        // may be delivered while the other waits.
        ASSERT_TRUE(log.waitFor("alert not sent", mail ? 2 : 1)) << log.all();
        EXPECT_EQ(sender->waiting(), mail ? 2u : 1u);
    }
    struct stat st {};
    ASSERT_EQ(::stat(alertQueuePath(state()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Json saved = Json::parse(test::readFile(alertQueuePath(state())));
    ASSERT_EQ(saved.at("queue").size(), mail ? 2u : 1u) << saved.dump();
    // Kept to show later that the restarted sender posts the same id and does not make a new one.
    const std::string id = saved.at("queue").at(0).at("id");

    Receiver hook("webhook_receiver.py", dir / "hook", {"--port", std::to_string(hookPort)});
    std::unique_ptr<Receiver> smtp;
    if (mail)
        smtp = std::make_unique<Receiver>(
            "smtp_receiver.py", dir / "mail",
            std::vector<std::string>{"--port", std::to_string(smtpPort)});
    {
        // Nothing is reported before the deliveries are awaited, so whatever arrives was read from
        // alerts.json.
        auto sender = start(a);
        ASSERT_TRUE(hook.waitFor(1)) << log.all();
        if (mail) {
            ASSERT_TRUE(smtp->waitFor(1)) << log.all();
        }
        ASSERT_TRUE(waitUntil([&] { return sender->waiting() == 0; }));
        // The same recorder, condition and since as the alert already delivered, which is what
        // tells a repeated report from a new begin.
        sender->notify(silent); // judged again after the restart: the same since
        EXPECT_TRUE(log.waitFor("already sent")) << log.all();
    }
    {
        // A third start finds nothing waiting, so a delivery is also struck from the file and not
        // only from memory.
        auto sender = start(a);
        EXPECT_EQ(sender->waiting(), 0u);
    }
    // Exactly one, after two restarts and a repeated report.
    ASSERT_EQ(hook.received().size(), 1u);
    const Json posted = Json::parse(hook.received().at(0).at("body").get<std::string>());
    EXPECT_EQ(posted.at("id"), id);
    EXPECT_EQ(posted.at("recorder"), "PC-01");
    if (mail) {
        ASSERT_EQ(smtp->received().size(), 1u);
        EXPECT_EQ(smtp->received().at(0).at("subject"), "TEL-Q 録音機 PC-01: 応答なし(発生)");
    }
}

// At most one alert per recorder and condition each MinIntervalSec: a begin goes at once, the
// changes after it within the interval fold into the latest, which goes when it has passed (and
// a flap back to what was sent goes not at all). Other recorders and conditions wait for none.
TEST_F(AlertRateLimit, OnePerRecorderAndConditionEachIntervalTheLatestAfterIt) {
    Receiver hook("webhook_receiver.py", dir / "hook", {});
    AlertSettings a = quick();
    a.minIntervalSec = 2;
    a.webhook = "http://127.0.0.1:" + std::to_string(hook.port()) + "/hook";
    auto sender = start(a);
    // Taken before the first report, and the other time after the fourth post has arrived, so the
    // difference cannot come out shorter than the interval the sender kept.
    const auto first = std::chrono::steady_clock::now();
    sender->notify(change("PC-01", Condition::Silent, true, kNoon, kNoon));
    // The first alert must have been accepted before the next changes come; from here on they are
    // compared with a begin that was sent.
    ASSERT_TRUE(hook.waitFor(1)) << log.all();
    // These three share the key of the alert just sent. The clear at +10 is held; the begin at +20
    // returns to the state last sent, so nothing is left to send; the clear at +30 is held again
    // and goes when the 2 s are over. That gives two "held until" lines and one "back as it was".
    sender->notify(change("PC-01", Condition::Silent, false, kNoon, kNoon + 10));
    sender->notify(change("PC-01", Condition::Silent, true, kNoon + 20, kNoon + 20));
    sender->notify(change("PC-01", Condition::Silent, false, kNoon + 20, kNoon + 30));
    // Another recorder, and then another condition of the first one: both have intervals of their
    // own and arrive ahead of the held clear.
    sender->notify(change("PC-02", Condition::Silent, true, kNoon, kNoon));
    sender->notify(change("PC-01", Condition::Adapter, true, kNoon, kNoon));
    ASSERT_TRUE(hook.waitFor(3)) << log.all();
    ASSERT_TRUE(hook.waitFor(4)) << log.all();
    const auto fourth = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return sender->waiting() == 0; }));
    const std::vector<Json> posts = hook.received();
    ASSERT_EQ(posts.size(), 4u);
    std::vector<std::string> seen;
    for (const Json& p : posts) {
        const Json j = Json::parse(p.at("body").get<std::string>());
        seen.push_back(j.at("recorder").get<std::string>() + " " +
                       j.at("condition").get<std::string>() + " " +
                       j.at("state").get<std::string>() + " " + j.at("at").get<std::string>());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "PC-01 silent begin 2026-12-14T12:00:00.000+09:00",
                        "PC-02 silent begin 2026-12-14T12:00:00.000+09:00",
                        "PC-01 adapter begin 2026-12-14T12:00:00.000+09:00",
                        "PC-01 silent clear 2026-12-14T12:00:30.000+09:00",
                    }));
    EXPECT_GE(fourth - first, 2s);
    EXPECT_EQ(log.count("held until"), 2u) << log.all();
    EXPECT_EQ(log.count("back as it was last sent within MinIntervalSec"), 1u) << log.all();
    // Every change in the log, sent or not.
    EXPECT_EQ(log.count("condition: PC-01 silent"), 3u) << log.all();
    // The begin that went at once and the last clear; the changes that were folded away appear
    // only as "condition:" lines.
    EXPECT_EQ(log.count("alert: PC-01 silent"), 2u) << log.all();
}

// A finding of the ledgers' verify is news of its own: one alert each, none held by the
// interval nor folded into another of the same recorder, and none keeps a later condition's alert
// waiting.
TEST_F(AlertRateLimit, EachLedgerFindingGoesAtOnceInAnAlertOfItsOwn) {
    Receiver hook("webhook_receiver.py", dir / "hook", {});
    AlertSettings a = quick();
    // An hour, far beyond the time the test waits, so a finding that was held would make it fail.
    a.minIntervalSec = 3600;
    a.webhook = "http://127.0.0.1:" + std::to_string(hook.port()) + "/hook";
    auto sender = start(a);
    // Recorder, condition, since and at are the same for all three and only the text differs;
    // still, none may be taken for a repeat of another.
    for (const char* what : {"missing (seq 3): a.wav", "altered (seq 5): b.wav", "gap (seq 8)"})
        sender->notify(change("PC-01", Condition::Ledger, true, kNoon, kNoon, what));
    sender->notify(change("PC-01", Condition::Silent, true, kNoon, kNoon));
    ASSERT_TRUE(hook.waitFor(4)) << log.all();
    ASSERT_TRUE(waitUntil([&] { return sender->waiting() == 0; }));
    std::vector<std::string> seen; // condition: text
    for (const Json& p : hook.received()) {
        const Json j = Json::parse(p.at("body").get<std::string>());
        seen.push_back(j.at("condition").get<std::string>() + ": " +
                       j.at("text").get<std::string>());
    }
    ASSERT_EQ(seen.size(), 4u);
    // The first text is how a finding's alert begins; the other three are the findings in the
    // order they were reported, so post i is compared with expected[i + 1].
    const char* expected[] = {"ledger: TEL-Q 録音機 PC-01: 台帳の検証", "missing (seq 3): a.wav",
                              "altered (seq 5): b.wav", "gap (seq 8)"};
    EXPECT_EQ(seen[0].find(expected[0]), 0u) << seen[0];
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[static_cast<std::size_t>(i)].rfind("ledger: ", 0), 0u);
        EXPECT_NE(seen[static_cast<std::size_t>(i)].find(expected[i + 1]), std::string::npos)
            << seen[static_cast<std::size_t>(i)];
    }
    EXPECT_EQ(seen[3].rfind("silent: ", 0), 0u) << seen[3];
    // A finding links the verify's page, a condition the recorders'.
    const std::vector<Json> posts = hook.received();
    // The page is built by replacing the last part of PageUrl: ".../recorders" becomes
    // ".../verify" on the same host and port.
    EXPECT_EQ(Json::parse(posts[0].at("body").get<std::string>()).at("page"),
              std::string(kPage).substr(0, std::string(kPage).rfind('/')) + "/verify");
    EXPECT_EQ(Json::parse(posts[3].at("body").get<std::string>()).at("page"), kPage);
    EXPECT_EQ(log.count("held until"), 0u) << log.all();
}

// Settings that cannot work are refused when the sender starts, saying which and why.
TEST_F(AlertSettingsCheck, SettingsThatCannotWorkAreRefusedAtStart) {
    // The content is valid, so the mode alone is the reason for the refusal.
    const std::string readable = credentialsFile(0644);
    struct Case {
        const char* name;
        std::function<void(AlertSettings&)> set;
        const char* says; // empty: accepted
    } cases[] = {
        {"http:// off loopback", [](AlertSettings& a) { a.webhook = "http://192.0.2.10/hook"; },
         "Webhook http://192.0.2.10 is refused: plain http:// goes only to a receiver on this"},
        {"http:// to a name", [](AlertSettings& a) { a.webhook = "http://hooks.example.jp/x"; },
         "use https://"},
        {"http:// to 127.0.0.7", [](AlertSettings& a) { a.webhook = "http://127.0.0.7:9/x"; }, ""},
        {"http:// to [::1]", [](AlertSettings& a) { a.webhook = "http://[::1]:9/x"; }, ""},
        {"http:// to localhost", [](AlertSettings& a) { a.webhook = "http://localhost:9/"; }, ""},
        {"https:// anywhere", [](AlertSettings& a) { a.webhook = "https://hooks.example.jp/x"; },
         ""},
        {"another scheme", [](AlertSettings& a) { a.webhook = "ftp://127.0.0.1/x"; },
         "is no web address"},
        {"mail without a server",
         [](AlertSettings& a) {
             // Both addresses are given, so the missing server is the only thing to complain
             // about; the other mail cases likewise change one thing.
             a.mailTo = {"kanri@example.jp"};
             a.mailFrom = "telq@example.jp";
         },
         "MailTo is set but Smtp is not"},
        {"a password in Smtp",
         [](AlertSettings& a) {
             a.mailTo = {"kanri@example.jp"};
             a.mailFrom = "telq@example.jp";
             a.smtp = "smtp://alerts:pw@mail.example.jp:587";
         },
         "put them in the file SmtpCredentials names"},
        {"a header in MailTo",
         [](AlertSettings& a) {
             a.mailTo = {"kanri@example.jp\r\nBcc: victim@example.com"};
             a.mailFrom = "telq@example.jp";
             a.smtp = "smtp://mail.example.jp:587";
         },
         "MailTo kanri@example.jp??Bcc: victim@example.com is no mail address"},
        {"no MailFrom",
         [](AlertSettings& a) {
             a.mailTo = {"kanri@example.jp"};
             a.smtp = "smtp://mail.example.jp:587";
         },
         "MailTo is set but MailFrom is not"},
        {"credentials others can read",
         [&](AlertSettings& a) {
             a.mailTo = {"kanri@example.jp"};
             a.mailFrom = "telq@example.jp";
             a.smtp = "smtps://mail.example.jp:465";
             a.smtpCredentials = readable;
         },
         "chmod 600"},
        {"credentials that are not there",
         [&](AlertSettings& a) {
             a.mailTo = {"kanri@example.jp"};
             a.mailFrom = "telq@example.jp";
             a.smtp = "smtps://mail.example.jp:465";
             a.smtpCredentials = dir / "none.credentials";
         },
         "does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from settings that are accepted as they are, so the answer comes from
        // what set() changes.
        AlertSettings a = quick();
        c.set(a);
        AlertSetup setup;
        setup.settings = a;
        setup.stateDir = state();
        setup.log = log.sink();
        // Made directly and not through the fixture's start(), which expects that there is no
        // error.
        AlertSender sender(setup);
        const std::string error = sender.start();
        if (std::string(c.says).empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // One case names a file that does hold the password, and a refusal must not quote it.
        EXPECT_EQ(error.find(kPassword), std::string::npos);
    }
}

// An outbox that cannot be read stops nothing: it is kept beside the new one, and said.
TEST_F(AlertOutboxFile, ADamagedOneIsKeptAsideAndANewOneBegun) {
    // Three kinds of damage: JSON cut off in the middle, valid JSON of the wrong type, and an
    // entry whose pc is a number. The last one parses without trouble and fails only when its
    // fields are read.
    const char* damaged[] = {"{\"queue\": [{\"to\": \"webhook\", \"pc\": ", "[]",
                             "{\"queue\": [{\"to\": \"webhook\", \"pc\": 5}]}"};
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        fs::remove_all(state());
        ASSERT_EQ(makeStateFolder(state()), "");
        // Written before the sender starts, because the outbox is loaded in start().
        test::writeFile(alertQueuePath(state()), text);
        log.clear();
        AlertSettings a = quick();
        a.webhook = "http://127.0.0.1:9/hook";
        auto sender = start(a);
        EXPECT_EQ(sender->waiting(), 0u);
        EXPECT_EQ(log.count("could not be read; kept as"), 1u) << log.all();
        std::vector<std::string> aside;
        for (const fs::path& p : test::filesIn(state()))
            if (p.filename().string().rfind("alerts.json.damaged-", 0) == 0)
                aside.push_back(test::readFile(p));
        // One file, with the damaged text unchanged, so that it can still be looked into by hand.
        EXPECT_EQ(aside, std::vector<std::string>{text});
        sender->notify(change("PC-01", Condition::Silent, true, kNoon, kNoon));
        // Read straight after notify(), without waiting: the alert has to be in the file by the
        // time the call returns, or a stop at that moment would lose it.
        EXPECT_EQ(Json::parse(test::readFile(alertQueuePath(state()))).at("queue").size(), 1u);
    }
}

// [Alerts] as the settings file gives it.
TEST_F(AlertSettingsCheck, TheSettingsFileGivesTheAlertsSection) {
    const std::string path = dir / "telq-archive.conf";
    // The recipients are separated once by a comma and a space and once by a semicolon; both must
    // split the list, and the space must not stay in the address. RetryMaxSec is set below
    // RetrySec on purpose.
    std::ofstream(path) << "[Archive]\nFolder=/srv/telq\n[Alerts]\n"
                           "MailTo=kanri@example.jp, boss@example.jp;night@example.jp\n"
                           "MailFrom=telq@example.jp\nSmtp=smtps://mail.example.jp:465\n"
                           "SmtpCredentials=/etc/telq-archive.smtp\n"
                           "Webhook=https://hooks.example.jp/telq\n"
                           "PageUrl=https://archive.example.jp/recorders\n"
                           "MinIntervalSec=60\nRetrySec=5\nRetryMaxSec=2\n";
    LoadedConfig loaded = loadServiceConfig(path, true);
    ASSERT_EQ(loaded.error, "");
    const AlertSettings& a = loaded.config.alerts;
    EXPECT_EQ(a.mailTo, (std::vector<std::string>{"kanri@example.jp", "boss@example.jp",
                                                  "night@example.jp"}));
    EXPECT_EQ(a.mailFrom, "telq@example.jp");
    EXPECT_EQ(a.smtp, "smtps://mail.example.jp:465");
    EXPECT_EQ(a.smtpCredentials, "/etc/telq-archive.smtp");
    EXPECT_EQ(a.webhook, "https://hooks.example.jp/telq");
    EXPECT_EQ(a.pageUrl, "https://archive.example.jp/recorders");
    EXPECT_EQ(a.minIntervalSec, 60);
    EXPECT_EQ(a.retrySec, 5);
    EXPECT_EQ(a.retryMaxSec, 5); // never below the first wait

    // A file without the section leaves alerts off, with no recipients, and gives the intervals
    // their defaults of 300, 30 and 900 seconds.
    std::ofstream(path, std::ios::trunc) << "[Archive]\n";
    loaded = loadServiceConfig(path, true);
    EXPECT_EQ(loaded.error, "");
    EXPECT_TRUE(loaded.config.alerts.mailTo.empty());
    EXPECT_EQ(loaded.config.alerts.minIntervalSec, 300);
    EXPECT_EQ(loaded.config.alerts.retrySec, 30);
    EXPECT_EQ(loaded.config.alerts.retryMaxSec, 900);

    // A negative interval is refused, with the setting and the value in the message, and is not
    // replaced by the default.
    std::ofstream(path, std::ios::trunc) << "[Alerts]\nMinIntervalSec=-5\n";
    EXPECT_NE(loadServiceConfig(path, true).error.find("MinIntervalSec -5 is no number of seconds"),
              std::string::npos);
}

// telq-archive serve: a plain webhook off loopback stops it at start; alerts that waited in its
// state folder's outbox go when it starts, and not again at the next start.
TEST_F(AlertOutbox, TheServiceRefusesAPlainWebhookAndSendsWhatWaited) {
    const std::string folder = dir / "calls";
    fs::create_directories(folder);
    const std::string config = dir / "telq-archive.conf";
    const int port = freePort();
    // Rewrites the settings file and starts the real program on it. Folder, state and port stay
    // the same from call to call, so a second call is a restart of the same service.
    auto serve = [&](const std::string& alerts) {
        std::ofstream(config, std::ios::trunc) << "[Archive]\n[Alerts]\n" << alerts;
        return std::make_unique<ToolProcess>(
            std::vector<std::string>{"serve", "--folder", folder, "--config", config, "--state",
                                     state(), "--listen", "127.0.0.1", "--port",
                                     std::to_string(port)},
            std::map<std::string, std::string>{{"TZ", "Asia/Tokyo"}}, TELQ_ARCHIVE_BIN);
    };
    {
        auto refused = serve("Webhook=http://192.0.2.10/hook\n");
        // The program has to end by itself with exit code 1, and the message names the section as
        // well as the setting.
        EXPECT_EQ(refused->finish(), 1);
        EXPECT_NE(refused->err().find("[Alerts] Webhook http://192.0.2.10 is refused"),
                  std::string::npos)
            << refused->err();
    }

    const int hookPort = freePort();
    AlertSettings a = quick();
    a.webhook = "http://127.0.0.1:" + std::to_string(hookPort) + "/hook";
    {
        // A sender inside the test fills the outbox and is destroyed at the end of the block,
        // before the service opens the same state folder.
        auto sender = start(a);
        sender->notify(change("PC-03", Condition::Outbox, true, kNoon, kNoon));
        ASSERT_TRUE(log.waitFor("alert not sent")) << log.all();
    }
    Receiver hook("webhook_receiver.py", dir / "hook", {"--port", std::to_string(hookPort)});
    const std::string settings = "Webhook=" + a.webhook + "\nRetrySec=1\n";
    // The first run delivers what waited; the second starts on the emptied outbox and must send
    // nothing, which the single post counted after the loop confirms.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto service = serve(settings);
        ASSERT_TRUE(service->readUntil([](const std::string& out) {
            return out.find("serving ") != std::string::npos;
        })) << service->err();
        if (run == 0) {
            ASSERT_TRUE(hook.waitFor(1)) << service->err();
        }
        // The sender now lives in another process, so its queue is watched through the file. The
        // service is stopped only once the queue is empty, so that no delivery is still open.
        ASSERT_TRUE(waitUntil([&] {
            return Json::parse(test::readFile(alertQueuePath(state()))).at("queue").empty();
        }));
        // A requested stop has to end in exit code 0. The service's log is its standard error,
        // which is examined after it has ended.
        service->signal(SIGTERM);
        EXPECT_EQ(service->finish(), 0) << service->err();
        if (run == 0) {
            EXPECT_NE(service->err().find("alert sent (the webhook http://127.0.0.1:" +
                                          std::to_string(hookPort) + "): PC-03 outbox begins"),
                      std::string::npos)
                << service->err();
        }
    }
    ASSERT_EQ(hook.received().size(), 1u);
    // Without PageUrl the link is the service's own recorders' page.
    EXPECT_EQ(Json::parse(hook.received().at(0).at("body").get<std::string>()).at("page"),
              "http://127.0.0.1:" + std::to_string(port) + "/recorders");
}

} // namespace
} // namespace telq::web
