// telq-archive serve run as a real process on loopback: the pages behind the HTTP front, a burst
// of failed log-ins that is slowed and logged while others go on, a call put into the folder that
// the watcher brings to the list, the certificate's printed fingerprint the one a client sees and
// the same after a restart, plain HTTP refused off loopback, a clean stop on SIGTERM, and a
// recorder's condition in its output.
// ToolProcess runs telq-host unless told otherwise; every run here names telq-archive.
#define TELQ_HOST_BIN TELQ_ARCHIVE_BIN
#include "HttpClient.h"
#include "Promtool.h"
#include "TlsClient.h"
#include "archive/CallCodec.h"
#include "host/ToolProcess.h"
#include "support/OggPages.h"
#include "support/SambaServer.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"
#include "web/AccessLog.h"
#include "web/RecorderRecords.h"
#include "web/Users.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <thread>

// libsmbclient keeps a few talloc blocks for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this hook by its C name and reads one suppression a line. It covers this
    // process alone, so the test on a share hands the service it starts the same rule in a file.
    return "leak:libtalloc.so\n";
}

namespace telq::web {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::ToolProcess;

// The list page is searched for this name as it stands and the audio path is built from it without
// escaping, so it must hold no character that HTML or a URL would have to escape.
constexpr const char* kCall = "12345-20261214120000_20261214120000_12345_201__STEREO_.wav";

// Binds to port 0 so that the kernel picks an unused port, reads the choice back and closes the
// socket. Nothing holds the port after that; it is only likely to be still free when the service
// binds it.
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

// Takes the value out of a Set-Cookie text: for telq_login and "telq_login=abc; Path=/" the
// semicolon is at 14, and 14 - 10 - 1 leaves the three characters "abc". Without a semicolon the
// count is huge and substr stops at the end of the text. A cookie that was not set gives an empty
// string, which is how the tests see that no session was granted.
std::string cookieValue(const HttpReply& r, const std::string& name) {
    for (const std::string& c : r.cookies)
        if (c.rfind(name + "=", 0) == 0)
            return c.substr(name.size() + 1, c.find(';') - name.size() - 1);
    return {};
}

// Searches for the value only after the field's name, so the form has to write name before value
// in that input. The 7 is the length of the text value=" that comes before the token.
std::string hiddenCsrf(const std::string& html) {
    const auto at = html.find("name=\"csrf\"");
    if (at == std::string::npos)
        return {};
    const auto value = html.find("value=\"", at);
    return html.substr(value + 7, html.find('"', value + 7) - value - 7);
}

// Each test gets its own folder, state and port. tool() and serve() pass the same configuration
// and state paths, which is how a user added by the one can log in to the other. A service started
// again in the same test finds the state the earlier one left.
class Serve : public ::testing::Test {
protected:
    void SetUp() override {
        // The calls folder has to exist before a service is started on it. The state folder is
        // left for the program to make, and the certificate test checks the mode it is made with.
        fs::create_directories(folder());
        std::ofstream(config()) << "[Archive]\n";
    }
    std::string folder() const { return dir / "calls"; }
    std::string state() const { return dir / "state"; }
    std::string config() const { return dir / "telq-archive.conf"; }

    // Runs one command to its end and returns its exit status. The input reaches the child as its
    // standard input, by way of a file that is put on this process's descriptor 0 while the child
    // is started.
    int tool(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.end(), {"--config", config(), "--state", state()});
        const std::string inPath = dir / "stdin";
        std::ofstream(inPath, std::ios::trunc) << input;
        const int in = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
        // Descriptor 0 is kept aside so that it can be put back. The file itself is opened
        // close-on-exec, but the copy that dup2 makes on 0 is not, so that copy is what the child
        // inherits.
        const int saved = ::dup(0);
        ::dup2(in, 0);
        // The child must be made between the two dup2 calls: earlier it would read the test's own
        // input, and later too.
        ToolProcess p(args, {{"TZ", "Asia/Tokyo"}}, TELQ_ARCHIVE_BIN);
        ::dup2(saved, 0);
        ::close(saved);
        ::close(in);
        return p.finish();
    }
    // Returns once the service has printed its "serving " line, so a test can connect at once
    // without retrying. Further arguments go last, after the folder, configuration, state and port
    // common to these runs.
    std::unique_ptr<ToolProcess> serve(std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"serve",    "--folder", folder(),
                                         "--config", config(),   "--state",
                                         state(),    "--port",   std::to_string(port)};
        args.insert(args.end(), more.begin(), more.end());
        auto p = std::make_unique<ToolProcess>(
            args, std::map<std::string, std::string>{{"TZ", "Asia/Tokyo"}}, TELQ_ARCHIVE_BIN);
        // An EXPECT, because ASSERT cannot be used in a function that returns a value. After a
        // failed start the caller still gets the process and goes on.
        EXPECT_TRUE(p->readUntil([](const std::string& out) {
            return out.find("serving ") != std::string::npos;
        })) << p->out()
            << p->err();
        return p;
    }
    // Logs in from `source`: the status of the POST and the session cookie.
    std::pair<int, std::string> login(const std::string& user, const std::string& password,
                                      const std::string& source) {
        // The form is fetched first because the POST must bring back both halves of what it hands
        // out: the telq_login cookie and the hidden csrf field. Both requests come from the same
        // source address.
        const HttpReply form = test::get(port, "/login", source);
        const std::string token = cookieValue(form, "telq_login");
        // The fields are not percent-encoded, so names and passwords used with this helper must
        // keep to characters that stand for themselves in a form body, as letters, digits and
        // hyphens do.
        const std::string body =
            "user=" + user + "&password=" + password + "&csrf=" + hiddenCsrf(form.body);
        const HttpReply r = test::exchange(
            port,
            "POST /login HTTP/1.1\r\nHost: localhost\r\nCookie: telq_login=" + token +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
            source);
        // A refused log-in sets no session cookie, so the second half of the pair is then empty.
        return {r.status, cookieValue(r, "telq_session")};
    }

    test::TempDir dir;
    // Chosen once for each test, so a service that is stopped and started again within a test
    // comes back on the same port.
    int port = freePort();
};

TEST_F(Serve, AnswersSlowsFailedLogInsWatchesTheFolderAndStops) {
    // The password is given as a line on standard input. Users are added before the service
    // starts.
    ASSERT_EQ(tool({"user", "add", "boss", "--role", "supervisor"}, "boss-password\n"), 0);
    // The clerk is a listener for extension 201, the one in the call's file name, and so is
    // expected to see that call in the list.
    ASSERT_EQ(tool({"user", "add", "clerk", "--role", "listener", "--extensions", "201"},
                   "clerk-password\n"),
              0);
    auto server = serve({"--listen", "127.0.0.1"});
    EXPECT_NE(server->out().find("http://127.0.0.1:" + std::to_string(port) + "/"),
              std::string::npos)
        << server->out();

    // A burst of wrong passwords: each answered as a refusal, none served a session.
    const int attempts = 30;
    for (int i = 0; i < attempts; ++i) {
        const auto [status, session] = login("boss", "wrong-" + std::to_string(i), "127.0.0.8");
        EXPECT_TRUE(status == 401 || status == 429) << status;
        EXPECT_EQ(session, "");
    }
    // Another user from another address logs in meanwhile and sees the list.
    const auto [status, session] = login("clerk", "clerk-password", "127.0.0.9");
    // 303 is the redirect that follows an accepted log-in; a refusal stays at 401 or 429. The
    // assertion stops here because the later requests need the session.
    ASSERT_EQ(status, 303);
    ASSERT_NE(session, "");
    const std::string cookie = "Cookie: telq_session=" + session + "\r\n";
    EXPECT_EQ(test::get(port, "/", "127.0.0.9", "GET", cookie).status, 200);

    // A call that arrives in the folder (written aside, then moved in, as delivery does) comes
    // to the list without a restart.
    const test::Bytes wav = test::wavBytes(test::samples(8000 * 4));
    // Written beside the served folder, not in it, so the watcher cannot meet a half-written file.
    // The rename within the one temporary folder then makes the whole call appear in a single
    // step.
    test::writeFile(dir / "aside.wav", std::string(wav.begin(), wav.end()));
    fs::rename(dir / "aside.wav", folder() + "/" + kCall);
    bool listed = false;
    // Polls for up to 200 rounds of 100 ms, about 20 seconds, and leaves as soon as the name is on
    // the page.
    for (int i = 0; i < 200 && !listed; ++i) {
        listed =
            test::get(port, "/", "127.0.0.9", "GET", cookie).body.find(kCall) != std::string::npos;
        if (!listed)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(listed);

    server->signal(SIGTERM);
    // The log is read only after the process has ended, because the entry that counts the last
    // slowed attempts is written while it stops.
    EXPECT_EQ(server->finish(), 0) << server->err();
    EXPECT_NE(server->out().find("stopping"), std::string::npos);

    // Every failed attempt is in the access log, with its address; those slowed in a burst as
    // entries that count them, the last written as the service stopped.
    AccessFilter filter;
    // Leaves out the clerk's log-in, so what is counted and checked below belongs to the burst
    // alone.
    filter.user = "boss";
    int failed = 0, entries = 0;
    for (const AccessEntry& e : readAccessLog(accessLogPath(state()), filter).entries) {
        // An entry can stand for several attempts, so the counts are added, not the entries. Five
        // single entries and one that counts 25 would give failed = 30 and entries = 6, which
        // passes both checks below.
        failed += e.action == action::kLoginFailed ? e.count : 0;
        ++entries;
        EXPECT_EQ(e.client, "127.0.0.8");
    }
    EXPECT_EQ(failed, attempts);
    EXPECT_LT(entries, attempts);
    // The folder holds what was put there, nothing of the service's.
    std::vector<std::string> names;
    // The iterator also returns names that begin with a dot, so a hidden file or folder left by
    // the service would show up here. With one name expected, the order of iteration does not
    // matter.
    for (const auto& e : fs::directory_iterator(folder()))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{kCall});
}

// A recorder's condition written to the service's output as it begins and clears; the records'
// folder, made after the start by the first recorder that reports, read once it is there.
TEST_F(Serve, ARecordersConditionIsWrittenToItsOutputAsItBeginsAndClears) {
    auto server = serve();
    const std::string records = folder() + "/.telq/recorders";
    archive::RecorderStatus s = test_kit::restingRecorder("desk-1", std::time(nullptr));
    s.adapter = false;
    test_kit::writeStatus(records, s, std::time(nullptr));
    // Waits up to 60 seconds for a piece of output. The lines passed in end with a newline, so a
    // message only partly written, or one with more text after it, does not match.
    auto said = [&](const std::string& line) {
        return server->readUntil(
            [&](const std::string& out) { return out.find(line) != std::string::npos; },
            std::chrono::seconds(60));
    };
    EXPECT_TRUE(said("recorder desk-1: adapter began: desk-1：アダプタが見つかりません\n"))
        << server->out() << server->err();
    // Changed only after the first message has been seen. Written sooner, this record could
    // replace the first before the service had read it, and there would be no beginning to clear.
    s.adapter = true;
    // The record carries its own time, so it is renewed along with the change and does not repeat
    // that of the first.
    s.time = archive::isoLocalTime(std::time(nullptr));
    test_kit::writeStatus(records, s, std::time(nullptr));
    EXPECT_TRUE(said("recorder desk-1: adapter cleared: desk-1：アダプタが戻りました\n"))
        << server->out() << server->err();
    server->signal(SIGTERM);
    EXPECT_EQ(server->finish(), 0) << server->err();
}

TEST_F(Serve, SlowClientsFromAFewAddressesLeaveRoomForEveryoneElse) {
    auto server = serve({"--listen", "127.0.0.1"});
    // Slow clients: each opens its request and sends a header line every second, so that no
    // idle time-out ever closes it.
    std::vector<std::pair<std::string, int>> slow;
    // Guards the list between this thread, which adds and counts connections, and the one that
    // sends the header lines.
    std::mutex slowMutex;
    // Opens connections whose request never ends, as the blank line after the headers is not sent.
    // A connection that cannot be made or written to is left out, so fewer than count may be
    // added.
    auto open = [&](const std::string& source, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = test::connectFrom(source, port);
            if (fd < 0 || !test::sendAll(fd, "GET / HTTP/1.1\r\nHost: localhost\r\n")) {
                if (fd >= 0)
                    ::close(fd);
                continue;
            }
            std::lock_guard lock(slowMutex);
            slow.emplace_back(source, fd);
        }
    };
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        for (int line = 0; trickling; ++line) {
            {
                std::lock_guard lock(slowMutex);
                // The result is ignored on purpose of the count: a connection the service has
                // closed stays in the list, and held() tells it from the open ones.
                for (const auto& [source, fd] : slow)
                    test::sendAll(fd, "X-Slow-" + std::to_string(line) + ": 1\r\n");
            }
            // Ten naps of 100 ms make the second between lines, and looking at the flag before
            // each lets the thread end soon after it is told to.
            for (int i = 0; i < 10 && trickling; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Counts the connections from addresses with this prefix that the service has not closed. It
    // only looks: poll does not wait, and the byte is peeked at and left in place.
    auto held = [&](const std::string& prefix) {
        std::lock_guard lock(slowMutex);
        int n = 0;
        for (const auto& [source, fd] : slow) {
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            char c;
            // When poll reports something, recv gives 0 for a connection closed by the service and
            // -1 for one that was reset. Waiting data gives 1, and the connection still counts as
            // held.
            const bool closed =
                ::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
            n += !closed && source.rfind(prefix, 0) == 0;
        }
        return n;
    };
    // Gives the service up to 100 waits of 50 ms, about five seconds, to bring the count down to
    // the limit. It returns a fresh count whether or not that happened, so the caller's check
    // fails with the real number.
    auto settle = [&](const std::string& prefix, int most) {
        for (int i = 0; i < 100 && held(prefix) > most; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return held(prefix);
    };

    // Four addresses, 64 connections each: as many as the service has in all.
    for (int a = 1; a <= 4; ++a)
        open("127.0.3." + std::to_string(a), 64);
    for (int a = 1; a <= 4; ++a)
        EXPECT_LE(settle("127.0.3." + std::to_string(a) + "", 32), 32) << "address " << a;
    // An address not used before must be answered while the four others hold on to all they were
    // left with.
    const HttpReply fifth = test::get(port, "/login", "127.0.0.50");
    EXPECT_EQ(fifth.status, 200);

    // Many more addresses, until the table is full of slow clients: a client that sends its
    // request at once still gets in, in the room of the one that has waited longest.
    for (int a = 1; a <= 10; ++a)
        open("127.0.4." + std::to_string(a), 32);
    // Ten addresses with 32 connections each offer 320 more, beyond the 256 places even without
    // those still held from before. The prefix 127.0. counts both groups together.
    EXPECT_LE(settle("127.0.", 256), 256);
    for (const char* source : {"127.0.0.51", "127.0.0.52"}) {
        const HttpReply r = test::get(port, "/login", source);
        EXPECT_EQ(r.status, 200) << source;
    }
    // The lower bound rules out a service that lets the new clients in by dropping the slow ones
    // wholesale.
    EXPECT_GT(held("127.0."), 200) << "the slow ones still there: only room was made";

    // The thread has to be joined before the descriptors are closed, or it could write to a closed
    // one or to another connection that was given the same number. After the join the list needs
    // no lock.
    trickling = false;
    trickle.join();
    for (const auto& [source, fd] : slow)
        ::close(fd);
    server->signal(SIGTERM);
    EXPECT_EQ(server->finish(), 0) << server->err();
}

TEST_F(Serve, ALoggedInUsersPagesAreServedWhileFailedLogInsKeepThePasswordChecksBusy) {
    ASSERT_EQ(tool({"user", "add", "boss", "--role", "supervisor"}, "boss-password\n"), 0);
    auto server = serve({"--listen", "127.0.0.1"});
    // Logged in before the flood begins, because this log-in needs a password check of its own and
    // would have to compete with the others.
    const auto [status, session] = login("boss", "boss-password", "127.0.0.9");
    ASSERT_EQ(status, 303);
    const std::string cookie = "Cookie: telq_session=" + session + "\r\n";

    // Ten addresses, two clients each, trying name after name with wrong passwords.
    std::atomic<bool> flooding{true};
    // A 401 counts as a password that was checked; whatever else comes back, such as a 429, goes
    // to the other counter.
    std::atomic<int> checked{0}, other{0};
    std::vector<std::thread> flood;
    for (int c = 0; c < 20; ++c)
        flood.emplace_back([&, c] {
            const std::string source = "127.0.6." + std::to_string(c % 10 + 1);
            for (int n = 0; flooding; ++n) {
                const int s =
                    login("guess" + std::to_string(c) + "-" + std::to_string(n), "wrong", source)
                        .first;
                ++(s == 401 ? checked : other);
            }
        });
    // Up to 600 waits of 10 ms, about six seconds, so that the pages are not timed before the
    // checks are under way.
    for (int i = 0; i < 600 && checked < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(checked, 3) << "the failed log-ins are checked";

    // Each page is answered without waiting for a password's check: twenty pages while fewer
    // checks are made (a page that waited for one would take at least one each).
    const int before = checked;
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(test::get(port, "/", "127.0.0.9", "GET", cookie).status, 200);
    const int during = checked - before;
    EXPECT_LT(during, 20) << "pages waited for the checks";

    flooding = false;
    // The threads use the counters and the fixture by reference, so they are joined while those
    // exist and before the service is told to stop.
    for (auto& t : flood)
        t.join();
    server->signal(SIGTERM);
    EXPECT_EQ(server->finish(), 0) << server->err();
    std::printf("checks during 20 pages: %d; log-ins checked %d, refused or slowed %d\n", during,
                checked.load(), other.load());
}

TEST_F(Serve, TheCertificateItPrintsIsTheOneServedAndKept) {
    std::ofstream(config()) << "[Archive]\nTLS=yes\n";
    std::string fingerprint;
    // Two starts on the same state folder: the first has to make the certificate, the second has
    // to find it there and say nothing of making one.
    for (int start = 0; start < 2; ++start) {
        auto server = serve({"--listen", "127.0.0.1"});
        const std::string out = server->out();
        const auto at = out.find("fingerprint ");
        ASSERT_NE(at, std::string::npos) << out;
        // Takes the text from behind the label to the end of its line; 12 is the length of
        // "fingerprint " with its space. For "fingerprint AB\n" at 0 the newline is at 14, and 14
        // - 0 - 12 leaves two characters.
        const std::string printed = out.substr(at + 12, out.find('\n', at) - at - 12);
        EXPECT_EQ(out.find("made a self-signed certificate") != std::string::npos, start == 0);
        EXPECT_NE(out.find("https://127.0.0.1:"), std::string::npos) << out;
        const test::TlsReply r = test::tlsGet(port, "/login");
        ASSERT_TRUE(r.handshake);
        EXPECT_EQ(r.fingerprint, printed);
        EXPECT_EQ(test::parseReply(r.raw).status, 200);
        // Kept from the first start, so the comparison below says something only in the second
        // round.
        if (start == 0)
            fingerprint = printed;
        EXPECT_EQ(printed, fingerprint) << "a restart keeps the certificate";
        // The state folder and all it holds are the service's alone, whatever the umask.
        struct stat st {};
        ASSERT_EQ(::stat(state().c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also holds and leaves the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        for (const char* file :
             {"certificate.pem", "certificate-key.pem", "calls.sqlite", "access.log"}) {
            ASSERT_EQ(::stat((state() + "/" + file).c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        }
        // The other tests stop the service with SIGTERM; an interrupt has to end it just as
        // cleanly, with status 0.
        server->signal(SIGINT);
        EXPECT_EQ(server->finish(), 0) << server->err();
    }
}

TEST_F(Serve, RefusesWhatItCannotServeSafely) {
    // One refusal: the configuration's text, the arguments added to the common ones, and a piece
    // of the message expected on the error output.
    struct Case {
        std::string conf;
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {"[Archive]\nListen=0.0.0.0\nTLS=no\n",
         {"--folder", folder()},
         "plain HTTP is served only on a loopback"},
        {"[Archive]\nTLS=no\n",
         {"--folder", folder(), "--listen", "192.0.2.1"},
         "plain HTTP is served only"},
        {"[Archive]\nTLS=maybe\n", {"--folder", folder()}, "neither yes nor no"},
        {"[Archive]\nListen=0.0.0.0\nCertificate=/nonexistent.pem\n",
         {"--folder", folder()},
         "go together"},
        {"[Archive]\nFolder=/nonexistent/calls\n", {}, "/nonexistent/calls"},
        {"[Archive]\n", {}, "no folder to serve"},
        {"[Archive]\nMetrics=perhaps\n", {"--folder", folder()}, "neither yes nor no"},
        // A token written in place of its file's path is not used, nor printed.
        {"[Archive]\nMetrics=yes\nMetricsToken=Scraper-7f3c2a9e0b1d4c5e\n",
         {"--folder", folder()},
         "MetricsToken must be the absolute path"},
        {"[Archive]\nMetrics=yes\nMetricsToken=/nonexistent/metrics.token\n",
         {"--folder", folder()},
         "/nonexistent/metrics.token"},
    };
    for (const Case& c : cases) {
        std::ofstream(config(), std::ios::trunc) << c.conf;
        // serve() is not used here: it adds --folder to each run and waits for a "serving " line
        // that a refused start does not print.
        std::vector<std::string> args = {
            "serve", "--config", config(), "--state", state(), "--port", std::to_string(port)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolProcess p(args, {}, TELQ_ARCHIVE_BIN);
        EXPECT_EQ(p.finish(), 1) << c.conf;
        EXPECT_NE(p.err().find(c.says), std::string::npos) << c.conf << ": " << p.err();
        // Looks for the beginning of the token only, so that a message which quotes it cut short
        // is caught too.
        EXPECT_EQ(p.err().find("Scraper-7f3c"), std::string::npos) << p.err();
        // Status 0 means that no reply came at all.
        EXPECT_EQ(test::get(port, "/login").status, 0) << "nothing listens";
    }
}

TEST_F(Serve, MetricsAreOffByDefaultThenForThisMachineAndForAnotherWithTheToken) {
    const std::string token = "Scraper-7f3c2a9e0b1d4c5e";
    const std::string tokenFile = dir / "metrics.token";
    // The file ends with a newline that the header sent below does not have, so the service must
    // leave the line ending out of the comparison for the last row to give 200.
    test::writeFile(tokenFile, token + "\n");
    ::chmod(tokenFile.c_str(), 0600);
    ASSERT_EQ(tool({"user", "add", "boss", "--role", "supervisor"}, "boss-password\n"), 0);
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
    auto metricsFrom = [&](const std::string& source, const std::string& extra = {}) {
        return test::get(port, "/metrics", source, "GET", extra);
    };
    // The statuses expected from this machine, from another without a token, with a wrong one and
    // with the right one. While no token is set, another machine gets the same 404 as when the
    // metrics are off; with one set it gets 401 until it sends the right one.
    struct Case {
        std::string conf;
        int local, other, otherWrong, otherWithToken;
    } cases[] = {
        {"[Archive]\n", 404, 404, 404, 404},
        {"[Archive]\nMetrics=yes\n", 200, 404, 404, 404},
        {"[Archive]\nMetrics=yes\nMetricsToken=" + tokenFile + "\n", 200, 401, 401, 200},
    };
    for (const Case& c : cases) {
        std::ofstream(config(), std::ios::trunc) << c.conf;
        auto server = serve({"--listen", "127.0.0.1"});
        // 127.0.0.2 stands for another machine: only 127.0.0.1 and ::1 are this one.
        EXPECT_EQ(metricsFrom("127.0.0.1").status, c.local) << c.conf;
        EXPECT_EQ(metricsFrom("127.0.0.2").status, c.other) << c.conf;
        // The wrong token is the right one with a character added, so a comparison that stops at
        // the end of the shorter text would let it through.
        EXPECT_EQ(metricsFrom("127.0.0.2", "Authorization: Bearer " + token + "0\r\n").status,
                  c.otherWrong)
            << c.conf;
        const HttpReply withToken = metricsFrom("127.0.0.2", bearer);
        EXPECT_EQ(withToken.status, c.otherWithToken) << c.conf;
        // Without metrics there is nothing more to measure in this round. The service is stopped
        // all the same, since the next round starts another on the same port.
        if (c.local != 200) {
            server->signal(SIGTERM);
            EXPECT_EQ(server->finish(), 0) << server->err();
            continue;
        }
        // A log-in and a page, then scrapes: the access log holds the log-in, no scrape.
        const auto [status, session] = login("boss", "boss-password", "127.0.0.9");
        ASSERT_EQ(status, 303);
        const std::string cookie = "Cookie: telq_session=" + session + "\r\n";
        const std::string listed = R"(telq_archive_http_requests_total{route="list",code="200"})";
        const HttpReply before = metricsFrom("127.0.0.1");
        EXPECT_EQ(test::get(port, "/", "127.0.0.9", "GET", cookie).status, 200);
        const HttpReply after = metricsFrom("127.0.0.1");
        // The series may be absent until the first such request, and absence counts as 0. One list
        // page between the two scrapes must raise it by exactly one, and the scrapes must not add
        // to it.
        EXPECT_EQ(test::seriesValue(after.body, listed).value_or(0),
                  test::seriesValue(before.body, listed).value_or(0) + 1)
            << after.body;
        // Both rounds that get here log in once over the same state folder and both expect 1, so
        // the counter starts anew with each process.
        EXPECT_EQ(test::seriesValue(after.body, R"(telq_archive_logins_total{result="ok"})"), 1);
        EXPECT_EQ(after.headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        // Taken after the log-in and the page, before seven more requests for the metrics: five
        // local, one with the token and one without. Granted or refused, they must leave the file
        // as it is, byte for byte.
        const std::string logBefore = test::readFile(accessLogPath(state()));
        for (int i = 0; i < 5; ++i)
            metricsFrom("127.0.0.1");
        metricsFrom("127.0.0.2", bearer);
        metricsFrom("127.0.0.2");
        EXPECT_EQ(test::readFile(accessLogPath(state())), logBefore);
        EXPECT_NE(logBefore.find("\"login\""), std::string::npos) << logBefore;
        // Empty where promtool is not installed. Otherwise it holds the exit status and the tool's
        // output.
        if (const auto verdict = test::promtoolCheck(after.body, dir / "")) {
            EXPECT_EQ(verdict->first, 0) << verdict->second << "\n" << after.body;
        }
        server->signal(SIGTERM);
        EXPECT_EQ(server->finish(), 0) << server->err();
        // The token is a secret: the service's output never shows it.
        EXPECT_EQ(server->out().find(token), std::string::npos) << server->out();
        EXPECT_EQ(server->err().find(token), std::string::npos) << server->err();
    }
    // Left to the end so that the checks above are made even without promtool; only then is the
    // test marked as skipped.
    if (!test::promtoolCheck("", dir / ""))
        GTEST_SKIP() << "served as asked; promtool is not installed to check the text";
}

TEST_F(Serve, ACallThatArrivesOnAShareIsListedAndPlayed) {
    if (auto why = test::SambaServer::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    test::SambaServer smb;
    // The folder named in the configuration has to be on the share before the service starts.
    fs::create_directories(smb.sharePath("office"));
    test::writeFile(dir / "credentials",
                    "username=" + smb.user() + "\npassword=" + test::SambaServer::kPassword + "\n");
    ::chmod((dir / "credentials").c_str(), 0600);
    std::ofstream(config(), std::ios::trunc) << "[Archive]\nFolder=" << smb.url("calls/office")
                                             << "\nCredentials=" << dir / "credentials"
                                             << "\n";
    ASSERT_EQ(tool({"user", "add", "boss", "--role", "supervisor"}, "boss-password\n"), 0);
    // Started by hand because serve() would pass a local --folder, and here the folder has to come
    // from the configuration along with its credentials.
    std::vector<std::string> args = {"serve",  "--config",          config(), "--state", state(),
                                     "--port", std::to_string(port)};
    // libsmbclient's talloc blocks in the service, as in this process.
    std::ofstream(dir / "lsan.supp") << "leak:libtalloc.so\n";
    ToolProcess server(
        args, {{"TZ", "Asia/Tokyo"}, {"LSAN_OPTIONS", "suppressions=" + (dir / "lsan.supp")}},
        TELQ_ARCHIVE_BIN);
    ASSERT_TRUE(server.readUntil([](const std::string& out) {
        return out.find("serving ") != std::string::npos;
    })) << server.err();
    const auto [status, session] = login("boss", "boss-password", "127.0.0.1");
    ASSERT_EQ(status, 303);
    const std::string cookie = "Cookie: telq_session=" + session + "\r\n";

    const test::Bytes wav = test::wavBytes(test::samples(8000 * 4 * 3));
    const std::string bytes(wav.begin(), wav.end());
    test::writeFile(smb.sharePath("aside.wav"), bytes);
    // Moved from the top of the share into office, so the served folder gets the finished file in
    // one step.
    fs::rename(smb.sharePath("aside.wav"), smb.sharePath(std::string("office/") + kCall));
    bool listed = false;
    for (int i = 0; i < 300 && !listed; ++i) {
        listed =
            test::get(port, "/", "127.0.0.1", "GET", cookie).body.find(kCall) != std::string::npos;
        if (!listed)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(listed) << server.out() << server.err();
    // Both ends of a byte range are included, so 50000-80000 asks for 80000 - 50000 + 1 = 30001
    // bytes, which is the length compared below.
    const HttpReply part = test::get(port, std::string("/call/") + kCall + "/audio", "127.0.0.1",
                                     "GET", cookie + "Range: bytes=50000-80000\r\n");
    EXPECT_EQ(part.status, 206);
    // Compared inside EXPECT_TRUE so that a mismatch reports the size and does not print 30001
    // bytes of sound.
    EXPECT_TRUE(part.body == bytes.substr(50000, 30001)) << part.body.size() << " bytes";
    server.signal(SIGTERM);
    EXPECT_EQ(server.finish(), 0) << server.err();
}

// A compressed call whose stated length is more than its sound holds, its checksums right: the
// picture route answers with the call's lanes and no waveform, the page opens, the call beside it
// is drawn as before, and the service goes on to a clean stop.
TEST_F(Serve, ACallWhoseStatedLengthItDoesNotHoldIsPicturedWithoutItsWaveform) {
    ASSERT_EQ(tool({"user", "add", "boss", "--role", "supervisor"}, "boss-password\n"), 0);
    const test::Bytes wav = test::wavBytes(test::samples(8000 * 4 * 6));
    test::writeFile(dir / "source.wav", std::string(wav.begin(), wav.end()));
    archive::LocalFolder here(dir.path());
    // The hour goes into both times of the name: "10" and ".opus" give
    // 12345-20261214100000_20261214100000_12345_201__STEREO_.opus. Different hours keep the three
    // calls apart.
    const auto nameAt = [](const std::string& hour, const char* ext) {
        return "12345-20261214" + hour + "0000_20261214" + hour + "0000_12345_201__STEREO_" + ext;
    };
    const std::string whole = nameAt("10", ".opus"), opus = nameAt("11", ".opus"),
                      flac = nameAt("12", ".flac");
    for (const auto& [name, format] :
         {std::pair{whole, archive::CallFormat::Opus}, std::pair{opus, archive::CallFormat::Opus},
          std::pair{flac, archive::CallFormat::Flac}}) {
        std::string error;
        // Opened anew for each format, so that each encoding reads the sound from its beginning.
        // The source lies outside the served folder and does not turn up in the list.
        auto source = archive::openCallAudio(here, "source.wav", error);
        ASSERT_TRUE(source) << error;
        ASSERT_EQ(archive::encodeCall(*source, format, folder() + "/" + name), "");
    }
    // Half a second more on the last Ogg page; 4000 more samples in FLAC's STREAMINFO.
    std::ifstream in(folder() + "/" + opus, std::ios::binary);
    std::vector<test::OggPage> pages =
        test::splitOggPages(std::string(std::istreambuf_iterator<char>(in), {}));
    // An Ogg Opus stream has a page for each of its two headers before any sound, so with three or
    // more the last page is one of sound.
    ASSERT_GE(pages.size(), 3u);
    // Opus counts granules at 48000 a second whatever the rate of the source, so 24000 is the half
    // second.
    pages.back().granule += 24000;
    test::writeFile(folder() + "/" + opus, test::joinOggPages(pages));
    std::ifstream flacIn(folder() + "/" + flac, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(flacIn), {});
    std::uint64_t word = 0; // rate, channels and bits, then 36 bits of samples
    // STREAMINFO comes first in a FLAC file. Its 64-bit field starts at byte 18: 4 for the marker,
    // 4 for the block's header and 10 for the block and frame sizes. It is read high byte first,
    // each byte as unsigned so that one above 127 does not spread its sign over the word.
    for (int i = 0; i < 8; ++i)
        word = word << 8 | static_cast<std::uint8_t>(bytes[18 + i]);
    // The sample count is the low 36 bits of the word, so a plain addition changes it and leaves
    // the rate, channels and bits alone.
    word += 4000;
    // Written back from the last byte to the first, the lowest eight bits each time, which
    // restores the order it was read in.
    for (int i = 7; i >= 0; --i, word >>= 8)
        bytes[18 + i] = static_cast<char>(word & 0xff);
    test::writeFile(folder() + "/" + flac, bytes);

    // Started only now, so the service never sees the two files as they were before the change.
    auto server = serve({"--listen", "127.0.0.1"});
    const auto [status, session] = login("boss", "boss-password", "127.0.0.1");
    ASSERT_EQ(status, 303);
    const std::string cookie = "Cookie: telq_session=" + session + "\r\n";
    bool listed = false;
    for (int i = 0; i < 200 && !listed; ++i) {
        const std::string list = test::get(port, "/", "127.0.0.1", "GET", cookie).body;
        listed = list.find(opus) != std::string::npos && list.find(flac) != std::string::npos &&
                 list.find(whole) != std::string::npos;
        if (!listed)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(listed) << server->out() << server->err();
    for (const std::string& damaged : {opus, flac}) {
        SCOPED_TRACE(damaged);
        const HttpReply picture =
            test::get(port, "/call/" + damaged + "/picture.svg", "127.0.0.1", "GET", cookie);
        EXPECT_EQ(picture.status, 200);
        EXPECT_NE(picture.body.find("class=\"lane far\""), std::string::npos) << picture.body;
        // The quote is left open so that this matches a class that begins with wave, whichever
        // side of the call it is for.
        EXPECT_EQ(picture.body.find("class=\"wave"), std::string::npos);
        EXPECT_EQ(test::get(port, "/call/" + damaged, "127.0.0.1", "GET", cookie).status, 200);
    }
    const HttpReply drawn =
        test::get(port, "/call/" + whole + "/picture.svg", "127.0.0.1", "GET", cookie);
    EXPECT_EQ(drawn.status, 200);
    // Shows that the mark looked for above does appear when a call's sound is whole, so its
    // absence there means something.
    EXPECT_NE(drawn.body.find("class=\"wave far\""), std::string::npos);
    server->signal(SIGTERM);
    EXPECT_EQ(server->finish(), 0) << server->err();
}

} // namespace
} // namespace telq::web
