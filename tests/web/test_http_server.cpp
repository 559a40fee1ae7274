// The web archive's HTTP front on loopback: what a request becomes for the pages, a part of a
// big file streamed in bounded reads, and clients that send garbage, too much, too slowly or too
// often, after which the service still answers and the archive folder is as it was.
#include "FrontFixture.h"
#include "HttpClient.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <poll.h>
#include <random>
#include <thread>

namespace telq::web {
namespace {

namespace fs = std::filesystem;
using test::exchange;
using test::get;
using test::HttpReply;
using test::TestFront;

// Whether the server has closed `fd` (an end of stream or a reset waits to be read).
bool closedByServer(int fd, int waitMs = 0) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, waitMs) <= 0)
        return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(gen() & 0xff);
    return out;
}

class Front : public ::testing::Test {
protected:
    void SetUp() override {
        test::writeFile(dir / "big.wav", randomBytes(3 * 1024 * 1024 + 17, 7));
        test::writeFile(dir / "20261214-101500_201_受付.wav", randomBytes(1000, 8));
    }
    void serve(HttpLimits limits = {}) {
        HttpSetup setup;
        setup.limits = limits;
        ASSERT_EQ(front.start(setup), "");
    }
    // Names, sizes and bytes of the folder's files.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            out[e.path().filename()] = test::readFile(e.path());
        return out;
    }
    bool answersNormally(const std::string& source = "127.0.0.1") {
        const HttpReply r = get(front.port(), "/echo?ok=1", source);
        return r.status == 200 && r.body.find("query:ok=1\n") != std::string::npos;
    }

    test::TempDir dir;
    TestFront front{[this] { return std::make_unique<archive::LocalFolder>(dir.path()); }};
};

TEST_F(Front, FillsTheRequestThePagesSee) {
    serve();
    struct Case {
        std::string request;
        std::string source;
        std::vector<std::string> lines;
    };
    const std::string form = "user=%E5%8F%97%E4%BB%98+a&csrf=x%2By&memo=&memo=2";
    const Case cases[] = {
        {"GET /echo?q=%EF%BC%92%EF%BC%90%EF%BC%91&ext=201+202&empty= HTTP/1.1\r\nHost: h\r\n"
         "X-Mixed-Case: Yes\r\nCookie: a=1\r\nCookie: b=2\r\nConnection: close\r\n\r\n",
         "127.0.0.1",
         {"method=GET", "path=/echo", "query:q=２０１", "query:ext=201 202", "query:empty=",
          "header:x-mixed-case=Yes", "header:cookie=a=1; b=2", "client=127.0.0.1", "secure=0"}},
        {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
             std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form,
         "127.0.0.3",
         {"method=POST", "form:user=受付 a", "form:csrf=x+y", "form:memo=", "form:memo=2",
          "client=127.0.0.3"}},
        {"HEAD /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "127.0.0.1", {}},
    };
    for (const Case& c : cases) {
        const HttpReply r = exchange(front.port(), c.request, c.source);
        EXPECT_EQ(r.status, 200) << c.request;
        for (const std::string& line : c.lines)
            EXPECT_NE(r.body.find(line + "\n"), std::string::npos) << line << " in\n" << r.body;
    }
    // A percent-encoded name reaches the pages decoded.
    const HttpReply file =
        get(front.port(), "/file/20261214-101500_201_%E5%8F%97%E4%BB%98.wav?first=0&length=1000");
    EXPECT_EQ(file.status, 206);
    EXPECT_EQ(file.body, test::readFile(dir / "20261214-101500_201_受付.wav"));

    // Methods the pages do not take never reach them.
    const int before = front.calls;
    EXPECT_EQ(get(front.port(), "/echo", "127.0.0.1", "DELETE").status, 405);
    EXPECT_EQ(get(front.port(), "/echo", "127.0.0.1", "PUT").status, 405);
    EXPECT_EQ(front.calls, before);
}

TEST_F(Front, StreamsAPartOfABigFileInBoundedReadsWithAFolderPerStream) {
    serve();
    const std::string bytes = test::readFile(dir / "big.wav");
    struct Part {
        std::uint64_t first, length;
    };
    for (const Part p :
         {Part{1000003, 700001}, Part{0, 2}, Part{0, bytes.size()}, Part{bytes.size() - 5, 5}}) {
        front.reads.parts.clear();
        const int folders = front.reads.folders;
        const HttpReply r = get(front.port(), "/file/big.wav?first=" + std::to_string(p.first) +
                                                  "&length=" + std::to_string(p.length));
        ASSERT_EQ(r.status, 206);
        EXPECT_EQ(r.headers.at("content-length"), std::to_string(p.length));
        EXPECT_TRUE(r.body == bytes.substr(p.first, p.length)) << "bytes differ at " << p.first;
        EXPECT_EQ(front.reads.folders, folders + 1);
        // Read in order, each part at most 64 KiB, exactly the bytes asked for.
        std::uint64_t next = p.first;
        for (const auto& [offset, length] : front.reads.parts) {
            EXPECT_EQ(offset, next);
            EXPECT_LE(length, 64u * 1024);
            next += length;
        }
        EXPECT_EQ(next, p.first + p.length);
    }
    // HEAD tells the length and reads nothing.
    front.reads.parts.clear();
    const HttpReply head =
        get(front.port(), "/file/big.wav?first=10&length=100000", "127.0.0.1", "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.headers.at("content-length"), "100000");
    EXPECT_EQ(head.body, "");
    EXPECT_TRUE(front.reads.parts.empty());
    // A file shorter than promised ends the answer short: never padded with other bytes.
    const HttpReply cut = get(
        front.port(), "/file/big.wav?first=" + std::to_string(bytes.size() - 10) + "&length=100");
    EXPECT_LT(cut.body.size(), 100u);
    EXPECT_TRUE(answersNormally());
}

TEST_F(Front, ConcurrentStreamsEachGetTheirOwnBytes) {
    serve();
    const std::string bytes = test::readFile(dir / "big.wav");
    std::vector<std::thread> clients;
    std::vector<HttpReply> replies(6);
    for (std::size_t i = 0; i < replies.size(); ++i)
        clients.emplace_back([&, i] {
            replies[i] = get(front.port(), "/file/big.wav?first=" + std::to_string(i * 300000) +
                                               "&length=1000000");
        });
    for (auto& t : clients)
        t.join();
    for (std::size_t i = 0; i < replies.size(); ++i)
        EXPECT_TRUE(replies[i].body == bytes.substr(i * 300000, 1000000)) << "stream " << i;
}

TEST_F(Front, HostileClientsLeaveItAnsweringAndTheFolderUntouched) {
    HttpLimits limits;
    limits.idleSeconds = 1;
    limits.headerBytes = 8192;
    limits.formBytes = 4096;
    limits.connectionsPerAddress = 4;
    serve(limits);
    const auto before = snapshot();

    // Garbage: bytes that are no request, and requests that break the rules.
    for (const std::string& junk :
         {randomBytes(5000, 1) + "\r\n\r\n", std::string("\x16\x03\x01\x02\x00\x01\x00", 7),
          std::string("GET /echo HTTP/1.1\r\nHost: h\r\nBroken header\r\n\r\n"),
          std::string("GET /echo HTTP/9.9\r\n\r\n"), std::string("\r\n\r\n\r\n"),
          std::string("GET /../../etc/passwd HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
          std::string("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: -5\r\n\r\nabc"),
          std::string("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "zz\r\n")}) {
        const HttpReply r = exchange(front.port(), junk);
        EXPECT_NE(r.status, 200) << junk.substr(0, 40);
    }
    EXPECT_TRUE(answersNormally());

    // Headers past the limit, one line or many: refused before the pages see them.
    int calls = front.calls;
    for (const std::string& extra : {"X-Big: " + std::string(20000, 'a') + "\r\n", [] {
                                         std::string many;
                                         for (int i = 0; i < 800; ++i)
                                             many += "X-H" + std::to_string(i) + ": 0123456789\r\n";
                                         return many;
                                     }()}) {
        const HttpReply r = get(front.port(), "/echo", "127.0.0.1", "GET", extra);
        EXPECT_TRUE(r.status == 0 || r.status == 431 || r.status == 413) << r.status;
    }
    EXPECT_EQ(front.calls, calls);
    // A form past its limit: 413 before its body is sent, and not handed on; sent in chunks,
    // the connection is closed when it passes the limit.
    const HttpReply big = exchange(front.port(), "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: "
                                                 "application/x-www-form-urlencoded\r\n"
                                                 "Content-Length: 10000\r\n\r\n");
    EXPECT_EQ(big.status, 413);
    std::string chunks = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: "
                         "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 10; ++i)
        chunks += "3e8\r\n" + std::string(1000, 'a') + "\r\n";
    chunks += "0\r\n\r\n";
    EXPECT_EQ(exchange(front.port(), chunks).status, 0);
    EXPECT_EQ(front.calls, calls);
    EXPECT_TRUE(answersNormally());

    // Slow clients: each sends half a request and waits. They take no more than their address's
    // connections, others are served meanwhile, and the time-out closes them.
    std::vector<int> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(test::connectFrom("127.0.0.2", front.port()));
        ASSERT_GE(slow.back(), 0);
        ASSERT_TRUE(test::sendAll(slow.back(), "GET /echo HTTP/1.1\r\nHost: h\r\nX-Slow: "));
    }
    // One more from that address is turned away without an answer; another address is served.
    EXPECT_EQ(get(front.port(), "/echo", "127.0.0.2").status, 0);
    EXPECT_TRUE(answersNormally("127.0.0.1"));
    for (int fd : slow) {
        EXPECT_EQ(test::readToEnd(fd), "") << "closed by the time-out, no answer";
        ::close(fd);
    }
    EXPECT_TRUE(answersNormally("127.0.0.2"));

    EXPECT_TRUE(answersNormally());
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Front, AnAddressOfManyParametersIsAnsweredAtOnce) {
    serve(); // the idle time-out of 30 s: no answer at all would fail the test
    auto query = [](int n) {
        std::string q;
        for (int i = 0; i < n; ++i)
            q += (i ? "&p" : "p") + std::to_string(i) + "=v";
        return q;
    };
    struct Case {
        std::string query;
        int status;
    };
    const Case cases[] = {
        {query(100), 200},
        {query(101), 414},
        {query(500), 414},
        {std::string(2000, '&'), 414},
    };
    const int before = front.calls;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.size());
        const HttpReply r = get(front.port(), "/echo?" + c.query);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_NE(r.body.find("query:p99=v\n"), std::string::npos);
        }
    }
    EXPECT_EQ(front.calls, before + 1) << "refused before the pages";
    EXPECT_TRUE(answersNormally());
}

TEST_F(Front, AClientThatKeepsSendingABytePastTheRequestDeadlineIsClosed) {
    HttpLimits limits;
    limits.requestSeconds = 1;
    limits.idleSeconds = 30; // never reached: a byte comes every 100 ms
    serve(limits);
    struct Case {
        const char* what;
        std::string sentAtOnce; // then one byte every 100 ms
        std::string trickled;
    };
    const std::string form = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\nContent-Length: 60\r\n\r\n";
    const Case cases[] = {
        {"headers", "GET /echo HTTP/1.1\r\n", std::string(60, 'x')},
        {"a form", form, std::string(60, 'a')},
        {"the next request on a kept connection", "GET /echo HTTP/1.1\r\nHost: h\r\n\r\nGET",
         std::string(60, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = test::connectFrom("127.0.0.2", front.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(test::sendAll(fd, c.sentAtOnce));
        const bool kept = c.sentAtOnce.find("\r\n\r\nGET") != std::string::npos;
        if (kept) {
            // The first request's answer, then the next one comes too slowly.
            std::string answer;
            char buf[4096];
            while (answer.find("secure=0\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                ASSERT_GT(n, 0);
                answer.append(buf, static_cast<std::size_t>(n));
            }
        }
        std::size_t sent = 0;
        bool closed = false;
        while (sent < c.trickled.size() && !closed) {
            closed = closedByServer(fd, 100);
            if (!closed && ::send(fd, &c.trickled[sent], 1, MSG_NOSIGNAL) == 1)
                ++sent;
        }
        EXPECT_TRUE(closed) << "still open after " << sent << " bytes in " << sent / 10.0 << " s";
        EXPECT_LT(sent, c.trickled.size());
        ::close(fd);
    }
    EXPECT_EQ(front.calls, 1) << "only the kept connection's first request reached the pages";
    EXPECT_TRUE(answersNormally("127.0.0.2"));
}

TEST_F(Front, AFullTableMakesRoomForAClientThatSendsItsRequestAtOnce) {
    HttpLimits limits;
    limits.connections = 12;
    limits.connectionsPerAddress = 4;
    limits.requestSeconds = 60; // only making room closes them here
    serve(limits);
    // Five addresses open four slow connections each: more than the table holds.
    std::vector<int> slow;
    for (int a = 0; a < 5; ++a)
        for (int i = 0; i < 4; ++i) {
            const int fd = test::connectFrom("127.0.1." + std::to_string(a + 1), front.port());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(test::sendAll(fd, "GET /echo HTTP/1.1\r\nX-Slow: "));
            slow.push_back(fd);
        }
    auto stillOpen = [&] {
        return std::count_if(slow.begin(), slow.end(), [](int fd) { return !closedByServer(fd); });
    };
    for (int i = 0; i < 100 && stillOpen() > 12; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stillOpen(), 12);
    // Newcomers that send their request at once are served, each in the room of a slow one.
    for (const char* source : {"127.0.2.1", "127.0.2.2", "127.0.2.3"})
        EXPECT_TRUE(answersNormally(source)) << source;
    // One made room; each next one only when the one before was not closed yet.
    const auto left = stillOpen();
    EXPECT_LE(left, 11);
    EXPECT_GE(left, 12 - 3);
    for (int fd : slow)
        ::close(fd);
}

TEST_F(Front, AnAnswerGivenLaterHoldsNoThreadWhileItIsAwaited) {
    HttpLimits limits;
    limits.threads = 2;
    serve(limits);
    auto awaitLater = [&](std::size_t n) {
        for (int i = 0; i < 200 && front.waitingLater() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return front.waitingLater();
    };
    // Ten requests whose answers the test keeps back: more than the front has threads.
    std::vector<HttpReply> replies(10);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < replies.size(); ++i)
        clients.emplace_back([&, i] {
            replies[i] = get(front.port(), "/later/" + std::to_string(i),
                             "127.0.5." + std::to_string(i + 1));
        });
    ASSERT_EQ(awaitLater(10), 10u);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(answersNormally()) << "answered while ten others wait";
    // Given in another order than asked, each reaches its own client.
    {
        std::lock_guard lock(front.laterMutex);
        for (auto it = front.later.rbegin(); it != front.later.rend(); ++it) {
            Response r;
            r.headers.emplace_back("Content-Type", "text/plain");
            r.body = "later " + it->first + "\n";
            it->second->give(r);
        }
        front.later.clear();
    }
    for (auto& t : clients)
        t.join();
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].status, 200);
        EXPECT_EQ(replies[i].body, "later " + std::to_string(i) + "\n");
    }

    // Stopping while answers are awaited: each client is told, and an answer given after the
    // stop goes nowhere.
    std::vector<HttpReply> cut(3);
    clients.clear();
    for (std::size_t i = 0; i < cut.size(); ++i)
        clients.emplace_back([&, i] { cut[i] = get(front.port(), "/later/x"); });
    ASSERT_EQ(awaitLater(3), 3u);
    front.server().stop();
    for (auto& t : clients)
        t.join();
    for (const HttpReply& r : cut)
        EXPECT_TRUE(r.status == 503 || r.status == 0) << r.status;
    std::lock_guard lock(front.laterMutex);
    for (auto& [name, answer] : front.later)
        answer->give(Response{});
}

TEST_F(Front, ABurstOfRequestsIsHeldBackPerAddress) {
    HttpLimits limits;
    limits.burst = 20;
    limits.requestsPerSecond = 0.001; // nothing comes back within the test
    serve(limits);
    int ok = 0, held = 0;
    for (int i = 0; i < 60; ++i) {
        const HttpReply r = get(front.port(), "/echo", "127.0.0.5");
        ok += r.status == 200;
        held += r.status == 429;
        if (r.status == 429) {
            EXPECT_EQ(r.headers.count("retry-after"), 1u);
        }
    }
    EXPECT_EQ(ok, 20);
    EXPECT_EQ(held, 40);
    EXPECT_EQ(front.calls, 20);
    // A keep-alive connection is counted per request, not per connection.
    const int fd = test::connectFrom("127.0.0.6", front.port());
    std::string pipelined;
    for (int i = 0; i < 25; ++i)
        pipelined += "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n";
    test::sendAll(fd, pipelined + "GET /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::string all = test::readToEnd(fd);
    ::close(fd);
    EXPECT_NE(all.find("HTTP/1.1 429"), std::string::npos);
    // Everyone else is served as before.
    EXPECT_TRUE(answersNormally("127.0.0.7"));
}

TEST(Listen, PlainHttpOnlyOnLoopback) {
    struct Case {
        std::string listen;
        std::optional<bool> asked;
        bool tls;
        bool refused;
    };
    const Case cases[] = {
        {"127.0.0.1", std::nullopt, false, false},
        {"127.0.0.1", true, true, false},
        {"127.0.0.2", false, false, false},
        {"::1", std::nullopt, false, false},
        {"localhost", std::nullopt, false, false},
        {"0.0.0.0", std::nullopt, true, false},
        {"0.0.0.0", true, true, false},
        {"0.0.0.0", false, false, true},
        {"::", std::nullopt, true, false},
        {"192.0.2.10", false, false, true},
        {"::ffff:127.0.0.1", false, false, false},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(wantTls(c.listen, c.asked, error), c.tls) << c.listen;
        EXPECT_EQ(!error.empty(), c.refused) << c.listen << ": " << error;
        if (c.refused) {
            EXPECT_NE(error.find("plain HTTP"), std::string::npos) << error;
        }
    }
}

TEST(Listen, APortInUseIsToldWithTheReason) {
    test::TempDir dir;
    TestFront a{[&] { return std::make_unique<archive::LocalFolder>(dir.path()); }};
    ASSERT_EQ(a.start({}), "");
    HttpServer b{test::echoOrFile, []() -> std::unique_ptr<archive::Folder> { return nullptr; }};
    HttpSetup setup;
    setup.port = a.port();
    const std::string error = b.start(setup);
    EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
    EXPECT_EQ(get(a.port(), "/echo").status, 200);
}

} // namespace
} // namespace telq::web
