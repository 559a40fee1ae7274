#include "web/AccessLog.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace telq::web {
namespace {

struct AccessLogFixture : ::testing::Test {
    AccessLogFixture() {
        ::setenv("TZ", "Asia/Tokyo", 1);
        ::tzset();
    }
    test::TempDir dir;
    std::string path = dir / "access.log";
};

TEST_F(AccessLogFixture, EntriesAreAppendedAsJsonLinesAndReadBackWithFilters) {
    const std::time_t t0 = 1'797'217'200; // 2026-12-14 12:00:00 +09:00
    const AccessEntry entries[] = {
        {t0, "suzuki", "192.0.2.7", "login", "", "", "", ""},
        {t0 + 10, "suzuki", "192.0.2.7", "search", "", "q=%EF%BC%92%EF%BC%90%EF%BC%91", "", ""},
        {t0 + 20, "suzuki", "192.0.2.7", "play", "a.wav", "", "", ""},
        {t0 + 30, "boss", "198.51.100.1", "memo", "a.wav", "", "", "a_田中様.wav"},
        {t0 + 40, "root", "local", "user_add", "", "", "tanaka", "listener"},
        {t0 + 86400, "boss", "198.51.100.1", "download", "b.wav", "", "", ""},
    };
    {
        AccessLog log;
        ASSERT_EQ(log.open(path), "");
        for (const AccessEntry& e : entries)
            ASSERT_EQ(log.append(e), "");
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = test::readFile(path);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              R"({"time":"2026-12-14T12:00:00.000+09:00","user":"suzuki","client":"192.0.2.7",)"
              R"("action":"login"})"
              "\n");

    {
        // Opened again, it appends after what is there.
        AccessLog log;
        ASSERT_EQ(log.open(path), "");
        ASSERT_EQ(log.append({t0 + 90000, "suzuki", "192.0.2.7", "logout", "", "", "", ""}), "");
    }
    const AccessRead all = readAccessLog(path);
    ASSERT_EQ(all.error, "");
    ASSERT_EQ(all.entries.size(), 7u);
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(all.entries[i], entries[i]) << i;

    struct Case {
        const char* what;
        AccessFilter filter;
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        {"by user", {.user = "boss"}, {"memo", "download"}},
        {"by call", {.call = "a.wav"}, {"play", "memo"}},
        {"since", {.since = t0 + 30}, {"memo", "user_add", "download", "logout"}},
        {"until (not included)", {.until = t0 + 20}, {"login", "search"}},
        {"a day",
         {.since = t0, .until = t0 + 86400, .user = "suzuki"},
         {"login", "search", "play"}},
        {"nobody", {.user = "suzuk"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> got;
        for (const AccessEntry& e : readAccessLog(path, c.filter).entries)
            got.push_back(e.action);
        EXPECT_EQ(got, c.actions);
    }
}

TEST_F(AccessLogFixture, HostileTextStaysInItsFieldAndBrokenLinesAreSkipped) {
    const std::time_t t0 = 1'797'217'200;
    {
        AccessLog log;
        ASSERT_EQ(log.open(path), "");
        ASSERT_EQ(log.append({t0, "x\"}\n{\"action\":\"login", "192.0.2.7", "login_failed", "", "",
                              "", ""}),
                  "");
        ASSERT_EQ(log.append({t0 + 1, std::string("\xff\xfe", 2), "192.0.2.7", "login_failed", "",
                              "", "", ""}),
                  "");
    }
    std::ofstream(path, std::ios::app) << "{\"time\":\"2026-12-14T12:00:0\n"
                                       << "not json at all\n\n";
    {
        AccessLog log;
        ASSERT_EQ(log.open(path), "");
        ASSERT_EQ(log.append({t0 + 2, "suzuki", "192.0.2.7", "login", "", "", "", ""}), "");
    }
    const AccessRead r = readAccessLog(path);
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(r.skipped, 2);
    EXPECT_EQ(r.entries[0].user, "x\"}\n{\"action\":\"login");
    EXPECT_EQ(r.entries[0].action, "login_failed");
    EXPECT_EQ(r.entries[1].user, "\xef\xbf\xbd\xef\xbf\xbd") << "replacement characters";
    EXPECT_EQ(r.entries[2].action, "login");
    EXPECT_EQ(readAccessLog(dir / "none.log").entries.size(), 0u);
    EXPECT_EQ(readAccessLog(dir / "none.log").error, "");
}

TEST_F(AccessLogFixture, TwoWritersAtOnceLoseNoLineAndTearNone) {
    AccessLog a, b;
    ASSERT_EQ(a.open(path), "");
    ASSERT_EQ(b.open(path), "");
    const std::string longQuery(3000, 'q');
    auto write = [&](AccessLog& log, const char* user) {
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ(
                log.append({1'797'217'200 + i, user, "192.0.2.7", "search", "", longQuery, "", ""}),
                "");
    };
    std::thread t1(write, std::ref(a), "one"), t2(write, std::ref(b), "two");
    t1.join();
    t2.join();
    const AccessRead r = readAccessLog(path);
    EXPECT_EQ(r.skipped, 0);
    ASSERT_EQ(r.entries.size(), 600u);
    EXPECT_EQ(readAccessLog(path, {.user = "one"}).entries.size(), 300u);
}

} // namespace
} // namespace telq::web
