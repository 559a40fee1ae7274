/*
 * Checks which calls a user gets to see and what else a role allows. The fixture writes real files
 * into a save folder and an outbox, scans both into an index and loads the call list from it; the
 * tests then ask that list through a user's Rights, by listing, by searching and by looking up one
 * name. The three ways must agree, so one table of users with the expected names drives them all.
 * The files have to be written before the scans, and the scans done before the list is loaded.
 */
#include "web/Rights.h"

#include "archive/CallIndex.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace telq::web {
namespace {

namespace fs = std::filesystem;
using archive::CallFilter;
using archive::CallList;

// The stamp stands for both start and end, and the extension goes into its own field:
// 20261214100000 and 201 give "12345-20261214100000_20261214100000_12345_201__STEREO_.wav".
std::string nameOf(const char* stamp, const char* extension) {
    return std::string("12345-") + stamp + "_" + stamp + "_12345_" + extension + "__STEREO_.wav";
}

// A save folder with calls of extensions 201, 202 and 203 (one from PC "Desk-7", one with no
// extension), and a call of 201 still in the outbox.
struct RightsFixture : ::testing::Test {
    RightsFixture() {
        ::setenv("TZ", "Asia/Tokyo", 1);
        ::tzset();
        fs::create_directories(save);
        fs::create_directories(outbox);
        add(save, nameOf("20261214100000", "201"), "", "");
        add(save, nameOf("20261214110000", "202"), "", "田中様");
        add(save, nameOf("20261214120000", "203"), "Desk-7", "");
        add(save, "20261214130000.wav", "", "");
        add(outbox, nameOf("20261214140000", "201"), "", "");
        // These are EXPECT checks because gtest's ASSERT returns from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(index.open(dir / "calls.sqlite"), "");
        archive::LocalFolder s(save), o(outbox);
        EXPECT_TRUE(index.rescan(s, false).ok);
        EXPECT_TRUE(index.rescan(o, true).ok);
        calls = CallList::load(index, {save, outbox});
        // Five counts the outbox call as well: it is in the list, so its absence from the results
        // below is the work of the rights and not of the loading.
        EXPECT_EQ(calls.size(), 5u);
    }
    void add(const std::string& folder, const std::string& name, const std::string& pc,
             const std::string& memo) {
        const test::Bytes wav = test::wavBytes(test::samples(32000));
        std::ofstream(folder + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()),
                   static_cast<std::streamsize>(wav.size()));
        // A call with neither PC nor memo gets no record beside it, so its extension can be learnt
        // only from the file name. That way both sources are covered: 201 by name alone, 202 and
        // 203 with a record.
        if (pc.empty() && memo.empty())
            return;
        archive::CallRecord r;
        r.file = name;
        r.start = "2026-12-14T12:00:00.000+09:00";
        r.end = "2026-12-14T12:00:01.000+09:00";
        r.durationMs = 1000;
        r.startedBy = "voice";
        r.endedBy = "silence";
        // Keeps the record in step with the name, so that the two sources do not contradict each
        // other.
        r.extension = name.find("_202_") != std::string::npos   ? "202"
                      : name.find("_203_") != std::string::npos ? "203"
                                                                : "";
        r.pc = pc;
        r.memo = memo;
        ASSERT_EQ(archive::writeCallRecord(folder + "/" + archive::recordNameFor(name), r), 0);
    }
    // Gives the names as a set, so the tests do not depend on the order of the list.
    std::set<std::string> seen(const User& u, const CallFilter& f = {}) {
        std::set<std::string> out;
        for (std::uint32_t i : visibleCalls(calls, f, Rights(u)))
            out.insert(std::string(calls[i].name));
        return out;
    }

    // Declared first because the initialisers of save and outbox use it, and members are set up in
    // order of declaration. It is also destroyed last, after the index whose database lies in it.
    test::TempDir dir;
    std::string save = dir / "save";
    std::string outbox = dir / "outbox";
    archive::CallIndex index;
    CallList calls;
};

TEST_F(RightsFixture, EachRoleSeesItsCallsInTheListSearchAndByAddress) {
    const std::string c201 = nameOf("20261214100000", "201"),
                      c202 = nameOf("20261214110000", "202"),
                      c203 = nameOf("20261214120000", "203"), bare = "20261214130000.wav",
                      queued = nameOf("20261214140000", "201");
    // The queued call is left out on purpose: not even an admin sees a call that is still in the
    // outbox.
    const std::set<std::string> everyCall = {c201, c202, c203, bare};
    struct Case {
        const char* what;
        User user;
        std::set<std::string> list;
    };
    // PCs match whatever their case, extensions only as written: "0201" is not "201". Extension
    // and PC widen each other, so the listener with both gets 202 and 203. The admin's "999" shows
    // that such lists do not narrow the higher roles.
    const Case cases[] = {
        {"listener of 201", {"a", Role::Listener, "", {"201"}, {}}, {c201}},
        {"listener of 201 and 202", {"b", Role::Listener, "", {"201", "202"}, {}}, {c201, c202}},
        {"listener of a PC, its case aside", {"c", Role::Listener, "", {}, {"desk-7"}}, {c203}},
        {"listener of an extension and a PC",
         {"d", Role::Listener, "", {"202"}, {"DESK-7"}},
         {c202, c203}},
        {"listener of nothing", {"e", Role::Listener, "", {}, {}}, {}},
        {"listener of an extension written otherwise", {"f", Role::Listener, "", {"0201"}, {}}, {}},
        {"supervisor", {"g", Role::Supervisor, "", {}, {}}, everyCall},
        {"admin", {"h", Role::Admin, "", {"999"}, {}}, everyCall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(seen(c.user), c.list);
        // A search narrows what one may see; it never widens it.
        std::set<std::string> found = seen(c.user, {.text = "田中様"});
        // Only the call of 202 carries this memo, so the search finds it for those who may see it
        // and nothing for the rest.
        EXPECT_EQ(found,
                  c.list.count(c202) ? std::set<std::string>{c202} : std::set<std::string>{});
        const Rights rights(c.user);
        for (const std::string& name : {c201, c202, c203, bare, queued}) {
            const auto at = findCall(calls, name, rights);
            // Must be an ASSERT, as the index is used right after. The queued name is in no
            // expected list, so it must not be found by its address either.
            ASSERT_EQ(at.has_value(), c.list.count(name) == 1) << name;
            if (at) {
                EXPECT_EQ(calls[*at].name, name);
            }
        }
        // An unknown and an empty name give the same empty answer as a forbidden call, so a caller
        // cannot tell the cases apart.
        EXPECT_EQ(findCall(calls, "no-such-call.wav", rights), std::nullopt);
        EXPECT_EQ(findCall(calls, "", rights), std::nullopt);
    }
}

TEST(WebRights, WhatEachRoleMayDoBesidesHearing) {
    const User l{"l", Role::Listener, "", {"201"}, {}}, s{"s", Role::Supervisor, "", {}, {}},
        a{"a", Role::Admin, "", {}, {}};
    EXPECT_FALSE(Rights(l).mayEdit());
    EXPECT_FALSE(Rights(l).mayDownload());
    EXPECT_FALSE(Rights(l).mayReadAccessLog());
    EXPECT_TRUE(Rights(s).mayEdit());
    EXPECT_TRUE(Rights(s).mayDownload());
    EXPECT_FALSE(Rights(s).mayReadAccessLog());
    EXPECT_TRUE(Rights(a).mayEdit());
    EXPECT_TRUE(Rights(a).mayReadAccessLog());
    // The listener has only "201"; an empty extension or PC must not count as a match, or calls
    // without a known origin would be open to listeners.
    EXPECT_FALSE(Rights(l).mayHear("", "")) << "a call that names no extension nor PC";
    EXPECT_TRUE(Rights(s).mayHear("", ""));
}

} // namespace
} // namespace telq::web
