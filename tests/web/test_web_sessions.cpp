/*
 * Drives the session table and the log-in throttle on a clock that moves only when a test advances
 * it, so idle times and waits can be checked to the second. The session tests open sessions and
 * follow them through touching, form tokens, closing and first plays. The throttle tests claim an
 * attempt before any password check, since the claim itself counts as a failure until it is
 * released or cleared by a success. One of them claims from many threads at once, and the last
 * floods a small table.
 */
#include "web/Sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace telq::web {
namespace {

// 64 digits of 4 bits make the 256 bits; upper-case digits are refused.
bool isHex64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(WebSessions, IdsAreRandom256BitHexAndEachSessionHasItsOwnToken) {
    ManualClock clock(1'800'000'000);
    SessionTable table(clock);
    std::set<std::string> ids, tokens;
    for (int i = 0; i < 200; ++i) {
        // User, address and time are the same for all 200, so the values can differ only by chance
        // and not by their input.
        const Session s = table.open("suzuki", "192.0.2.7");
        EXPECT_TRUE(isHex64(s.id)) << s.id;
        EXPECT_TRUE(isHex64(s.csrf)) << s.csrf;
        EXPECT_NE(s.id, s.csrf);
        ids.insert(s.id);
        tokens.insert(s.csrf);
    }
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(tokens.size(), 200u);
    // A new log-in does not push out the user's earlier sessions.
    EXPECT_EQ(table.size(), 200u);
}

TEST(WebSessions, ASessionEndsAfterThirtyIdleMinutesOrAtLogOut) {
    ManualClock clock(1'800'000'000);
    SessionTable table(clock);
    const Session a = table.open("suzuki", "192.0.2.7");
    const Session b = table.open("boss", "192.0.2.8");

    // Session a is touched after 29 minutes and again after 58, so it was never idle for 30.
    // Session b is first touched at 58 and has ended by then.
    clock.advance(29 * 60);
    ASSERT_TRUE(table.touch(a.id)) << "29 idle minutes";
    clock.advance(29 * 60);
    auto again = table.touch(a.id);
    ASSERT_TRUE(again) << "each request starts the idle time anew";
    EXPECT_EQ(again->user, "suzuki");
    EXPECT_EQ(again->client, "192.0.2.7");
    EXPECT_EQ(again->csrf, a.csrf);
    EXPECT_FALSE(table.touch(b.id)) << "58 idle minutes";
    // An ended session's form token is worth nothing, even though it is the right one.
    EXPECT_FALSE(table.csrfMatches(b.id, b.csrf));

    // The limit itself already ends the session: 30 * 60 seconds idle is too long, 29 * 60 was
    // not.
    clock.advance(30 * 60);
    EXPECT_FALSE(table.touch(a.id)) << "exactly 30 idle minutes";
    EXPECT_FALSE(table.touch(a.id)) << "and it stays gone";

    const Session c = table.open("suzuki", "192.0.2.7");
    const Session d = table.open("suzuki", "192.0.2.9");
    const Session e = table.open("boss", "192.0.2.8");
    table.close(c.id);
    EXPECT_FALSE(table.touch(c.id));
    EXPECT_TRUE(table.touch(d.id));
    // Ends what suzuki still has open, here d from another address, and leaves the session of boss
    // alone.
    table.closeUser("suzuki");
    EXPECT_FALSE(table.touch(d.id));
    EXPECT_TRUE(table.touch(e.id));
    EXPECT_FALSE(table.touch("")) << "no id";
    // Has the form of a real id but was not given out.
    EXPECT_FALSE(table.touch(std::string(64, '0')));
    // Only e is left: ended and closed sessions are taken out of the table, not just refused.
    EXPECT_EQ(table.size(), 1u);
}

TEST(WebSessions, AFormPassesOnlyWithItsOwnSessionsToken) {
    ManualClock clock(1'800'000'000);
    SessionTable table(clock);
    const Session a = table.open("suzuki", "192.0.2.7");
    const Session b = table.open("boss", "192.0.2.8");
    EXPECT_TRUE(table.csrfMatches(a.id, a.csrf));
    EXPECT_FALSE(table.csrfMatches(a.id, b.csrf)) << "another session's token";
    EXPECT_FALSE(table.csrfMatches(a.id, ""));
    // One digit short and one too many: a comparison that stopped at the shorter length would let
    // one of them pass.
    EXPECT_FALSE(table.csrfMatches(a.id, a.csrf.substr(0, 63)));
    EXPECT_FALSE(table.csrfMatches(a.id, a.csrf + "0"));
    std::string changed = a.csrf;
    // Picks a digit that surely differs from the old one, and at the very end, so the comparison
    // has to go through the whole token.
    changed[63] = changed[63] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(table.csrfMatches(a.id, changed));
    EXPECT_FALSE(table.csrfMatches("unknown", a.csrf));
    table.close(a.id);
    EXPECT_FALSE(table.csrfMatches(a.id, a.csrf)) << "after log-out";
}

TEST(WebSessions, PlayingACallCountsOncePerSession) {
    ManualClock clock(1'800'000'000);
    SessionTable table(clock);
    const Session a = table.open("suzuki", "192.0.2.7");
    // Same user and same address as a, so only the session id can tell the two apart.
    const Session b = table.open("suzuki", "192.0.2.7");
    EXPECT_TRUE(table.firstPlay(a.id, "one.wav"));
    EXPECT_FALSE(table.firstPlay(a.id, "one.wav")) << "the next range request of the same play";
    EXPECT_TRUE(table.firstPlay(a.id, "two.wav"));
    EXPECT_TRUE(table.firstPlay(b.id, "one.wav")) << "another session";
    EXPECT_FALSE(table.firstPlay("unknown", "one.wav"));
}

TEST(WebLoginThrottle, ClaimsSlowANameFromItsAddressAndTheAddressBoundedAndASuccessClears) {
    ManualClock clock(1'800'000'000);
    LoginThrottle throttle(clock);
    // Three free failures of a name from an address, a fourth claimed at once, then 1, 2, 4, ...
    // seconds, at most 300. A refused claim counts nothing.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(throttle.claim("suzuki", "192.0.2.7"), 0);
    // The wait after the n-th counted failure of a name is 2^(n-4) seconds from the fourth on: 1
    // for the 4th, 256 for the 12th, and 300 instead of 512 for the 13th.
    const std::time_t expected[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
    for (std::time_t want : expected) {
        EXPECT_EQ(throttle.claim("suzuki", "192.0.2.7"), 0);
        // Refused, and the wait stays as it was. Had this claim counted, the next round would
        // start further up the row than expected.
        EXPECT_EQ(throttle.claim("suzuki", "192.0.2.7"), want);
        EXPECT_EQ(throttle.waitFor("suzuki", "192.0.2.7"), want);
        EXPECT_EQ(throttle.waitFor("suzuki", "198.51.100.1"), 0) << "the name from elsewhere";
        clock.advance(want);
        EXPECT_EQ(throttle.waitFor("suzuki", "192.0.2.7"), 0);
    }
    // The 16th failure from 192.0.2.7, of a name that has none: the address is slowed for any
    // name (ten free, then 1, 2, 4, 8, 16, 32 seconds).
    EXPECT_EQ(throttle.claim("boss", "192.0.2.7"), 0);
    // The loop left 15 failures on the address and the claim just made is the 16th: 2^(16-11) = 32
    // seconds. The name boss has one failure and no wait of its own, so the longer of the two
    // waits is what counts.
    EXPECT_EQ(throttle.claim("boss", "192.0.2.7"), 32);
    EXPECT_EQ(throttle.claim("anyone", "192.0.2.7"), 32);
    EXPECT_EQ(throttle.waitFor("boss", "198.51.100.1"), 0) << "another address";
    clock.advance(32);
    EXPECT_EQ(throttle.waitFor("boss", "192.0.2.7"), 0);

    // A claim given back (its password was never checked) counts no more.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(throttle.claim("kato", "203.0.113.1"), 0);
    EXPECT_EQ(throttle.waitFor("kato", "203.0.113.1"), 1);
    // Four claims had brought the wait of one second; giving one back leaves three, which are
    // free, so the next claim passes without the clock moving.
    throttle.release("kato", "203.0.113.1");
    EXPECT_EQ(throttle.claim("kato", "203.0.113.1"), 0);

    throttle.succeeded("suzuki", "192.0.2.7");
    EXPECT_EQ(throttle.claim("suzuki", "192.0.2.7"), 0) << "a success starts anew";
    // The address must have been cleared too: with its 16 failures kept, the claim above would be
    // the 17th and leave a wait of 64 seconds.
    EXPECT_EQ(throttle.waitFor("suzuki", "192.0.2.7"), 0);

    // Failures an hour old are forgotten.
    for (int i = 0; i < 5; ++i)
        throttle.claim("tanaka", "203.0.113.5");
    EXPECT_GT(throttle.waitFor("tanaka", "203.0.113.5"), 0);
    clock.advance(3600);
    throttle.claim("tanaka", "203.0.113.6");
    EXPECT_EQ(throttle.waitFor("tanaka", "203.0.113.5"), 0);
}

TEST(WebLoginThrottle, ClaimsAtOnceAreCountedAsTheyCome) {
    ManualClock clock(1'800'000'000);
    LoginThrottle throttle(clock);
    struct Case {
        const char* what;
        int threads;
        bool sameName;
        // Three free and one more for a name make 4; ten free and one more for an address make 11.
        // The clock stands still, so no wait runs out during a round.
        int passed; // the free failures and the one claimed before the first wait
    };
    const Case cases[] = {{"one name from one address", 16, true, 4},
                          {"a name each from one address", 32, false, 11}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round has its own address, so the claims of the first do not count against the
        // second.
        const std::string client = "192.0.2." + std::to_string(++round);
        std::atomic<int> passed{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < c.threads; ++i)
            threads.emplace_back([&, i] {
                // Holds the threads back until all are started, so that their claims really
                // overlap.
                while (!go)
                    std::this_thread::yield();
                const std::string name = c.sameName ? "suzuki" : "name" + std::to_string(i);
                passed += throttle.claim(name, client) == 0;
            });
        go = true;
        for (auto& t : threads)
            t.join();
        // Must be exact: if looking and counting were two separate steps, several threads could
        // pass on the same old count.
        EXPECT_EQ(passed, c.passed);
    }
}

TEST(WebLoginThrottle, AFloodOfNamesKeepsTheTableBounded) {
    ManualClock clock(1'800'000'000);
    LoginThrottle::Limits limits;
    limits.maxEntries = 100;
    // With no free failures the first claim already brings the wait of 100 seconds.
    limits.freeNameFailures = 0;
    limits.firstDelay = 100;
    LoginThrottle throttle(clock, limits);
    throttle.claim("victim", "192.0.2.1");
    EXPECT_GT(throttle.waitFor("victim", "192.0.2.1"), 0);
    // Makes victim older than the names to come while 99 of its 100 seconds are still to run, so a
    // wait of 0 later can only mean that its entry was dropped.
    clock.advance(1);
    for (int i = 0; i < 1000; ++i)
        throttle.claim("name" + std::to_string(i), "192.0.2." + std::to_string(i % 250));
    // The oldest went first; the latest are still slowed.
    EXPECT_EQ(throttle.waitFor("victim", "192.0.2.1"), 0);
    // 999 % 250 is 249, the address of the last claim.
    EXPECT_GT(throttle.waitFor("name999", "192.0.2.249"), 0);
}

} // namespace
} // namespace telq::web
