// The recorders' page of the web archive over a folder of several recorders' status records and
// their calls: what it shows and in which order, who may see it, hiding a recorder long silent,
// and each condition told once, also across a restart.
#include "web/RecorderRecords.h"
#include "web/ServiceFixture.h"

#include <regex>
#include <sys/stat.h>

namespace telq::web {
namespace {

using namespace test_kit;
namespace fs = std::filesystem;

// Each test writes status records into the folder a recorder would report to, sets the fixture's
// clock and then asks the service over HTTP-like calls or directly. The service is started on
// first use and started anew after service_.reset(), so anything meant to be there at start,
// records and hooks alike, has to be set up before the first request. Rows are compared as raw
// HTML text.
struct RecordersFixture : ServiceFixture {
    std::string records() const { return save + "/.telq/recorders"; }

    // Starts from a resting recorder, so a test names only what differs. A second report for the
    // same PC takes the place of the first. Writing tells a running service nothing: it sees the
    // record at its next tick or rescan.
    void report(const std::string& pc, std::time_t at,
                const std::function<void(archive::RecorderStatus&)>& change = {}) {
        // The default change is an empty std::function, and calling that would throw.
        archive::RecorderStatus s = restingRecorder(pc, at);
        if (change)
            change(s);
        writeStatus(records(), s, at);
    }

    // The recorders' rows in the page's order, by PC.
    static std::vector<std::string> order(const std::string& page) {
        std::vector<std::string> out;
        // The class may carry further words after "recorder". The captured name is still
        // HTML-escaped, so the PC r&d comes out as r&amp;d and has to be expected that way.
        const std::regex row("<tr class=\"recorder[^\"]*\" data-pc=\"([^\"]*)\"");
        for (auto it = std::sregex_iterator(page.begin(), page.end(), row);
             it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1]);
        return out;
    }
    // Cuts from the data-pc attribute to the end of the row, so the row's own class is not part of
    // the result. An unknown PC gives an empty string, in which no text is found; a check that
    // something is absent therefore needs a check beside it that the row is there.
    static std::string rowOf(const std::string& page, const std::string& pc) {
        const std::size_t at = page.find("data-pc=\"" + pc + "\"");
        if (at == std::string::npos)
            return {};
        return page.substr(at, page.find("</tr>", at) - at);
    }

    // Conditions in the order they were told, such as "desk-8 adapter begins". It belongs to the
    // fixture, not the service, so it outlives a restart until a test clears it.
    std::vector<std::string> told;
    // Call it before the service first starts, since the hook is run at start. It is run again for
    // a service started after a reset.
    void listen() {
        beforeStart = [this](ArchiveService& s) {
            s.onConditionChange([this](const ConditionChange& c) {
                told.push_back(c.pc + " " + std::string(conditionName(c.condition)) +
                               (c.begins ? " begins" : " clears"));
            });
        };
    }
};

TEST_F(RecordersFixture, ThePageShowsEveryRecorderNewestTroubleFirst) {
    const std::time_t now = clock.now(); // 2026-12-14 18:00
    report("desk-7", now - 20, [&](auto& s) {
        s.extension = "202";
        s.recState = 2;
        s.today = "2026-12-14";
        s.callsToday = 3;
        s.outboxCount = 1;
        // 80 seconds before 18:00:00 is 17:58:40, which the page shows as 1 minute ago: ages are
        // cut to whole units, not rounded up.
        s.outboxOldest = archive::isoLocalTime(now - 80);
    });
    report("desk-8", now - 5, [](auto& s) {
        s.extension = "203";
        // Two conditions at once: the state column shows the missing adapter, while the row lists
        // the low disk as well.
        s.adapter = false;
        s.diskLevel = "low";
        s.minutesLeft = 45;
    });
    // Ten minutes is past the three-minute limit, so this one counts as silent although its record
    // reports no trouble.
    report("desk-9", now - 600);
    report("r&d", now - 30, [](auto& s) { s.today = "2026-12-13"; }); // yesterday's count
    fs::create_directories(records());
    // Cut off after the brace, it cannot be parsed. The recorder still gets a row, named after the
    // file.
    test::writeFile(records() + "/broken.json", "{");
    // The fixture's clock stands at a fixed date, so the file is given that time rather than the
    // real one.
    setFileTime(records() + "/broken.json", now);

    Browser b = loggedIn("jouushi");
    const Response r = get(b, "/recorders");
    ASSERT_EQ(r.status, 200);
    const std::string& page = r.body;
    // The trouble of desk-8 dates from 18:00 and that of desk-9 from 17:50. The unreadable record
    // does not count as trouble here, so it is sorted by name among the rest.
    EXPECT_EQ(order(page),
              (std::vector<std::string>{"desk-8", "desk-9", "broken", "desk-7", "r&amp;d"}))
        << "the trouble seen last first, then the rest by name";
    EXPECT_NE(page.find("5 台（問題あり 2 台）"), std::string::npos);

    const std::string d7 = rowOf(page, "desk-7");
    EXPECT_NE(d7.find("<td class=\"extension\">202</td>"), std::string::npos) << d7;
    EXPECT_NE(d7.find("<span class=\"state\">録音中</span>"), std::string::npos) << d7;
    EXPECT_NE(d7.find(">20 秒前</td>"), std::string::npos) << d7;
    EXPECT_NE(d7.find("<td class=\"num today\">3</td>"), std::string::npos) << d7;
    // The call carries the PC as Desk-7 and the record as desk-7; the two are matched without
    // regard to case.
    EXPECT_NE(
        d7.find("href=\"/call/" + encoded(c202) + "\" title=\"2026/12/14 11:00:00\">11:00</a>"),
        std::string::npos)
        << "its newest call in the folder (PC Desk-7)\n"
        << d7;
    EXPECT_NE(d7.find("1 件"), std::string::npos) << d7;
    EXPECT_NE(d7.find("title=\"2026/12/14 17:58:40\">最も古いもの 1 分前"), std::string::npos)
        << d7;
    EXPECT_NE(d7.find("作業 120.0 GB"), std::string::npos) << d7;
    EXPECT_NE(d7.find("保存先 800.0 GB"), std::string::npos) << d7;
    EXPECT_EQ(d7.find("data-condition"), std::string::npos) << d7;

    const std::string d8 = rowOf(page, "desk-8");
    EXPECT_NE(d8.find("<span class=\"state bad\">アダプタなし</span>"), std::string::npos) << d8;
    EXPECT_NE(d8.find("data-condition=\"adapter\""), std::string::npos) << d8;
    EXPECT_NE(d8.find("空き容量が少なくなっています（録音できるのは残り約 45 分）"),
              std::string::npos)
        << d8;
    // The condition dates from the service's clock, 18:00:00, not from the report made at
    // 17:59:55. Silence differs: it is dated back to the last report.
    EXPECT_NE(d8.find("title=\"2026/12/14 18:00:00\">18:00 から"), std::string::npos) << d8;

    const std::string d9 = rowOf(page, "desk-9");
    EXPECT_NE(d9.find("<span class=\"state bad\">応答なし</span>"), std::string::npos) << d9;
    EXPECT_NE(d9.find(">10 分前</td>"), std::string::npos) << d9;
    EXPECT_NE(d9.find("3 分以上報告がありません"), std::string::npos) << d9;
    EXPECT_NE(d9.find("title=\"2026/12/14 17:50:00\">17:50 から"), std::string::npos)
        << "silent since its last report";

    const std::string broken = rowOf(page, "broken");
    EXPECT_NE(broken.find("記録を読めません"), std::string::npos) << broken;
    EXPECT_NE(broken.find("not JSON"), std::string::npos) << broken;
    EXPECT_NE(rowOf(page, "r&amp;d").find("<td class=\"num today\">0</td>"), std::string::npos)
        << "a count of another day is none of today's";

    // It refreshes itself without an inline script, and keeps the pages' policy.
    EXPECT_NE(page.find("id=\"recorders-live\" data-refresh=\"10\""), std::string::npos);
    EXPECT_NE(page.find("<noscript><meta http-equiv=\"refresh\" content=\"10\"></noscript>"),
              std::string::npos);
    EXPECT_NE(page.find("<script src=\"/static/archive.js\"></script>"), std::string::npos);
    // With the archive.js tag found above, a count of one leaves no room for an inline script.
    EXPECT_EQ(countOf(page, "<script"), 1);
    EXPECT_EQ(headerOf(r, "Content-Security-Policy"),
              headerOf(get(b, "/"), "Content-Security-Policy"));
    EXPECT_EQ(headerOf(r, "Content-Security-Policy").find("unsafe"), std::string::npos);
    const std::string js = get(b, "/static/archive.js").body;
    EXPECT_NE(js.find("recorders-live"), std::string::npos);
    EXPECT_EQ(page.find("hide-button"), std::string::npos) << "a supervisor hides none";
    EXPECT_TRUE(actions().size() == 1 && actions()[0] == "login") << "looking is logged nowhere";
}

TEST_F(RecordersFixture, AListenerIsAnsweredAsForAMissingPage) {
    // Gives the folder a name that would show up if the page leaked to a listener.
    report("desk-7", clock.now());
    Browser listener = loggedIn("kiku");
    const Response missing = get(listener, "/no-such-page");
    const Response page = get(listener, "/recorders");
    EXPECT_EQ(page.status, 404);
    // Status and body both equal those of a path that does not exist, so the answer does not
    // reveal that the page is there.
    EXPECT_EQ(page.body, missing.body);
    EXPECT_EQ(page.body.find("desk-7"), std::string::npos);
    // The token is the listener's own valid one, so the 404 comes from the role and not from the
    // token check.
    const Response hide =
        post(listener, "/recorders/hide", {{"csrf", listener.csrf}, {"pc", "desk-7"}});
    EXPECT_EQ(hide.status, 404);
    EXPECT_EQ(hide.body, missing.body);
    EXPECT_EQ(get(listener, "/").body.find("href=\"/recorders\""), std::string::npos);
    for (const char* user : {"jouushi", "kanri"}) {
        Browser b = loggedIn(user);
        EXPECT_NE(get(b, "/").body.find("<a id=\"recorders-link\" href=\"/recorders\">"),
                  std::string::npos)
            << user;
    }
    Browser nobody;
    const Response out = get(nobody, "/recorders");
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(headerOf(out, "Location"), "/login?next=%2Frecorders");
}

TEST_F(RecordersFixture, AnAdminHidesARecorderSilentForAWeekWhichComesBackWhenItReports) {
    const std::time_t now = clock.now();
    // Eight days is past the week after which a recorder may be hidden; desk-7, ten seconds old,
    // is the counterexample.
    report("desk-old", now - 8 * 86400);
    report("desk-7", now - 10);
    Browser boss = loggedIn("jouushi");
    // A supervisor may see the page, so the refusal is an open 403 rather than the listener's 404.
    EXPECT_EQ(post(boss, "/recorders/hide", {{"csrf", boss.csrf}, {"pc", "desk-old"}}).status, 403);
    Browser admin = loggedIn("kanri");
    std::string page = get(admin, "/recorders").body;
    EXPECT_EQ(countOf(page, "class=\"hide-button\""), 1);
    EXPECT_NE(rowOf(page, "desk-old").find("hide-button"), std::string::npos);
    EXPECT_NE(rowOf(page, "desk-old").find(">8 日前</td>"), std::string::npos);

    EXPECT_EQ(post(admin, "/recorders/hide", {{"csrf", "0"}, {"pc", "desk-old"}}).status, 403);
    const Response recent =
        post(admin, "/recorders/hide", {{"csrf", admin.csrf}, {"pc", "desk-7"}});
    EXPECT_EQ(recent.status, 400);
    EXPECT_NE(recent.body.find("一週間以上報告のない録音機だけを隠せます：desk-7"),
              std::string::npos);
    EXPECT_EQ(post(admin, "/recorders/hide", {{"csrf", admin.csrf}, {"pc", "desk-none"}}).status,
              404);
    // None of the admin's refused attempts, with a wrong token, a recent recorder or an unknown
    // one, leaves an entry in the log.
    EXPECT_TRUE(logged({.user = "kanri"}).size() == 1) << "only the log-in so far";

    const Response hidden =
        post(admin, "/recorders/hide", {{"csrf", admin.csrf}, {"pc", "desk-old"}});
    ASSERT_EQ(hidden.status, 303);
    EXPECT_EQ(headerOf(hidden, "Location"), "/recorders?done=hide");
    // The redirect carries the outcome in its query, and the page it leads to turns that into the
    // message.
    page = get(admin, "/recorders", {{"done", "hide"}}).body;
    EXPECT_EQ(order(page), std::vector<std::string>{"desk-7"});
    EXPECT_NE(page.find("録音機を一覧から隠しました。"), std::string::npos);
    EXPECT_NE(page.find("ほかに一覧から隠している録音機が 1 台あります"), std::string::npos);
    EXPECT_TRUE(fs::exists(records() + "/desk-old.json")) << "hidden, not deleted";

    const std::vector<AccessEntry> entries = logged({.user = "kanri"});
    // Entries run oldest first: the log-in, then the hiding. The assert keeps entries[1] from
    // being read out of range.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].action, "recorder_hide");
    EXPECT_EQ(entries[1].target, "desk-old");
    EXPECT_EQ(entries[1].client, "192.0.2.10");
    EXPECT_EQ(entries[1].time, now);
    EXPECT_EQ(entries[1].detail, "last report " + archive::isoLocalTime(now - 8 * 86400));
    EXPECT_NE(get(admin, "/log").body.find("録音機を隠す"), std::string::npos);

    // Kept in the state folder across a restart, until the recorder reports again.
    service_.reset();
    // The service was dropped, so this log-in starts a new one that knows only what is on disk.
    admin = loggedIn("kanri");
    EXPECT_EQ(order(get(admin, "/recorders").body), std::vector<std::string>{"desk-7"});
    report("desk-old", now);
    // The new report lifts the hiding once the service has read it; with no trouble left, both are
    // listed by name.
    service().tick();
    EXPECT_EQ(order(get(admin, "/recorders").body),
              (std::vector<std::string>{"desk-7", "desk-old"}));
}

TEST_F(RecordersFixture, EachChangeIsToldOnceAndARestartTellsNoneAgain) {
    listen();
    const std::time_t now = clock.now();
    report("desk-8", now, [](auto& s) { s.adapter = false; });
    report("desk-9", now - 600);
    service();
    // Starting the service already judges the records, so both conditions are told before any
    // tick.
    EXPECT_EQ(told, (std::vector<std::string>{"desk-8 adapter begins", "desk-9 silent begins"}));
    service().tick();
    service().rescan();
    // Reading the same records again, by tick or by rescan, tells nothing new.
    EXPECT_EQ(told.size(), 2u);

    // What the metrics render.
    const std::vector<RecorderView> views = service().recorders();
    ASSERT_EQ(views.size(), 2u);
    const RecorderView& d8 = views[0];
    EXPECT_EQ(d8.pc, "desk-8");
    ASSERT_TRUE(d8.status);
    EXPECT_EQ(d8.status->extension, "201");
    EXPECT_EQ(d8.reportedAt, now);
    EXPECT_EQ(d8.state, "アダプタなし");
    // The start times are held in an array indexed by the condition's enum value.
    EXPECT_EQ(d8.since[static_cast<std::size_t>(Condition::Adapter)], now);
    EXPECT_FALSE(d8.holds(Condition::Silent));
    EXPECT_FALSE(d8.hidden);
    EXPECT_EQ(views[1].since[static_cast<std::size_t>(Condition::Silent)], now - 600);

    struct stat st {};
    ASSERT_EQ(::stat((state + "/recorders.json").c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    service_.reset();
    told.clear();
    clock.advance(30);
    // A fresh report with the same fault: a newer record must not make the old condition count as
    // a new one. Meanwhile desk-9 has been silent for 630 seconds, which is not told again either.
    report("desk-8", clock.now(), [](auto& s) { s.adapter = false; });
    service();
    EXPECT_EQ(told, std::vector<std::string>{}) << "what held before the restart holds still";
    // A resting recorder has its adapter, so this report ends the condition.
    report("desk-8", clock.now());
    service().rescanRecorders();
    EXPECT_EQ(told, std::vector<std::string>{"desk-8 adapter clears"});
}

TEST_F(RecordersFixture, TheCallsOfEachPcAreJudgedFromTheFolder) {
    listen();
    report("desk-7", clock.now());
    // Three calls of 40 s in which only the far party was heard.
    const std::string calls[] = {nameOf("20261214170000", "202"), nameOf("20261214171000", "202"),
                                 nameOf("20261214172000", "202")};
    // At 32000 bytes a second, 40 * 32000 bytes make 40 seconds. The filled list is the far
    // party's speech and the empty one the user's own.
    for (const std::string& c : calls)
        addCall(c, "202", "Desk-7", {{0, 30000}}, {}, true, 40 * 32000);
    service();
    EXPECT_EQ(told, std::vector<std::string>{"desk-7 one_lane begins"});
    Browser b = loggedIn("jouushi");
    const std::string row = rowOf(get(b, "/recorders").body, "desk-7");
    EXPECT_NE(row.find("片側無音"), std::string::npos) << row;
    EXPECT_NE(row.find("最近の通話 3 件で自分の声が録音されていません"), std::string::npos) << row;
    EXPECT_NE(row.find(encoded(calls[2])), std::string::npos) << "its last call";

    // This call at 17:30 is the newest and has speech on both sides; one such call is enough to
    // end the condition.
    addCall(nameOf("20261214173000", "202"), "202", "Desk-7", {{0, 9000}}, {{10000, 20000}}, true,
            40 * 32000);
    // The call was added while the service was running, so the folder has to be read again before
    // it counts.
    service().rescan();
    EXPECT_EQ(told.back(), "desk-7 one_lane clears");
}

} // namespace
} // namespace telq::web
