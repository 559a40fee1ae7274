#pragma once
// The web archive's service driven as a browser would: a save folder of calls, users of each
// role, requests with cookies and form tokens.
#include "web/ArchiveService.h"

#include "archive/CallRecord.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"
#include "web/AccessLog.h"
#include "web/Users.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>
#include <tuple>

namespace telq::web::test_kit {

namespace fs = std::filesystem;

inline constexpr const char* kPassword = "correct horse 7";

inline std::string nameOf(const std::string& stamp, const std::string& extension,
                          const std::string& memo = "") {
    return "12345-" + stamp + "_" + stamp + "_12345_" + extension + "__STEREO_" + memo + ".wav";
}

// The Argon2id strings are made once: each costs 64 MiB and a noticeable while.
inline const std::string& passwordHash() {
    static const std::string hash = hashPassword(kPassword);
    return hash;
}

inline std::string headerOf(const Response& r, std::string_view name) {
    for (const auto& [key, value] : r.headers)
        if (key == name)
            return value;
    return {};
}

// The answer as the front sends it: a log-in's once its password was checked.
inline Response settled(Response r) {
    return r.later ? r.later->wait() : r;
}

inline std::vector<std::string> cookiesOf(const Response& r) {
    std::vector<std::string> out;
    for (const auto& [key, value] : r.headers)
        if (key == "Set-Cookie")
            out.push_back(value);
    return out;
}

// The value a Set-Cookie gives `name`; nullopt when the answer sets none.
inline std::optional<std::string> cookieValue(const Response& r, const std::string& name) {
    for (const std::string& c : cookiesOf(r))
        if (c.starts_with(name + "="))
            return c.substr(name.size() + 1, c.find(';') - name.size() - 1);
    return std::nullopt;
}

inline std::string csrfIn(const std::string& html) {
    std::smatch m;
    if (std::regex_search(html, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64,})\"")))
        return m[1];
    return {};
}

inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A browser's side of a conversation: its cookies and the page's form token.
struct Browser {
    std::string client = "192.0.2.10";
    std::map<std::string, std::string> cookies;
    std::string csrf;
    bool secure = false;

    std::string cookieHeader() const {
        std::string h;
        for (const auto& [k, v] : cookies)
            h += (h.empty() ? "" : "; ") + k + "=" + v;
        return h;
    }
    void keep(const Response& r) {
        for (const std::string& c : cookiesOf(r)) {
            const std::size_t eq = c.find('=');
            const std::string name = c.substr(0, eq);
            const std::string value = c.substr(eq + 1, c.find(';') - eq - 1);
            if (c.find("Max-Age=0") != std::string::npos)
                cookies.erase(name);
            else
                cookies[name] = value;
        }
        if (std::string token = csrfIn(r.body); !token.empty())
            csrf = token;
    }
};

// A save folder of calls (201, 202 from PC "Desk-7", 203 without a record), the service over
// it with its state folder, and users of each role, all with one password.
struct ServiceFixture : ::testing::Test {
    ServiceFixture() {
        ::setenv("TZ", "Asia/Tokyo", 1);
        ::tzset();
        fs::create_directories(save);
        addCall(c201, "201", "", {{100, 600}}, {{500, 900}});
        addCall(c202, "202", "Desk-7", {{0, 400}}, {});
        addCall(c203, "", "", {}, {}, false);
        UserStore users;
        users.add({"kanri", Role::Admin, passwordHash(), {}, {}});
        users.add({"jouushi", Role::Supervisor, passwordHash(), {}, {}});
        users.add({"kiku", Role::Listener, passwordHash(), {"201"}, {}});
        fs::create_directories(state);
        EXPECT_EQ(users.save(usersPath(state)), "");
    }

    void addCall(const std::string& name, const std::string& extension, const std::string& pc,
                 std::vector<archive::Segment> far, std::vector<archive::Segment> near,
                 bool withRecord = true, std::size_t sampleBytes = 32000) {
        const test::Bytes wav = test::wavBytes(test::samples(sampleBytes));
        std::ofstream(save + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()),
                   static_cast<std::streamsize>(wav.size()));
        if (!withRecord)
            return;
        // The record says what the name says: "12345-YYYYMMDDhhmmss_…__STEREO_<memo>.wav".
        const std::string t = name.substr(6, 14);
        const std::string start = t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) +
                                  "T" + t.substr(8, 2) + ":" + t.substr(10, 2) + ":" +
                                  t.substr(12, 2) + ".000+09:00";
        const std::size_t memoAt = name.find("__STEREO_") + 9;
        archive::CallRecord r;
        r.file = name;
        r.start = start;
        r.end = start;
        r.memo = name.substr(memoAt, name.size() - 4 - memoAt);
        r.durationMs = 1000;
        r.startedBy = "voice";
        r.endedBy = "silence";
        r.extension = extension;
        r.pc = pc;
        r.far = std::move(far);
        r.near = std::move(near);
        r.talkFarMs = archive::talkTime(r.far);
        r.talkNearMs = archive::talkTime(r.near);
        ASSERT_EQ(archive::writeCallRecord(save + "/" + archive::recordNameFor(name), r), 0);
    }

    ArchiveService& service() {
        if (!service_) {
            service_ = std::make_unique<ArchiveService>(
                ServiceSetup{.folder = location.empty() ? save : location,
                             .credentials = credentials,
                             .stateDir = state,
                             .clock = &clock,
                             .throttle = throttle,
                             .accessLogPartBytes = logPartBytes,
                             .passwordQueue = passwordQueue,
                             .metrics = metrics,
                             .metricsToken = metricsToken,
                             .conditions = conditions});
            if (beforeStart)
                beforeStart(*service_);
            EXPECT_EQ(service_->start(), "");
        }
        return *service_;
    }

    Response get(Browser& b, const std::string& path,
                 std::multimap<std::string, std::string> query = {},
                 std::map<std::string, std::string> headers = {}) {
        Request r;
        r.method = "GET";
        r.path = path;
        r.query = std::move(query);
        r.headers = std::move(headers);
        if (!b.cookies.empty())
            r.headers["cookie"] = b.cookieHeader();
        r.client = b.client;
        r.secure = b.secure;
        Response answer = settled(service().handle(r));
        b.keep(answer);
        return answer;
    }

    Response post(Browser& b, const std::string& path,
                  std::multimap<std::string, std::string> form) {
        Request r;
        r.method = "POST";
        r.path = path;
        r.form = std::move(form);
        if (!b.cookies.empty())
            r.headers["cookie"] = b.cookieHeader();
        r.client = b.client;
        r.secure = b.secure;
        Response answer = settled(service().handle(r));
        b.keep(answer);
        return answer;
    }

    Response tryLogin(Browser& b, const std::string& user, const std::string& password) {
        get(b, "/login");
        return post(b, "/login", {{"user", user}, {"password", password}, {"csrf", b.csrf}});
    }

    Browser loggedIn(const std::string& user, const std::string& client = "192.0.2.10") {
        Browser b;
        b.client = client;
        const Response r = tryLogin(b, user, kPassword);
        EXPECT_EQ(r.status, 303) << user;
        EXPECT_TRUE(b.cookies.count("telq_session")) << user;
        get(b, "/"); // the page's form token
        return b;
    }

    std::vector<AccessEntry> logged(const AccessFilter& f = {}) {
        AccessRead read = readAccessLog(accessLogPath(state), f);
        EXPECT_EQ(read.error, "");
        return read.entries;
    }
    std::vector<std::string> actions(const AccessFilter& f = {}) {
        std::vector<std::string> out;
        for (const AccessEntry& e : logged(f))
            out.push_back(e.action);
        return out;
    }

    archive::CallRecord recordOf(const std::string& wav) {
        const std::string json = test::readFile(save + "/" + archive::recordNameFor(wav));
        auto parsed = archive::parseCallRecord(json, wav);
        EXPECT_TRUE(parsed.record) << parsed.error;
        return parsed.record.value_or(archive::CallRecord{});
    }

    test::TempDir dir;
    std::string save = dir / "save"; // where the calls' files are seen on this machine
    std::string location;            // the service's folder when not `save` (a share)
    std::string credentials;
    std::string state = dir / "state";
    ManualClock clock{1797238800}; // 2026-12-14 18:00 in Tokyo
    LoginThrottle::Limits throttle{};
    std::uint64_t logPartBytes = kAccessLogPartBytes;
    std::size_t passwordQueue = 16;
    bool metrics = false;
    std::string metricsToken; // the token file
    ConditionThresholds conditions{};
    std::function<void(ArchiveService&)> beforeStart; // e.g. its handler of conditions
    const std::string c201 = nameOf("20261214100000", "201");
    const std::string c202 = nameOf("20261214110000", "202");
    const std::string c203 = nameOf("20261214120000", "203");
    std::unique_ptr<ArchiveService> service_;
};

inline std::string callPath(const std::string& name) {
    return "/call/" + name;
}

// A name in an address as a browser reads it back: every byte outside A-Z a-z 0-9 - . _ ~.
inline std::string encoded(const std::string& name) {
    std::string out;
    char hex[4];
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

} // namespace telq::web::test_kit
