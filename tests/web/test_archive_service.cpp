/*
 * Drives the web archive's request handling in the test process and checks what it leaves behind.
 * A test logs a Browser in through the fixture, sends requests with its cookies and form token,
 * and compares the answer with the files in the save folder, the call records, the user store and
 * the access log in the state folder. These folders, the fixture's clock and the service are
 * shared by the steps of a test, so later expectations rest on earlier requests. Tests that change
 * throttle, passwordQueue or logPartBytes do so before their first request, and service_.reset()
 * ends the running service so that the next service() starts another on the same folders.
 */
#include "web/ServiceFixture.h"

#include "archive/Evidence.h"
#include "archive/Retention.h"
#include "support/LedgerCheck.h"
#include "support/LedgeredCall.h"
#include "support/ZipFiles.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <tuple>

namespace telq::web {
namespace {

using namespace test_kit;
namespace fs = std::filesystem;

// The two names differ only in the extension, 202 against 209: one call exists, the other does
// not. Comparing status, headers and body as a whole means that any difference, even one header,
// would tell a listener that a call they may not hear is there.
TEST_F(ServiceFixture, AListenerGetsTheSameAnswerForAnotherExtensionsCallAsForAMissingOne) {
    Browser listener = loggedIn("kiku");
    const std::string missing = nameOf("20261214110000", "209");
    // One address below a call: the part is appended to the call's path and post chooses the
    // method.
    struct Route {
        const char* part;
        bool post;
    };
    // The empty part is the call's page itself. The last one is an address that no call has, which
    // must not differ between the two calls either.
    const Route routes[] = {
        {"", false},          {"/audio", false},  {"/download", false}, {"/picture.svg", false},
        {"/memo", true},      {"/protect", true}, {"/play", true},      {"/export", true},
        {"/elsewhere", false}};
    for (const Route& route : routes) {
        SCOPED_TRACE(route.part);
        // The POST carries a valid token and the fields of each form at once, so a refusal cannot
        // come from a missing field. The GET carries a range, so sound that got through would show
        // as a file to send.
        auto ask = [&](const std::string& name) {
            return route.post
                       ? post(listener, callPath(name) + route.part,
                              {{"csrf", listener.csrf}, {"memo", "x"}, {"on", "1"}})
                       : get(listener, callPath(name) + route.part, {}, {{"range", "bytes=0-1"}});
        };
        const Response other = ask(c202);
        const Response none = ask(missing);
        EXPECT_EQ(other.status, 404);
        EXPECT_EQ(other.status, none.status);
        EXPECT_EQ(other.headers, none.headers);
        EXPECT_EQ(other.body, none.body);
        EXPECT_FALSE(other.file.has_value());
        // The answer must not repeat the extension, as an error page that quoted the name asked
        // for would do.
        EXPECT_EQ(other.body.find("202"), std::string::npos);
    }
    // Nor is it in the list, nor found by a search for it.
    for (const char* q : {"", "202", "Desk-7", "2026/12/14 11:00"}) {
        SCOPED_TRACE(q);
        // The four searches are the unfiltered list and three that would match the hidden call by
        // its extension, its PC and its shown time. The answer stays 200, because a search that
        // finds nothing is still a list.
        const Response list = get(listener, "/", {{"q", q}});
        EXPECT_EQ(list.status, 200);
        EXPECT_EQ(list.body.find(c202), std::string::npos);
    }
    // The extension filter may narrow what the user is allowed to see, but must not widen it.
    EXPECT_EQ(get(listener, "/", {{"ext", "202"}}).body.find(c202), std::string::npos);
    // The counterpart of the checks above: without it a list that is always empty would pass them.
    EXPECT_NE(get(listener, "/").body.find(c201), std::string::npos);
    // Nothing was changed or logged about the call.
    EXPECT_FALSE(recordOf(c202).isProtected);
    EXPECT_TRUE(fs::exists(save + "/" + c202));
    // The POSTs to protect and play were refused before they had an effect, so the log has no
    // entry under this call, although the listener was logged in.
    EXPECT_TRUE(logged({.call = c202}).empty());

    // Its own call: heard, but not downloaded nor changed by a listener.
    EXPECT_EQ(get(listener, callPath(c201)).status, 200);
    EXPECT_EQ(get(listener, callPath(c201) + "/audio").status, 200);
    // The page leaves the button out and the address refuses as well, since a request can be sent
    // without the page. The answer is 403 here and not 404: the listener may hear this call, so
    // its existence is no secret.
    EXPECT_EQ(get(listener, callPath(c201)).body.find("id=\"download\""), std::string::npos);
    EXPECT_EQ(get(listener, callPath(c201) + "/download").status, 403);
    EXPECT_EQ(
        post(listener, callPath(c201) + "/protect", {{"csrf", listener.csrf}, {"on", "1"}}).status,
        403);
    // The 403 must come before the record is written, not after it.
    EXPECT_FALSE(recordOf(c201).isProtected);

    // A supervisor hears the other call.
    Browser supervisor = loggedIn("jouushi");
    EXPECT_EQ(get(supervisor, callPath(c202)).status, 200);
    EXPECT_NE(get(supervisor, "/").body.find(c202), std::string::npos);
}

// A WAV beside the Opus it was converted to, with one record that names the Opus (a conversion
// whose last step, the WAV's removal, is still to come): one call, the Opus, heard by whoever
// may hear the record's extension and PC. The WAV reaches no one as a call of its own, also not
// the listener of the extension its name says.
TEST_F(ServiceFixture, AWavBesideTheOpusItsRecordNamesReachesNoOneAsASecondCall) {
    // The name says extension 201 while the record says 202 on Desk-7. The two disagree on
    // purpose, so the test shows which of them decides who may hear the call.
    const std::string wav = nameOf("20261214130000", "201");
    // Cutting the four characters of ".wav" leaves the stem that both files share.
    const std::string opus = wav.substr(0, wav.size() - 4) + ".opus";
    addCall(wav, "202", "Desk-7", {{0, 400}}, {});
    // Four bytes stand in for the Opus. They are enough for the call's page, asked for below, to
    // answer 200.
    std::ofstream(save + "/" + opus, std::ios::binary) << "OggS";
    archive::CallRecord record = recordOf(wav);
    // The record keeps its own file name, which recordNameFor derives from the WAV, and only its
    // content now points to the Opus. That is the state between the two steps of a conversion.
    record.file = opus;
    ASSERT_EQ(archive::writeCallRecord(save + "/" + archive::recordNameFor(wav), record), 0);
    {
        UserStore users;
        ASSERT_EQ(users.load(usersPath(state)), "");
        // This listener has no extension at all and one PC, written in lower case where the record
        // has "Desk-7". Access therefore comes through the PC alone, compared without regard to
        // case.
        users.add({"desk", Role::Listener, passwordHash(), {}, {"desk-7"}});
        ASSERT_EQ(users.save(usersPath(state)), "");
    }
    const std::string missing = nameOf("20261214130000", "209");
    Browser kiku = loggedIn("kiku"); // extension 201, as the WAV's name says
    Browser desk = loggedIn("desk");
    Browser supervisor = loggedIn("jouushi");
    for (const char* part : {"", "/audio", "/download", "/picture.svg"}) {
        SCOPED_TRACE(part);
        for (Browser* b : {&kiku, &desk, &supervisor}) {
            // Even the supervisor, who may hear every call here, gets the answer for a missing
            // call: the WAV's name is no call while its record names the Opus.
            const Response r = get(*b, callPath(wav) + part, {}, {{"range", "bytes=0-1"}});
            const Response none = get(*b, callPath(missing) + part, {}, {{"range", "bytes=0-1"}});
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(r.body, none.body);
            EXPECT_FALSE(r.file.has_value());
        }
    }
    // The stem has no ending, so a link to either file would be found by it.
    const std::string stem = encoded(wav.substr(0, wav.size() - 4));
    EXPECT_EQ(get(kiku, "/").body.find(stem), std::string::npos);
    for (Browser* b : {&desk, &supervisor}) {
        const std::string list = get(*b, "/").body;
        // The text searched for stops before the ending, so listing both the WAV and the Opus
        // would count two. The next check shows that the one link is the Opus.
        EXPECT_EQ(countOf(list, "href=\"/call/" + stem), 1) << list;
        EXPECT_NE(list.find("href=\"/call/" + encoded(opus) + "\""), std::string::npos);
        EXPECT_EQ(get(*b, callPath(opus)).status, 200);
    }
    // The Opus also has 201 in its name, yet the listener of 201 is refused: the record's
    // extension, 202, goes before the one in the name.
    EXPECT_EQ(get(kiku, callPath(opus)).status, 404);
}

// A call's time is the one in its name, in the list and on its page, as the calls window and
// telq-host calls show it; its record's start is its first sound, the pre-roll before it.
TEST_F(ServiceFixture, ACallIsShownAtTheTimeInItsName) {
    archive::CallRecord r = recordOf(c201);
    // This start lies 4.88 seconds before the time in the name and in another minute, so showing
    // the wrong one of the two cannot go unnoticed.
    r.start = "2026-12-14T09:59:55.120+09:00";
    ASSERT_EQ(archive::writeCallRecord(save + "/" + archive::recordNameFor(c201), r), 0);
    Browser b = loggedIn("jouushi");
    const std::string list = get(b, "/").body;
    EXPECT_NE(list.find(">2026/12/14 10:00:00</a>"), std::string::npos) << list;
    EXPECT_EQ(list.find("09:59:55"), std::string::npos);
    const std::string page = get(b, callPath(c201)).body;
    EXPECT_NE(page.find("<dd id=\"start\">2026/12/14 10:00:00"), std::string::npos) << page;
}

// Pages send a stranger to the log-in with 303 and keep the address they asked for in next. The
// sound, the download and the picture answer 403 without a Location, and neither kind may carry
// any of the file.
TEST_F(ServiceFixture, NotLoggedInPagesLeadToTheLogInAndTheSoundGivesNothing) {
    Browser stranger;
    struct Case {
        std::string path;
        std::multimap<std::string, std::string> query;
        int status;
        std::string location;
    };
    // The address in next is encoded as a whole, so what was already encoded in it is encoded
    // again. The first byte of 田 is E7: it is %E7 in the search address and %25E7 inside next, and
    // the space goes from %20 to %2520. Encoding once would let the inner query mix with the
    // log-in's own.
    const Case cases[] = {
        {"/", {}, 303, "/login?next=%2F"},
        {"/",
         {{"q", "田中 様"}},
         303,
         "/login?next=%2F%3Fq%3D%25E7%2594%25B0%25E4%25B8%25AD%2520%25E6%25A7%2598"},
        {callPath(c201), {}, 303, "/login?next=" + std::string("%2Fcall%2F") + c201},
        {"/log", {}, 303, "/login?next=%2Flog"},
        {callPath(c201) + "/audio", {}, 403, ""},
        {callPath(c201) + "/download", {}, 403, ""},
        {callPath(c201) + "/picture.svg", {}, 403, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Response r = get(stranger, c.path, c.query, {{"range", "bytes=0-1"}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(headerOf(r, "Location"), c.location);
        EXPECT_FALSE(r.file.has_value());
        // RIFF is how a WAV file begins, so this finds its bytes in a body even where no file is
        // attached.
        EXPECT_EQ(r.body.find("RIFF"), std::string::npos);
    }
    // A forged cookie is no session.
    stranger.cookies["telq_session"] = std::string(64, 'a');
    // The forged value has the length and digits of a real session id, so it is refused because no
    // such session exists and not because of its form.
    EXPECT_EQ(get(stranger, "/").status, 303);
    // The log-in leads back where it was asked for, and only to this site.
    const std::pair<std::string, std::string> nexts[] = {
        {"/call/" + c201, "/call/" + c201},
        {"//evil.example/", "/"},
        {"/\\evil.example", "/"},
        {"https://evil.example/", "/"},
        {"", "/"},
    };
    for (const auto& [next, to] : nexts) {
        SCOPED_TRACE(next);
        // The form has to be fetched before it is posted: the GET gives the Browser the cookie and
        // the token that the POST must send back.
        Browser b;
        get(b, "/login", {{"next", next}});
        const Response r =
            post(b, "/login",
                 {{"user", "kiku"}, {"password", kPassword}, {"csrf", b.csrf}, {"next", next}});
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(headerOf(r, "Location"), to);
    }
}

// Follows a session from its cookies to both of its ends, the idle time-out and the log-out. After
// either end a page leads to the log-in and the sound is refused, as for someone who never logged
// in.
TEST_F(ServiceFixture, SessionCookiesAndTheirEnd) {
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure);
        Browser b;
        b.secure = secure;
        const Response form = get(b, "/login");
        // Just the form's own cookie: no session is opened before the password was checked.
        ASSERT_EQ(cookiesOf(form).size(), 1u);
        const Response in =
            post(b, "/login", {{"user", "kiku"}, {"password", kPassword}, {"csrf", b.csrf}});
        ASSERT_EQ(in.status, 303);
        for (const std::string& c : cookiesOf(form.status == 200 ? in : form)) {
            EXPECT_NE(c.find("; HttpOnly"), std::string::npos) << c;
            EXPECT_NE(c.find("; SameSite=Strict"), std::string::npos) << c;
            // The two sides are compared as truth values, so Secure must be there over TLS and
            // must be absent on plain HTTP, where a browser would not keep or return such a
            // cookie.
            EXPECT_EQ(c.find("; Secure") != std::string::npos, secure) << c;
        }
        const std::optional<std::string> id = cookieValue(in, "telq_session");
        ASSERT_TRUE(id);
        // 64 hex digits are 256 bits, which cannot be found by trying.
        EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{64}")));
    }

    // Idle for less than the time-out keeps the session; idle for it ends it.
    Browser b = loggedIn("kiku");
    // Two steps of 29 minutes make 58, more than the time-out, so the second answer is 200 only if
    // the first request started the idle time again. The last step is exactly 30 minutes, which
    // already counts as idle for too long.
    clock.advance(29 * 60);
    EXPECT_EQ(get(b, "/").status, 200);
    clock.advance(29 * 60);
    EXPECT_EQ(get(b, "/").status, 200);
    clock.advance(30 * 60);
    EXPECT_EQ(get(b, "/").status, 303);
    EXPECT_EQ(get(b, callPath(c201) + "/audio").status, 403);

    // Log-out ends it at once: the old cookie opens nothing.
    Browser c = loggedIn("kiku");
    // The id is kept aside before the log-out, because the answer empties the cookie in the
    // Browser. Putting it back below shows that the session has ended in the service and not
    // merely in the browser.
    const std::string id = c.cookies["telq_session"];
    const Response out = post(c, "/logout", {{"csrf", c.csrf}});
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(headerOf(out, "Location"), "/login");
    // An empty value, not a missing cookie: the answer has to overwrite what the browser holds.
    EXPECT_EQ(cookieValue(out, "telq_session"), "");
    c.cookies["telq_session"] = id;
    EXPECT_EQ(get(c, "/").status, 303);
    EXPECT_EQ(get(c, callPath(c201) + "/audio").status, 403);
}

// Posts that change something are refused without the token of the very session that sends them,
// whatever else the form holds. The same request is sent once more with the right token at the
// end, so the refusals can have no other cause.
TEST_F(ServiceFixture, EveryPostNeedsItsSessionsFormToken) {
    Browser b = loggedIn("jouushi");
    Browser other = loggedIn("kanri");
    struct Case {
        const char* what;
        std::optional<std::string> token;
    };
    // The last two are real secrets of the service in the wrong place. Another session's token
    // shows that tokens are bound to their session, and the session id shows that the token is a
    // value of its own.
    const Case cases[] = {
        {"no token", std::nullopt},
        {"an empty token", ""},
        {"a wrong token", std::string(64, '0')},
        {"another session's token", other.csrf},
        {"the session id itself", b.cookies["telq_session"]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::multimap<std::string, std::string> form{{"on", "1"}};
        // No field at all and an empty field are different forms, so the missing token leaves the
        // field out.
        if (c.token)
            form.emplace("csrf", *c.token);
        EXPECT_EQ(post(b, callPath(c201) + "/protect", form).status, 403);
        // The form already has a valid "on" and now gets a valid memo, so each request is complete
        // but for its token.
        form.emplace("memo", "至急");
        EXPECT_EQ(post(b, callPath(c201) + "/memo", form).status, 403);
        EXPECT_EQ(post(b, "/logout", form).status, 403);
    }
    EXPECT_FALSE(recordOf(c201).isProtected);
    EXPECT_TRUE(fs::exists(save + "/" + c201));
    // The refused log-outs must not have ended the session. The next request needs it too.
    EXPECT_EQ(get(b, "/").status, 200) << "still logged in";
    EXPECT_EQ(post(b, callPath(c201) + "/protect", {{"csrf", b.csrf}, {"on", "1"}}).status, 303);
    EXPECT_TRUE(recordOf(c201).isProtected);

    // The log-in form too, through its own cookie.
    struct LoginCase {
        // The flags say whether the cookie is sent, whether the form has the token field, and
        // whether that token belongs to this browser's form. The last one is read only where the
        // field is sent.
        const char* what;
        bool cookie;
        bool field;
        bool same;
    };
    for (const LoginCase& c :
         {LoginCase{"neither", false, false, false}, LoginCase{"no cookie", false, true, true},
          LoginCase{"no field", true, false, true},
          LoginCase{"another form's", true, true, false}}) {
        SCOPED_TRACE(c.what);
        // Both browsers fetch a form, so "another form's" is a token the service really made. It
        // is refused because it does not match the cookie sent with it.
        Browser fresh, elsewhere;
        get(fresh, "/login");
        get(elsewhere, "/login");
        std::multimap<std::string, std::string> form{{"user", "kiku"}, {"password", kPassword}};
        if (c.field)
            form.emplace("csrf", c.same ? fresh.csrf : elsewhere.csrf);
        // The cookie is dropped after the form was filled, so "no cookie" still posts the right
        // token in its field.
        if (!c.cookie)
            fresh.cookies.clear();
        const Response r = post(fresh, "/login", form);
        EXPECT_EQ(r.status, 403);
        // The password is right in each case, so a session here would mean that it was checked
        // before the token.
        EXPECT_FALSE(cookieValue(r, "telq_session"));
    }
    EXPECT_EQ(countOf(test::readFile(accessLogPath(state)), "\"login_failed\""), 0)
        << "a stale form is no failed log-in";
}

// The log-in form is protected before any session exists: its token is in a cookie and in a hidden
// field, and both must agree. Agreement alone is not enough, since whoever can set a cookie can
// choose both, so the service also has to recognise the token as its own, of this run and less
// than a day old.
TEST_F(ServiceFixture, TheLogInFormTakesOnlyATokenThisServiceMadeInAHostOnlyCookieOverTls) {
    // Over TLS the form's cookie is a __Host- one: Secure, the whole site, no domain.
    Browser tls;
    tls.secure = true;
    const Response form = get(tls, "/login");
    ASSERT_EQ(cookiesOf(form).size(), 1u);
    const std::string set = cookiesOf(form)[0];
    EXPECT_TRUE(set.starts_with("__Host-telq_login=")) << set;
    // The prefix is a rule that browsers enforce: they drop a __Host- cookie that is not Secure,
    // has another path than "/", or names a domain.
    EXPECT_NE(set.find("; Path=/;"), std::string::npos) << set;
    EXPECT_NE(set.find("; Secure"), std::string::npos) << set;
    EXPECT_EQ(set.find("Domain"), std::string::npos) << set;
    EXPECT_EQ(tls.cookies.at("__Host-telq_login"), tls.csrf);
    // The plain name is not taken over TLS, nor the __Host- one on plain HTTP.
    Browser plain;
    get(plain, "/login");
    // The copy stays on TLS and sends the genuine token in both places. Only the cookie's name is
    // the one for plain HTTP, so the name alone is what gets it refused.
    Browser crossed = tls;
    crossed.cookies = {{"telq_login", tls.csrf}};
    EXPECT_EQ(
        post(crossed, "/login", {{"user", "kiku"}, {"password", kPassword}, {"csrf", tls.csrf}})
            .status,
        403);
    Browser crossedPlain = plain;
    crossedPlain.cookies = {{"__Host-telq_login", plain.csrf}};
    EXPECT_EQ(post(crossedPlain, "/login",
                   {{"user", "kiku"}, {"password", kPassword}, {"csrf", plain.csrf}})
                  .status,
              403);

    // Tokens the service did not make, in cookie and form alike, are refused: any 64 hex digits,
    // one of its own with a digit changed, one from before a restart, one a day old.
    const std::string made = plain.csrf;
    std::string altered = made;
    // Swapping the digit for 0 or 1 changes the token in every case and leaves it 64 hex digits
    // long, so it cannot be refused for its form.
    altered[10] = altered[10] == '0' ? '1' : '0';
    std::string beforeRestart;
    {
        // The order of the two blocks matters. This token is taken from the first service, which
        // is then ended; the block after it fetches its token from the new service. So the day-old
        // token fails for its age and not for the restart.
        Browser early;
        get(early, "/login");
        beforeRestart = early.csrf;
        service_.reset();
    }
    std::string old;
    {
        Browser early;
        get(early, "/login");
        old = early.csrf;
        // Exactly 24 hours is already too old.
        clock.advance(24 * 3600);
    }
    struct Case {
        const char* what;
        std::string token;
    };
    const Case cases[] = {{"64 hex digits", std::string(64, 'a')},
                          {"altered", altered},
                          {"before a restart", beforeRestart},
                          {"a day old", old},
                          {"empty", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool secure : {false, true}) {
            Browser forged;
            forged.secure = secure;
            // Cookie and field get the same value under the name that fits the connection. The
            // comparison of the two therefore succeeds, and what refuses the request is whether
            // the service made the token.
            forged.cookies[secure ? "__Host-telq_login" : "telq_login"] = c.token;
            const Response r = post(forged, "/login",
                                    {{"user", "kiku"}, {"password", kPassword}, {"csrf", c.token}});
            EXPECT_EQ(r.status, 403);
            EXPECT_FALSE(cookieValue(r, "telq_session"));
            // The form shown again carries a token of its own, which works.
            EXPECT_TRUE(cookieValue(r, secure ? "__Host-telq_login" : "telq_login"));
            // The refusal brought a new cookie and a new token into the Browser, so the next try
            // succeeds. Someone whose form went stale has to send it again but is not locked out.
            EXPECT_EQ(post(forged, "/login",
                           {{"user", "kiku"}, {"password", kPassword}, {"csrf", forged.csrf}})
                          .status,
                      303);
        }
    }
}

// Two counts are kept: failures for a name from one address, and failures from one address for
// whatever name. Neither blocks the name elsewhere, so nobody can lock a user out by guessing. The
// clock stands still but for one step, so the delays are exact.
TEST_F(ServiceFixture, FailedLogInsAreSlowedWhereTheyComeFromAndLogged) {
    // The failures that are free are followed by one more that is still checked and starts the
    // wait. Two free ones for a name thus mean three answers of 401 and then 429; four free ones
    // for an address mean five and then 429.
    throttle.freeNameFailures = 2;
    throttle.freeClientFailures = 4;
    throttle.firstDelay = 60;
    // Per name and address: after a burst of wrong passwords for a name, that address waits.
    Browser a;
    for (const char* guess : {"wrong one", "wrong two", "wrong three"})
        EXPECT_EQ(tryLogin(a, "kiku", guess).status, 401) << guess;
    // The password is right here. It is still refused, because the wait is looked at before the
    // password: otherwise a guess made while waiting would still give an answer.
    const Response slowed = tryLogin(a, "kiku", kPassword);
    EXPECT_EQ(slowed.status, 429);
    // No time has passed since the third failure, so the whole delay of 60 seconds remains.
    EXPECT_EQ(headerOf(slowed, "Retry-After"), "60");
    EXPECT_FALSE(cookieValue(slowed, "telq_session"));
    // The user logs in from an address with no failures, and after a typo of their own.
    Browser b, typo;
    b.client = "198.51.100.7";
    typo.client = "198.51.100.8";
    EXPECT_EQ(tryLogin(b, "kiku", kPassword).status, 303) << "a burst elsewhere locks no one out";
    // The quotes matter: this is the word itself and not the constant, so it is a wrong password.
    // One failure is within the free ones, and the next try is let in.
    EXPECT_EQ(tryLogin(typo, "kiku", "kPassword").status, 401);
    EXPECT_EQ(tryLogin(typo, "kiku", kPassword).status, 303);
    Browser sameAddress;
    // The address has three failures by now, all for one name. That is below its own limit of
    // four, so another name passes.
    EXPECT_EQ(tryLogin(sameAddress, "jouushi", kPassword).status, 303)
        << "another name is not slowed";
    EXPECT_EQ(tryLogin(a, "kiku", kPassword).status, 429);
    // The wait ends when the delay has fully passed, not a second later.
    clock.advance(60);
    EXPECT_EQ(tryLogin(a, "kiku", kPassword).status, 303);

    // Per address: many names tried from one address slow that address, not others.
    Browser c;
    // These names are in no user store. They answer 401 like a wrong password and count against
    // the address, so trying names is slowed just as trying passwords is.
    c.client = "203.0.113.9";
    for (const char* name : {"a1", "a2", "a3", "a4", "a5"})
        EXPECT_EQ(tryLogin(c, name, "guess").status, 401) << name;
    // A right password for a name without failures is refused too: here it is the address that
    // waits.
    EXPECT_EQ(tryLogin(c, "kanri", kPassword).status, 429);
    Browser d;
    d.client = "192.0.2.77";
    EXPECT_EQ(tryLogin(d, "kanri", kPassword).status, 303);

    // The raw text of the log is searched and not the parsed entries, so a password in any field
    // would be found. The guesses above begin with "wrong" for this purpose.
    const std::string log = test::readFile(accessLogPath(state));
    EXPECT_EQ(log.find("wrong"), std::string::npos) << "a password is never logged";
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    const std::vector<AccessEntry> entries = logged();
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> seen;
    for (const AccessEntry& e : entries)
        seen.emplace_back(e.action, e.user, e.client, e.detail);
    // One row for each attempt, in the order they were made. The detail tells a password that was
    // checked and wrong, which leaves it empty, from a try that was turned away without a check.
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> want = {
        {"login_failed", "kiku", "192.0.2.10", ""},
        {"login_failed", "kiku", "192.0.2.10", ""},
        {"login_failed", "kiku", "192.0.2.10", ""},
        {"login_failed", "kiku", "192.0.2.10", "throttled"},
        {"login", "kiku", "198.51.100.7", ""},
        {"login_failed", "kiku", "198.51.100.8", ""},
        {"login", "kiku", "198.51.100.8", ""},
        {"login", "jouushi", "192.0.2.10", ""},
        {"login_failed", "kiku", "192.0.2.10", "throttled"},
        {"login", "kiku", "192.0.2.10", ""},
        {"login_failed", "a1", "203.0.113.9", ""},
        {"login_failed", "a2", "203.0.113.9", ""},
        {"login_failed", "a3", "203.0.113.9", ""},
        {"login_failed", "a4", "203.0.113.9", ""},
        {"login_failed", "a5", "203.0.113.9", ""},
        {"login_failed", "kanri", "203.0.113.9", "throttled"},
        {"login", "kanri", "192.0.2.77", ""},
    };
    EXPECT_EQ(seen, want);
}

// A check takes time, so guesses sent together could all pass the throttle before the first
// failure is counted. The test shows that each one claims its place beforehand: sixteen at once
// get as many checks as sixteen in a row.
TEST_F(ServiceFixture, GuessesAtOnceGetNoMoreChecksThanOneAfterAnother) {
    // Sixteen wrong passwords for one name from one address, all at once.
    std::vector<Browser> guessers(16);
    // The requests are made one after another before the threads start, each with the cookie and
    // token of its own form. The threads then do nothing but hand them in.
    std::vector<Request> requests;
    for (std::size_t i = 0; i < guessers.size(); ++i) {
        Browser& g = guessers[i];
        // One address for all sixteen, so both the name and the address are the same in each
        // count.
        g.client = "203.0.113.50";
        get(g, "/login");
        Request r;
        r.method = "POST";
        r.path = "/login";
        r.form = {{"user", "kiku"}, {"password", "guess " + std::to_string(i)}, {"csrf", g.csrf}};
        r.headers["cookie"] = g.cookieHeader();
        r.client = g.client;
        requests.push_back(std::move(r));
    }
    std::vector<int> statuses(requests.size());
    // Holds the threads back until the last one exists. Without it the first guesses could be over
    // before the others start, and nothing would overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < requests.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            // Each thread writes an element of its own and the vector is read after the join, so
            // it needs no lock. The answer may be given for later, and the status counted is the
            // settled one.
            statuses[i] = settled(service().handle(requests[i])).status;
        });
    go = true;
    for (auto& t : threads)
        t.join();
    // Three free failures and the fourth, claimed before the first wait: four checks.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 4);
    // Sixteen less the four that were checked.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 12);
    // The user with the right password, from another address, is let in at once.
    Browser user;
    user.client = "192.0.2.30";
    EXPECT_EQ(tryLogin(user, "kiku", kPassword).status, 303);
}

// Refusals in quick succession are counted instead of each being written, so that a flood cannot
// fill the log. The first is written at once; the rest are held with a count that is written when
// a minute has passed, when tick() finds the burst over, or when the service ends.
TEST_F(ServiceFixture, ABurstOfSlowedLogInsIsLoggedAsOneEntryAMinuteWithItsCount) {
    throttle.freeClientFailures = 3; // the address is slowed, for any name
    throttle.firstDelay = 3600;      // for the whole test
    Browser x;
    x.client = "203.0.113.70";
    int refused = 0;
    // Counts the refusals it has seen itself, so that the sum of the logged counts can be compared
    // with it at the end.
    auto burst = [&](int n, const std::string& name) {
        for (int i = 0; i < n; ++i) {
            const int status = tryLogin(x, name, "guess").status;
            EXPECT_EQ(status, 429);
            refused += status == 429;
        }
    };
    // Reads the log anew at each call and keeps just the throttled entries, with their user and
    // count. The four plain failures at the start are left out by their empty detail.
    auto throttledEntries = [&] {
        std::vector<std::pair<std::string, int>> out;
        for (const AccessEntry& e : logged())
            if (e.detail == "throttled")
                out.emplace_back(e.user, e.count);
        return out;
    };
    using Entries = std::vector<std::pair<std::string, int>>;
    for (int i = 0; i < 4; ++i) // three free failures and the fourth
        EXPECT_EQ(tryLogin(x, "kiku", "guess").status, 401);
    burst(50, "kiku");
    EXPECT_EQ(throttledEntries(), (Entries{{"kiku", 1}})) << "the burst's first, at once";
    clock.advance(30);
    // These refusals are for another name but from the same address, and they join the count that
    // is already running.
    burst(20, "kanri");
    EXPECT_EQ(throttledEntries().size(), 1u) << "counted, not logged one by one";
    clock.advance(31);
    burst(1, "kanri"); // a minute since the last entry
    // 49 refusals remain from the burst of 50, then come 20 and this one: 70 in a single entry. It
    // has the name of the first refusal that was held back, although the later ones were for
    // another user.
    EXPECT_EQ(throttledEntries(), (Entries{{"kiku", 1}, {"kiku", 70}}));
    burst(5, "jouushi");
    // A quiet minute ends the burst: its count is written, and the next refusal starts anew.
    clock.advance(61);
    // No request arrives here, so it is tick() that has to write the five that are waiting.
    service().tick();
    EXPECT_EQ(throttledEntries(), (Entries{{"kiku", 1}, {"kiku", 70}, {"jouushi", 5}}));
    burst(3, "kiku");
    // What is still counted when the service ends is written then.
    service_.reset();
    // Of the last three refusals the first was written at once and two were still held when the
    // service ended. The counts 1, 70, 5, 1 and 2 make 79, as do the bursts of 50, 20, 1, 5 and 3.
    const Entries all{{"kiku", 1}, {"kiku", 70}, {"jouushi", 5}, {"kiku", 1}, {"kiku", 2}};
    EXPECT_EQ(throttledEntries(), all);
    int counted = 0;
    for (const auto& [user, count] : all)
        counted += count;
    EXPECT_EQ(counted, refused) << "every refusal is in the log";
    // The count is a field of its own, written only where it is more than one.
    const std::string text = test::readFile(accessLogPath(state));
    // The entries with 70, 5 and 2 have the field. The two that stand for a single refusal do not.
    EXPECT_EQ(countOf(text, "\"count\":"), 3);
    EXPECT_NE(text.find("\"detail\":\"throttled\",\"count\":70}"), std::string::npos) << text;
    // The admin's page shows it.
    Browser admin = loggedIn("kanri");
    EXPECT_NE(get(admin, "/log").body.find("throttled ×70"), std::string::npos);
}

// Password checks wait in a queue of limited length, and a log-in that finds it full is turned
// away with 503 instead of making the others wait longer. It is told to come back, and nothing is
// said about its password.
TEST_F(ServiceFixture, LogInsPastThoseWaitingForTheirCheckAreToldAtOnceToComeBack) {
    passwordQueue = 2;
    // Sixteen log-ins at once, each from an address of its own (none is slowed). The checks
    // take turns on a thread of their own: handle() gives each answer for later, or turns it
    // away at once when two wait already.
    std::vector<Response> answers;
    for (int i = 0; i < 16; ++i) {
        Browser b;
        // An address for each log-in, and the right password, so neither the throttle nor a failed
        // check can have a part in the outcome.
        b.client = "198.51.100." + std::to_string(i + 1);
        get(b, "/login");
        Request r;
        r.method = "POST";
        r.path = "/login";
        r.form = {{"user", "kiku"}, {"password", kPassword}, {"csrf", b.csrf}};
        r.headers["cookie"] = b.cookieHeader();
        r.client = b.client;
        // The answer is stored without waiting for it. Waiting here would empty the queue after
        // each request, and it would never be full.
        answers.push_back(service().handle(r));
    }
    int checked = 0, busy = 0;
    for (Response& r : answers) {
        if (r.later) {
            ++checked;
            // The check is settled on waiting: the outcome, with its session cookie, comes from
            // the later answer and not from the first one.
            const Response in = r.later->wait();
            EXPECT_EQ(in.status, 303);
            EXPECT_TRUE(cookieValue(in, "telq_session"));
            continue;
        }
        ++busy;
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(headerOf(r, "Retry-After"), "1");
        EXPECT_NE(r.body.find("混み合っています"), std::string::npos);
        EXPECT_FALSE(cookieValue(r, "telq_session"));
    }
    // Two wait, one may be under way, one more may have been taken up meanwhile.
    EXPECT_GE(checked, 2);
    EXPECT_LE(checked, 4);
    EXPECT_EQ(checked + busy, 16);
    int loggedBusy = 0;
    for (const AccessEntry& e : logged())
        loggedBusy += e.action == "login_failed" && e.detail == "busy";
    // At most four were taken, so at least twelve were turned away and the log must show it. The
    // detail "busy" keeps them apart from wrong passwords.
    EXPECT_GT(loggedBusy, 0);
}

// The state folder holds the users, the index, the log and the ledger's key, so it must be closed
// to other accounts however it came to be: made by hand, left with wider rights, or not there yet.
TEST_F(ServiceFixture, TheStateFolderAndTheIndexAreForTheServicesAccountAlone) {
    // With this mask new folders would get 0755 and new files 0644 unless the service narrows them
    // itself. The mask belongs to the whole process, so the old one is put back at the end.
    const mode_t umask = ::umask(022);
    auto mode = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        // The mask keeps the nine permission bits and drops the file type, which stat returns in
        // the same number.
        return st.st_mode & 0777;
    };
    struct Case {
        const char* what;
        std::function<void()> before;
    };
    // Made from the first state folder. The last case moves state elsewhere, so the checks below
    // build the path again instead of using this one.
    const std::string index = state + "/calls.sqlite";
    const Case cases[] = {
        {"a state folder made by hand", [&] { ::chmod(state.c_str(), 0755); }},
        {"an index an earlier version made",
         [&] {
             ::chmod(state.c_str(), 0755);
             // SQLite keeps these two files beside a database in write-ahead mode. They hold parts
             // of the same data, so they need the same rights as the index.
             for (const char* tail : {"", "-wal", "-shm"})
                 ::chmod((index + tail).c_str(), 0644);
         }},
        {"a new state folder under new folders",
         [&] {
             // Neither the folder nor its parent exists, so the service has to make both. This
             // case changes the fixture's state for the rest of the test and therefore comes last.
             state = dir / "new/state";
             ASSERT_FALSE(fs::exists(state));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The service is ended first, so the rights change while it has none of the files open,
        // and the start that follows is what has to put them right.
        service_.reset();
        c.before();
        service(); // its first rescan writes the index
        EXPECT_EQ(mode(state), 0700u);
        EXPECT_TRUE(fs::exists(state + "/calls.sqlite"));
        EXPECT_TRUE(fs::exists(state + "/access.log"));
        // Looks at whatever files the service made and not at a list of names, so a new kind of
        // file falls under the rule too.
        for (const auto& e : fs::directory_iterator(state)) {
            if (e.is_regular_file()) {
                EXPECT_EQ(mode(e.path()), 0600u) << e.path();
            }
        }
    }
    ::umask(umask);
}

// The handler does not read the sound: it answers with a file name, an offset and a length, and
// the sending is left to whoever gets the Response. The cases follow a range header through to
// these three values.
TEST_F(ServiceFixture, TheAudioAnswersRangesFromTheFolderWithoutReadingIt) {
    Browser b = loggedIn("kiku");
    const std::uint64_t size = fs::file_size(save + "/" + c201);
    struct Case {
        const char* range; // nullptr: none
        int status;
        std::uint64_t offset, length;
        std::string contentRange;
    };
    const std::string total = "/" + std::to_string(size);
    // Ends are inclusive, so 100-199 is 100 bytes. A range without a first number counts from the
    // end, and an end past the file is cut to its last byte. Several ranges, another unit or an
    // unreadable header give the whole file with 200. A range that starts past the end, or asks
    // for the last 0 bytes, cannot be met: 416 with the size alone.
    const Case cases[] = {
        {nullptr, 200, 0, size, ""},
        {"bytes=0-1", 206, 0, 2, "bytes 0-1" + total}, // Safari's first question
        {"bytes=0-", 206, 0, size, "bytes 0-" + std::to_string(size - 1) + total},
        {"bytes=100-199", 206, 100, 100, "bytes 100-199" + total},
        {"bytes=-10", 206, size - 10, 10,
         "bytes " + std::to_string(size - 10) + "-" + std::to_string(size - 1) + total},
        {"bytes=10-99999999", 206, 10, size - 10, "bytes 10-" + std::to_string(size - 1) + total},
        {"bytes=0-1,4-9", 200, 0, size, ""},
        {"bytes=0-99,50-150", 200, 0, size, ""},
        {"bytes=99999-", 416, 0, 0, "bytes */" + std::to_string(size)},
        {"bytes=-0", 416, 0, 0, "bytes */" + std::to_string(size)},
        {"garbage", 200, 0, size, ""},
        {"items=0-1", 200, 0, size, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range ? c.range : "no range");
        std::map<std::string, std::string> headers;
        if (c.range)
            headers["range"] = c.range;
        const Response r = get(b, callPath(c201) + "/audio", {}, headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(headerOf(r, "Content-Range"), c.contentRange);
        EXPECT_EQ(headerOf(r, "Content-Type"), "audio/wav");
        EXPECT_EQ(headerOf(r, "Accept-Ranges"), "bytes");
        EXPECT_TRUE(r.body.empty()) << "never the file in memory";
        // Nothing is sent with a 416, so there must be no file in the answer. The checks of offset
        // and length do not apply.
        if (c.status == 416) {
            EXPECT_FALSE(r.file.has_value());
            continue;
        }
        ASSERT_TRUE(r.file.has_value());
        EXPECT_EQ(r.file->name, c201);
        EXPECT_EQ(r.file->offset, c.offset);
        EXPECT_EQ(r.file->length, c.length);
    }
    // A download is the same file as an attachment.
    Browser s = loggedIn("jouushi");
    const Response d = get(s, callPath(c201) + "/download", {}, {{"range", "bytes=0-1"}});
    EXPECT_EQ(d.status, 206);
    // rfind from position 0 with the result 0 means "begins with", so the header may go on after
    // the plain file name.
    EXPECT_EQ(headerOf(d, "Content-Disposition").rfind("attachment; filename=\"" + c201 + "\"", 0),
              0u);
    // Played once per call and session, whatever the number of ranges asked for.
    EXPECT_EQ(actions({.call = c201}), (std::vector<std::string>{"play", "download"}));
}

// Pins down what counts as seen, played and downloaded. A view and a download are noted each time,
// a play once for a call and session, and a request that sends nothing, or is refused, leaves no
// entry.
TEST_F(ServiceFixture, TheLogNotesWhatWasSeenPlayedAndDownloadedAndNothingElse) {
    const std::uint64_t size = fs::file_size(save + "/" + c201);
    // The tail of a range that runs to the end of the file, as the log writes it: last byte,
    // slash, size.
    const std::string last = std::to_string(size - 1) + "/" + std::to_string(size);
    // Builds the request by hand, with the Browser's cookie and address, because the method is
    // neither GET nor POST.
    auto head = [&](Browser& b, const std::string& path) {
        Request r;
        r.method = "HEAD";
        r.path = path;
        r.headers["cookie"] = b.cookieHeader();
        r.client = b.client;
        return service().handle(r);
    };
    auto entries = [&] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const AccessEntry& e : logged({.call = c201}))
            out.emplace_back(e.action, e.detail);
        return out;
    };
    using Entries = std::vector<std::pair<std::string, std::string>>;

    Browser s = loggedIn("jouushi");
    // Opening the page twice: two views, no play (the page fetches none of the sound).
    for (int i = 0; i < 2; ++i) {
        const Response page = get(s, callPath(c201));
        ASSERT_EQ(page.status, 200);
        // The browser must not fetch sound just because the page was opened, since the first
        // request for the sound counts as a play.
        EXPECT_NE(page.body.find("preload=\"none\""), std::string::npos);
        EXPECT_NE(page.body.find("data-play=\"/call/" + encoded(c201) + "/play\""),
                  std::string::npos);
    }
    // HEAD sends nothing: nothing is noted, and a later play still is.
    for (const char* part : {"", "/audio", "/download", "/picture.svg"})
        EXPECT_EQ(head(s, callPath(c201) + part).status, 200) << part;
    EXPECT_EQ(entries(), (Entries{{"view", ""}, {"view", ""}}));

    // Every download, whatever it asks for; a part names its bytes. Nothing sent, nothing noted.
    EXPECT_EQ(get(s, callPath(c201) + "/download", {}, {{"range", "bytes=1-"}}).status, 206);
    // A single byte is still a download and is logged with the bytes it covered. Otherwise a file
    // could be fetched in pieces with nothing to show it.
    EXPECT_EQ(get(s, callPath(c201) + "/download", {}, {{"range", "bytes=0-0"}}).status, 206);
    EXPECT_EQ(get(s, callPath(c201) + "/download").status, 200);
    EXPECT_EQ(get(s, callPath(c201) + "/download", {}, {{"range", "bytes=99999-"}}).status, 416);
    // The picture alone is a view of the call.
    EXPECT_EQ(get(s, callPath(c201) + "/picture.svg").status, 200);
    // The player's play: noted once for the call and the session, whichever comes first.
    EXPECT_EQ(post(s, callPath(c201) + "/play", {{"csrf", s.csrf}}).status, 204);
    // The second notice is answered like the first, so the page need not care whether the play was
    // noted already.
    EXPECT_EQ(post(s, callPath(c201) + "/play", {{"csrf", s.csrf}}).status, 204);
    // The sound's own request would note the play as well, but the notice came first in this
    // session.
    EXPECT_EQ(get(s, callPath(c201) + "/audio", {}, {{"range", "bytes=0-"}}).status, 206);
    EXPECT_EQ(entries(), (Entries{{"view", ""},
                                  {"view", ""},
                                  {"download", "bytes 1-" + last},
                                  {"download", "bytes 0-0/" + std::to_string(size)},
                                  {"download", ""},
                                  {"view", ""},
                                  {"play", ""}}));

    // Without the page's script (or its notice lost) the sound's first request notes the play.
    Browser other = loggedIn("jouushi");
    // A HEAD must not use up the session's one play: the GET after it is the one that is noted.
    EXPECT_EQ(head(other, callPath(c201) + "/audio").status, 200);
    EXPECT_EQ(get(other, callPath(c201) + "/audio", {}, {{"range", "bytes=0-1"}}).status, 206);
    EXPECT_EQ(get(other, callPath(c201) + "/audio", {}, {{"range", "bytes=2-"}}).status, 206);
    EXPECT_EQ(post(other, callPath(c201) + "/play", {{"csrf", other.csrf}}).status, 204);
    // A notice without the session's form token, or as a GET, is refused and noted nowhere.
    Browser third = loggedIn("jouushi");
    // The token is real but belongs to another session, so this notice is refused and its session
    // has no play.
    EXPECT_EQ(post(third, callPath(c201) + "/play", {{"csrf", other.csrf}}).status, 403);
    const Response asGet = get(other, callPath(c201) + "/play");
    EXPECT_EQ(asGet.status, 405);
    EXPECT_EQ(headerOf(asGet, "Allow"), "POST");
    const std::vector<AccessEntry> plays = logged({.call = c201});
    // Seven entries of the first session and a single play of the second. Its other requests, the
    // refused notice and the GET added nothing.
    ASSERT_EQ(plays.size(), 8u);
    EXPECT_EQ(plays.back().action, "play");
    EXPECT_EQ(plays.back().user, "jouushi");
}

// The memo is part of the file's name, so setting it moves both the WAV and its record, and the
// call's address changes with them. Protection changes the record alone and leaves the name as it
// is. The requests after the first therefore use the new name.
TEST_F(ServiceFixture, AMemoRenamesTheWavAndItsRecordAndProtectionIsWrittenToTheRecord) {
    Browser b = loggedIn("jouushi");
    const std::string renamed = nameOf("20261214100000", "201", "至急 折り返し");
    const Response r =
        post(b, callPath(c201) + "/memo", {{"csrf", b.csrf}, {"memo", "至急 折り返し"}});
    ASSERT_EQ(r.status, 303);
    // The redirect has to go to the new name, since the old address no longer exists. The done
    // value tells the next page which notice to show.
    EXPECT_EQ(headerOf(r, "Location"), "/call/" + encoded(renamed) + "?done=memo");
    // The page it leads to says what was done; the same page opened again says nothing.
    const std::string told = get(b, callPath(renamed), {{"done", "memo"}}).body;
    EXPECT_NE(
        told.find("<p id=\"notice\" class=\"notice\" role=\"status\">付加情報を登録しました。"),
        std::string::npos);
    EXPECT_EQ(get(b, callPath(renamed)).body.find("id=\"notice\""), std::string::npos);
    EXPECT_FALSE(fs::exists(save + "/" + c201));
    // A record left under the old name would have no call to belong to.
    EXPECT_FALSE(fs::exists(save + "/" + archive::recordNameFor(c201)));
    ASSERT_TRUE(fs::exists(save + "/" + renamed));
    archive::CallRecord record = recordOf(renamed);
    EXPECT_EQ(record.file, renamed);
    EXPECT_EQ(record.memo, "至急 折り返し");
    // The talk segments came through the rewriting of the record unchanged.
    EXPECT_EQ(record.far, (std::vector<archive::Segment>{{100, 600}}));
    // The list and the call's page know the new name at once; the old one is gone.
    EXPECT_EQ(get(b, callPath(renamed)).status, 200);
    // No rescan was asked for: the change itself has brought the index up to date.
    EXPECT_EQ(get(b, callPath(c201)).status, 404);
    EXPECT_NE(get(b, "/", {{"q", "折り返し"}}).body.find(encoded(renamed)), std::string::npos);

    // 保護 on and off, seen in the record and on the page.
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        const Response p =
            post(b, callPath(renamed) + "/protect", {{"csrf", b.csrf}, {"on", on ? "1" : "0"}});
        ASSERT_EQ(p.status, 303);
        const std::string done = on ? "protect" : "unprotect";
        EXPECT_EQ(headerOf(p, "Location"), "/call/" + encoded(renamed) + "?done=" + done);
        EXPECT_EQ(recordOf(renamed).isProtected, on);
        const std::string html = get(b, callPath(renamed), {{"done", done}}).body;
        // The button offers the opposite of the present state, so a protected call shows the words
        // for taking protection off.
        EXPECT_NE(html.find(on ? ">保護を外す<" : ">保護する<"), std::string::npos);
        EXPECT_NE(html.find(std::string("id=\"protected\" data-on=\"") + (on ? "1" : "0")),
                  std::string::npos);
        EXPECT_NE(
            html.find(on ? "role=\"status\">保護しました。" : "role=\"status\">保護を外しました。"),
            std::string::npos);
        // The list marks the protected call, and only it.
        const std::string list = get(b, "/").body;
        EXPECT_EQ(countOf(list, "<tr class=\"call protected\">"), on ? 1 : 0);
        EXPECT_EQ(countOf(list, "class=\"mark protected-mark\""), on ? 1 : 0);
        const std::size_t row = list.find(encoded(renamed));
        ASSERT_NE(row, std::string::npos);
        // Finds the call's link and goes back to the start of its table row. The row is marked if
        // the nearest row start before the link is also the nearest protected one. With protection
        // off the first search finds nothing, which must agree with on being false.
        EXPECT_EQ(list.rfind("<tr class=\"call protected\">", row) != std::string::npos &&
                      list.rfind("<tr class=\"call protected\">", row) ==
                          list.rfind("<tr class=", row),
                  on);
    }

    // A memo no file name can hold is refused with the window's words; nothing moves.
    const Response bad = post(b, callPath(renamed) + "/memo", {{"csrf", b.csrf}, {"memo", "a/b"}});
    // "/" separates folders, so a memo with it cannot be part of a file name. The refusal comes
    // before either file is touched.
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("id=\"error\""), std::string::npos);
    EXPECT_NE(bad.body.find("付加情報に「/」"), std::string::npos);
    EXPECT_NE(bad.body.find("value=\"a/b\""), std::string::npos) << "what was typed stays";
    EXPECT_TRUE(fs::exists(save + "/" + renamed));
    // A call without a record cannot be protected, and says so.
    const Response noRecord = post(b, callPath(c203) + "/protect", {{"csrf", b.csrf}, {"on", "1"}});
    // Protection is kept in the record, so a call that has none gives it nowhere to be written.
    EXPECT_EQ(noRecord.status, 400);
    EXPECT_NE(noRecord.body.find("記録がないため"), std::string::npos);

    std::vector<std::tuple<std::string, std::string, std::string>> edits;
    for (const AccessEntry& e : logged())
        if (e.action == "memo" || e.action == "protect" || e.action == "unprotect")
            edits.emplace_back(e.action, e.call, e.detail);
    // The memo's entry stands under the old name with the new one as its detail, which links the
    // two names in the log. The refused memo and the refused protection are not here.
    EXPECT_EQ(edits,
              (std::vector<std::tuple<std::string, std::string, std::string>>{
                  {"memo", c201, renamed}, {"protect", renamed, ""}, {"unprotect", renamed, ""}}));
}

// A memo or 保護 set in the browser is a `renamed` line of the web archive's own ledger
// ("archive-<host>", its key in the state folder), which is then published beside the calls.
TEST_F(ServiceFixture, TheBrowsersMemoAndProtectionAreLinesOfTheArchivesOwnLedger) {
    // The four changes below end as two ledger lines, because a line is written only when
    // something really changed.
    Browser b = loggedIn("jouushi");
    const std::string renamed = nameOf("20261214100000", "201", "至急");
    ASSERT_EQ(post(b, callPath(c201) + "/memo", {{"csrf", b.csrf}, {"memo", "至急"}}).status, 303);
    ASSERT_EQ(post(b, callPath(renamed) + "/protect", {{"csrf", b.csrf}, {"on", "1"}}).status, 303);
    // Refused, and changing nothing: no line.
    EXPECT_EQ(post(b, callPath(renamed) + "/memo", {{"csrf", b.csrf}, {"memo", "a/b"}}).status,
              400);
    // The call is protected already, so this is answered as done but writes no line.
    ASSERT_EQ(post(b, callPath(renamed) + "/protect", {{"csrf", b.csrf}, {"on", "1"}}).status, 303);

    const archive::LedgerPlaces places = archiveLedgerPlaces(state);
    EXPECT_EQ(places.pc, "archive-" + archive::thisPcName());
    EXPECT_EQ(fs::path(places.dir).parent_path(), fs::path(state));
    // The key can be read and written by its owner and by no one else.
    EXPECT_EQ(fs::status(places.keyPath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<nlohmann::json> lines =
        test::linesOf(test::checkedLedger(places), archive::ledger_event::kRenamed);
    // Taken after the last change, so it is the digest of the record as it now lies in the save
    // folder.
    const std::string recordNow =
        archive::textDigest(test::readFile(save + "/" + archive::recordNameFor(renamed)));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["from"], c201);
    EXPECT_EQ(lines[0]["to"], renamed);
    EXPECT_EQ(lines[0]["by"], "memo");
    EXPECT_EQ(lines[0]["record"], archive::recordNameFor(renamed));
    // The memo's line holds the digest of the record as the memo left it. Protection has rewritten
    // the record since, so the two must differ, while the second line matches the present one.
    EXPECT_NE(lines[0]["record_sha256"], recordNow) << "the record before 保護";
    EXPECT_EQ(lines[1]["from"], renamed);
    // Protection does not move the file, so the line names the same file twice and "by" tells what
    // was done.
    EXPECT_EQ(lines[1]["to"], renamed);
    EXPECT_EQ(lines[1]["by"], "protect");
    EXPECT_EQ(lines[1]["record_sha256"], recordNow);
    test::expectPublished(places, save);
    // The ledger's copy is no call of the list.
    EXPECT_EQ(get(b, "/").body.find(".jsonl"), std::string::npos);
}

// "見積\50000" (the ¥ key of a Japanese keyboard): the call keeps its record, so the listener of
// its PC still hears it, no other gains it, and 保護 can still be set.
TEST_F(ServiceFixture, AMemoWithABackslashKeepsTheCallsRecordAndItsListeners) {
    {
        UserStore users;
        ASSERT_EQ(users.load(usersPath(state)), "");
        users.add({"desk", Role::Listener, passwordHash(), {}, {"desk-7"}});
        ASSERT_EQ(users.save(usersPath(state)), "");
    }
    Browser b = loggedIn("jouushi");
    // The doubled backslash is C++ spelling: the memo has one. On some systems it separates
    // folders, so code that takes a name apart must not cut there, or it would look for the record
    // under another name.
    const std::string renamed = nameOf("20261214110000", "202", "見積\\50000");
    // States what the new name relies on: the renamed call must keep the time and the extension of
    // the old one.
    ASSERT_EQ(c202, nameOf("20261214110000", "202"));
    const Response r =
        post(b, callPath(c202) + "/memo", {{"csrf", b.csrf}, {"memo", "見積\\50000"}});
    ASSERT_EQ(r.status, 303) << r.body;
    ASSERT_TRUE(fs::exists(save + "/" + renamed));
    // The PC is known only from the record, so this shows that the record was found under the new
    // name and not lost.
    EXPECT_EQ(recordOf(renamed).pc, "Desk-7");

    Browser desk = loggedIn("desk");
    // This user has no extension, so the call is reachable through the record's PC alone. Without
    // the record they would get 404.
    EXPECT_EQ(get(desk, callPath(renamed)).status, 200);
    Browser kiku = loggedIn("kiku"); // extension 201 only
    EXPECT_EQ(get(kiku, callPath(renamed)).status, 404);
    // Setting protection needs the record too: a call without one is refused with 400.
    const Response p = post(b, callPath(renamed) + "/protect", {{"csrf", b.csrf}, {"on", "1"}});
    ASSERT_EQ(p.status, 303) << p.body;
    EXPECT_TRUE(recordOf(renamed).isProtected);
    EXPECT_NE(get(b, callPath(renamed)).body.find(">保護を外す<"), std::string::npos);
}

TEST_F(ServiceFixture, TheListIsNewestFirstFiftyAPageAndFiltersAsTheWindowSearches) {
    // 60 more calls of 204, one a minute on the 13th, and two of 201 from another PC.
    for (int i = 0; i < 60; ++i) {
        // 14 digits and the closing zero fit into the 16 bytes.
        char stamp[16];
        // With i below 60 the hour stays 9 and the minutes run from 00 to 59, so the names differ
        // and their order is known.
        std::snprintf(stamp, sizeof stamp, "20261213%02d%02d00", 9 + i / 60, i % 60);
        addCall(nameOf(stamp, "204"), "204", "Desk-7", {}, {}, i % 2 == 0, 3200);
    }
    addCall(nameOf("20261215080000", "201", "ｶﾅ様"), "201", "Front-PC", {}, {});
    addCall(nameOf("20261216080000", "201"), "201", "front-pc", {}, {});
    Browser b = loggedIn("jouushi");

    // Reads the call names out of the links in the order of the page, still percent-encoded as the
    // address has them.
    auto names = [](const std::string& html) {
        std::vector<std::string> out;
        const std::regex link("class=\"call-link\" href=\"/call/([^\"]+)\"");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), link);
             it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1]);
        return out;
    };
    const Response first = get(b, "/");
    const std::vector<std::string> page1 = names(first.body);
    // The fixture's three calls, the 60 and the two make 65, so a full first page of 50 is
    // followed by one of 15.
    ASSERT_EQ(page1.size(), 50u);
    EXPECT_EQ(page1[0], nameOf("20261216080000", "201"));
    EXPECT_EQ(page1[1], encoded(nameOf("20261215080000", "201", "ｶﾅ様")));
    EXPECT_EQ(page1[2], c203);
    // Two calls of the 15th and 16th and the fixture's three take the places 0 to 4. The newest of
    // the 60, at 9:59, is next.
    EXPECT_EQ(page1[5], nameOf("20261213095900", "204"));
    EXPECT_NE(first.body.find("<th scope=\"col\">話した時間（相手／自分）</th>"),
              std::string::npos);
    EXPECT_NE(first.body.find(">2026/12/14 10:00:00</a>"), std::string::npos);
    EXPECT_NE(first.body.find("<td class=\"num\">0:01</td>"), std::string::npos);
    EXPECT_NE(first.body.find("<td class=\"num\">0:00 ／ 0:00</td>"), std::string::npos)
        << "the talk of c201's record, 500 ms and 400 ms";
    EXPECT_NE(first.body.find("<td class=\"num\">—</td>"), std::string::npos) << "no record";
    EXPECT_EQ(first.body.find("id=\"prev\""), std::string::npos);
    std::smatch next;
    ASSERT_TRUE(std::regex_search(first.body, next, std::regex("id=\"next\" href=\"([^\"]+)\"")));
    EXPECT_EQ(next[1], "/?page=2");
    const Response second = get(b, "/", {{"page", "2"}});
    EXPECT_EQ(names(second.body).size(), 15u);
    EXPECT_EQ(names(second.body).back(), nameOf("20261213090000", "204"));
    // The way back to the first page is "/" and not "?page=1", so the first page has one address.
    EXPECT_NE(second.body.find("id=\"prev\" href=\"/\""), std::string::npos);
    EXPECT_EQ(second.body.find("id=\"next\""), std::string::npos);
    EXPECT_EQ(names(get(b, "/", {{"page", "99"}}).body), names(second.body)) << "the last page";

    struct Case {
        const char* what;
        std::multimap<std::string, std::string> query;
        std::size_t count;
        std::string next; // the next page's address, keeping the search
    };
    // The search folds full-width digits, half-width kana and upper case before it compares, and
    // each word must be found somewhere in the call. Both ends of a date range count: the 14th to
    // the 15th gives the fixture's three calls and one more. Several extensions add up, while
    // different fields narrow one another.
    const Case cases[] = {
        {"full-width digits", {{"q", "２０１"}}, 3, ""},
        {"half-width kana and case", {{"q", "カナ"}}, 1, ""},
        {"a PC in any case", {{"q", "FRONT-pc"}}, 2, ""},
        {"the date as shown", {{"q", "2026/12/14"}}, 3, ""},
        {"words in two fields", {{"q", "201 front"}}, 2, ""},
        {"a date range", {{"from", "2026-12-14"}, {"to", "2026-12-15"}}, 4, ""},
        {"a date range in full-width digits", {{"from", "２０２６-１２-１５"}}, 2, ""},
        {"one day, to its end", {{"to", "2026-12-13"}}, 60, "/?to=2026-12-13&amp;page=2"},
        {"an extension", {{"ext", "204"}}, 60, "/?ext=204&amp;page=2"},
        {"two extensions", {{"ext", "201, 202"}}, 4, ""},
        {"an extension in full-width digits", {{"ext", "２０２"}}, 1, ""},
        {"a PC in any case", {{"pc", "FRONT-PC"}}, 2, ""},
        {"a PC and an extension", {{"pc", "desk-7"}, {"ext", "202"}}, 1, ""},
        {"everything at once",
         {{"q", "様"},
          {"from", "2026-12-15"},
          {"to", "2026-12-15"},
          {"ext", "201"},
          {"pc", "front-pc"}},
         1,
         ""},
        {"nothing found", {{"q", "存在しない"}}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Response r = get(b, "/", c.query);
        EXPECT_EQ(r.status, 200);
        // The page shows 50 at most, while the count checked next is that of everything found: 60
        // calls give 50 rows and "60 件".
        EXPECT_EQ(names(r.body).size(), std::min<std::size_t>(c.count, 50));
        EXPECT_NE(r.body.find("<p id=\"count\" class=\"muted\">" + std::to_string(c.count) + " 件"),
                  std::string::npos);
        std::smatch m;
        const bool hasNext =
            std::regex_search(r.body, m, std::regex("id=\"next\" href=\"([^\"]+)\""));
        // The link is compared as it stands in the page, where "&" is written "&amp;". It must
        // keep the search, or the second page would list other calls.
        EXPECT_EQ(hasNext ? std::string(m[1]) : std::string(), c.next);
        // What was typed is shown back in the form.
        for (const auto& [key, value] : c.query)
            EXPECT_NE(r.body.find("name=\"" + key + "\" type="), std::string::npos);
    }
    // A date that is no date is said, and left out of the search.
    const Response bad = get(b, "/", {{"from", "2026-02-31"}});
    EXPECT_NE(bad.body.find("id=\"error\""), std::string::npos);
    EXPECT_NE(bad.body.find("開始日は YYYY-MM-DD"), std::string::npos);
    // The filter was dropped and not taken as one that matches nothing, so the first page is as
    // full as without a search.
    EXPECT_EQ(names(bad.body).size(), 50u);
}

// Text from a file name, a record and a request all reach the pages, and each has characters that
// HTML would read as markup. The checks look both for the raw text, which must be gone, and for
// its escaped form, which must be there.
TEST_F(ServiceFixture, TextFromFilesAndRequestsIsEscaped) {
    const std::string odd = nameOf("20261217090000", "201", "<b>\"&'x");
    addCall(odd, "201", "<i>pc</i>", {}, {});
    Browser b = loggedIn("jouushi");
    const Response list = get(b, "/", {{"q", "<script>alert(1)</script>"}});
    EXPECT_EQ(list.body.find("<script>alert"), std::string::npos);
    EXPECT_NE(list.body.find("value=\"&lt;script&gt;alert(1)&lt;/script&gt;\""), std::string::npos);
    const std::string all = get(b, "/").body;
    EXPECT_EQ(all.find("<b>"), std::string::npos);
    EXPECT_EQ(all.find("<i>"), std::string::npos);
    EXPECT_NE(all.find("&lt;b&gt;&quot;&amp;&#39;x"), std::string::npos);
    EXPECT_NE(all.find("&lt;i&gt;pc&lt;/i&gt;"), std::string::npos);
    const Response call = get(b, callPath(odd));
    EXPECT_EQ(call.status, 200);
    EXPECT_EQ(call.body.find("<b>"), std::string::npos);
    // In an address the same name is percent-encoded instead of HTML-escaped, and the link must
    // still lead to the call.
    EXPECT_NE(call.body.find("/call/" + encoded(odd) + "/audio"), std::string::npos);
    // Every page says it is UTF-8 and keeps to its own site.
    for (const Response* r : {&list, &call}) {
        EXPECT_EQ(headerOf(*r, "Content-Type"), "text/html; charset=utf-8");
        // With nothing allowed by default the browser loads only what the policy goes on to name.
        EXPECT_NE(headerOf(*r, "Content-Security-Policy").find("default-src 'none'"),
                  std::string::npos);
        EXPECT_EQ(headerOf(*r, "Cache-Control"), "no-store");
        EXPECT_NE(r->body.find("<meta name=\"viewport\""), std::string::npos);
        EXPECT_EQ(r->body.find("http://"), r->body.find("http://www.w3.org/2000/svg"))
            << "no outside address but the SVG namespace";
        EXPECT_EQ(r->body.find("https://"), std::string::npos);
    }
}

TEST_F(ServiceFixture, TheCallPageDrawsBothLanesWithTheRecordsSegments) {
    Browser b = loggedIn("kiku");
    const Response r = get(b, callPath(c201));
    ASSERT_EQ(r.status, 200);
    const std::string& html = r.body;
    EXPECT_NE(html.find("<svg id=\"picture\""), std::string::npos);
    // The call lasts one second and the picture is 1000 units wide, so one unit is one
    // millisecond. Talk from 100 to 600 ms is drawn at x 100 with a width of 500, and talk from
    // 500 to 900 ms at x 500 with a width of 400 in the lower lane.
    EXPECT_NE(html.find("data-duration-ms=\"1000\""), std::string::npos);
    // The record's segments, in the lane of their party, in the file's time.
    EXPECT_NE(html.find("class=\"talk far\" x=\"100.0\" y=\"0.0\" width=\"500.0\""),
              std::string::npos);
    EXPECT_NE(html.find("class=\"talk near\" x=\"500.0\" y=\"70.0\" width=\"400.0\""),
              std::string::npos);
    EXPECT_NE(html.find("data-start-ms=\"100\" data-end-ms=\"600\""), std::string::npos);
    // Each party's waveform, a stroke per column.
    std::smatch far;
    ASSERT_TRUE(std::regex_search(html, far, std::regex("class=\"wave far\" d=\"([^\"]*)\"")));
    // Each stroke begins with an "M", so this counts one per unit of the picture's width.
    EXPECT_EQ(countOf(far[1], "M"), 1000);
    EXPECT_NE(html.find("class=\"wave near\""), std::string::npos);
    EXPECT_NE(html.find("<audio id=\"player\""), std::string::npos);
    EXPECT_NE(html.find("src=\"/call/" + c201 + "/audio\""), std::string::npos);
    for (const char* speed : {"\"1.0\"", "\"1.25\"", "\"1.5\"", "\"2.0\""})
        EXPECT_NE(html.find(std::string("<option value=") + speed), std::string::npos) << speed;
    EXPECT_NE(html.find("<script src=\"/static/archive.js\"></script>"), std::string::npos);
    // The same picture on its own address; the script and style from the program.
    const Response svg = get(b, callPath(c201) + "/picture.svg");
    EXPECT_EQ(svg.status, 200);
    EXPECT_EQ(headerOf(svg, "Content-Type"), "image/svg+xml");
    // The page holds the very text that the picture's address gives, so the two cannot drift
    // apart.
    EXPECT_NE(html.find(svg.body), std::string::npos);
    const Response js = get(b, "/static/archive.js");
    EXPECT_EQ(js.status, 200);
    EXPECT_NE(js.body.find("preservesPitch"), std::string::npos);
    EXPECT_NE(js.body.find("playbackRate"), std::string::npos);
    EXPECT_EQ(get(b, "/static/archive.css").status, 200);
    EXPECT_EQ(get(b, "/static/other.js").status, 404);

    // Drawn once and kept; a file that changed is drawn anew.
    EXPECT_EQ(get(b, callPath(c201) + "/picture.svg").body, svg.body);
    // One second of this sound is 32000 bytes, so 64000 make a file of two seconds. Its length and
    // its waveform both differ from the first one's.
    const test::Bytes louder = test::wavBytes(test::Bytes(64000, 0x7f));
    std::ofstream(save + "/" + c201, std::ios::binary)
        .write(reinterpret_cast<const char*>(louder.data()),
               static_cast<std::streamsize>(louder.size()));
    // The file was replaced behind the service's back, and the rescan is what lets it notice
    // before the picture is asked for again.
    EXPECT_EQ(service().rescan(), "");
    const std::string redrawn = get(b, callPath(c201) + "/picture.svg").body;
    EXPECT_NE(redrawn, svg.body);
    EXPECT_NE(redrawn.find("data-duration-ms=\"2000\""), std::string::npos);

    // A call without a record: its lanes without talk, its waveform still drawn.
    Browser s = loggedIn("jouushi");
    const std::string noRecord = get(s, callPath(c203)).body;
    EXPECT_EQ(noRecord.find("class=\"talk"), std::string::npos);
    EXPECT_NE(noRecord.find("class=\"wave far\""), std::string::npos);
}

TEST_F(ServiceFixture, EachActionIsInTheAccessLogAndTheAdminReadsIt) {
    // An address of its own for this session. The clock is never moved in this test, so each entry
    // must have the time it shows now.
    Browser s = loggedIn("jouushi", "192.0.2.20");
    get(s, "/", {{"q", "田中 & 様"}, {"ext", "201"}});
    get(s, "/"); // a list without a search is none
    get(s, callPath(c201));
    get(s, callPath(c201) + "/audio", {}, {{"range", "bytes=0-1"}});
    get(s, callPath(c201) + "/audio", {}, {{"range", "bytes=2-"}});
    get(s, callPath(c201) + "/download");
    // The clicks after the memo have to go to this name, because the old one is gone once the memo
    // is set.
    const std::string renamed = nameOf("20261214100000", "201", "済");
    post(s, callPath(c201) + "/memo", {{"csrf", s.csrf}, {"memo", "済"}});
    post(s, callPath(renamed) + "/protect", {{"csrf", s.csrf}, {"on", "1"}});
    post(s, callPath(renamed) + "/protect", {{"csrf", s.csrf}, {"on", "0"}});
    get(s, callPath(renamed) + "/audio"); // the call's new name: heard anew
    post(s, "/logout", {{"csrf", s.csrf}});
    Browser f;
    tryLogin(f, "jouushi", "not it");

    std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>> got;
    for (const AccessEntry& e : logged())
        got.emplace_back(e.action, e.user, e.call, e.query, e.detail);
    using Row = std::tuple<std::string, std::string, std::string, std::string, std::string>;
    // In the logged search the space and "&" are percent-encoded, so an "&" inside a word cannot
    // be taken for the one between two fields, while the Japanese stays readable. Two requests for
    // the sound made one play, and the renamed call counts as another call, so it has a play
    // again.
    const std::vector<Row> want = {
        {"login", "jouushi", "", "", ""},
        {"search", "jouushi", "", "q=田中%20%26%20様&ext=201", ""},
        {"view", "jouushi", c201, "", ""},
        {"play", "jouushi", c201, "", ""},
        {"download", "jouushi", c201, "", ""},
        {"memo", "jouushi", c201, "", renamed},
        {"protect", "jouushi", renamed, "", ""},
        {"unprotect", "jouushi", renamed, "", ""},
        {"play", "jouushi", renamed, "", ""},
        {"logout", "jouushi", "", "", ""},
        {"login_failed", "jouushi", "", "", ""},
    };
    EXPECT_EQ(got, want);
    for (const AccessEntry& e : logged())
        EXPECT_EQ(e.time, clock.now());

    // Only an admin has the log's page; for anyone else it is not there.
    Browser a = loggedIn("kanri");
    Browser l = loggedIn("kiku");
    const Response forOthers = get(l, "/log");
    EXPECT_EQ(forOthers.status, 404);
    // The body is the same as for an address that does not exist, so the page's existence is not
    // given away to those who may not read it.
    EXPECT_EQ(forOthers.body, get(l, "/no-such-page").body);
    Browser s2 = loggedIn("jouushi");
    EXPECT_EQ(get(s2, "/log").status, 404);
    EXPECT_NE(get(a, "/").body.find("href=\"/log\""), std::string::npos);
    EXPECT_EQ(get(l, "/").body.find("href=\"/log\""), std::string::npos);

    const Response page = get(a, "/log");
    ASSERT_EQ(page.status, 200);
    const int entries = static_cast<int>(logged().size());
    EXPECT_EQ(countOf(page.body, "<tr class=\"entry\""), entries);
    // The three log-ins made just above are newer than the failed one, so newest first puts a
    // log-in before it.
    EXPECT_LT(page.body.find("data-action=\"login\"><td>"),
              page.body.find("data-action=\"login_failed\""))
        << "newest first";
    struct Case {
        std::multimap<std::string, std::string> query;
        int rows;
    };
    // The call filter looks at the entry's own call and not at its detail. The new name therefore
    // has three entries, protection on, off and a play, while the memo belongs to the four of the
    // old name. One date as both since and until covers that whole day.
    const Case cases[] = {
        {{{"user", "kiku"}}, 1},
        {{{"call", renamed}}, 3},
        {{{"user", "jouushi"}, {"call", c201}}, 4},
        {{{"since", "2026-12-15"}}, 0},
        {{{"until", "2026-12-13"}}, 0},
        {{{"since", "2026-12-14"}, {"until", "2026-12-14"}}, entries},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.begin()->second);
        const Response r = get(a, "/log", c.query);
        EXPECT_EQ(countOf(r.body, "<tr class=\"entry\""), c.rows);
    }
    EXPECT_NE(get(a, "/log", {{"call", renamed}}).body.find(">保護解除<"), std::string::npos);

    // Calls are named as people know them, by date, time and memo; the file's name is in the
    // title, and the cell leads to the call's own entries.
    const std::string memoRow = [&] {
        // Cuts the memo's row out of the page, up to the end of the row. If there is none the
        // result is empty, and the checks below fail with it instead of substr throwing.
        const std::string body = get(a, "/log", {{"call", c201}}).body;
        const std::size_t at = body.find("data-action=\"memo\"");
        return at == std::string::npos ? std::string()
                                       : body.substr(at, body.find("</tr>", at) - at);
    }();
    EXPECT_NE(memoRow.find("<a class=\"call-entries\" href=\"/log?call=" + encoded(c201) +
                           "\"><span class=\"call-name\" title=\"" + c201 +
                           "\">2026/12/14 10:00:00</span></a>"),
              std::string::npos)
        << memoRow;
    EXPECT_NE(memoRow.find("<span class=\"new-name\" title=\"" + renamed + "\">→ 済</span>"),
              std::string::npos)
        << memoRow;
    // A ">" directly before the name would mean that it is shown as text. In a title attribute it
    // follows a quote.
    EXPECT_EQ(memoRow.find(">" + c201), std::string::npos) << "no file name as the text";
    EXPECT_NE(get(a, "/log", {{"call", renamed}})
                  .body.find("title=\"" + renamed + "\">2026/12/14 10:00:00 済</span>"),
              std::string::npos);
}

// The log is split into parts of limited size, and a page of 100 entries may reach over several of
// them. The test writes old entries first, lets the service go on in the same log, and then
// follows the pages to the oldest entry.
TEST_F(ServiceFixture, TheAccessLogsPageIsReadFromItsEndAPageAtATimeAcrossItsParts) {
    // Small enough for 230 entries to fill several parts.
    logPartBytes = 8192;
    {
        // What the service and the command line wrote before, in parts of their own.
        AccessLog earlier;
        // Opened in a block of its own, so that this writer is gone before the service opens the
        // same log.
        ASSERT_EQ(earlier.open(accessLogPath(state), logPartBytes), "");
        for (int i = 0; i < 230; ++i)
            ASSERT_EQ(earlier.append({clock.now() - 3600 + i, "jouushi", "192.0.2.20", "view",
                                      "call-" + std::to_string(i) + ".wav", "", "", ""}),
                      "");
    }
    Browser a = loggedIn("kanri");
    // A second older part exists, so the pages below really have to cross from one part into
    // another.
    ASSERT_TRUE(fs::exists(accessLogPartPath(accessLogPath(state), 2)));
    // A 30 KB search is logged cut to its cap.
    get(a, "/", {{"q", std::string(30000, 'x')}});
    const std::vector<AccessEntry> all = logged();
    // The new entries are the newest two and are not views of a call. They take two of the first
    // page's 100 places.
    ASSERT_EQ(all.size(), 232u) << "230, the log-in and the search";
    // A long field is cut before it is written, with at most three bytes above the cap.
    EXPECT_LT(all.back().query.size(), kAccessFieldBytes + 4);
    // The part may go over its size by the entry that filled it, but the 30 KB search must not get
    // in whole.
    EXPECT_LT(fs::file_size(accessLogPath(state)), logPartBytes + 4096);

    auto rows = [](const std::string& html) {
        std::vector<std::string> calls;
        const std::regex call("<tr class=\"entry\" data-action=\"view\">.*?(call-[0-9]+\\.wav)");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), call);
             it != std::sregex_iterator(); ++it)
            calls.push_back((*it)[1]);
        return calls;
    };
    auto views = [](int from, int to) { // call-from … call-to, newest first
        std::vector<std::string> out;
        for (int i = from; i >= to; --i)
            out.push_back("call-" + std::to_string(i) + ".wav");
        return out;
    };
    struct Case {
        const char* page;
        std::vector<std::string> views;
        int entries;
        std::string count;
        bool prev, next;
    };
    // Page one has the log-in, the search and 98 views, 229 down to 132. Page two has 100 more,
    // and page three the last 32, which makes 232. A page past the end is empty with a way back,
    // where the list of calls shows its last page instead.
    const Case cases[] = {
        {"1", views(229, 132), 100, "1–100 件目（新しい順）", false, true},
        {"2", views(131, 32), 100, "101–200 件目（新しい順）", true, true},
        {"3", views(31, 0), 32, "201–232 件目（新しい順）", true, false},
        {"9", {}, 0, "このページに記録はありません。", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        const Response r = get(a, "/log", {{"page", c.page}});
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(rows(r.body), c.views);
        EXPECT_EQ(countOf(r.body, "<tr class=\"entry\""), c.entries);
        EXPECT_NE(r.body.find(c.count), std::string::npos);
        EXPECT_EQ(r.body.find("id=\"prev\"") != std::string::npos, c.prev);
        EXPECT_EQ(r.body.find("id=\"next\"") != std::string::npos, c.next);
    }
    const Response filtered = get(a, "/log", {{"user", "kanri"}});
    // The log-in and the long search. One page holds them, so there is no link to another.
    EXPECT_EQ(countOf(filtered.body, "<tr class=\"entry\""), 2);
    EXPECT_EQ(filtered.body.find("id=\"next\""), std::string::npos);
}

// The users' file is changed while the service runs, as another program would do it, and the next
// request must follow the change. New rights reach an open session, while a removed user or a new
// password ends it.
TEST_F(ServiceFixture, UserChangesTakeEffectWithoutARestart) {
    Browser kiku = loggedIn("kiku");
    Browser boss = loggedIn("jouushi");
    // Each change loads the store anew, edits it and saves it, so it builds on the changes before
    // it.
    auto change = [&](auto edit) {
        UserStore users;
        ASSERT_EQ(users.load(usersPath(state)), "");
        edit(users);
        ASSERT_EQ(users.save(usersPath(state)), "");
    };
    // A listener given another extension hears it at the next request.
    change([](UserStore& u) {
        // The user is copied before being removed, since what find() returns belongs to the store.
        // The password hash goes along unchanged, so the open session goes on.
        User k = *u.find("kiku");
        k.extensions = {"201", "202"};
        u.remove("kiku");
        u.add(k);
    });
    EXPECT_EQ(get(kiku, callPath(c202)).status, 200);
    // A removed user's sessions end; so do those of a user with a new password.
    change([](UserStore& u) { u.remove("kiku"); });
    EXPECT_EQ(get(kiku, "/").status, 303);
    EXPECT_EQ(get(kiku, callPath(c201) + "/audio").status, 403);
    // A removed name is answered like a wrong password.
    EXPECT_EQ(tryLogin(kiku, "kiku", kPassword).status, 401);
    const std::string newHash = hashPassword("another password 9");
    change([&](UserStore& u) { u.setPasswordHash("jouushi", newHash); });
    // The session was opened with the old password, so it ends although the user still exists.
    EXPECT_EQ(get(boss, "/").status, 303);
    EXPECT_EQ(tryLogin(boss, "jouushi", "another password 9").status, 303);
    // A new user logs in at once.
    change([](UserStore& u) { u.add({"shinjin", Role::Listener, passwordHash(), {"203"}, {}}); });
    Browser fresh = loggedIn("shinjin");
    EXPECT_EQ(get(fresh, "/").status, 200);
}

// Four threads read lists, pages and sound while this one renames one call twelve times and has
// the folder scanned again each time. A reader may find the renamed call gone, but nothing else
// may fail, and each rename must leave one pair of files.
TEST_F(ServiceFixture, RequestsFromManyThreadsWhileACallIsRenamedAgainAndAgain) {
    Browser boss = loggedIn("jouushi");
    const Browser listener = loggedIn("kiku");
    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0}, answered{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            // Each thread has a Browser of its own, copied from a logged-in one, so they share a
            // session in the service but no object here.
            Browser me = t % 2 ? boss : listener;
            const std::string steady = t % 2 ? c202 : c203;
            while (!done) {
                const Response list = get(me, "/");
                std::smatch first;
                // The other calls never move, so the list always has a link to find. A list
                // without one is itself a failure.
                if (list.status != 200 ||
                    !std::regex_search(list.body, first,
                                       std::regex("class=\"call-link\" href=\"([^\"]+)\"")))
                    ++unexpected;
                // The call may be renamed between the list and its page: there or gone.
                const int page = get(me, first.size() ? std::string(first[1]) : "/call/x").status;
                // The first link may be the call that is being renamed, so both answers are right.
                // An error of the server or a lost session is not.
                if (page != 200 && page != 404)
                    ++unexpected;
                // This call is never renamed, so there is no moment at which its sound may be
                // missing.
                if (t % 2 && get(me, callPath(steady) + "/audio").status != 200)
                    ++unexpected;
                ++answered;
            }
        });
    std::string name = c201;
    for (int i = 0; i < 12; ++i) {
        const std::string memo = "m" + std::to_string(i);
        const Response r =
            post(boss, callPath(name) + "/memo", {{"csrf", boss.csrf}, {"memo", memo}});
        ASSERT_EQ(r.status, 303) << r.body;
        // The next round has to start from this name, because the one it replaces no longer
        // exists.
        name = nameOf("20261214100000", "201", memo);
        EXPECT_EQ(service().rescan(), "");
    }
    // The renames may be over before the readers have done much. This waits for at least eight
    // complete rounds before stopping them.
    while (answered < 8)
        std::this_thread::yield();
    done = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(unexpected, 0);
    // One WAV with its record under the last name, nothing left of the others.
    EXPECT_EQ(recordOf(name).memo, "m11");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(save))
        if (e.path().filename().string().find("_201_") != std::string::npos)
            left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // The folder gives its files in no fixed order, so the names are sorted first. Anything more
    // than this pair would be a leftover of one of the twelve renames.
    EXPECT_EQ(left, (std::vector<std::string>{archive::recordNameFor(name), name}));
}

// The call page's button that hands a call over as evidence: supervisors and admins, with the
// form's token, get a ZIP that verifies, logged as an export; a listener neither sees nor uses it.
TEST_F(ServiceFixture, SupervisorsExportACallAsAZipThatVerifiesAndListenersCannot) {
    // The call has to be in a ledger before it is exported, or the export would have nothing to be
    // verified against. It is entered eight hours before the fixture's now.
    test::enterIntoLedger(save, dir / "config/ledger", "Desk-7", c201, clock.now() - 8 * 3600);
    Browser listener = loggedIn("kiku");
    const std::string exportPath = callPath(c201) + "/export";
    // This look at the page is also the listener's view that the second export is expected to
    // contain.
    EXPECT_EQ(get(listener, callPath(c201)).body.find("id=\"export\""), std::string::npos);
    const Response refused = post(listener, exportPath, {{"csrf", listener.csrf}});
    EXPECT_EQ(refused.status, 403);
    // The status alone would not show that no archive came along with the refusal.
    EXPECT_EQ(headerOf(refused, "Content-Type").find("application/zip"), std::string::npos);

    for (const char* user : {"jouushi", "kanri"}) {
        SCOPED_TRACE(user);
        Browser b = loggedIn(user);
        const std::string html = get(b, callPath(c201)).body;
        EXPECT_NE(html.find("action=\"" + callPath(encoded(c201)) + "/export\""), std::string::npos)
            << html;
        EXPECT_NE(html.find("証拠として書き出す"), std::string::npos);
        // Changing one digit leaves a token of the right length, so it is refused for its value.
        std::string forged = b.csrf;
        forged[0] = forged[0] == '0' ? '1' : '0';
        EXPECT_EQ(post(b, exportPath, {{"csrf", forged}}).status, 403)
            << "not without the page's token";
        // An export is logged, so it must not be started by merely following a link.
        EXPECT_EQ(get(b, exportPath).status, 405);

        const Response r = post(b, exportPath, {{"csrf", b.csrf}});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(headerOf(r, "Content-Type"), "application/zip");
        const std::string stem = c201.substr(0, c201.size() - 4);
        // The name is given twice, plain and in the UTF-8 form of the header. This call has no
        // memo, so the two are equal.
        EXPECT_EQ(headerOf(r, "Content-Disposition"),
                  "attachment; filename=\"" + stem + ".zip\"; filename*=UTF-8''" + stem + ".zip");
        // The second round writes over the first one's file, so after the loop the file is the
        // admin's export.
        test::writeFile(dir / "download.zip", r.body);
        const archive::ExportCheck check = archive::verifyExport(dir / "download.zip");
        std::string failures;
        for (const std::string& f : check.failures)
            failures += f + "\n";
        // Puts the downloaded bytes through the same check that a receiver would run, instead of
        // looking at single files in the archive.
        EXPECT_EQ(check.outcome, archive::ExportCheck::Outcome::Verified)
            << failures << check.error;
        const std::vector<AccessEntry> exports = logged({.user = user, .call = c201});
        ASSERT_FALSE(exports.empty());
        // The newest entry of this user for this call is the export. The page view before it is an
        // older one.
        EXPECT_EQ(exports.back().action, "export");
        EXPECT_EQ(exports.back().client, b.client);
        EXPECT_EQ(exports.back().detail, stem + ".zip");
    }
    // The listener's look at the page is among the call's entries in the second export; nothing
    // of the exports is left in the state folder.
    const std::string held = test::Zip::read(dir / "download.zip")["access-log.jsonl"];
    // The archive has the call's part of the access log with it. In the second export that
    // includes the listener's view and the supervisor's export, which was logged before this one
    // was made.
    EXPECT_NE(held.find("\"user\":\"kiku\""), std::string::npos) << held;
    EXPECT_NE(held.find("\"action\":\"export\""), std::string::npos) << "the first export";
    // The archive is put together under a name with ".export" in it, and whatever was made for
    // that must be gone once the answer is given.
    for (const auto& f : test::filesIn(state))
        EXPECT_EQ(f.filename().string().find(".export"), std::string::npos) << f;
    // The listener did view the page, so the loop after this has entries to look at and does not
    // pass on an empty list.
    EXPECT_TRUE(logged({.user = "kiku", .call = c201}).size() >= 1);
    for (const AccessEntry& e : logged({.user = "kiku"}))
        EXPECT_NE(e.action, "export");
    // The admin's page of the log tells it in words.
    Browser admin = loggedIn("kanri");
    EXPECT_NE(get(admin, "/log").body.find("証拠の書き出し"), std::string::npos);
}

} // namespace
} // namespace telq::web
