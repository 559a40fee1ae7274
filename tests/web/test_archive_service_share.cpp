// The service over a share of a throw-away smbd: what it reads and writes goes through the
// folder's own interface, as on a local folder.
#include "web/RecorderRecords.h"
#include "web/ServiceFixture.h"
#include "web/VerifyRun.h"

#include "archive/Evidence.h"
#include "host/ToolProcess.h"
#include "support/CallSounds.h"
#include "support/LedgerCheck.h"
#include "support/LedgerFolder.h"
#include "support/LedgeredCall.h"
#include "support/SambaServer.h"

#include <chrono>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <thread>

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libtalloc.so\n"; // libsmbclient keeps a few blocks for the process's life
}

namespace telq::web {
namespace {

using namespace test_kit;
namespace fs = std::filesystem;
using test::SambaServer;

enum class Where { Local, Share };

struct ServiceOn : ServiceFixture, ::testing::WithParamInterface<Where> {
    static void SetUpTestSuite() {
        if (SambaServer::unavailable().empty())
            server = new SambaServer;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (GetParam() == Where::Local)
            return;
        if (!server)
            GTEST_SKIP() << SambaServer::unavailable();
        // The fixture's calls moved onto the share.
        const std::string shared = server->sharePath("web");
        fs::remove_all(shared);
        fs::copy(save, shared);
        save = shared;
        location = server->url("calls/web");
        credentials = dir / "archive.credentials";
        test::writeFile(credentials, "username=" + server->user() +
                                         "\npassword=" + SambaServer::kPassword + "\n");
        ::chmod(credentials.c_str(), 0600);
    }

    static SambaServer* server;
};

SambaServer* ServiceOn::server = nullptr;

TEST_P(ServiceOn, ItListsDrawsStreamsAndEditsTheFoldersCalls) {
    Browser b = loggedIn("jouushi");
    EXPECT_EQ(service().localFolder(), GetParam() == Where::Local ? save : "");
    const std::string list = get(b, "/").body;
    for (const std::string& name : {c201, c202, c203})
        EXPECT_NE(list.find("href=\"/call/" + name + "\""), std::string::npos) << name;

    // The picture is drawn from the file wherever it lies.
    const std::string page = get(b, callPath(c201)).body;
    EXPECT_NE(page.find("class=\"wave far\""), std::string::npos);
    EXPECT_NE(page.find("class=\"talk far\""), std::string::npos);

    // A range is answered with the part's place; the front streams it from a folder of its own.
    const Response r = get(b, callPath(c201) + "/audio", {}, {{"range", "bytes=40-49"}});
    ASSERT_EQ(r.status, 206);
    ASSERT_TRUE(r.file);
    std::unique_ptr<archive::Folder> own = service().openFolder();
    ASSERT_TRUE(own);
    std::string part, error;
    std::uint64_t size = 0;
    ASSERT_TRUE(own->readAt(r.file->name, r.file->offset, r.file->length, part, size, error))
        << error;
    EXPECT_EQ(part, test::readFile(save + "/" + c201).substr(40, 10));

    // Memo and 保護 through the folder: the WAV and its record renamed, the record rewritten.
    const std::string renamed = nameOf("20261214100000", "201", "確認済");
    ASSERT_EQ(post(b, callPath(c201) + "/memo", {{"csrf", b.csrf}, {"memo", "確認済"}}).status,
              303);
    EXPECT_FALSE(fs::exists(save + "/" + c201));
    EXPECT_FALSE(fs::exists(save + "/" + archive::recordNameFor(c201)));
    EXPECT_EQ(recordOf(renamed).memo, "確認済");
    ASSERT_EQ(post(b, callPath(renamed) + "/protect", {{"csrf", b.csrf}, {"on", "1"}}).status, 303);
    EXPECT_TRUE(recordOf(renamed).isProtected);
    EXPECT_NE(get(b, callPath(renamed)).body.find(">保護を外す<"), std::string::npos);
    // Nothing else was written into the folder but the copy of the service's own ledger, which
    // says both.
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(save))
        if (!e.is_directory())
            files.push_back(fs::relative(e.path(), save).string());
    std::sort(files.begin(), files.end());
    const archive::LedgerPlaces places = archiveLedgerPlaces(state);
    const std::vector<archive::LedgerLine> lines = test::checkedLedger(places);
    std::vector<std::string> want = {c202,
                                     archive::recordNameFor(c202),
                                     c203,
                                     renamed,
                                     archive::recordNameFor(renamed),
                                     ".telq/keys/" + places.pc + ".pub",
                                     ".telq/ledger/" + places.pc + "/" +
                                         lines.back().time.substr(0, 10) + ".jsonl"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files, want);
    EXPECT_EQ(test::linesOf(lines, archive::ledger_event::kRenamed).size(), 2u);
    test::expectPublished(places, save);
}

// telq-host compress as the recorder's PC runs it, beside the service: its settings name the same
// folder, and a test may hold it at a step (TELQ_TEST_COMPRESS_PAUSE).
struct Compressor {
    Compressor(const fs::path& root, const std::string& location, const std::string& credentials)
        : bin(root / "bin") {
        fs::create_directories(bin);
        fs::copy_file(TELQ_HOST_BIN, bin / "telq-host", fs::copy_options::overwrite_existing);
        std::ofstream(bin / "telq-recorder.ini")
            << "[DevInfoMain]\r\nDeviceName=TEL-Q_12345\r\nSerialNumber=12345\r\n"
            << "[RecFileInfo]\r\nRecFileSaveLocation=" << location << "\r\n"
            << "[Archive]\r\nFormat=opus\r\nCompressAfterDays=30\r\n"
            << "[Retention]\r\nKeepDays=30\r\n";
        if (!credentials.empty()) {
            fs::copy_file(credentials, bin / "telq-recorder.credentials",
                          fs::copy_options::overwrite_existing);
            std::ofstream(root / "lsan.supp") << "leak:libtalloc.so\n";
            env["LSAN_OPTIONS"] = "suppressions=" + (root / "lsan.supp").string();
        }
        env["HOME"] = (root / "home").string();
        env["TMPDIR"] = root.string();
    }
    std::unique_ptr<test::ToolProcess> start(const std::vector<std::string>& args,
                                             const std::string& pause = {}) {
        auto e = env;
        if (!pause.empty())
            e["TELQ_TEST_COMPRESS_PAUSE"] = pause;
        return std::make_unique<test::ToolProcess>(args, e, (bin / "telq-host").string());
    }
    fs::path bin;
    std::map<std::string, std::string> env;
};

// What the file a held run waits on says (the WAV it holds), once it is there.
std::string heldAt(const std::string& file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(file) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string name = fs::exists(file) ? test::readFile(file) : std::string();
    return name.empty() ? name : name.substr(0, name.size() - 1);
}

// A WAV of two parties talking, with its record as the recorder writes it (size and digest).
std::string addTalk(const std::string& folder, int daysAgo) {
    const std::time_t start = std::time(nullptr) - daysAgo * 86400 - 600;
    std::tm local{};
    ::localtime_r(&start, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    const std::string name = nameOf(stamp, "201");
    test::Bytes samples;
    for (std::int16_t v : test::twoPartyTalk(4))
        test::put16(samples, static_cast<std::uint16_t>(v));
    const test::Bytes wav = test::wavBytes(samples);
    test::writeFile(folder + "/" + name, std::string(wav.begin(), wav.end()));
    archive::CallRecord r;
    r.file = name;
    r.memo = "";
    r.durationMs = 4000;
    const std::optional<archive::FileDigest> d = archive::digestFile(folder + "/" + name);
    r.bytes = d->bytes;
    r.sha256 = d->sha256;
    EXPECT_EQ(archive::writeCallRecord(folder + "/" + archive::recordNameFor(name), r), 0);
    return name;
}

// 保護 and a memo set in the web archive while telq-host compress holds their calls, each after
// it read and encoded the call: both stand, the calls stay one each and are converted by the next
// run (protected, with the memo), and retention keeps the protected one. A memo sent while the
// run gives a call its new file waits for it, then changes the call as it is now, once.
TEST_P(ServiceOn, AMemoAndProtectionSetDuringAConversionStandAndTheCallStaysOne) {
    if (test::twoPartyTalk(1).empty())
        GTEST_SKIP() << "espeak-ng is not installed (scripts/deps --test)";
    const std::string guarded = addTalk(save, 45);
    const std::string noted = addTalk(save, 40);
    const std::string late = addTalk(save, 35);
    Browser b = loggedIn("jouushi");
    Compressor compressor(dir.path(), location.empty() ? save : location, credentials);
    const std::string pause = dir / "paused";
    auto held = compressor.start({"compress"}, "Encoded:" + pause);

    ASSERT_EQ(heldAt(pause), guarded);
    ASSERT_EQ(post(b, callPath(guarded) + "/protect", {{"csrf", b.csrf}, {"on", "1"}}).status, 303);
    EXPECT_TRUE(recordOf(guarded).isProtected);
    fs::remove(pause);

    ASSERT_EQ(heldAt(pause), noted);
    const std::string renamed = noted.substr(0, noted.size() - 4) + "至急.wav";
    ASSERT_EQ(post(b, callPath(noted) + "/memo", {{"csrf", b.csrf}, {"memo", "至急"}}).status, 303);
    EXPECT_EQ(recordOf(renamed).memo, "至急");
    fs::remove(pause);

    ASSERT_EQ(heldAt(pause), late);
    fs::remove(pause);
    EXPECT_EQ(held->finish(std::chrono::seconds(60)), 0) << held->err();
    EXPECT_NE(held->err().find("left for a later run: " + guarded), std::string::npos)
        << held->err();
    EXPECT_NE(held->err().find("left for a later run: " + noted), std::string::npos) << held->err();
    EXPECT_TRUE(recordOf(guarded).isProtected) << "保護 stands";
    EXPECT_EQ(recordOf(renamed).memo, "至急") << "the memo stands";
    for (const std::string& gone : {noted, archive::recordNameFor(noted)})
        EXPECT_FALSE(fs::exists(save + "/" + gone)) << gone;
    for (const std::string& wav : {guarded, noted, renamed})
        EXPECT_FALSE(fs::exists(save + "/" + wav.substr(0, wav.size() - 4) + ".opus")) << wav;

    // The next run converts both, with what was set.
    const auto opus = [](const std::string& wav) {
        return wav.substr(0, wav.size() - 4) + ".opus";
    };
    auto next = compressor.start({"compress"});
    EXPECT_EQ(next->finish(std::chrono::seconds(60)), 0) << next->err();
    const std::string guardedJson = test::readFile(save + "/" + archive::recordNameFor(guarded));
    const auto g = archive::parseCallRecord(guardedJson, opus(guarded)).record;
    ASSERT_TRUE(g) << guardedJson;
    EXPECT_TRUE(g->isProtected);
    const std::string renamedJson = test::readFile(save + "/" + archive::recordNameFor(renamed));
    const auto m = archive::parseCallRecord(renamedJson, opus(renamed)).record;
    ASSERT_TRUE(m) << renamedJson;
    EXPECT_EQ(m->memo, "至急");

    // A memo sent while the run holds the folder's calls (its part renamed, the record not yet
    // written) waits, then finds the call converted: one call, the memo refused as for a call
    // that moved.
    const std::string another = addTalk(save, 33);
    auto committing = compressor.start({"compress"}, "Renamed:" + pause);
    ASSERT_EQ(heldAt(pause), another);
    ASSERT_EQ(service().rescan(), "");
    Response memoDuring;
    std::thread sent([&] {
        memoDuring = post(b, callPath(another) + "/memo", {{"csrf", b.csrf}, {"memo", "後で"}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(fs::exists(save + "/" + another)) << "the memo waits for the conversion";
    fs::remove(pause);
    sent.join();
    EXPECT_EQ(committing->finish(std::chrono::seconds(60)), 0) << committing->err();
    EXPECT_NE(memoDuring.status, 303);
    std::vector<std::string> ofAnother;
    for (const auto& e : fs::directory_iterator(save))
        if (e.path().filename().string().starts_with(another.substr(0, another.size() - 4)))
            ofAnother.push_back(e.path().filename().string());
    std::sort(ofAnother.begin(), ofAnother.end());
    EXPECT_EQ(ofAnother,
              (std::vector<std::string>{archive::recordNameFor(another), opus(another)}));

    // Retention by the same PC's clock keeps the protected call.
    auto prune = compressor.start({"prune", "--force"});
    EXPECT_EQ(prune->finish(std::chrono::seconds(60)), 0) << prune->err();
    EXPECT_TRUE(fs::exists(save + "/" + opus(guarded)));
    EXPECT_FALSE(fs::exists(save + "/" + opus(renamed)));
}

// The recorders' status records in `.telq/recorders/` of the folder, read through the same
// folder code, each with its file time as the server reports it.
TEST_P(ServiceOn, TheRecordersRecordsAreReadFromTheFolderWithItsFileTimes) {
    const std::string records = save + "/.telq/recorders";
    const std::time_t now = clock.now();
    writeStatus(records, restingRecorder("desk-7", now - 15), now - 15);
    writeStatus(records, restingRecorder("desk-9", now - 600), now - 600);
    archive::RecorderStatus ahead = restingRecorder("desk-5", now + 300);
    writeStatus(records, ahead, now); // its clock five minutes ahead
    std::vector<std::string> told;
    beforeStart = [&](ArchiveService& s) {
        s.onConditionChange([&](const ConditionChange& c) {
            told.push_back(c.pc + " " + std::string(conditionName(c.condition)) +
                           (c.begins ? " begins" : " clears"));
        });
    };
    Browser b = loggedIn("jouushi");
    EXPECT_EQ(told, (std::vector<std::string>{"desk-5 clock begins", "desk-9 silent begins"}));
    std::string page = get(b, "/recorders").body;
    EXPECT_NE(page.find("data-pc=\"desk-7\"><td class=\"pc\">desk-7</td>"), std::string::npos);
    EXPECT_NE(page.find(">15 秒前</td>"), std::string::npos) << "the file time the server reports";
    EXPECT_NE(page.find(">10 分前</td>"), std::string::npos);
    EXPECT_NE(page.find("PC の時計がサーバーより 300 秒進んでいます"), std::string::npos);

    // A record replaced is read again at the next rescan; the others are not read.
    archive::RecorderStatus gone = restingRecorder("desk-7", now);
    gone.adapter = false;
    writeStatus(records, gone, now);
    service().rescan();
    EXPECT_EQ(told.back(), "desk-7 adapter begins");
    page = get(b, "/recorders").body;
    EXPECT_NE(page.find("<span class=\"state bad\">アダプタなし</span>"), std::string::npos);
    EXPECT_EQ(service().localRecordersFolder(), GetParam() == Where::Local ? records : "");
}

// The ledgers' verify reads a share as a local folder: its ledgers, its keys, and each call
// hashed part by part.
TEST_P(ServiceOn, TheLedgersAreVerifiedOnAShareAsInALocalFolder) {
    telq::test::LedgerFolder calls;
    calls.build(dir.path() / "ledgers");
    std::string folder = calls.save.string();
    std::string where = folder;
    if (GetParam() == Where::Share) {
        where = server->sharePath("ledgers");
        fs::remove_all(where);
        fs::copy(calls.save, where, fs::copy_options::recursive);
        folder = server->url("calls/ledgers");
    }
    VerifyRunSetup setup;
    setup.folder = folder;
    setup.credentials = credentials;
    setup.stateDir = state;
    VerifyRun run = runLedgerVerify(setup);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.status(), 0) << (run.report.findings.empty() ? ""
                                                               : run.report.findings[0].detail);
    EXPECT_EQ(run.report.ledgers, (std::vector<std::string>{"PC-A", "PC-B"}));
    EXPECT_EQ(run.report.hashedFiles, 5u);

    calls.save = where; // tampered with where the share keeps it
    calls.flipByte(calls.second);
    fs::remove(fs::path(where) / calls.first);
    run = runLedgerVerify(setup);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.status(), 1);
    ASSERT_EQ(run.report.findings.size(), 2u);
    EXPECT_EQ(run.report.findings[0].kind, archive::FindingKind::Missing);
    EXPECT_EQ(run.report.findings[0].call, calls.first);
    EXPECT_EQ(run.report.findings[1].kind, archive::FindingKind::Altered);
    EXPECT_EQ(run.report.findings[1].call, calls.second);
}

// A call handed over as evidence from wherever the folder lies: its ledger and key are read
// through the folder (on a share, each of .telq's folders over a connection of its own).
TEST_P(ServiceOn, AnExportOfTheFoldersCallVerifies) {
    test::enterIntoLedger(save, dir / "config/ledger", "Desk-7", c202, clock.now() - 7 * 3600);
    Browser b = loggedIn("jouushi");
    const Response r = post(b, callPath(c202) + "/export", {{"csrf", b.csrf}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(headerOf(r, "Content-Type"), "application/zip");
    test::writeFile(dir / "export.zip", r.body);
    const archive::ExportCheck check = archive::verifyExport(dir / "export.zip");
    std::string failures;
    for (const std::string& f : check.failures)
        failures += f + "\n";
    EXPECT_EQ(check.outcome, archive::ExportCheck::Outcome::Verified) << failures << check.error;
    EXPECT_EQ(actions({.call = c202}).back(), "export");
}

INSTANTIATE_TEST_SUITE_P(Folders, ServiceOn, ::testing::Values(Where::Local, Where::Share),
                         [](const auto& info) {
                             return info.param == Where::Local ? "Local" : "Share";
                         });

} // namespace
} // namespace telq::web
