/*
 * Runs the access log on real files in a fresh temporary folder: entries go in through
 * AccessLog::append() and come back through readAccessLog(), oldest first, or readAccessLogPage(),
 * newest first. open() and append() return an error text that is empty on success, hence the
 * comparisons with "". Where a log sits in a block of its own, it is closed before the file is
 * read or opened again. A size passed to open() makes a full log move to numbered parts, which the
 * readers join again into one sequence.
 */
#include "web/AccessLog.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace telq::web {
namespace {

struct AccessLogFixture : ::testing::Test {
    // Entries are written with local time and its offset, so the zone is fixed here; without it
    // the "+09:00" text expected below would depend on the machine.
    AccessLogFixture() {
        ::setenv("TZ", "Asia/Tokyo", 1);
        ::tzset();
    }
    // Two logs of the same path at once, as two processes' are: users "one" and "two" each append
    // `count` searches, the i-th with `query(i)`.
    static void writeAtOnce(AccessLog& a, AccessLog& b, int count,
                            const std::function<std::string(int)>& query) {
        // The lambda returns nothing because ASSERT_EQ leaves its function with a plain return. A
        // failed append therefore ends only that user's loop, and the caller notices the rest by
        // the entry count.
        auto write = [&](AccessLog& log, const char* user) {
            for (int i = 0; i < count; ++i)
                ASSERT_EQ(log.append({1'797'217'200 + i, user, "192.0.2.7", "search", "", query(i),
                                      "", ""}),
                          "");
        };
        // std::thread copies its arguments, so the logs go in as std::ref; each thread then
        // appends through its own AccessLog, and the two share nothing but the file.
        std::thread t1(write, std::ref(a), "one"), t2(write, std::ref(b), "two");
        // Both threads use the local lambda and the caller's query by reference, so they must have
        // ended before this returns.
        t1.join();
        t2.join();
    }

    // Declared before path, whose initializer uses it; members are initialized in the order of
    // declaration.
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
    // The mode is masked with 0777 to leave the permission bits alone: the log is readable and
    // writable by its owner and by nobody else.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = test::readFile(path);
    // Compares the first line with its newline. The login entry has four empty texts, and none of
    // them leaves a key in the JSON. If there were no newline, npos + 1 would be 0 and the
    // comparison would fail on an empty string.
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
    // The first six must come back equal in every field, in the order they were written; the
    // seventh is the logout added by the second opening.
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(all.entries[i], entries[i]) << i;

    struct Case {
        const char* what;
        AccessFilter filter;
        std::vector<std::string> actions;
    };
    // The bounds are half-open: since t0 + 30 keeps the memo written at exactly that second, while
    // until t0 + 20 drops the play at t0 + 20. In "a day" the logout at t0 + 90000 lies past t0 +
    // 86400. "suzuk" finds nothing because a user has to match whole, not by its beginning.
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
        // The loop binds to a member of the returned temporary, which keeps the whole result alive
        // until the loop ends.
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
        // Written without escaping, this name would close its own JSON text, break the line and
        // begin a second entry with the action "login".
        ASSERT_EQ(log.append({t0, "x\"}\n{\"action\":\"login", "192.0.2.7", "login_failed", "", "",
                              "", ""}),
                  "");
        // Two bytes that cannot occur in UTF-8. They must not make append() fail, and each one is
        // read back as one replacement character.
        ASSERT_EQ(log.append({t0 + 1, std::string("\xff\xfe", 2), "192.0.2.7", "login_failed", "",
                              "", "", ""}),
                  "");
    }
    // The temporary stream is flushed and closed at the end of the statement, before the log is
    // opened again. It adds a line cut short, a line that is not JSON and an empty line; only the
    // first two count as skipped, which gives the 2 below.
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
    // A log that does not exist reads as an empty one, not as an error.
    EXPECT_EQ(readAccessLog(dir / "none.log").entries.size(), 0u);
    EXPECT_EQ(readAccessLog(dir / "none.log").error, "");
}

TEST_F(AccessLogFixture, TwoWritersAtOnceLoseNoLineAndTearNone) {
    AccessLog a, b;
    ASSERT_EQ(a.open(path), "");
    ASSERT_EQ(b.open(path), "");
    // Long lines give the two writers more room to get into each other's way; a torn line would
    // show up in skipped, a lost one in the count of 2 × 300 entries.
    const std::string longQuery(3000, 'q');
    writeAtOnce(a, b, 300, [&](int) { return longQuery; });
    const AccessRead r = readAccessLog(path);
    EXPECT_EQ(r.skipped, 0);
    ASSERT_EQ(r.entries.size(), 600u);
    EXPECT_EQ(readAccessLog(path, {.user = "one"}).entries.size(), 300u);
}

TEST_F(AccessLogFixture, AnEntryHoldsAtMostItsCapOfEachTextCutBetweenCharacters) {
    const std::time_t t0 = 1'797'217'200;
    // A 30 KB search and a long name: each cut after whole characters, marked as cut.
    std::string query = "q=";
    while (query.size() < 30000)
        query += "見積";
    const std::string user(5000, 'u');
    // "a_" and the x's make kAccessFieldBytes - 1 bytes, so the next character, 3 bytes long,
    // begins inside the cap and ends beyond it.
    const std::string memo = "a_" + std::string(kAccessFieldBytes - 3, 'x') + "田中.wav";
    {
        AccessLog log;
        ASSERT_EQ(log.open(path), "");
        ASSERT_EQ(log.append({t0, user, "192.0.2.7", "search", "", query, "", ""}), "");
        ASSERT_EQ(log.append({t0 + 1, "boss", "192.0.2.7", "memo", "a.wav", "", "", memo}), "");
        ASSERT_EQ(log.append({t0 + 2, "boss", "192.0.2.7", "view", "a.wav", "", "", ""}), "");
    }
    const std::string text = test::readFile(path);
    // Three texts reach the cap, the user and the query of the first entry and the memo of the
    // second; 600 bytes are left for everything else in the three lines.
    EXPECT_LT(text.size(), 3 * kAccessFieldBytes + 600) << "three entries";
    const AccessRead r = readAccessLog(path);
    ASSERT_EQ(r.entries.size(), 3u);
    const AccessEntry& search = r.entries[0];
    EXPECT_EQ(search.user, std::string(kAccessFieldBytes, 'u') + "…");
    ASSERT_TRUE(search.query.ends_with("…"));
    // The mark "…" takes 3 bytes in UTF-8 and comes on top of the cap, so it is removed before the
    // length is checked.
    const std::string kept = search.query.substr(0, search.query.size() - 3);
    EXPECT_LE(kept.size(), kAccessFieldBytes);
    // With characters of 3 bytes, stopping before the one that crosses the cap gives up 2 bytes at
    // most.
    EXPECT_GT(kept.size(), kAccessFieldBytes - 3);
    EXPECT_EQ(kept, query.substr(0, kept.size())) << "the start as it was, whole characters";
    // After the 2 bytes of "q=" whole pairs of 6 bytes remain; a cut inside a character would
    // leave a remainder.
    EXPECT_EQ((kept.size() - 2) % 6, 0u);
    EXPECT_EQ(r.entries[1].detail, "a_" + std::string(kAccessFieldBytes - 3, 'x') + "…")
        << "the character across the cap is left out whole";
    EXPECT_EQ(r.entries[2], (AccessEntry{t0 + 2, "boss", "192.0.2.7", "view", "a.wav", "", "", ""}))
        << "a short entry as it is";
}

TEST_F(AccessLogFixture, AFullLogBecomesANumberedPartAndEveryEntryIsReadBackInOrder) {
    const std::time_t t0 = 1'797'217'200;
    constexpr std::uint64_t kPart = 4096;
    constexpr int kEntries = 300;
    {
        AccessLog log;
        ASSERT_EQ(log.open(path, kPart), "");
        for (int i = 0; i < kEntries; ++i)
            ASSERT_EQ(log.append({t0 + i, "suzuki", "192.0.2.7", "view",
                                  "call-" + std::to_string(i) + ".wav", "", "", ""}),
                      "");
    }
    // access.log.1 is the oldest; each part ends with the entry that filled it.
    std::vector<std::string> parts;
    // Parts are numbered from 1 without gaps, so the first missing number ends the list.
    for (unsigned long n = 1; std::filesystem::exists(accessLogPartPath(path, n)); ++n)
        parts.push_back(accessLogPartPath(path, n));
    ASSERT_GE(parts.size(), 5u);
    for (const std::string& part : parts) {
        // A part is closed by the entry that takes it to 4096 bytes or more, so it is never
        // smaller, and it exceeds that by less than one entry, here under 200 bytes.
        EXPECT_GE(std::filesystem::file_size(part), kPart) << part;
        EXPECT_LT(std::filesystem::file_size(part), kPart + 200) << part;
        struct stat st {};
        ASSERT_EQ(::stat(part.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << part;
    }
    EXPECT_EQ(readAccessLog(parts.front()).entries.front().call, "call-0.wav");
    const AccessRead all = readAccessLog(path);
    ASSERT_EQ(all.error, "");
    ASSERT_EQ(all.entries.size(), static_cast<std::size_t>(kEntries));
    for (int i = 0; i < kEntries; ++i)
        EXPECT_EQ(all.entries[i].call, "call-" + std::to_string(i) + ".wav");

    // Opened again, it goes on after the last part, which it never overwrites.
    const std::string lastPart = test::readFile(parts.back());
    {
        AccessLog log;
        ASSERT_EQ(log.open(path, kPart), "");
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(log.append({t0 + kEntries + i, "boss", "local", "user_add", "", "", "x", ""}),
                      "");
    }
    EXPECT_EQ(test::readFile(parts.back()), lastPart);
    // The 100 new entries fill at least one more part, and it takes the next free number.
    EXPECT_TRUE(std::filesystem::exists(accessLogPartPath(path, parts.size() + 1)));
    EXPECT_EQ(readAccessLog(path).entries.size(), static_cast<std::size_t>(kEntries + 100));
}

TEST_F(AccessLogFixture, ALogOfMorePartsThanOpenFilesAllowedIsReadOnePartAtATime) {
    {
        AccessLog log;
        ASSERT_EQ(log.open(path, 200), ""); // two entries a part
        for (int i = 0; i < 400; ++i)
            ASSERT_EQ(log.append({1'797'217'200 + i, "suzuki", "192.0.2.7", "view",
                                  std::to_string(i) + ".wav", "", "", ""}),
                      "");
    }
    // With two entries a part, 400 entries make far more parts than the 64 descriptors allowed
    // below, so a reader holding every part open would fail.
    ASSERT_TRUE(std::filesystem::exists(accessLogPartPath(path, 150)));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit few = saved;
    // Only the soft limit is lowered; the hard one stays, so the process may raise it back
    // afterwards.
    few.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    // Both reads are done before anything is asserted: an ASSERT leaving the test here would keep
    // the low limit for the tests that follow.
    const AccessRead forward = readAccessLog(path);
    const AccessPage backward = readAccessLogPage(path, {}, 0, 1000);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(forward.error, "");
    EXPECT_EQ(backward.error, "");
    ASSERT_EQ(forward.entries.size(), 400u);
    ASSERT_EQ(backward.entries.size(), 400u);
    EXPECT_EQ(forward.entries.front().call, "0.wav");
    EXPECT_EQ(backward.entries.front().call, "399.wav");
    EXPECT_EQ(backward.entries.back().call, "0.wav");
}

TEST_F(AccessLogFixture, TwoWritersMovingTheLogToPartsLoseNoEntryAndMakeNoPartTwice) {
    // The service and the command line: two processes' logs are two opens of the same path.
    AccessLog a, b;
    ASSERT_EQ(a.open(path, 8192), "");
    ASSERT_EQ(b.open(path, 8192), "");
    writeAtOnce(a, b, 2000, [](int i) { return "q=" + std::to_string(i); });
    const AccessRead r = readAccessLog(path);
    EXPECT_EQ(r.skipped, 0);
    ASSERT_EQ(r.entries.size(), 4000u);
    for (const char* user : {"one", "two"}) {
        // How the two users' entries interleave is left open, but each user's own must stay in the
        // order written, even across a move to a new part.
        const auto own = readAccessLog(path, {.user = user}).entries;
        ASSERT_EQ(own.size(), 2000u) << user;
        for (int i = 0; i < 2000; ++i)
            ASSERT_EQ(own[i].query, "q=" + std::to_string(i)) << user << " in its order";
    }
    // Each part was filled once: none holds much more than its size (a part made twice would
    // hold a later part's entries behind a small one).
    for (unsigned long n = 1; std::filesystem::exists(accessLogPartPath(path, n)); ++n) {
        // A part below 8192 bytes would mean that a writer moved a log the other had just begun.
        EXPECT_GE(std::filesystem::file_size(accessLogPartPath(path, n)), 8192u) << n;
        EXPECT_LT(std::filesystem::file_size(accessLogPartPath(path, n)), 8192u + 4096) << n;
    }
}

TEST_F(AccessLogFixture, APageFromTheEndIsTheNewestEntriesAcrossPartsSkippingBrokenLines) {
    const std::time_t t0 = 1'797'217'200;
    {
        AccessLog log;
        ASSERT_EQ(log.open(path, 6000), "");
        for (int i = 0; i < 250; ++i)
            ASSERT_EQ(log.append({t0 + i, i % 5 == 0 ? "boss" : "suzuki", "192.0.2.7", "view",
                                  std::to_string(i) + ".wav", "", "", ""}),
                      "");
    }
    // An older version's broken and overlong lines in the oldest part, a torn one at the end.
    {
        // The second line is 3 MiB of opening braces, which both readers must get past without
        // losing the entries around it.
        std::ofstream(accessLogPartPath(path, 1), std::ios::app)
            << "not json\n"
            << std::string(3 << 20, '{') << "\n";
        // Left without a newline, as a write cut off in the middle would be; a page read from the
        // end meets this line first.
        std::ofstream(path, std::ios::app) << "{\"time\":\"2026-12-14T12:0";
    }
    const std::vector<AccessEntry> all = readAccessLog(path).entries;
    ASSERT_EQ(all.size(), 250u);
    auto calls = [](const std::vector<AccessEntry>& entries) {
        std::vector<std::string> out;
        for (const AccessEntry& e : entries)
            out.push_back(e.call);
        return out;
    };
    // Works out the expected page from the forward reading by counting back from its end. For
    // "boss", with 50 entries, a skip of 30 and a count of 30 give i = 30 to 49, so positions 19
    // down to 0: 20 calls and nothing more after them.
    auto newest = [&](const AccessFilter& f, std::size_t skip, std::size_t count) {
        std::vector<std::string> want;
        const std::vector<AccessEntry> passing = readAccessLog(path, f).entries;
        for (std::size_t i = skip; i < skip + count && i < passing.size(); ++i)
            want.push_back(passing[passing.size() - 1 - i].call);
        return want;
    };
    struct Case {
        const char* what;
        AccessFilter filter;
        std::size_t skip, count;
        bool more;
    };
    const Case cases[] = {
        {"the first page", {}, 0, 100, true},
        {"the second", {}, 100, 100, true},
        {"the last, part-full", {}, 200, 100, false},
        {"past the end", {}, 300, 100, false},
        {"one user's", {.user = "boss"}, 0, 30, true},
        {"one user's last", {.user = "boss"}, 30, 30, false},
        {"a time", {.since = t0 + 17, .until = t0 + 18}, 0, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AccessPage page = readAccessLogPage(path, c.filter, c.skip, c.count);
        EXPECT_EQ(page.error, "");
        EXPECT_EQ(calls(page.entries), newest(c.filter, c.skip, c.count));
        EXPECT_EQ(page.more, c.more);
    }
    // Checked against fixed names as well, since newest() relies on readAccessLog() and would
    // share its mistakes.
    EXPECT_EQ(calls(readAccessLogPage(path, {}, 0, 2).entries),
              (std::vector<std::string>{"249.wav", "248.wav"}));
    // Read to the start, both ways skip the same lines.
    EXPECT_EQ(readAccessLogPage(path, {}, 0, 1000).skipped, readAccessLog(path).skipped);
    // The line that is not JSON, the 3 MiB one and the torn end.
    EXPECT_EQ(readAccessLog(path).skipped, 3);
    EXPECT_EQ(readAccessLogPage(dir / "none.log", {}, 0, 100).entries.size(), 0u);
    EXPECT_EQ(readAccessLogPage(dir / "none.log", {}, 0, 100).error, "");
}

} // namespace
} // namespace telq::web
