// /metrics of the web archive as a scraper reads it: the settings that turn it on, who is answered
// (this machine, or another with the bearer token), the recorders as the monitor sees them, the
// calls, the index, rescans, requests and log-ins, in a text that Prometheus's own promtool
// accepts, with label values escaped as the format asks.
#include "Promtool.h"
#include "ServiceFixture.h"
#include "web/Metrics.h"
#include "web/ServiceConfig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace telq::web {
namespace {

using namespace test_kit;
using test::seriesValue;

constexpr const char* kToken = "s3cret-Token_0123456789abcdef";

archive::RecorderStatus statusOf(const std::string& pc, const std::string& extension) {
    archive::RecorderStatus s;
    s.pc = pc;
    s.extension = extension;
    s.time = "2026-12-14T17:59:40.000+09:00";
    s.today = "2026-12-14";
    return s;
}

struct MetricsFixture : ServiceFixture {
    MetricsFixture() { metrics = true; }

    Response scrape(const std::string& client = "127.0.0.1",
                    std::map<std::string, std::string> headers = {}) {
        Browser scraper;
        scraper.client = client;
        return get(scraper, "/metrics", {}, std::move(headers));
    }
    std::string page() {
        const Response r = scrape();
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(headerOf(r, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        return r.body;
    }
    void expectPromtoolAccepts(const std::string& text) {
        const auto verdict = test::promtoolCheck(text, dir / "");
        if (!verdict)
            GTEST_SKIP() << "promtool is not installed (Debian's prometheus package)";
        EXPECT_EQ(verdict->first, 0) << verdict->second << "\n" << text;
    }
    void writeToken(const std::string& text, mode_t mode = 0600) {
        metricsToken = dir / "metrics.token";
        test::writeFile(metricsToken, text);
        ::chmod(metricsToken.c_str(), mode);
    }
};

TEST(MetricsSettings, MetricsAndTheirTokenFileAreReadFromTheArchiveSection) {
    test::TempDir dir;
    const std::string conf = dir / "telq-archive.conf";
    struct Case {
        std::string lines;
        bool metrics;
        std::string token;
        std::string error; // a part of it
    } cases[] = {
        {"", false, "", ""},
        {"Metrics=yes\n", true, "", ""},
        {"Metrics=on\nMetricsToken=/etc/telq-archive/metrics.token\n", true,
         "/etc/telq-archive/metrics.token", ""},
        {"Metrics=no\n", false, "", ""},
        {"Metrics=maybe\n", false, "", "Metrics maybe is neither yes nor no"},
    };
    for (const Case& c : cases) {
        test::writeFile(conf, "[Archive]\nFolder=/srv/telq\n" + c.lines);
        const LoadedConfig read = loadServiceConfig(conf, true);
        EXPECT_NE(read.error.find(c.error), std::string::npos) << c.lines << read.error;
        EXPECT_EQ(read.error.empty(), c.error.empty()) << c.lines << read.error;
        if (!c.error.empty())
            continue;
        EXPECT_EQ(read.config.metrics, c.metrics) << c.lines;
        EXPECT_EQ(read.config.metricsToken, c.token) << c.lines;
    }
}

TEST(MetricsSettings, TheTokenIsReadOnlyFromAFileOfTheServiceAloneAndNeverShown) {
    test::TempDir dir;
    const std::string file = dir / "metrics.token";
    const std::string good = "Zm9vYmFyYmF6cXV4cXV1eA==";
    struct Case {
        std::string text;
        mode_t mode;
        std::string token; // empty: refused
        std::string error; // a part of the refusal
    } cases[] = {
        {good + "\n", 0600, good, ""},
        {"  " + good + "\r\n# a note\n", 0400, good, ""},
        {good + "\n", 0640, "", "chmod 600"},
        {good + "\n", 0604, "", "chmod 600"},
        {"short-token\n", 0600, "", "shorter than 16"},
        {"has a blank inside it\n", 0600, "", "may hold only"},
        {"\n", 0600, "", "shorter than 16"},
    };
    for (const Case& c : cases) {
        test::writeFile(file, c.text);
        ::chmod(file.c_str(), c.mode);
        std::string token = "left over";
        const std::string error = readMetricsToken(file, token);
        EXPECT_EQ(token, c.token) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << error;
        EXPECT_EQ(error.empty(), c.error.empty()) << error;
        EXPECT_EQ(error.find("short-token"), std::string::npos);
        EXPECT_EQ(error.find("blank inside"), std::string::npos);
    }
    // A link is not followed; a token written where its file belongs is not echoed.
    ::symlink(file.c_str(), (dir / "link").c_str());
    std::string token;
    EXPECT_NE(readMetricsToken(dir / "link", token), "");
    const std::string error = readMetricsToken(good, token);
    EXPECT_NE(error.find("absolute path"), std::string::npos) << error;
    EXPECT_EQ(error.find(good), std::string::npos) << error;
    EXPECT_NE(readMetricsToken(dir / "none", token), "");
    EXPECT_EQ(token, "");
}

TEST_F(ServiceFixture, MetricsAreAMissingPageUnlessTurnedOn) {
    Browser scraper;
    scraper.client = "127.0.0.1";
    const Response off = get(scraper, "/metrics");
    const Response static404 = get(scraper, "/static/nothing.css");
    EXPECT_EQ(off.status, 404);
    EXPECT_EQ(off.body, static404.body);
    Browser admin = loggedIn("kanri", "127.0.0.1");
    EXPECT_EQ(get(admin, "/metrics").status, 404);
}

TEST_F(MetricsFixture, AnotherMachineNeedsTheBearerTokenComparedWhole) {
    writeToken(std::string(kToken) + "\n");
    const std::string token = kToken;
    struct Case {
        std::string client;
        std::optional<std::string> authorization;
        int status;
    } cases[] = {
        {"127.0.0.1", std::nullopt, 200},
        {"::1", std::nullopt, 200},
        {"127.0.0.1", "Bearer wrong", 200}, // this machine needs none
        {"192.0.2.10", std::nullopt, 401},
        {"127.0.0.2", std::nullopt, 401},
        {"192.0.2.10", "Bearer " + token, 200},
        {"192.0.2.10", "bearer   " + token + " ", 200},
        {"192.0.2.10", "Bearer " + token.substr(0, token.size() - 1), 401},
        {"192.0.2.10", "Bearer " + token + "x", 401},
        {"192.0.2.10", "Bearer", 401},
        {"192.0.2.10", "Basic " + token, 401},
        {"192.0.2.10", token, 401},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> headers;
        if (c.authorization)
            headers["authorization"] = *c.authorization;
        const Response r = scrape(c.client, headers);
        EXPECT_EQ(r.status, c.status) << c.client << " " << c.authorization.value_or("(none)");
        if (r.status == 401) {
            EXPECT_EQ(headerOf(r, "WWW-Authenticate"), "Bearer realm=\"telq-archive\"");
            EXPECT_EQ(r.body.find(token), std::string::npos);
        }
    }
    // No scrape, refused or served, is an access.
    EXPECT_EQ(actions(), std::vector<std::string>{});
}

TEST_F(MetricsFixture, WithoutATokenOnlyThisMachineIsAnswered) {
    EXPECT_EQ(scrape("127.0.0.1").status, 200);
    for (const std::string client : {"127.0.0.2", "192.0.2.10", "2001:db8::1"}) {
        const Response r = scrape(client, {{"authorization", "Bearer anything-at-all-here"}});
        EXPECT_EQ(r.status, 404) << client;
    }
}

TEST_F(MetricsFixture, AServiceWithAnUnreadableTokenFileDoesNotStart) {
    writeToken(std::string(kToken) + "\n", 0644);
    ArchiveService s(ServiceSetup{.folder = save,
                                  .stateDir = state,
                                  .clock = &clock,
                                  .metrics = true,
                                  .metricsToken = metricsToken});
    const std::string error = s.start();
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    EXPECT_EQ(error.find(kToken), std::string::npos) << error;
}

TEST_F(MetricsFixture, RecordersCallsRequestsAndLogInsPassPromtool) {
    const std::time_t now = clock.now(); // 2026-12-14 18:00 in Tokyo
    std::vector<RecorderView> recorders;
    {
        // Reported 20 s ago, its PC's clock 5 minutes fast; by that clock its oldest call had
        // waited 10 minutes in the outbox when the record was written.
        RecorderView v;
        v.pc = "Desk-7";
        archive::RecorderStatus s = statusOf("Desk-7", "201");
        s.time = "2026-12-14T18:04:40.000+09:00";
        s.heartbeatSec = 10;
        s.callsToday = 12;
        s.outboxCount = 2;
        s.outboxBytes = 640044;
        s.outboxOldest = "2026-12-14T17:54:40.000+09:00";
        s.workFreeBytes = 5000000000;
        s.saveFreeBytes = -1; // a share
        v.status = s;
        v.reportedAt = now - 20;
        v.since[static_cast<std::size_t>(Condition::Outbox)] = now - 60;
        v.since[static_cast<std::size_t>(Condition::Clock)] = now - 3600;
        recorders.push_back(v);
    }
    {
        // Silent: its last record is of yesterday, 4 heartbeats of 60 s ago and more.
        RecorderView v;
        v.pc = "Reception";
        archive::RecorderStatus s = statusOf("Reception", "202");
        s.today = "2026-12-13";
        s.callsToday = 40;
        s.workFreeBytes = 1000;
        s.saveFreeBytes = 2000;
        v.status = s;
        v.reportedAt = now - 4 * 60;
        v.since[static_cast<std::size_t>(Condition::Silent)] = now - 60;
        recorders.push_back(v);
    }
    {
        // A record that could not be read.
        RecorderView v;
        v.pc = "Broken";
        v.statusError = "not JSON";
        v.reportedAt = now - 5;
        recorders.push_back(v);
    }
    {
        RecorderView v;
        v.pc = "Gone";
        v.status = statusOf("Gone", "299");
        v.reportedAt = now - 8 * 86400;
        v.hidden = true;
        recorders.push_back(v);
    }
    service().setRecorders([&recorders] { return recorders; });

    // Requests of several routes, and log-ins of each outcome.
    Browser boss = loggedIn("jouushi");
    get(boss, callPath(c201));
    get(boss, callPath(c201) + "/audio");
    get(boss, callPath("12345-nothing.wav"));
    Browser guesser;
    EXPECT_EQ(tryLogin(guesser, "jouushi", "wrong").status, 401);

    const std::string text = page();
    const std::map<std::string, double> expected = {
        {R"(telq_recorder_up{pc="Desk-7",extension="201"})", 1},
        {R"(telq_recorder_up{pc="Reception",extension="202"})", 0},
        {R"(telq_recorder_up{pc="Broken",extension=""})", 0},
        {R"(telq_recorder_last_report_age_seconds{pc="Desk-7",extension="201"})", 20},
        {R"(telq_recorder_last_report_age_seconds{pc="Reception",extension="202"})", 240},
        {R"(telq_recorder_last_report_age_seconds{pc="Broken",extension=""})", 5},
        {R"(telq_recorder_outbox_calls{pc="Desk-7",extension="201"})", 2},
        {R"(telq_recorder_outbox_bytes{pc="Desk-7",extension="201"})", 640044},
        {R"(telq_recorder_outbox_oldest_age_seconds{pc="Desk-7",extension="201"})", 620},
        {R"(telq_recorder_outbox_oldest_age_seconds{pc="Reception",extension="202"})", 0},
        {R"(telq_recorder_free_bytes{pc="Desk-7",extension="201",folder="work"})", 5000000000},
        {R"(telq_recorder_free_bytes{pc="Reception",extension="202",folder="save"})", 2000},
        {R"(telq_recorder_calls_today{pc="Desk-7",extension="201"})", 12},
        {R"(telq_recorder_calls_today{pc="Reception",extension="202"})", 0},
        {R"(telq_recorder_condition{pc="Desk-7",extension="201",condition="outbox"})", 1},
        {R"(telq_recorder_condition{pc="Desk-7",extension="201",condition="clock"})", 1},
        {R"(telq_recorder_condition{pc="Desk-7",extension="201",condition="silent"})", 0},
        {R"(telq_recorder_condition{pc="Reception",extension="202",condition="silent"})", 1},
        {R"(telq_recorder_condition{pc="Broken",extension="",condition="save"})", 0},
        {"telq_archive_calls", 3},
        {R"(telq_archive_calls_by_format{format="wav"})", 3},
        {R"(telq_archive_calls_by_format{format="opus"})", 0},
        {"telq_archive_rescans_total", 1},
        {"telq_archive_rescan_failures_total", 0},
        {"telq_archive_rescan_duration_seconds_count", 1},
        {R"(telq_archive_http_requests_total{route="list",code="200"})", 1},
        {R"(telq_archive_http_requests_total{route="call",code="200"})", 1},
        {R"(telq_archive_http_requests_total{route="call",code="404"})", 1},
        {R"(telq_archive_http_requests_total{route="call_audio",code="200"})", 1},
        {R"(telq_archive_http_requests_total{route="login",code="303"})", 1},
        {R"(telq_archive_http_requests_total{route="login",code="401"})", 1},
        {R"(telq_archive_http_request_duration_seconds_count{route="call"})", 2},
        {R"(telq_archive_http_request_duration_seconds_bucket{route="call",le="+Inf"})", 2},
        {R"(telq_archive_logins_total{result="ok"})", 1},
        {R"(telq_archive_logins_total{result="failed"})", 1},
        {R"(telq_archive_logins_total{result="throttled"})", 0},
    };
    for (const auto& [series, value] : expected)
        EXPECT_EQ(seriesValue(text, series), value) << series << "\n" << text;
    // Unknown where the record says nothing: a share's free space, all of an unreadable record.
    for (const std::string absent :
         {R"(telq_recorder_free_bytes{pc="Desk-7",extension="201",folder="save"})",
          R"(telq_recorder_outbox_calls{pc="Broken",extension=""})"})
        EXPECT_EQ(seriesValue(text, absent), std::nullopt) << absent;
    // A hidden recorder is left out; no label carries a call's name.
    EXPECT_EQ(text.find("Gone"), std::string::npos);
    EXPECT_EQ(text.find("12345-"), std::string::npos);
    EXPECT_GT(seriesValue(text, "telq_archive_index_bytes").value_or(0), 0);
    // Each of the eight conditions of each shown recorder.
    EXPECT_EQ(countOf(text, "\ntelq_recorder_condition{"), 3 * 8);
    expectPromtoolAccepts(text);
}

TEST_F(MetricsFixture, ARequestMovesItsCountAndItsHistogram) {
    Browser boss = loggedIn("jouushi");
    const std::string count = R"(telq_archive_http_requests_total{route="list",code="200"})";
    const std::string observed =
        R"(telq_archive_http_request_duration_seconds_count{route="list"})";
    const std::string slowest =
        R"(telq_archive_http_request_duration_seconds_bucket{route="list",le="+Inf"})";
    const std::string sum = R"(telq_archive_http_request_duration_seconds_sum{route="list"})";
    const std::string before = page();
    get(boss, "/", {{"q", "201"}});
    get(boss, "/");
    const std::string after = page();
    EXPECT_EQ(seriesValue(after, count).value_or(0), seriesValue(before, count).value_or(0) + 2);
    EXPECT_EQ(seriesValue(after, observed).value_or(0),
              seriesValue(before, observed).value_or(0) + 2);
    EXPECT_EQ(seriesValue(after, slowest).value_or(0),
              seriesValue(before, slowest).value_or(0) + 2);
    EXPECT_GT(seriesValue(after, sum).value_or(0), seriesValue(before, sum).value_or(0));
    // The scrape before is counted in its own route.
    EXPECT_GE(seriesValue(after, R"(telq_archive_http_requests_total{route="metrics",code="200"})"),
              1);
    // A rescan that finds a new call is counted, and the call is listed.
    addCall(nameOf("20261214130000", "201"), "201", "", {}, {});
    EXPECT_EQ(service().rescan(), "");
    const std::string rescanned = page();
    EXPECT_EQ(seriesValue(rescanned, "telq_archive_rescans_total"),
              seriesValue(after, "telq_archive_rescans_total").value_or(0) + 1);
    EXPECT_EQ(seriesValue(rescanned, "telq_archive_calls"), 4);
}

TEST_F(MetricsFixture, LabelValuesAreEscapedAsTheFormatAsks) {
    struct Case {
        std::string pc;
        std::string written;
    } cases[] = {
        {"Desk \"7\"", R"(Desk \"7\")"},
        {R"(C:\TELQ)", R"(C:\\TELQ)"},
        {"two\nlines", R"(two\nlines)"},
        {"\\\"\n", R"(\\\"\n)"},
        {"受付", "受付"},
        {"bad\xFF\xC3", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    std::vector<RecorderView> recorders;
    for (const Case& c : cases) {
        RecorderView v;
        v.pc = c.pc;
        v.status = statusOf(c.pc, "2\"0\\1");
        v.reportedAt = clock.now();
        recorders.push_back(v);
    }
    service().setRecorders([&recorders] { return recorders; });
    const std::string text = page();
    for (const Case& c : cases)
        EXPECT_EQ(
            seriesValue(text, "telq_recorder_up{pc=\"" + c.written + R"(",extension="2\"0\\1"})"),
            1)
            << c.written << "\n"
            << text;
    expectPromtoolAccepts(text);
}

} // namespace
} // namespace telq::web
