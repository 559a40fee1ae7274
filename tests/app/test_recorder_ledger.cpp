// The ledger of the real recorder on the virtual line: calls played into the line and episodes
// that became none leave their lines, numbered, chained and signed, in the recorder's own ledger
// and in its copy in the save folder; kills in the middle of a call and of its save leave the
// chain whole and every call with its line; a share that is away gets every line, in order and
// never before the call it names.
#include "archive/CallRecord.h"
#include "archive/Folder.h"
#include "archive/Ledger.h"
#include "archive/Retention.h"
#include "core/Encoding.h"
#include "core/SharedBlock.h"
#include "support/RealRecorder.h"
#include "support/SambaServer.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "telqlib/LineSignals.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <sys/mman.h>
#include <thread>

namespace telq {
namespace {

namespace fs = std::filesystem;
using archive::LedgerLine;
using test::Process;
using test::readFile;
using test::TempDir;
using namespace std::chrono_literals;

using test::waitFor;

// Every line of the ledger a folder holds (`.telq/ledger/<pc>`, or the recorder's own), in order;
// a line that cannot be read fails the test.
std::vector<LedgerLine> ledgerIn(const std::string& folder) {
    archive::LocalFolder f(folder);
    std::vector<archive::LedgerDay> days;
    std::string error;
    std::vector<LedgerLine> lines;
    if (!fs::exists(folder))
        return lines;
    EXPECT_TRUE(archive::readLedger(f, days, error)) << error;
    for (const archive::LedgerDay& day : days) {
        for (const std::string& bad : day.bad)
            ADD_FAILURE() << bad;
        lines.insert(lines.end(), day.lines.begin(), day.lines.end());
    }
    return lines;
}

// What is wrong with the chain (empty: nothing): numbered from 1 without a gap or a repeat, each
// line joined to the one before, each signed by the key its first line gives.
std::string chainFault(const std::vector<LedgerLine>& lines) {
    if (lines.empty())
        return "no lines";
    if (lines[0].event != "key")
        return "the first line is no key";
    const std::string key = lines[0].fields.value("public", "");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const LedgerLine& l = lines[i];
        if (l.seq != i + 1)
            return "line " + std::to_string(i + 1) + " has seq " + std::to_string(l.seq);
        if (l.prev != (i == 0 ? std::string() : archive::lineDigest(lines[i - 1].text)))
            return "line " + std::to_string(l.seq) + " does not join the one before";
        if (!l.signedBy(key))
            return "line " + std::to_string(l.seq) + " is not signed by the ledger's key";
    }
    return {};
}

std::vector<LedgerLine> eventsOf(const std::vector<LedgerLine>& lines, const std::string& event) {
    std::vector<LedgerLine> out;
    for (const LedgerLine& l : lines)
        if (l.event == event)
            out.push_back(l);
    return out;
}

std::uint64_t episodeOf(const LedgerLine& l) {
    return l.fields.value("episode", std::uint64_t{0});
}

std::vector<fs::path> wavFiles(const std::string& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.is_regular_file() && e.path().extension() == ".wav")
            out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// The recorder's files of this day in both copies are the same, byte for byte.
bool sameDayFiles(const std::string& own, const std::string& copy) {
    std::error_code ec;
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(own, ec)) {
        if (e.path().extension() != ".jsonl")
            continue;
        ++files;
        if (readFile(e.path()) != readFile(copy + "/" + e.path().filename().string()))
            return false;
    }
    return files > 0;
}

// A real recorder in a folder of its own, its INI written by the test.
struct LedgerRecorder {
    TempDir dir;
    std::string exe = test::installRecorder(dir, "telq-recorder", TELQ_RECORDER_BIN);
    std::string pc = archive::thisPcName();
    std::unique_ptr<Process> process;

    void writeIni(const std::string& text) const {
        test::writeFile(dir / "bin/telq-recorder.ini", text);
    }
    bool start() {
        ::shm_unlink("/CasaLumina"); // no earlier recorder's state
        fs::remove(dir / "run/telq-recorder.sock");
        process =
            std::make_unique<Process>(exe, test::recorderEnvironment(dir), dir / "recorder.err");
        return waitFor([&] { return test::recorderIsUp(dir.path()); });
    }
    // What failed to happen: the recorder's errors and the ledger's lines.
    std::string err() const {
        std::string text = readFile(dir / "recorder.err");
        for (const LedgerLine& l : lines())
            text += "\n" + l.text.substr(0, l.text.find(",\"sig\""));
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir / "bin/log", ec)) {
            const std::string log = enc::fromCp932(readFile(e.path()));
            text += "\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        }
        return text;
    }
    std::string ownLedger() const { return dir / ("bin/ledger/" + pc); }
    std::vector<LedgerLine> lines() const { return ledgerIn(ownLedger()); }
    // Waits until the ledger has `count` lines of `event`.
    bool waitForLines(const std::string& event, std::size_t count,
                      std::chrono::seconds limit = 60s) const {
        return waitFor([&] { return eventsOf(lines(), event).size() >= count; }, limit);
    }
    int host(const std::string& command) const {
        return std::system(("XDG_RUNTIME_DIR=" + (dir / "run") + " " + TELQ_HOST_BIN + " " +
                            command + " >/dev/null 2>&1")
                               .c_str());
    }
    int recState() const {
        std::string b = test::recorderBlock();
        return SharedBlock(b.data()).get(shm::RecState);
    }
    // A recording started through the host channel, capturing for `seconds`.
    bool hostRecords(double seconds) const {
        if (host("rec-start") != 0 || !waitFor([&] { return recState() == 2; }, 30s))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
        return true;
    }
    // The two sides played into the line (8 kHz), until they have been played.
    bool play(const test::Track& receive, const test::Track& send) const {
        const std::string wav = dir / "line.wav";
        if (!test::writeWav(wav, test::interleave(receive, send), 2))
            return false;
        return std::system(
                   (std::string(TELQ_SOURCE_DIR) + "/scripts/virtual-line play " + wav).c_str()) ==
               0;
    }
};

constexpr double kLineNoise = -60.0;

// `words` spoken on the far side over the line's noise, then `quiet` seconds of the noise alone.
std::pair<test::Track, test::Track> spoken(const std::string& words, double quiet) {
    test::Track far = test::noise(0.5, kLineNoise, 1);
    test::mixInto(far, far.size(), test::speak(words, "en", -26.0));
    test::mixInto(far, far.size(), test::noise(quiet, kLineNoise, 2));
    return {far, test::noise(static_cast<double>(far.size()) / test::kRate, kLineNoise, 3)};
}

} // namespace

// Automatic recording on the line: a call is saved, a word too short for the minimum length and a
// ringback nobody answered are dropped with their reasons. Each has its episode, each `saved`
// gives the digests of the file and its record as the save folder holds them, and the save
// folder's copy of the ledger and its public key follow.
TEST(RecorderLedger, ACallAShortWordAndARingbackEachLeaveTheirLines) {
    LedgerRecorder rec;
    rec.writeIni("[DevInfoRecCond]\r\nRecMode=0\r\nRecTimesMin=6\r\nRecStopInterval=2\r\n"
                 "PreRollMsec=500\r\n[Status]\r\nHeartbeatSec=1\r\n");
    const std::string save = rec.dir / "home/TELQ";
    ASSERT_TRUE(rec.start()) << rec.err();

    const auto call = spoken("Good morning, this is the sales office. We have your order for "
                             "twelve boxes of paper, and they go out on Monday.",
                             5.0);
    ASSERT_FALSE(call.first.empty()) << "espeak-ng";
    ASSERT_TRUE(rec.play(call.first, call.second));
    ASSERT_TRUE(rec.waitForLines("saved", 1)) << rec.err();

    const auto word = spoken("Yes.", 5.0);
    ASSERT_TRUE(rec.play(word.first, word.second));
    ASSERT_TRUE(rec.waitForLines("dropped", 1)) << rec.err();

    test::Track ringback = test::noise(8.5, kLineNoise, 4);
    test::mixInto(ringback, test::samplesFor(0.5),
                  test::exchangeTone(test::ExchangeTone::Ringback, 7.2, -30.0));
    ASSERT_TRUE(rec.play(ringback, test::noise(8.5, kLineNoise, 5)));
    ASSERT_TRUE(rec.waitForLines("dropped", 2, 30s)) << rec.err();

    const std::vector<LedgerLine> lines = rec.lines();
    ASSERT_EQ(chainFault(lines), "");
    std::vector<std::string> events;
    for (const LedgerLine& l : lines)
        events.push_back(l.event);
    EXPECT_EQ(events, (std::vector<std::string>{"key", "episode", "saved", "episode", "dropped",
                                                "episode", "dropped"}));
    ASSERT_EQ(lines.size(), 7u);
    for (const LedgerLine& l : lines)
        EXPECT_EQ(l.pc, rec.pc);

    // The call: the file and its record as they are in the save folder.
    const std::vector<fs::path> wavs = wavFiles(save);
    ASSERT_EQ(wavs.size(), 1u);
    const LedgerLine& saved = lines[2];
    EXPECT_EQ(episodeOf(saved), lines[1].seq);
    EXPECT_EQ(saved.fields.value("call", ""), wavs[0].filename().string());
    const auto digest = archive::digestFile(wavs[0]);
    ASSERT_TRUE(digest);
    EXPECT_EQ(saved.fields.value("bytes", std::uint64_t{0}), digest->bytes);
    EXPECT_EQ(saved.fields.value("sha256", ""), digest->sha256);
    const std::string record = archive::recordNameFor(wavs[0].filename().string());
    EXPECT_EQ(saved.fields.value("record", ""), record);
    EXPECT_EQ(saved.fields.value("record_sha256", ""),
              archive::digestFile(save + "/" + record)->sha256);

    // The word: too short; the ringback: tone only, with how long it sounded.
    EXPECT_EQ(episodeOf(lines[4]), lines[3].seq);
    EXPECT_EQ(lines[4].fields.value("reason", ""), "short");
    EXPECT_LT(lines[4].fields.value("seconds", 99.0), 6.0);
    EXPECT_EQ(episodeOf(lines[6]), lines[5].seq);
    EXPECT_EQ(lines[6].fields.value("reason", ""), "tone");
    EXPECT_GT(lines[6].fields.value("seconds", 0.0), 3.0);
    EXPECT_LT(lines[6].fields.value("seconds", 99.0), 9.0);
    EXPECT_EQ(wavFiles(save + "/rectmp").size(), 0u);

    // The save folder's copy: the same lines, and the key they are signed with.
    const std::string copy = save + "/.telq/ledger/" + rec.pc;
    EXPECT_TRUE(waitFor([&] { return sameDayFiles(rec.ownLedger(), copy); }, 10s));
    const auto pub = archive::parsePublicKeyFile(readFile(save + "/.telq/keys/" + rec.pc + ".pub"));
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub, lines[0].fields.value("public", ""));
    // The private key stays beside the INI, the owner's alone.
    EXPECT_EQ(fs::status(rec.dir / ("bin/ledger/" + rec.pc + ".key")).permissions() &
                  fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    rec.process->signal(SIGTERM);
    EXPECT_TRUE(rec.process->ended(10));
}

// SIGKILL while a call is recorded, then while calls are being stopped and saved (at a moment
// that moves on each round): across every start the chain has no gap and no repeat, every call in
// the save folder has a `saved` whose digests are the file's and its record's, and every episode
// ends once, the calls cut off by a kill with the episode their run left open.
TEST(RecorderLedger, KillsMidCallAndMidSaveLeaveTheChainWholeAndEveryCallSaved) {
    LedgerRecorder rec;
    rec.writeIni("[DevInfoRecCond]\r\nRecMode=2\r\nRecTimesMin=1\r\n");
    const std::string save = rec.dir / "home/TELQ", work = rec.dir / "home/TELQ/rectmp";

    ASSERT_TRUE(rec.start()) << rec.err();
    ASSERT_TRUE(rec.hostRecords(1.5));
    ASSERT_TRUE(rec.waitForLines("episode", 1, 10s));
    rec.process->stop(); // SIGKILL mid-call
    ASSERT_EQ(wavFiles(work).size(), 1u);
    const std::string cutOff = wavFiles(work)[0].filename();

    // The stop under way, then the kill: as soon as the saved WAV shows in the save folder (its
    // copy being made or just made), or a while after the stop was asked for.
    const int afterMs[] = {-1, -1, -1, 300, 700, 1200, 2500};
    for (int round = 0; round < static_cast<int>(std::size(afterMs)); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(rec.start()) << rec.err();
        ASSERT_TRUE(waitFor([&] { return wavFiles(work).empty(); })) << rec.err();
        ASSERT_TRUE(rec.hostRecords(1.2));
        const std::size_t before = wavFiles(save).size();
        std::thread stop([&] { rec.host("rec-stop"); });
        if (afterMs[round] < 0) {
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (wavFiles(save).size() == before && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(1ms);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(afterMs[round]));
        }
        rec.process->stop();
        stop.join();
    }
    ASSERT_TRUE(rec.start()) << rec.err();
    ASSERT_TRUE(waitFor([&] { return wavFiles(work).empty(); })) << rec.err();
    rec.process->signal(SIGTERM);
    ASSERT_TRUE(rec.process->ended(10));

    const std::vector<LedgerLine> lines = rec.lines();
    ASSERT_EQ(chainFault(lines), "");
    EXPECT_EQ(eventsOf(lines, "key").size(), 1u); // the key was made once
    EXPECT_TRUE(eventsOf(lines, "dropped").empty());

    // Every call with its last `saved`, whose digests are those of the file and its record.
    const std::vector<fs::path> wavs = wavFiles(save);
    EXPECT_EQ(wavs.size(), 1u + std::size(afterMs));
    std::map<std::string, LedgerLine> lastSaved;
    for (const LedgerLine& l : eventsOf(lines, "saved"))
        lastSaved[l.fields.value("call", "")] = l;
    EXPECT_EQ(lastSaved.size(), wavs.size());
    for (const fs::path& wav : wavs) {
        SCOPED_TRACE(wav.filename().string());
        ASSERT_TRUE(lastSaved.count(wav.filename()));
        const LedgerLine& s = lastSaved[wav.filename()];
        EXPECT_EQ(s.fields.value("sha256", ""), archive::digestFile(wav)->sha256);
        const std::string record = archive::recordNameFor(wav.filename().string());
        EXPECT_EQ(s.fields.value("record", ""), record);
        EXPECT_EQ(s.fields.value("record_sha256", ""),
                  archive::digestFile(save + "/" + record)->sha256);
    }
    // Every episode ended by one `saved`; one without an episode only for a call saved again
    // (killed after its line, before its work file went).
    std::map<std::uint64_t, int> ends;
    std::set<std::string> savedBefore;
    for (const LedgerLine& l : eventsOf(lines, "saved")) {
        const std::string name = l.fields.value("call", "");
        if (episodeOf(l) == 0)
            EXPECT_TRUE(savedBefore.count(name)) << l.text;
        else
            ++ends[episodeOf(l)];
        savedBefore.insert(name);
    }
    for (const LedgerLine& e : eventsOf(lines, "episode"))
        EXPECT_EQ(ends[e.seq], 1) << e.text;
    // The call cut off mid-call ended the first episode.
    ASSERT_TRUE(lastSaved.count(cutOff));
    EXPECT_EQ(episodeOf(lastSaved[cutOff]), eventsOf(lines, "episode").at(0).seq);
}

// A save folder on a real smbd's share that is away during three calls: the calls wait in the
// outbox with their lines in the recorder's own ledger; once the share is back the calls and
// every line reach it, in order, and no copy of the ledger the share held named a call that was
// not there yet.
TEST(RecorderLedger, AShareAwayDuringThreeCallsGetsEveryLineInOrderAfterItsCalls) {
    if (std::string why = test::SambaServer::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    test::SambaServer server;
    LedgerRecorder rec;
    const std::string share = server.url("calls/office");
    rec.writeIni("[DevInfoRecCond]\r\nRecMode=2\r\nRecTimesMin=1\r\n[Status]\r\nHeartbeatSec=1\r\n"
                 "[RecFileInfo]\r\nRecFileSaveLocation=" +
                 share + "\r\n");
    const std::string creds = rec.dir / "bin/telq-recorder.credentials";
    test::writeFile(creds, "username=" + server.user() +
                               "\npassword=" + test::SambaServer::kPassword + "\n");
    ::chmod(creds.c_str(), 0600);
    const std::string onShare = server.sharePath("office");
    const std::string copy = onShare + "/.telq/ledger/" + rec.pc;
    const std::string outbox = rec.dir / "home/TELQ/outbox";

    // Each copy of the ledger seen on the share names only calls that are there.
    std::vector<std::string> early;
    auto lookAtTheShare = [&] {
        const std::vector<LedgerLine> seen = ledgerIn(copy);
        for (const LedgerLine& l : eventsOf(seen, "saved"))
            if (!fs::exists(onShare + "/" + l.fields.value("call", "")))
                early.push_back(l.text);
        return seen;
    };
    auto callOnce = [&] {
        ASSERT_TRUE(rec.hostRecords(1.5));
        ASSERT_EQ(rec.host("rec-stop"), 0);
        ASSERT_TRUE(waitFor([&] { return rec.recState() == 0; }, 30s));
    };

    ASSERT_TRUE(rec.start()) << rec.err();
    callOnce();
    ASSERT_TRUE(waitFor([&] { return eventsOf(lookAtTheShare(), "saved").size() == 1; }))
        << rec.err();

    server.stop();
    for (int i = 0; i < 3; ++i)
        callOnce();
    ASSERT_TRUE(rec.waitForLines("episode", 4, 10s));
    EXPECT_EQ(wavFiles(outbox).size(), 3u);
    EXPECT_EQ(eventsOf(rec.lines(), "saved").size(), 1u); // none is on the share yet

    server.start();
    // Every call there with its line (the last line follows its delivery a moment later), and
    // the copy whole.
    ASSERT_TRUE(waitFor(
        [&] {
            return eventsOf(lookAtTheShare(), "saved").size() == 4 && wavFiles(outbox).empty() &&
                   sameDayFiles(rec.ownLedger(), copy);
        },
        120s))
        << rec.err();
    EXPECT_TRUE(early.empty()) << early.front();

    const std::vector<LedgerLine> lines = ledgerIn(copy);
    ASSERT_EQ(chainFault(lines), "");
    const std::vector<LedgerLine> saved = eventsOf(lines, "saved");
    const std::vector<LedgerLine> episodes = eventsOf(lines, "episode");
    ASSERT_EQ(saved.size(), 4u);
    ASSERT_EQ(episodes.size(), 4u);
    const std::vector<fs::path> calls = wavFiles(onShare);
    ASSERT_EQ(calls.size(), 4u);
    for (std::size_t i = 0; i < saved.size(); ++i) {
        SCOPED_TRACE(saved[i].text);
        // In the order they were made, each with its own episode.
        EXPECT_EQ(episodeOf(saved[i]), episodes[i].seq);
        EXPECT_EQ(saved[i].fields.value("call", ""), calls[i].filename().string());
        EXPECT_EQ(saved[i].fields.value("sha256", ""), archive::digestFile(calls[i])->sha256);
        const std::string record = archive::recordNameFor(calls[i].filename().string());
        EXPECT_EQ(saved[i].fields.value("record", ""), record);
        EXPECT_EQ(saved[i].fields.value("record_sha256", ""),
                  archive::digestFile(onShare + "/" + record)->sha256);
    }
    const auto pub =
        archive::parsePublicKeyFile(readFile(onShare + "/.telq/keys/" + rec.pc + ".pub"));
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub, lines[0].fields.value("public", ""));
}

} // namespace telq
