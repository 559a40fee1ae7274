// telq-host compress, as a host program runs it: a copy of telq-host beside a recorder's settings
// file with an archive format and a save folder of real recordings of known ages; then telq-host
// calls over the folder that mixes formats.
#include "archive/CallLedger.h"
#include "archive/CallRecord.h"
#include "archive/Retention.h"
#include "core/Encoding.h"
#include "host/HostCopy.h"
#include "host/ToolProcess.h"
#include "support/CallSounds.h"
#include "support/LedgerCheck.h"
#include "support/SambaServer.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace telq {
namespace {

namespace fs = std::filesystem;

// A WAV of two parties talking, `seconds` long; empty without espeak-ng.
test::Bytes talkWav(double seconds) {
    const std::vector<std::int16_t> talk = test::twoPartyTalk(seconds);
    if (talk.empty())
        return {};
    test::Bytes samples;
    for (std::int16_t v : talk)
        test::put16(samples, static_cast<std::uint16_t>(v));
    return test::wavBytes(samples);
}

struct HostCompress : ::testing::Test {
    static constexpr const char* kRule = "[Archive]\r\nFormat=opus\r\nCompressAfterDays=30\r\n";

    HostCompress() {
        test::installHost(dir, TELQ_HOST_BIN);
        fs::create_directories(save);
        test::writeHostSettings(dir, save, kRule);
    }
    void SetUp() override {
        if (test::twoPartyTalk(1).empty())
            GTEST_SKIP() << "espeak-ng is not installed (scripts/deps --test)";
    }
    std::string recording(const std::string& serial, int days, bool withRecord) {
        const std::string name = test::recordingNameDaysAgo(serial, days);
        const test::Bytes wav = talkWav(3);
        test::writeFile(save + "/" + name, std::string(wav.begin(), wav.end()));
        if (withRecord) {
            archive::CallRecord r;
            r.file = name;
            r.durationMs = 3000;
            r.memo = "";
            EXPECT_EQ(archive::writeCallRecord(save + "/" + archive::recordNameFor(name), r), 0);
        }
        return name;
    }
    struct Outcome {
        int code;
        std::string out, err;
    };
    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> env = {{"HOME", dir / "home"},
                                                  {"XDG_CACHE_HOME", dir / "cache"},
                                                  {"TMPDIR", dir.path().string()}};
        if (server)
            env["LSAN_OPTIONS"] = test::smbLeakOptions(dir);
        return env;
    }
    Outcome run(const std::vector<std::string>& args) {
        test::ToolProcess p(args, environment(), dir / "bin/telq-host");
        int code = p.finish();
        return {code, p.out(), p.err()};
    }
    // The settings name a share of a throw-away smbd as the save folder, or the local one again.
    bool useShare(bool share) {
        std::string location = dir / "save";
        save = location;
        if (share) {
            if (!test::SambaServer::unavailable().empty())
                return false;
            if (!server)
                server = std::make_unique<test::SambaServer>();
            save = server->sharePath("office");
            location = server->url("calls/office");
            test::writeShareCredentials(dir, *server);
        }
        fs::remove_all(save);
        fs::create_directories(save);
        test::writeHostSettings(dir, location, kRule);
        return true;
    }
    // What a converted call must be: its record names the new file, with its size and digest,
    // and the WAV is gone.
    void expectConverted(const std::string& wav) {
        const std::string opus = opusOf(wav);
        EXPECT_FALSE(fs::exists(save + "/" + wav)) << wav;
        std::string json;
        ASSERT_TRUE(fs::exists(save + "/" + archive::recordNameFor(wav))) << wav;
        const std::optional<archive::CallRecord> r =
            archive::parseCallRecord(test::readFile(save + "/" + archive::recordNameFor(wav)), opus)
                .record;
        ASSERT_TRUE(r) << "the record names " << opus;
        const std::optional<archive::FileDigest> d = archive::digestFile(save + "/" + opus);
        ASSERT_TRUE(d) << opus;
        EXPECT_EQ(r->sha256, d->sha256);
        EXPECT_EQ(r->bytes, d->bytes);
        EXPECT_EQ(r->sourceFile, wav);
    }
    // The save folder's files (the ledger's copy in its .telq/ is none of them).
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(save))
            if (!e.is_directory())
                out[e.path().filename().string()] = test::readFile(e.path().string());
        return out;
    }
    std::string log() { return test::hostLog(dir); }
    static std::string opusOf(const std::string& wav) {
        return wav.substr(0, wav.size() - 4) + ".opus";
    }

    test::TempDir dir;
    std::string save = dir / "save";
    std::unique_ptr<test::SambaServer> server;
};

// Removes the file a held run waits on whenever it appears, until it ends.
class Releaser {
public:
    explicit Releaser(std::string file)
        : file_(std::move(file)), thread_([this] {
              while (!stop_) {
                  std::error_code ec;
                  fs::remove(file_, ec);
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~Releaser() {
        stop_ = true;
        thread_.join();
    }

private:
    std::string file_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool appears(const std::string& file, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(file) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(file);
}

TEST_F(HostCompress, TheDryRunListsWhatCompressConvertsAndCallsShowsEachFormat) {
    const std::string old = recording("12345", 40, true);
    const std::string noRecord = recording("12345", 45, false);
    const std::string young = recording("12345", 10, true);
    const std::string other = recording("67890", 50, true);

    const auto before = files();
    const Outcome dry = run({"compress", "--dry-run"});
    EXPECT_EQ(dry.code, 0) << dry.err;
    EXPECT_EQ(files(), before) << "a dry run changes nothing";
    std::istringstream listed(dry.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(listed, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << dry.out;
    EXPECT_NE(lines[0].find(noRecord), std::string::npos) << "oldest first";
    EXPECT_NE(lines[1].find(old), std::string::npos);

    const Outcome done = run({"compress"});
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(done.out, dry.out) << "the run converts what the dry run listed";
    EXPECT_NE(log().find("録音を圧縮しました：" + old), std::string::npos);
    for (const std::string& wav : {old, noRecord}) {
        EXPECT_FALSE(fs::exists(save + "/" + wav));
        EXPECT_TRUE(fs::exists(save + "/" + opusOf(wav)));
    }
    // This PC's ledger beside the settings: a line per converted call, with the files as they
    // now are, and the save folder has a copy of it.
    const archive::LedgerPlaces places =
        archive::ledgerPlacesForIni(dir / "bin/telq-recorder.ini", archive::thisPcName());
    const std::vector<nlohmann::json> converted =
        test::linesOf(test::checkedLedger(places), archive::ledger_event::kConverted);
    ASSERT_EQ(converted.size(), 2u);
    EXPECT_EQ(converted[0]["from"], noRecord);
    EXPECT_EQ(converted[1]["from"], old);
    for (const nlohmann::json& line : converted) {
        const std::string to = line["to"];
        EXPECT_EQ(to, opusOf(line["from"]));
        const std::optional<archive::FileDigest> d = archive::digestFile(save + "/" + to);
        ASSERT_TRUE(d);
        EXPECT_EQ(line["sha256"], d->sha256);
        EXPECT_EQ(line["bytes"], d->bytes);
        EXPECT_EQ(line["record_sha256"],
                  archive::textDigest(test::readFile(save + "/" + archive::recordNameFor(to))));
    }
    test::expectPublished(places, save);
    const Outcome again = run({"compress"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, "") << "nothing is converted twice";

    const Outcome calls = run({"calls", "--json"});
    ASSERT_EQ(calls.code, 0) << calls.err;
    std::map<std::string, std::string> formats;
    std::istringstream in(calls.out);
    for (std::string line; std::getline(in, line);) {
        const auto j = nlohmann::json::parse(line);
        formats[j["file"].get<std::string>()] = j["format"].get<std::string>();
        EXPECT_EQ(j["path"], save + "/" + j["file"].get<std::string>());
        if (j["format"] == "opus") {
            const std::string file = j["file"];
            EXPECT_EQ(j["duration_ms"], 3000) << "the length is the WAV's";
            EXPECT_EQ(j["source"]["file"], file.substr(0, file.size() - 5) + ".wav");
        }
    }
    const std::map<std::string, std::string> expected = {
        {opusOf(old), "opus"}, {opusOf(noRecord), "opus"}, {young, "wav"}, {other, "wav"}};
    EXPECT_EQ(formats, expected);
}

TEST_F(HostCompress, WithoutAnArchiveFormatNothingIsConverted) {
    std::ofstream(dir / "bin/telq-recorder.ini")
        << "[DevInfoMain]\r\nSerialNumber=12345\r\n[RecFileInfo]\r\nRecFileSaveLocation=" << save
        << "\r\n[Archive]\r\nCompressAfterDays=30\r\n";
    recording("12345", 40, true);
    const auto before = files();
    const Outcome out = run({"compress"});
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.out, "");
    EXPECT_NE(out.err.find("nothing is converted"), std::string::npos) << out.err;
    EXPECT_EQ(files(), before);
}

// Two real runs on one folder, locally and on a share: the first held after a step while the
// second starts. The second touches nothing and says why; the first, let go, converts each call
// once. A held run that is killed leaves the folder to the next at once, which settles what it
// left.
TEST_F(HostCompress, TwoRunsAtOnceConvertEachCallOnceAndAKilledOneHoldsNothing) {
    for (bool share : {false, true}) {
        SCOPED_TRACE(share ? "share" : "local");
        if (!useShare(share)) {
            std::printf("share skipped: %s\n", test::SambaServer::unavailable().c_str());
            continue;
        }
        for (const char* step : {"Read", "Encoded", "PartWritten", "Renamed", "RecordWritten"}) {
            SCOPED_TRACE(step);
            fs::remove_all(save);
            fs::create_directories(save);
            const std::string first = recording("12345", 45, true);
            const std::string second = recording("12345", 40, false);
            const std::string young = recording("12345", 5, true);
            const std::string pause = dir / "paused";
            auto env = environment();
            env["TELQ_TEST_COMPRESS_PAUSE"] = std::string(step) + ":" + pause;
            test::ToolProcess held({"compress"}, env, dir / "bin/telq-host");
            ASSERT_TRUE(appears(pause)) << "the first run reaches " << step;
            EXPECT_EQ(test::readFile(pause), first + "\n");

            const auto before = files();
            const Outcome other = run({"compress"});
            EXPECT_EQ(other.code, 1);
            EXPECT_NE(other.err.find("別の録音の圧縮が実行中"), std::string::npos) << other.err;
            EXPECT_EQ(other.out, "");
            EXPECT_EQ(files(), before) << "the second run changes nothing";

            int code = 0;
            {
                Releaser go(pause);
                code = held.finish(std::chrono::seconds(60));
            }
            EXPECT_EQ(code, 0) << held.err();
            EXPECT_NE(held.out().find(first), std::string::npos) << held.out();
            EXPECT_NE(held.out().find(second), std::string::npos) << held.out();
            expectConverted(first);
            expectConverted(second);
            const std::map<std::string, std::string> left = files();
            std::vector<std::string> names;
            for (const auto& [name, bytes] : left)
                names.push_back(name);
            std::vector<std::string> want = {archive::recordNameFor(first),  opusOf(first),
                                             archive::recordNameFor(second), opusOf(second),
                                             archive::recordNameFor(young),  young};
            std::sort(want.begin(), want.end());
            EXPECT_EQ(names, want);
        }

        // Killed while held after the rename: the next run may start at once, and finds one whole
        // call to finish.
        fs::remove_all(save);
        fs::create_directories(save);
        const std::string call = recording("12345", 45, true);
        recording("12345", 5, true);
        const std::string pause = dir / "paused";
        auto env = environment();
        env["TELQ_TEST_COMPRESS_PAUSE"] = "Renamed:" + pause;
        {
            test::ToolProcess held({"compress"}, env, dir / "bin/telq-host");
            ASSERT_TRUE(appears(pause));
            held.signal(SIGKILL);
            EXPECT_EQ(held.finish(), -1);
        }
        fs::remove(pause);
        const auto t0 = std::chrono::steady_clock::now();
        const Outcome next = run({"compress"});
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
        EXPECT_EQ(next.code, 0) << next.err;
        EXPECT_NE(next.out.find("took back a conversion an earlier run left: " + opusOf(call)),
                  std::string::npos)
            << next.out;
        expectConverted(call);
    }
}

// This PC's clock 100 days ahead (libfaketime around telq-host) with CompressAfterDays=20: every
// recording is past the days by it, so nothing is converted until --force says the clock is
// right, as retention does.
TEST_F(HostCompress, AClockSetForwardConvertsNothingUntilForced) {
    if (::access(test::kFaketime, X_OK) != 0)
        GTEST_SKIP() << "faketime is not installed (scripts/deps --test)";
    for (bool share : {false, true}) {
        SCOPED_TRACE(share ? "share" : "local");
        if (!useShare(share)) {
            std::printf("share skipped: %s\n", test::SambaServer::unavailable().c_str());
            continue;
        }
        {
            std::string ini = test::readFile(dir / "bin/telq-recorder.ini");
            ini.replace(ini.find("CompressAfterDays=30"), 20, "CompressAfterDays=20");
            test::writeFile(dir / "bin/telq-recorder.ini", ini);
        }
        const std::vector<std::string> calls = {recording("12345", 10, true),
                                                recording("12345", 12, false)};
        auto ahead = [&](std::vector<std::string> args) {
            auto env = environment();
            test::fakeTimeEnvironment(env);
            test::ToolProcess p(test::hostAhead(dir, "+100d", "compress", std::move(args)), env,
                                test::kFaketime);
            const int code = p.finish(std::chrono::seconds(60));
            return Outcome{code, p.out(), p.err()};
        };
        const auto before = files();
        test::expectRefusedAhead(ahead, calls.front());
        EXPECT_EQ(files(), before) << "nothing is converted";
        EXPECT_NE(log().find("も圧縮までの日数（CompressAfterDays=20）を過ぎているため、録音を"
                             "圧縮しませんでした。"),
                  std::string::npos)
            << log();

        const Outcome forced = ahead({"--force"});
        EXPECT_EQ(forced.code, 0) << forced.err;
        for (const std::string& wav : calls) {
            EXPECT_NE(forced.out.find(wav), std::string::npos) << forced.out;
            expectConverted(wav);
        }
        fs::remove_all(dir / "bin/log");
    }
}

// A FIFO named like a call's record opens only when a writer comes: each command that reads the
// records goes on without it, and the calls beside it are converted or deleted as before.
TEST_F(HostCompress, AFifoNamedLikeARecordHoldsUpNoCommand) {
    std::ofstream(dir / "bin/telq-recorder.ini", std::ios::app) << "[Retention]\r\nKeepDays=30\r\n";
    const std::string blocked = recording("12345", 40, false);
    const std::string fifo = save + "/" + archive::recordNameFor(blocked);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string beside = recording("12345", 41, true);
    recording("12345", 3, true);

    auto within = [&](const std::vector<std::string>& args) {
        test::ToolProcess p(args, {{"HOME", dir / "home"}, {"TMPDIR", dir.path().string()}},
                            dir / "bin/telq-host");
        const int code = p.finish(std::chrono::seconds(20));
        EXPECT_NE(code, -1) << args[0] << " " << (args.size() > 1 ? args[1] : "")
                            << " still waits on the FIFO";
        return Outcome{code, p.out(), p.err()};
    };
    const Outcome dry = within({"compress", "--dry-run"});
    EXPECT_EQ(dry.code, 1);
    EXPECT_NE(dry.err.find(blocked + ": its record cannot be read"), std::string::npos) << dry.err;
    EXPECT_NE(dry.out.find(beside), std::string::npos) << dry.out;

    const Outcome done = within({"compress"});
    EXPECT_EQ(done.code, 1);
    EXPECT_NE(done.err.find("not a plain file"), std::string::npos) << done.err;
    EXPECT_TRUE(fs::exists(save + "/" + blocked)) << "a call whose record cannot be read stays";
    EXPECT_TRUE(fs::exists(save + "/" + opusOf(beside)));

    // Retention reads a record only when the folder lists one: the WAV has none, and goes.
    const Outcome pruned = within({"prune", "--force"});
    EXPECT_EQ(pruned.code, 0) << pruned.err;
    EXPECT_FALSE(fs::exists(save + "/" + blocked));
    EXPECT_TRUE(fs::is_fifo(fifo)) << "the FIFO is left as it is";
}

} // namespace
} // namespace telq
