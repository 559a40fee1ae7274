// The ledgers' verify in the web archive: the page /verify for admins (a missing page for
// others), its button (a form token, the access log), its run on a thread of its own, and each
// new finding told once, across restarts too.
#include "support/LedgerFolder.h"
#include "web/LedgerWatch.h"
#include "web/ServiceFixture.h"

#include <gtest/gtest.h>

#include <mutex>

namespace telq::web {
namespace {

using namespace test_kit;

// The ledgers are built and the finding listener is set in the constructor, before a test first
// asks for the service. What was told is kept here and not in the service, so the list goes on
// growing when a test drops the service and starts another.
struct VerifyPageFixture : ServiceFixture {
    VerifyPageFixture() {
        calls.build(dir.path() / "ledgers");
        location = calls.save.string();
        beforeStart = [this](ArchiveService& s) {
            s.onLedgerFinding([this](const archive::Finding& f) {
                // Findings come from the run's own thread while the test thread reads the list, so
                // both sides take toldMutex.
                std::lock_guard lock(toldMutex);
                told.push_back(std::string(archive::findingKindName(f.kind)) + " " + f.call);
            });
        };
    }
    std::vector<std::string> toldSoFar() {
        // Hands back a copy made under the lock, so callers compare a snapshot and never hold a
        // reference into the shared list.
        std::lock_guard lock(toldMutex);
        return told;
    }
    // The button, then the run's end.
    void runNow(Browser& admin) {
        const Response r = post(admin, "/verify/run", {{"csrf", admin.csrf}});
        // A fatal failure leaves only this helper, not the test that called it; the checks after
        // runNow then still run and may fail as well.
        ASSERT_EQ(r.status, 303);
        EXPECT_EQ(headerOf(r, "Location"), "/verify?done=run");
        // The redirect does not say that the run has ended. Findings, page and state files may be
        // looked at only after this wait.
        ASSERT_TRUE(service().waitLedgerVerify(60));
    }

    telq::test::LedgerFolder calls;
    std::mutex toldMutex;
    std::vector<std::string> told;
};

TEST_F(VerifyPageFixture, OnlyAnAdminSeesThePageAndRunsItNowEachRunLogged) {
    Browser admin = loggedIn("kanri");
    std::string page = get(admin, "/verify").body;
    EXPECT_NE(page.find("まだ検証していません。"), std::string::npos) << page;
    EXPECT_NE(page.find("id=\"verify-run\""), std::string::npos);
    EXPECT_NE(get(admin, "/").body.find("href=\"/verify\""), std::string::npos) << "in the bar";

    for (const char* user : {"jouushi", "kiku"}) {
        SCOPED_TRACE(user);
        Browser b = loggedIn(user);
        // The body of a page that really does not exist is the yardstick: /verify must answer a
        // non-admin with the very same bytes, so that the reply does not give away that the page
        // is there.
        const Response missing = get(b, "/no-such-page");
        const Response r = get(b, "/verify");
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, missing.body);
        EXPECT_EQ(get(b, "/").body.find("href=\"/verify\""), std::string::npos);
        // The form token is this user's own and valid, so the 404 comes from the role and not from
        // a bad token.
        const Response run = post(b, "/verify/run", {{"csrf", b.csrf}});
        EXPECT_EQ(run.status, 404);
        EXPECT_EQ(run.body, missing.body);
    }
    EXPECT_EQ(post(admin, "/verify/run", {{"csrf", "0"}}).status, 403) << "a form of another site";
    // Waits out a run that might have been started by mistake; without it, ran could still be
    // false only because the run had not finished.
    ASSERT_TRUE(service().waitLedgerVerify(5));
    EXPECT_FALSE(service().ledgerVerify().ran) << "nothing ran without its form token";
    EXPECT_EQ(countOf(test::readFile(accessLogPath(state)), "ledger_verify"), 0);

    runNow(admin);
    // Read before /log and /verify are fetched, so that the last entry is the run itself whatever
    // those requests may add.
    const auto entries = logged();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().action, "ledger_verify");
    EXPECT_EQ(entries.back().user, "kanri");
    EXPECT_EQ(entries.back().client, admin.client);
    EXPECT_NE(get(admin, "/log").body.find("<td>" + admin.client + "</td><td>台帳の検証</td>"),
              std::string::npos);
    page = get(admin, "/verify", {{"done", "run"}}).body;
    EXPECT_NE(page.find("id=\"verify-last\">最後の検証："), std::string::npos) << page;
    EXPECT_NE(page.find("すべての通話が台帳と一致しています。"), std::string::npos) << page;
    // The row is matched as one string, so a right count in the wrong column fails too.
    EXPECT_NE(page.find("<tr><td>PC-A</td><td>2027-01-04</td><td>4</td><td>4</td><td>0</td>"
                        "<td>1</td></tr>"),
              std::string::npos)
        << page;
    // A run without findings must stay silent, or the "told once" checks of the next test would
    // mean little.
    EXPECT_TRUE(toldSoFar().empty());
    EXPECT_TRUE(std::filesystem::exists(ledgerTrustPath(state)));
}

TEST_F(VerifyPageFixture, FindingsAreShownEscapedAndEachNewOneIsToldOnceAcrossRestarts) {
    Browser admin = loggedIn("kanri");
    // One finding of each sort is made by hand: a saved call whose file is gone, and below a file
    // that no ledger knows. The planted name carries markup to test the page's escaping.
    std::filesystem::remove(calls.save / calls.first);
    const std::string planted = telq::test::callName(4, 15, 0, 209, "<b>x");
    telq::test::writeAll(calls.save / planted, "RIFF planted");
    runNow(admin);
    std::string page = get(admin, "/verify").body;
    EXPECT_EQ(countOf(page, "class=\"finding\""), 2) << page;
    EXPECT_NE(page.find("data-kind=\"missing\""), std::string::npos);
    EXPECT_NE(page.find("data-kind=\"unknown\""), std::string::npos);
    // Both halves are needed: the raw tag must be absent, and the escaped name present, since a
    // page that left the name out would pass the first check alone.
    EXPECT_EQ(page.find("<b>x"), std::string::npos) << "a file's name is text, not markup";
    EXPECT_NE(page.find("&lt;b&gt;x.wav"), std::string::npos) << page;
    // In the report's order: by day, then recorder (none for a recording no ledger saved).
    EXPECT_EQ(toldSoFar(),
              (std::vector<std::string>{"unknown " + planted, "missing " + calls.first}));

    // The same findings again: nothing new to tell. One more: that one alone.
    runNow(admin);
    EXPECT_EQ(toldSoFar().size(), 2u);
    // Damages a call that was whole in the two runs before, so exactly one finding is new; the
    // older two are found again but not told.
    calls.flipByte(calls.second);
    runNow(admin);
    ASSERT_EQ(toldSoFar().size(), 3u);
    EXPECT_EQ(toldSoFar()[2], "altered " + calls.second);

    // A restart shows the last run and tells none of its findings again.
    service_.reset();
    // Logs in afresh, since runNow posts the token held in admin and the service behind the old
    // one is gone.
    admin = loggedIn("kanri");
    page = get(admin, "/verify").body;
    // No run has happened since the restart, so these three findings can only come from the state
    // kept on disk.
    EXPECT_EQ(countOf(page, "class=\"finding\""), 3) << page;
    runNow(admin);
    EXPECT_EQ(toldSoFar().size(), 3u);
    // The mask drops bits outside the nine permission bits; what is left must be exactly 0600,
    // readable by the owner alone.
    EXPECT_EQ(std::filesystem::status(ledgerRunPath(state)).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(LedgerWatchSchedule, TheNightlyRunIsTheNextTimeOfDayToCome) {
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    const std::time_t evening = 1797238800; // 2026-12-14 18:00
    // The second argument is minutes after local midnight: 3 * 60 is 03:00. From 18:00 that is 9
    // hours on, the next morning. The base less 15 hours is 03:00 of the same day, so one minute
    // before it the answer is still today, while at 03:00 sharp it is 24 hours later.
    EXPECT_EQ(nextDailyRun(evening, 3 * 60), evening + 9 * 3600);
    EXPECT_EQ(nextDailyRun(evening - 15 * 3600 - 60, 3 * 60), evening - 15 * 3600) << "02:59";
    EXPECT_EQ(nextDailyRun(evening - 15 * 3600, 3 * 60), evening + 9 * 3600) << "03:00 itself";
    EXPECT_EQ(nextDailyRun(evening, 18 * 60 + 1), evening + 60);

    const std::string path = ::testing::TempDir() + "/telq-verify-at.conf";
    // Without the key the run is at 180, which is 03:00; 02:30 gives 2 * 60 + 30 = 150; "off" is
    // kept as -1, outside the range of real minutes.
    for (const auto& [text, minute] : std::vector<std::pair<std::string, int>>{
             {"", 180}, {"VerifyAt=02:30\n", 150}, {"VerifyAt=off\n", -1}}) {
        std::ofstream(path, std::ios::trunc) << "[Ledger]\n" << text;
        const LoadedConfig c = loadServiceConfig(path, true);
        EXPECT_EQ(c.error, "") << text;
        EXPECT_EQ(c.config.verifyAtMinute, minute) << text;
    }
    // An impossible hour must be reported with the text as written, not quietly replaced by the
    // default.
    std::ofstream(path, std::ios::trunc) << "[Ledger]\nVerifyAt=25:00\n";
    EXPECT_NE(loadServiceConfig(path, true).error.find("VerifyAt 25:00 is no time of day"),
              std::string::npos);
}

} // namespace
} // namespace telq::web
