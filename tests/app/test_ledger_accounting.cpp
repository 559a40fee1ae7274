// Every call of a real recorder accounted for, end to end: the real recorder on the virtual line
// saves calls into a local save folder (one of them left in its work folder long ago and saved at
// its start), drops a word too short and a ringback nobody answered with their reasons, and its
// ledger reaches the save folder. `telq-archive verify` finds nothing; then a call is deleted by
// hand, a byte of another changed, a third changed with its record's digest made to match, a
// ledger line removed, another re-signed with a stranger's key, and `telq-host prune` deletes the
// old call by the retention rule: verify finds exactly the five tamperings and nothing else. An
// untouched call exported as evidence verifies offline until one byte of its audio, its record or
// its ledger lines changes.
#include "archive/CallRecord.h"
#include "archive/Evidence.h"
#include "archive/Folder.h"
#include "archive/Ledger.h"
#include "archive/Retention.h"
#include "core/Encoding.h"
#include "core/SharedBlock.h"
#include "host/HostCopy.h"
#include "host/ToolProcess.h"
#include "support/LedgerCheck.h"
#include "support/RealRecorder.h"
#include "support/TempDir.h"
#include "support/ZipFiles.h"
#include "telqlib/LineSignals.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <sys/mman.h>
#include <thread>
#include <tuple>

namespace telq {
namespace {

namespace fs = std::filesystem;
using archive::LedgerLine;
using Json = nlohmann::json;
using test::Process;
using test::readFile;
using test::TempDir;
using test::ToolProcess;
using namespace std::chrono_literals;

const std::string kLine = std::string(TELQ_SOURCE_DIR) + "/scripts/virtual-line";
constexpr double kLineNoise = -60.0;

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// The lines of a ledger folder as they stand, while a writer may be appending (a line being
// written is left out).
std::vector<LedgerLine> linesNow(const std::string& folder) {
    std::vector<LedgerLine> lines;
    if (!fs::exists(folder))
        return lines;
    archive::LocalFolder f(folder);
    std::vector<archive::LedgerDay> days;
    std::string error;
    if (archive::readLedger(f, days, error))
        for (const archive::LedgerDay& day : days)
            lines.insert(lines.end(), day.lines.begin(), day.lines.end());
    return lines;
}

std::vector<LedgerLine> eventsOf(const std::vector<LedgerLine>& lines, std::string_view event) {
    std::vector<LedgerLine> out;
    for (const LedgerLine& l : lines)
        if (l.event == event)
            out.push_back(l);
    return out;
}

// `words` spoken on the far side over the line's noise, then `quiet` seconds of the noise alone;
// the near side carries the noise throughout.
std::pair<test::Track, test::Track> spoken(const std::string& words, double quiet, unsigned seed) {
    test::Track far = test::noise(0.5, kLineNoise, seed);
    test::mixInto(far, far.size(), test::speak(words, "en", -26.0));
    test::mixInto(far, far.size(), test::noise(quiet, kLineNoise, seed + 1));
    return {far, test::noise(static_cast<double>(far.size()) / test::kRate, kLineNoise, seed + 2)};
}

// One byte of a file's audio changed in place, past its header.
void flipAudioByte(const std::string& path) {
    std::string bytes = readFile(path);
    ASSERT_GT(bytes.size(), 4096u) << path;
    bytes[bytes.size() / 2] ^= 0x01;
    test::writeFile(path, bytes);
}

// A finding as the test compares them: kind, the ledger line it names, the call.
using Found = std::tuple<std::string, std::uint64_t, std::string>;

struct VerifyRun {
    int status = -1;
    std::string out, err;
    std::set<Found> found;
    std::size_t count = 0; // findings, repeats too
    Json summary;          // the last object: {"findings": n, "summary": [...]}
};

// A recorder on the line in a folder of its own, with telq-host beside it.
struct AccountedRecorder {
    TempDir dir;
    std::string exe = test::installRecorder(dir, "telq-recorder", TELQ_RECORDER_BIN);
    std::string pc = archive::thisPcName();
    std::string save = dir / "save";
    std::string work = dir / "home/TELQ/rectmp";
    std::string state = dir / "state";
    std::string ini = dir / "bin/telq-recorder.ini";
    std::unique_ptr<Process> process;

    AccountedRecorder() {
        test::installHost(dir, TELQ_HOST_BIN);
        fs::create_directories(save);
        fs::create_directories(work);
        fs::create_directories(state);
    }
    std::string ownLedger() const { return dir / ("bin/ledger/" + pc); }
    std::string savedLedger() const { return save + "/.telq/ledger/" + pc; }
    std::vector<LedgerLine> lines() const { return linesNow(ownLedger()); }
    archive::LedgerPlaces places() const { return archive::ledgerPlacesForIni(ini, pc); }

    bool start() {
        ::shm_unlink("/CasaLumina"); // no earlier recorder's state
        fs::remove(dir / "run/telq-recorder.sock");
        process =
            std::make_unique<Process>(exe, test::recorderEnvironment(dir), dir / "recorder.err");
        return waitFor([&] { return test::recorderIsUp(dir.path()); });
    }
    // What the recorder said: its errors, the end of its log and its ledger's lines.
    std::string said() const {
        std::string text = readFile(dir / "recorder.err");
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir / "bin/log", ec)) {
            const std::string log = enc::fromCp932(readFile(e.path()));
            text += "\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        }
        for (const LedgerLine& l : lines())
            text += "\n" + l.text.substr(0, l.text.find(",\"sig\""));
        return text;
    }
    bool waitForLines(std::string_view event, std::size_t count,
                      std::chrono::seconds limit = 40s) const {
        return waitFor([&] { return eventsOf(lines(), event).size() >= count; }, limit);
    }
    bool play(const std::pair<test::Track, test::Track>& sides) const {
        const std::string wav = dir / "line.wav";
        return test::writeWav(wav, test::interleave(sides.first, sides.second), 2) &&
               std::system((kLine + " play " + wav).c_str()) == 0;
    }

    VerifyRun verify(bool json) const {
        std::vector<std::string> args = {"verify", "--folder", save, "--state", state};
        if (json)
            args.push_back("--json");
        ToolProcess p(args, {}, TELQ_ARCHIVE_BIN);
        VerifyRun r;
        r.status = p.finish();
        r.out = p.out();
        r.err = p.err();
        if (!json)
            return r;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            const Json j = Json::parse(line, nullptr, false);
            EXPECT_TRUE(j.is_object()) << line;
            if (!j.is_object())
                continue;
            if (j.contains("kind")) {
                r.found.insert(
                    {j.value("kind", ""), j.value("seq", std::uint64_t{0}), j.value("call", "")});
                ++r.count;
            } else {
                r.summary = j;
            }
        }
        return r;
    }
    int archive(const std::vector<std::string>& args, std::string& out) const {
        ToolProcess p(args, {}, TELQ_ARCHIVE_BIN);
        const int status = p.finish();
        out = p.out() + p.err();
        return status;
    }
};

std::string show(const std::set<Found>& found) {
    std::string text;
    for (const auto& [kind, seq, call] : found)
        text += "\n  " + kind + " seq " + std::to_string(seq) + " " + call;
    return text;
}

TEST(LedgerAccounting, VerifyFindsExactlyEachTamperingOfARealRecordersCallsAndAnExportChecks) {
    AccountedRecorder rec;
    // A small minimum length: a single word is too short, a sentence is a call.
    test::writeFile(rec.ini,
                    "[DevInfoRecCond]\r\nRecMode=0\r\nRecTimesMin=5\r\nRecStopInterval=2\r\n"
                    "PreRollMsec=500\r\n[RecFileInfo]\r\nRecFileSaveLocation=" +
                        rec.save + "\r\n[Status]\r\nHeartbeatSec=1\r\n");

    // A call left in the work folder by a run that ended forty days ago: saved at this start.
    const std::string old = test::recordingNameDaysAgo("12345", 40);
    {
        const auto sides = spoken("This call was recorded long ago and left behind.", 3.0, 100);
        ASSERT_FALSE(sides.first.empty()) << "espeak-ng and sox are needed";
        ASSERT_TRUE(
            test::writeWav(rec.work + "/" + old, test::interleave(sides.first, sides.second), 2));
    }
    ASSERT_TRUE(rec.start()) << rec.said();
    ASSERT_TRUE(rec.waitForLines(archive::ledger_event::kSaved, 1)) << rec.said();

    // Four calls, a word too short, a ringback alone.
    const char* const talk[] = {
        "Good morning, the sales office, how can I help you today?",
        "I am calling about the order of twelve boxes of paper.",
        "Thank you, the boxes go out on Monday afternoon.",
        "Please send the invoice to our office in Osaka.",
    };
    for (std::size_t i = 0; i < std::size(talk); ++i) {
        ASSERT_TRUE(rec.play(spoken(talk[i], 3.5, 10 * static_cast<unsigned>(i) + 1)));
        ASSERT_TRUE(rec.waitForLines(archive::ledger_event::kSaved, i + 2)) << rec.said();
    }
    ASSERT_TRUE(rec.play(spoken("Yes.", 3.5, 90)));
    ASSERT_TRUE(rec.waitForLines(archive::ledger_event::kDropped, 1)) << rec.said();
    {
        test::Track ringback = test::noise(8.5, kLineNoise, 4);
        test::mixInto(ringback, test::samplesFor(0.5),
                      test::exchangeTone(test::ExchangeTone::Ringback, 7.2, -30.0));
        ASSERT_TRUE(rec.play({ringback, test::noise(8.5, kLineNoise, 5)}));
    }
    ASSERT_TRUE(rec.waitForLines(archive::ledger_event::kDropped, 2, 30s)) << rec.said();
    rec.process->signal(SIGTERM);
    ASSERT_TRUE(rec.process->ended(15)) << rec.said();

    // The recorder's ledger: whole, signed, and in the save folder as it is beside the INI.
    const std::vector<LedgerLine> lines = test::checkedLedger(rec.places());
    test::expectPublished(rec.places(), rec.save);
    const std::vector<LedgerLine> saved = eventsOf(lines, archive::ledger_event::kSaved);
    const std::vector<LedgerLine> dropped = eventsOf(lines, archive::ledger_event::kDropped);
    ASSERT_EQ(saved.size(), 5u) << rec.said();
    ASSERT_EQ(dropped.size(), 2u) << rec.said();
    EXPECT_EQ(saved[0].fields.value("call", ""), old);
    EXPECT_EQ(dropped[0].fields.value("reason", ""), archive::drop_reason::kShort);
    EXPECT_EQ(dropped[1].fields.value("reason", ""), archive::drop_reason::kTone);
    std::vector<std::string> calls;
    std::map<std::string, std::uint64_t> savedSeq;
    for (const LedgerLine& l : saved) {
        calls.push_back(l.fields.value("call", ""));
        savedSeq[calls.back()] = l.seq;
        EXPECT_TRUE(fs::exists(rec.save + "/" + calls.back())) << calls.back();
    }
    EXPECT_EQ(test::recordingsIn(rec.save).size(), 5u);
    const std::string exported = calls[1], deleted = calls[2], flipped = calls[3],
                      rewritten = calls[4];

    // Everything accounted for.
    VerifyRun before = rec.verify(true);
    EXPECT_EQ(before.status, 0) << before.out << before.err;
    EXPECT_EQ(before.found, std::set<Found>{}) << show(before.found);
    ASSERT_TRUE(before.summary.contains("summary")) << before.out;
    int savedAll = 0, presentAll = 0;
    for (const Json& day : before.summary["summary"]) {
        savedAll += day.value("saved", 0);
        presentAll += day.value("present", 0);
    }
    EXPECT_EQ(savedAll, 5) << before.out;
    EXPECT_EQ(presentAll, 5) << before.out;
    const VerifyRun clean = rec.verify(false);
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_NE(clean.out.find("Every call accounted for (1 ledger)."), std::string::npos)
        << clean.out;
    std::printf("telq-archive verify before the tampering (exit %d):\n%s\n", clean.status,
                clean.out.c_str());

    // The retention rule deletes the old call and says so in the ledger.
    {
        std::string settings = readFile(rec.ini);
        const std::size_t at = settings.find("KeepDays=0\r\n");
        ASSERT_NE(at, std::string::npos) << settings;
        settings.replace(at, 10, "KeepDays=30");
        test::writeFile(rec.ini, settings);
    }
    {
        ToolProcess prune({"prune"}, {{"HOME", rec.dir / "home"}}, rec.dir / "bin/telq-host");
        EXPECT_EQ(prune.finish(), 0) << prune.out() << prune.err();
        EXPECT_NE(prune.out().find(old), std::string::npos) << prune.out();
    }
    EXPECT_FALSE(fs::exists(rec.save + "/" + old));
    {
        const std::vector<LedgerLine> now = test::checkedLedger(rec.places());
        const std::vector<LedgerLine> gone = eventsOf(now, archive::ledger_event::kDeleted);
        ASSERT_EQ(gone.size(), 1u);
        EXPECT_EQ(gone[0].fields.value("call", ""), old);
        EXPECT_EQ(gone[0].fields.value("rule", ""), "KeepDays=30");
        test::expectPublished(rec.places(), rec.save);
    }

    // A call deleted by hand, with its record.
    fs::remove(rec.save + "/" + deleted);
    fs::remove(rec.save + "/" + archive::recordNameFor(deleted));
    // One byte of another call changed.
    flipAudioByte(rec.save + "/" + flipped);
    // A third changed, and its record's digest made to match: the record alone cannot tell.
    flipAudioByte(rec.save + "/" + rewritten);
    {
        const std::string recordPath = rec.save + "/" + archive::recordNameFor(rewritten);
        auto parsed = archive::parseCallRecord(readFile(recordPath), rewritten);
        ASSERT_TRUE(parsed.record) << parsed.error;
        const auto digest = archive::digestFile(rec.save + "/" + rewritten);
        ASSERT_TRUE(digest);
        parsed.record->sha256 = digest->sha256;
        ASSERT_EQ(archive::writeCallRecord(recordPath, *parsed.record), 0);
        const auto again = archive::parseCallRecord(readFile(recordPath), rewritten);
        ASSERT_TRUE(again.record);
        EXPECT_EQ(again.record->sha256, digest->sha256);
    }
    // In the save folder's copy of the ledger: the short word's episode line removed, and the
    // ringback's reason re-signed by someone else's key with another length.
    const std::uint64_t removedSeq = dropped[0].fields.value("episode", std::uint64_t{0});
    const std::uint64_t forgedSeq = dropped[1].seq;
    ASSERT_GT(removedSeq, 0u);
    {
        const archive::LedgerKey stranger = archive::LedgerKey::generate();
        std::size_t removed = 0, forged = 0;
        for (const auto& e : fs::directory_iterator(rec.savedLedger())) {
            if (e.path().extension() != ".jsonl")
                continue;
            std::istringstream in(readFile(e.path()));
            std::string kept;
            for (std::string text; std::getline(in, text);) {
                std::string why;
                const auto line = archive::parseLedgerLine(text, why);
                ASSERT_TRUE(line) << why;
                if (line->seq == removedSeq) {
                    ++removed;
                    continue;
                }
                if (line->seq == forgedSeq) {
                    Json fields = line->fields;
                    for (const char* common : {"seq", "prev", "time", "pc", "event", "sig"})
                        fields.erase(common);
                    fields["seconds"] = 0.5;
                    text = archive::makeLedgerLine(stranger, line->seq, line->prev, line->time,
                                                   line->pc, line->event, fields);
                    ++forged;
                }
                kept += text + "\n";
            }
            test::writeFile(e.path(), kept);
        }
        ASSERT_EQ(removed, 1u);
        ASSERT_EQ(forged, 1u);
    }

    // Exactly those, and nothing of the retention's deletion.
    VerifyRun after = rec.verify(true);
    EXPECT_EQ(after.status, 1) << after.out << after.err;
    const std::set<Found> want = {
        {"missing", savedSeq[deleted], deleted},
        {"altered", savedSeq[flipped], flipped},
        {"altered", savedSeq[rewritten], rewritten},
        {"gap", removedSeq, ""},
        {"forged", forgedSeq, ""},
    };
    EXPECT_EQ(after.found, want) << "found:" << show(after.found) << "\nwanted:" << show(want)
                                 << "\n"
                                 << after.out;
    EXPECT_EQ(after.count, want.size()) << after.out;
    EXPECT_EQ(after.summary.value("findings", 0), 5) << after.out;
    int deletedAll = 0;
    savedAll = presentAll = 0;
    for (const Json& day : after.summary["summary"]) {
        savedAll += day.value("saved", 0);
        presentAll += day.value("present", 0);
        deletedAll += day.value("deleted", 0);
    }
    EXPECT_EQ(savedAll, 5) << after.out;
    EXPECT_EQ(presentAll, 3) << after.out;
    EXPECT_EQ(deletedAll, 1) << after.out;

    // The report as an administrator reads it.
    const VerifyRun report = rec.verify(false);
    EXPECT_EQ(report.status, 1) << report.err;
    EXPECT_NE(report.out.find("5 findings"), std::string::npos) << report.out;
    std::printf("telq-archive verify after the tampering (exit %d):\n%s\n", report.status,
                report.out.c_str());

    // An untouched call handed over as evidence checks offline, and fails after one byte of its
    // audio, its record or its ledger lines changes inside the ZIP.
    const std::string zip = rec.dir / "evidence.zip";
    std::string said;
    ASSERT_EQ(rec.archive({"export", "--call", exported, "--folder", rec.save, "--state", rec.state,
                           "--output", zip},
                          said),
              0)
        << said;
    EXPECT_EQ(rec.archive({"verify-export", zip}, said), 0) << said;
    std::printf("telq-archive verify-export of %s:\n%s\n", exported.c_str(), said.c_str());
    std::map<std::string, std::string> files = test::Zip::read(zip);
    std::string listing;
    for (const auto& [name, bytes] : files)
        listing += "  " + std::to_string(bytes.size()) + "  " + name + "\n";
    std::printf("the export holds:\n%s", listing.c_str());
    ASSERT_TRUE(files.count(exported)) << listing;
    EXPECT_EQ(files[exported], readFile(rec.save + "/" + exported));
    const std::string record = archive::recordNameFor(exported);
    const std::string ledgerFile = archive::evidenceLedgerName(rec.pc);
    ASSERT_TRUE(files.count(record) && files.count(ledgerFile)) << listing;
    // One byte of each part changed (in the texts, one digit of a figure or a digest), the ZIP
    // packed again as anyone's tool would.
    // Where a marker's text ends in `b`; npos when it is not there.
    const auto past = [](const std::string& b, const std::string& marker) {
        const std::size_t at = b.rfind(marker);
        return at == std::string::npos ? at : at + marker.size();
    };
    const struct {
        std::string what, file;
        std::function<std::size_t(const std::string&)> at;
    } parts[] = {
        {"its audio", exported, [](const std::string& b) { return b.size() / 2; }},
        {"its record", record, [&](const std::string& b) { return past(b, "\"duration_ms\": "); }},
        {"its ledger lines", ledgerFile,
         [&](const std::string& b) { return past(b, "\"sha256\":\""); }},
    };
    for (const auto& part : parts) {
        SCOPED_TRACE(part.what);
        std::map<std::string, std::string> changed = files;
        std::string& bytes = changed[part.file];
        const std::size_t at = part.at(bytes);
        ASSERT_LT(at, bytes.size());
        bytes[at] = bytes[at] == '1' ? '2' : '1';
        const std::string zipChanged = rec.dir / "changed.zip";
        test::Zip::write(zipChanged, changed);
        EXPECT_EQ(rec.archive({"verify-export", zipChanged}, said), 1) << said;
        EXPECT_NE(said.find("FAILED " + part.file), std::string::npos) << said;
        std::printf("telq-archive verify-export after one byte of %s changed:\n%s\n",
                    part.what.c_str(), said.c_str());
    }
}

} // namespace
} // namespace telq
