// telq-host prune, as a host program runs it: a copy of telq-host beside a recorder's settings
// file with a retention rule and a save folder of recordings of known ages.
#include "archive/CallRecord.h"
#include "archive/Retention.h"
#include "core/Encoding.h"
#include "host/HostCopy.h"
#include "host/ToolProcess.h"
#include "support/LedgerCheck.h"
#include "support/SambaServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

namespace telq {
namespace {

namespace fs = std::filesystem;

struct HostPrune : ::testing::Test {
    HostPrune() {
        test::installHost(dir, TELQ_HOST_BIN);
        fs::create_directories(save);
        test::writeHostSettings(dir, save, "[Retention]\r\nKeepDays=30\r\n");
    }
    // The age lives in the name: the file is written just now, yet a test that asks for 40 days
    // sees it treated as 40 days old. isProtected goes into the call record, so it has an effect
    // only together with withRecord.
    std::string recording(const std::string& serial, int days, bool withRecord = false,
                          bool isProtected = false) {
        const std::string name = test::recordingNameDaysAgo(serial, days);
        test::writeFile(save + "/" + name, "RIFF");
        if (withRecord) {
            archive::CallRecord r;
            r.file = name;
            r.isProtected = isProtected;
            EXPECT_EQ(archive::writeCallRecord(save + "/" + archive::recordNameFor(name), r), 0);
        }
        return name;
    }
    struct Outcome {
        int code;
        std::string out, err;
    };
    // HOME points into the temporary folder, which keeps the user's own home out of the child's
    // environment. The output is taken after finish() has returned the exit code.
    Outcome run(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"prune"};
        all.insert(all.end(), args.begin(), args.end());
        test::ToolProcess p(all, {{"HOME", dir / "home"}}, dir / "bin/telq-host");
        int code = p.finish();
        return {code, p.out(), p.err()};
    }
    std::string log() { return test::hostLog(dir); }

    test::TempDir dir;
    // Built from dir, so it must stay declared after it. Both exist before the constructor body
    // installs the host and writes the settings.
    std::string save = dir / "save";
};

TEST_F(HostPrune, TheDryRunListsWhatPruneThenDeletesAndLogs) {
    // With KeepDays=30 the 40 and 50 day recordings are due and the 10 day one is not. The two of
    // 60 days are past the rule as well but stay: one is protected by its record, the other has
    // another serial, and these settings, which do not set OwnOnly, leave such a recording alone.
    const std::string old = recording("12345", 40, true);
    const std::string older = recording("12345", 50);
    const std::string young = recording("12345", 10);
    const std::string kept = recording("12345", 60, true, true);
    const std::string otherPc = recording("54321", 60);

    Outcome dry = run({"--dry-run"});
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_NE(dry.out.find("  50 days  KeepDays=30  " + older + "\n"), std::string::npos)
        << dry.out;
    for (const std::string& name : {old, older, young, kept, otherPc})
        EXPECT_TRUE(fs::exists(save + "/" + name)) << name;
    EXPECT_EQ(log().find(older), std::string::npos) << "a dry run logs nothing";
    EXPECT_FALSE(fs::exists(dir / "bin/ledger")) << "nor writes a ledger";

    Outcome pruned = run({});
    ASSERT_EQ(pruned.code, 0) << pruned.err;
    // The listing is the same text in both modes, so the dry run can be held against the real one
    // as a whole.
    EXPECT_EQ(pruned.out, dry.out);
    // A call's record goes along with its recording; older never had one.
    for (const std::string& gone : {old, archive::recordNameFor(old), older})
        EXPECT_FALSE(fs::exists(save + "/" + gone)) << gone;
    for (const std::string& stays : {young, kept, otherPc})
        EXPECT_TRUE(fs::exists(save + "/" + stays)) << stays;
    EXPECT_NE(log().find("Mes = 保存期間の規則により録音を削除しました：" + old +
                         "（経過 40 日、KeepDays=30） No = 0"),
              std::string::npos)
        << log();
    // This PC's ledger beside the settings has a line per deleted call, and the save folder a
    // copy of it.
    const archive::LedgerPlaces places =
        archive::ledgerPlacesForIni(dir / "bin/telq-recorder.ini", archive::thisPcName());
    const std::vector<nlohmann::json> deleted =
        test::linesOf(test::checkedLedger(places), archive::ledger_event::kDeleted);
    // Three files went, but they belong to two calls, so there are two lines. The oldest comes
    // first: 50 days, then 40.
    ASSERT_EQ(deleted.size(), 2u);
    EXPECT_EQ(deleted[0]["call"], older);
    EXPECT_EQ(deleted[1]["call"], old);
    for (const nlohmann::json& line : deleted) {
        EXPECT_EQ(line["rule"], "KeepDays=30");
        EXPECT_EQ(line["by"], "retention");
    }
    test::expectPublished(places, save);
    // What is left is too young or exempt, so a second run has nothing to list.
    EXPECT_EQ(run({}).out, "");

    // A recording dated in the future: nothing is deleted, and the log says why.
    const std::string stale = recording("12345", 45);
    // Minus two days puts the name two days ahead of the clock. It carries the other serial, so
    // even a recording that the rule would leave alone stops the whole run.
    const std::string future = recording("54321", -2);
    Outcome stopped = run({});
    EXPECT_EQ(stopped.code, 1);
    EXPECT_EQ(stopped.out, "");
    EXPECT_NE(stopped.err.find(future), std::string::npos) << stopped.err;
    EXPECT_TRUE(fs::exists(save + "/" + stale));
    EXPECT_NE(log().find("未来の日付の録音 " + future), std::string::npos) << log();

    // An unknown option is a usage error, 2, distinct from the 1 of a run that stopped itself.
    EXPECT_EQ(run({"--forcibly"}).code, 2);
}

// This PC's clock 400 days ahead (libfaketime around telq-host): every recording is past
// KeepDays by it, so nothing goes until --force says the clock is right.
TEST_F(HostPrune, AClockSetForwardDeletesNothingUntilForced) {
    if (::access(test::kFaketime, X_OK) != 0)
        GTEST_SKIP() << "faketime is not installed (scripts/deps --test)";
    struct Case {
        bool share;
        bool ownOnly;
    };
    // The local cases come first: GTEST_SKIP returns from the test, so without Samba they have
    // still run before the first share case ends it.
    for (const Case c :
         {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
        SCOPED_TRACE(std::string(c.share ? "share" : "local") +
                     (c.ownOnly ? " OwnOnly=1" : " OwnOnly=0"));
        std::unique_ptr<test::SambaServer> server;
        // location is what the settings tell telq-host, save is the directory the test itself
        // reaches. Locally they are the same path; for a share, location is a URL. save is the
        // fixture's member because recording() writes there.
        std::string location = dir / "save";
        save = location;
        if (c.share) {
            if (std::string why = test::SambaServer::unavailable(); !why.empty())
                GTEST_SKIP() << why;
            server = std::make_unique<test::SambaServer>();
            save = server->sharePath("office");
            location = server->url("calls/office");
            test::writeShareCredentials(dir, *server);
        }
        // With OwnOnly=1 the other serial's recording outlives its case, so the next case has to
        // start from an empty folder.
        fs::remove_all(save);
        fs::create_directories(save);
        test::writeHostSettings(
            dir, location,
            "[Retention]\r\nKeepDays=30\r\nOwnOnly=" + std::to_string(c.ownOnly) + "\r\n");
        // Real ages of 1 to 5 days are well inside KeepDays=30. With the clock 400 days ahead they
        // read as 401 to 405.
        std::vector<std::string> ours = {recording("12345", 5, true), recording("12345", 3),
                                         recording("12345", 1, true)};
        const std::string otherPc = recording("54321", 2);
        std::vector<std::string> doomed = ours;
        if (!c.ownOnly)
            doomed.insert(doomed.begin() + 1, otherPc);

        auto ahead = [&](std::vector<std::string> args) {
            std::map<std::string, std::string> env = {{"HOME", dir / "home"}};
            test::fakeTimeEnvironment(env);
            if (c.share)
                env["LSAN_OPTIONS"] = test::smbLeakOptions(dir);
            test::ToolProcess p(test::hostAhead(dir, "+400d", "prune", std::move(args)), env,
                                test::kFaketime);
            const int code = p.finish();
            return Outcome{code, p.out(), p.err()};
        };
        // This has to come before the forced run, which deletes the files that the checks here
        // still expect. ours.back() is this PC's newest recording, one day old.
        test::expectRefusedAhead(ahead, ours.back());
        for (const std::string& name : doomed)
            EXPECT_TRUE(fs::exists(save + "/" + name)) << name;
        EXPECT_NE(log().find("も保存期間（KeepDays=30）を過ぎているため、保存期間の規則による"
                             "削除をしませんでした。"),
                  std::string::npos)
            << log();

        const Outcome forced = ahead({"--force"});
        ASSERT_EQ(forced.code, 0) << forced.err;
        std::size_t lines = 0;
        for (const std::string& name : doomed) {
            EXPECT_NE(forced.out.find("KeepDays=30  " + name + "\n"), std::string::npos)
                << forced.out;
            EXPECT_FALSE(fs::exists(save + "/" + name)) << name;
            ++lines;
        }
        // One line for each deleted recording and nothing else: three with OwnOnly=1, four with
        // OwnOnly=0.
        EXPECT_EQ(static_cast<std::size_t>(std::count(forced.out.begin(), forced.out.end(), '\n')),
                  lines);
        // 5 real days plus the 400 that the clock is ahead.
        EXPECT_NE(forced.out.find("  405 days  "), std::string::npos) << forced.out;
        EXPECT_EQ(fs::exists(save + "/" + otherPc), c.ownOnly);
        // The cases share one log folder, and a refusal left in it would satisfy the next case's
        // check on its own.
        fs::remove_all(dir / "bin/log");
    }
}

} // namespace
} // namespace telq
