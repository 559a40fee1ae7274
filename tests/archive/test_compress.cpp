// The conversion of old recordings to the archive's format, on a local folder and on a throw-away
// smbd: a process killed after each step leaves one whole call and the next run finishes or takes
// back what it finds; which calls are converted; a dry run; memo, 保護 and retention on converted
// calls in a folder that mixes formats.
#include "archive/CallCodec.h"
#include "archive/CallEdit.h"
#include "archive/CallIndex.h"
#include "archive/CallRecord.h"
#include "archive/Compress.h"
#include "archive/RecorderStatus.h"
#include "archive/SmbFolder.h"
#include "delivery/SmbClient.h"
#include "support/CallSounds.h"
#include "support/ForwardingFolder.h"
#include "support/LedgerCheck.h"
#include "support/ReturnsWithin.h"
#include "support/SambaServer.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <ostream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// libsmbclient keeps a few talloc blocks for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libtalloc.so\n";
}

namespace telq::archive {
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
using test::SambaServer;

constexpr std::time_t kDay = 86400;
constexpr const char* kPc = "office-pc";
constexpr const char* kSerial = "12345";

std::string stamp(std::time_t t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    char out[16];
    std::strftime(out, sizeof out, "%Y%m%d%H%M%S", &local);
    return out;
}

std::string stemOf(const std::string& name) {
    return name.substr(0, name.rfind('.'));
}

enum class Where { Local, Share };

// A save folder, local or on the share, written and looked at through the disk beneath it.
class SaveFolder {
public:
    static SambaServer* server;

    // `share`: its folder on the share.
    explicit SaveFolder(Where where, std::string share = "conv")
        : where_(where), share_(std::move(share)) {
        if (where_ == Where::Share) {
            fs::remove_all(server->sharePath(share_));
            fs::create_directories(server->sharePath(share_));
        }
    }
    std::string path(const std::string& name = {}) const {
        const std::string base =
            where_ == Where::Local ? dir_.path().string() : server->sharePath(share_);
        return name.empty() ? base : base + "/" + name;
    }
    std::string location() const {
        return where_ == Where::Local ? path() : server->url("calls/" + share_);
    }
    std::unique_ptr<Folder> open() const {
        if (where_ == Where::Local)
            return std::make_unique<LocalFolder>(path());
        auto at = delivery::parseSaveLocation(location());
        return std::make_unique<SmbFolder>(
            *at, delivery::Credentials{server->user(), SambaServer::kPassword, {}});
    }

    // A recording started `ageDays` ago, `seconds` long, with a record (recorded on `pc`) unless
    // `pc` is null.
    std::string add(double ageDays, const char* pc = kPc, bool isProtected = false,
                    const std::string& serial = kSerial, double seconds = 6) {
        const std::time_t start = now - static_cast<std::time_t>(ageDays * kDay);
        const std::string s = stamp(start);
        const std::string name = serial + "-" + s + "_" + s + "_" + serial + "_201__STEREO_.wav";
        const test::Bytes wav = talkWav(seconds);
        test::writeFile(path(name), std::string(wav.begin(), wav.end()));
        if (!pc)
            return name;
        CallRecord r;
        r.file = name;
        r.start = isoLocalTime(start);
        r.durationMs = static_cast<std::int64_t>(seconds * 1000);
        r.startedBy = "voice";
        r.endedBy = "silence";
        r.extension = "201";
        r.serial = serial;
        r.pc = pc;
        r.memo = "";
        r.far = {{0, 2500}};
        r.near = {{2500, 5000}};
        r.talkFarMs = 2500;
        r.talkNearMs = 2500;
        const std::optional<FileDigest> d = digestFile(path(name));
        r.bytes = d->bytes;
        r.sha256 = d->sha256;
        r.isProtected = isProtected;
        EXPECT_EQ(writeCallRecord(path(recordNameFor(name)), r), 0);
        return name;
    }

    CompressJob job(CallFormat format = CallFormat::Opus, int afterDays = 30) const {
        CompressJob j;
        j.location = location();
        j.serialText = kSerial;
        j.pc = kPc;
        j.rule = {format, afterDays, false};
        j.now = now;
        j.scratch = scratch_.path().string();
        return j;
    }
    CompressOutcome run(const CompressJob& j) const {
        std::unique_ptr<Folder> folder = open();
        return runCompressIn(*folder, j, archiveEncoder(), {});
    }

    // Every file of the folder and its bytes.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(path()))
            out[e.path().filename().string()] = test::readFile(e.path().string());
        return out;
    }
    std::optional<CallRecord> record(const std::string& forName) const {
        if (!fs::exists(path(recordNameFor(forName))))
            return std::nullopt;
        return parseCallRecord(test::readFile(path(recordNameFor(forName))), forName).record;
    }
    std::uint64_t decodedFrames(const std::string& name) const {
        LocalFolder local(path());
        std::string error;
        std::unique_ptr<CallAudio> audio = callFormatOf(name) == CallFormat::Flac
                                               ? openFlacAudio(local, name, error)
                                               : openOpusAudio(local, name, error);
        EXPECT_TRUE(audio) << name << ": " << error;
        if (!audio)
            return 0;
        std::vector<std::int16_t> block(2 * 4096);
        std::uint64_t frames = 0;
        while (const std::int64_t got = audio->read(block.data(), 4096)) {
            EXPECT_GT(got, 0) << audio->error();
            if (got < 0)
                break;
            frames += static_cast<std::uint64_t>(got);
        }
        return frames;
    }

    std::time_t now = std::time(nullptr);

private:
    Where where_;
    std::string share_;
    test::TempDir dir_;
    test::TempDir scratch_;
};

SambaServer* SaveFolder::server = nullptr;

class CompressTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (SambaServer::unavailable().empty())
            SaveFolder::server = new SambaServer;
    }
    static void TearDownTestSuite() {
        delete SaveFolder::server;
        SaveFolder::server = nullptr;
    }
    void SetUp() override {
        if (test::twoPartyTalk(1).empty())
            GTEST_SKIP() << "espeak-ng is not installed (scripts/deps --test)";
    }
    static bool skipShare(Where where) { return where == Where::Share && !SaveFolder::server; }
};

// What a converted call must hold: the new file named by its record, with the record's size and
// digest, its source the WAV as it was, and what the WAV's record said about the call kept.
void expectConverted(const SaveFolder& f, const std::string& wav, const CallRecord& before,
                     const std::string& wavSha256, std::uint64_t wavBytes,
                     const std::string& ext = "opus") {
    const std::string name = stemOf(wav) + "." + ext;
    const std::optional<CallRecord> r = f.record(name);
    ASSERT_TRUE(r) << "the record names " << name;
    EXPECT_FALSE(fs::exists(f.path(wav)));
    const std::optional<FileDigest> d = digestFile(f.path(name));
    ASSERT_TRUE(d);
    EXPECT_EQ(r->bytes, d->bytes);
    EXPECT_EQ(r->sha256, d->sha256);
    EXPECT_EQ(r->sourceFile, wav);
    EXPECT_EQ(r->sourceBytes, wavBytes);
    EXPECT_EQ(r->sourceSha256, wavSha256);
    EXPECT_EQ(r->durationMs, before.durationMs);
    EXPECT_EQ(r->far, before.far);
    EXPECT_EQ(r->near, before.near);
    EXPECT_EQ(r->pc, before.pc);
    EXPECT_EQ(r->isProtected, before.isProtected);
    const auto json = nlohmann::json::parse(test::readFile(f.path(recordNameFor(name))));
    EXPECT_EQ(json["format"], ext);
    EXPECT_EQ(json["source"]["file"], wav);
    const std::int64_t frames = static_cast<std::int64_t>(f.decodedFrames(name));
    EXPECT_LE(std::llabs(frames - before.durationMs * 8), 160) << "within one 20 ms frame";
    // Opus keeps speech in a fraction of the WAV; FLAC, losslessly, in less than it.
    EXPECT_LT(d->bytes, ext == "opus" ? wavBytes / 4 : wavBytes) << "smaller than the WAV";
}

struct CrashCase {
    Where where;
    CompressStep step;
    const char* label;
    bool wavRemains;             // after the kill
    int finished, undone;        // what the next run settles
    bool convertedAgain;         // the next run converts the WAV anew
    bool killedRunWrites = true; // the killed run writes the ledger (else only the next does)
};

void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << (c.where == Where::Local ? "local, " : "share, ") << c.label;
}

class CompressCrash : public CompressTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CompressCrash, AKillAfterTheStepLeavesOneWholeCallAndTheNextRunEndsIt) {
    const CrashCase& c = GetParam();
    if (IsSkipped())
        return;
    if (skipShare(c.where))
        GTEST_SKIP() << SambaServer::unavailable();
    SaveFolder f(c.where);
    const std::string wav = f.add(40);
    const std::string young = f.add(2);
    const CallRecord before = *f.record(wav);
    const std::optional<FileDigest> wavDigest = digestFile(f.path(wav));
    ASSERT_TRUE(wavDigest);

    test::TempDir config;
    const LedgerPlaces places{config / "ledger", kPc};
    CompressJob job = f.job();
    job.stepDone = [&](CompressStep step, const std::string&) {
        if (step == c.step)
            ::raise(SIGKILL);
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (c.killedRunWrites)
            job.ledger = std::make_shared<CallLedger>(places);
        f.run(job);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "killed at " << c.label;

    // One whole call: its record names a file that is there with the record's size and digest.
    const std::string converted = stemOf(wav) + ".opus";
    std::optional<CallRecord> r = f.record(wav);
    std::string named = wav;
    if (!r) {
        r = f.record(converted);
        named = converted;
    }
    ASSERT_TRUE(r) << "the record names the WAV or the new file";
    EXPECT_EQ(fs::exists(f.path(wav)), c.wavRemains);
    const std::optional<FileDigest> now = digestFile(f.path(named));
    ASSERT_TRUE(now) << named;
    EXPECT_EQ(now->sha256, r->sha256);
    EXPECT_EQ(now->bytes, r->bytes);
    if (named == wav) {
        EXPECT_EQ(now->sha256, wavDigest->sha256);
    }

    CompressJob again = f.job();
    again.ledger = std::make_shared<CallLedger>(places);
    const CompressOutcome next = f.run(again);
    EXPECT_EQ(next.failed, std::vector<std::string>{});
    EXPECT_EQ(static_cast<int>(next.finished.size()), c.finished);
    EXPECT_EQ(static_cast<int>(next.undone.size()), c.undone);
    EXPECT_EQ(next.converted.size(), c.convertedAgain ? 1u : 0u);
    expectConverted(f, wav, before, wavDigest->sha256, wavDigest->bytes);
    // Whichever run moved the call, the ledger says so once, with the files as they now are.
    EXPECT_EQ(next.ledgerErrors, std::vector<std::string>{});
    const std::vector<nlohmann::json> lines =
        test::linesOf(test::checkedLedger(places), ledger_event::kConverted);
    ASSERT_EQ(lines.size(), 1u);
    const std::optional<FileDigest> made = digestFile(f.path(converted));
    ASSERT_TRUE(made);
    EXPECT_EQ(lines[0]["from"], wav);
    EXPECT_EQ(lines[0]["wav_sha256"], wavDigest->sha256);
    EXPECT_EQ(lines[0]["to"], converted);
    EXPECT_EQ(lines[0]["sha256"], made->sha256);
    EXPECT_EQ(lines[0]["bytes"], made->bytes);
    EXPECT_EQ(lines[0]["record_sha256"],
              textDigest(test::readFile(f.path(recordNameFor(converted)))));
    test::expectPublished(places, f.path());
    std::vector<std::string> names;
    for (const auto& [name, bytes] : f.files())
        if (name != ".telq")
            names.push_back(name);
    std::vector<std::string> expected = {recordNameFor(converted), converted, recordNameFor(young),
                                         young};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << "nothing left over, the young call untouched";
    EXPECT_TRUE(fs::is_empty(f.job().scratch)) << "the killed run's scratch files are gone";
}

std::vector<CrashCase> crashCases() {
    std::vector<CrashCase> out;
    for (Where where : {Where::Local, Where::Share}) {
        out.push_back({where, CompressStep::Read, "Read", true, 0, 0, true});
        out.push_back({where, CompressStep::Encoded, "Encoded", true, 0, 0, true});
        out.push_back({where, CompressStep::PartWritten, "PartWritten", true, 0, 1, true});
        out.push_back({where, CompressStep::Renamed, "Renamed", true, 0, 1, true});
        out.push_back({where, CompressStep::RecordWritten, "RecordWritten", true, 1, 0, false});
        // Killed before its line (a run without a ledger stands for it): the next run writes it.
        out.push_back({where, CompressStep::RecordWritten, "RecordWrittenWithoutItsLine", true, 1,
                       0, false, false});
        out.push_back({where, CompressStep::WavRemoved, "WavRemoved", false, 0, 0, false});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CompressCrash, ::testing::ValuesIn(crashCases()), [](const auto& info) {
        return std::string(info.param.where == Where::Local ? "Local" : "Share") + info.param.label;
    });

TEST_F(CompressTest, OnlyThisPcsOwnOldCallsAreConvertedAndProtectedOnesAsTheSettingSays) {
    struct Row {
        const char* label;
        double ageDays;
        const char* pc;
        bool isProtected;
        std::string serial;
        bool convertedKeep0, convertedKeep1;
    };
    const std::vector<Row> rows = {
        {"own, old", 40, kPc, false, kSerial, true, true},
        {"own, young", 10, kPc, false, kSerial, false, false},
        {"another PC's", 40.5, "front-desk", false, kSerial, false, false},
        {"own, protected", 41, kPc, true, kSerial, true, false},
        {"own by its name, no record", 42, nullptr, false, kSerial, true, true},
        {"another serial, no record", 43, nullptr, false, "67890", false, false},
    };
    for (bool keep : {false, true}) {
        SaveFolder f(Where::Local);
        std::vector<std::string> names;
        for (const Row& r : rows)
            names.push_back(f.add(r.ageDays, r.pc, r.isProtected, r.serial));
        CompressJob job = f.job();
        job.rule.keepProtectedAsWav = keep;
        const CompressOutcome out = f.run(job);
        EXPECT_EQ(out.failed, std::vector<std::string>{});
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const bool want = keep ? rows[i].convertedKeep1 : rows[i].convertedKeep0;
            const std::string opus = stemOf(names[i]) + ".opus";
            EXPECT_EQ(fs::exists(f.path(opus)), want)
                << rows[i].label << ", KeepProtectedAsWav=" << keep;
            EXPECT_EQ(fs::exists(f.path(names[i])), !want) << rows[i].label;
            if (want) {
                const std::optional<CallRecord> rec = f.record(opus);
                ASSERT_TRUE(rec) << rows[i].label;
                EXPECT_EQ(rec->isProtected, rows[i].isProtected) << "protection stays";
                EXPECT_EQ(rec->sourceFile, names[i]);
            }
        }
    }

    // A shared serial text with no record naming a PC cannot be told this PC's: kept, and said.
    SaveFolder shared(Where::Local);
    const std::string name = shared.add(40, nullptr, false, "00000");
    CompressJob job = shared.job();
    job.serialText = "00000";
    const CompressOutcome out = shared.run(job);
    EXPECT_EQ(out.unknownOwner, std::vector<std::string>{name});
    EXPECT_TRUE(fs::exists(shared.path(name)));
}

TEST_F(CompressTest, ADryRunChangesNothingAndListsWhatARunConverts) {
    SaveFolder f(Where::Local);
    const std::string old = f.add(40);
    f.add(3);
    // Left by a run that ended: a part, and a new file its record already names.
    const std::string halfDone = f.add(50);
    const std::string left = f.add(60);
    ASSERT_EQ(f.run(f.job()).converted.size(), 3u);
    const std::string leftOpus = stemOf(left) + ".opus";
    const std::string halfOpus = stemOf(halfDone) + ".opus";
    // Put the WAVs back as an interrupted run leaves them.
    const test::Bytes wav = talkWav(6);
    test::writeFile(f.path(left), std::string(wav.begin(), wav.end()));
    fs::rename(f.path(halfOpus), f.path(halfOpus + ".part"));
    CallRecord wavRecord = *f.record(halfOpus);
    wavRecord.file = halfDone;
    wavRecord.bytes = wavRecord.sourceBytes;
    wavRecord.sha256 = wavRecord.sourceSha256;
    wavRecord.sourceFile.clear();
    ASSERT_EQ(writeCallRecord(f.path(recordNameFor(halfDone)), wavRecord), 0);
    test::writeFile(f.path(halfDone), std::string(wav.begin(), wav.end()));
    // And the old call back as a WAV.
    fs::remove(f.path(stemOf(old) + ".opus"));
    fs::remove(f.path(recordNameFor(old)));
    test::writeFile(f.path(old), std::string(wav.begin(), wav.end()));

    const auto before = f.files();
    CompressJob dry = f.job();
    dry.dryRun = true;
    const CompressOutcome planned = f.run(dry);
    EXPECT_EQ(f.files(), before) << "a dry run changes nothing";
    // Oldest first: the call whose part a run takes back is converted anew; the one whose record
    // names its new file is only finished.
    ASSERT_EQ(planned.planned.size(), 2u);
    EXPECT_EQ(planned.planned[0].wav, halfDone);
    EXPECT_EQ(planned.planned[1].wav, old);
    EXPECT_EQ(planned.planned[1].name, stemOf(old) + ".opus");
    EXPECT_TRUE(planned.converted.empty());
    EXPECT_TRUE(planned.finished.empty() && planned.undone.empty());

    const CompressOutcome out = f.run(f.job());
    EXPECT_EQ(out.finished, std::vector<std::string>{leftOpus});
    EXPECT_EQ(out.undone, std::vector<std::string>{halfOpus + ".part"});
    ASSERT_EQ(out.converted.size(), 2u) << "the old call, and the one whose part was taken back";
    EXPECT_FALSE(fs::exists(f.path(left)));
    EXPECT_FALSE(fs::exists(f.path(halfDone)));
    EXPECT_TRUE(f.record(halfOpus));
}

TEST_F(CompressTest, AConvertedCallTakesAMemoAndProtectionAndRetentionCountsRealSizes) {
    SaveFolder f(Where::Local);
    const std::string toOpus = f.add(40);
    const std::string toFlac = f.add(45);
    const std::string young = f.add(2);
    const CallRecord flacBefore = *f.record(toFlac);
    const std::optional<FileDigest> flacWav = digestFile(f.path(toFlac));
    CompressJob flacOnly = f.job(CallFormat::Flac, 42);
    ASSERT_EQ(f.run(flacOnly).converted.size(), 1u);
    ASSERT_EQ(f.run(f.job()).converted.size(), 1u);
    expectConverted(f, toFlac, flacBefore, flacWav->sha256, flacWav->bytes, "flac");
    const std::string opus = stemOf(toOpus) + ".opus";

    // The memo renames the converted file and its record together.
    std::unique_ptr<Folder> folder = f.open();
    const EditResult memo = setCallMemo(*folder, opus, "要確認");
    ASSERT_EQ(memo.error, "");
    EXPECT_EQ(memo.newName, stemOf(toOpus) + "要確認.opus");
    EXPECT_FALSE(fs::exists(f.path(opus)));
    EXPECT_FALSE(fs::exists(f.path(recordNameFor(opus))));
    const std::optional<CallRecord> renamed = f.record(memo.newName);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->memo, "要確認");
    EXPECT_EQ(renamed->sourceFile, toOpus);
    EXPECT_EQ(renamed->sha256, digestFile(f.path(memo.newName))->sha256);

    ASSERT_EQ(setCallProtected(*folder, memo.newName, true).error, "");
    EXPECT_TRUE(f.record(memo.newName)->isProtected);

    std::uint64_t own = 0;
    for (const auto& [name, bytes] : f.files())
        own += bytes.size();
    RetentionJob keep;
    keep.location = f.location();
    keep.serialText = kSerial;
    keep.pc = kPc;
    keep.now = f.now;
    keep.rule = {0, 1, true};
    keep.dryRun = true;
    const RetentionOutcome counted = runRetentionIn(*folder, keep, {});
    EXPECT_EQ(counted.plan.countedBytes, own) << "each call counted at its size on the disk";

    keep.rule = {30, 0, true};
    keep.dryRun = false;
    const RetentionOutcome pruned = runRetentionIn(*folder, keep, {});
    ASSERT_EQ(pruned.deleted.size(), 1u) << "the protected converted call is kept";
    EXPECT_EQ(pruned.deleted[0].name, stemOf(toFlac) + ".flac");
    EXPECT_EQ(pruned.deleted[0].record, recordNameFor(toFlac));
    std::vector<std::string> names;
    for (const auto& [name, bytes] : f.files())
        names.push_back(name);
    std::vector<std::string> expected = {memo.newName, recordNameFor(memo.newName), young,
                                         recordNameFor(young)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

// The folder beneath, whose WAV changes on the disk once its first part has been read: cut short
// to `cutTo` bytes, or replaced by a file of its size with other sound.
class ChangingFolder : public test::ForwardingFolder {
public:
    enum class Change { CutShort, Replaced };
    ChangingFolder(Folder& inner, std::string diskPath, Change change, std::uint64_t cutTo)
        : ForwardingFolder(inner), disk_(std::move(diskPath)), change_(change), cutTo_(cutTo) {}
    bool listHidden(std::vector<FolderEntry>& out, std::string& error) override {
        return inner().listHidden(out, error);
    }
    ReadOutcome readOrMissing(const std::string& name, std::size_t maxBytes, std::string& out,
                              std::string& error) override {
        return inner().readOrMissing(name, maxBytes, out, error);
    }
    bool readAt(const std::string& name, std::uint64_t offset, std::size_t length, std::string& out,
                std::uint64_t& size, std::string& error) override {
        const bool ok = inner().readAt(name, offset, length, out, size, error);
        if (ok && !changed_ && name.ends_with(".wav") && offset == 0 && !out.empty()) {
            changed_ = true;
            const std::string path = disk_ + "/" + name;
            if (change_ == Change::CutShort) {
                EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(cutTo_)), 0);
            } else {
                std::string other = test::readFile(path);
                std::reverse(other.begin() + 44, other.end());
                test::writeFile(path + ".new", other);
                fs::rename(path + ".new", path);
            }
        }
        return ok;
    }
    bool put(const std::string& localPath, const std::string& name, std::string& error) override {
        return inner().put(localPath, name, error);
    }
    LockResult lock(FolderLockKind kind, std::chrono::milliseconds wait) override {
        return inner().lock(kind, wait);
    }

private:
    std::string disk_;
    Change change_;
    std::uint64_t cutTo_;
    bool changed_ = false;
};

// A WAV cut short or replaced while the conversion reads it, locally and on the share, and one
// that is already shorter than its record says, or holds other bytes: none is converted, each is
// reported, and the WAV and its record (the evidence of what was recorded) stay as they are.
TEST_F(CompressTest, AWavThatIsNotWhatItsRecordSaysIsReportedAndLeftAsItIs) {
    struct Case {
        const char* label;
        bool midRead;
        ChangingFolder::Change change;
        bool withDigest; // the record keeps the WAV's size and digest
        const char* why;
    };
    const std::vector<Case> cases = {
        {"cut short while read", true, ChangingFolder::Change::CutShort, true,
         "changed while it was read"},
        {"cut short while read, a record without a digest", true, ChangingFolder::Change::CutShort,
         false, "changed while it was read"},
        {"replaced while read", true, ChangingFolder::Change::Replaced, true,
         "are not those its record's digest was taken of: left as it is"},
        {"shorter than its record", false, ChangingFolder::Change::CutShort, true,
         "its record says"},
        {"other bytes than its record's", false, ChangingFolder::Change::Replaced, true,
         "are not those its record's digest was taken of: left as it is"},
    };
    for (Where where : {Where::Local, Where::Share}) {
        if (skipShare(where))
            continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(where == Where::Local ? "local, " : "share, ") + c.label);
            SaveFolder f(where);
            // Longer than one part of the read (1 MiB): 40 s at 32,000 bytes a second.
            const std::string wav = f.add(40, kPc, false, kSerial, 40);
            f.add(2);
            if (!c.withDigest) {
                CallRecord r = *f.record(wav);
                r.bytes = 0;
                r.sha256.clear();
                ASSERT_EQ(writeCallRecord(f.path(recordNameFor(wav)), r), 0);
            }
            const std::uint64_t cut = fs::file_size(f.path(wav)) * 2 / 5;
            std::unique_ptr<Folder> inner = f.open();
            ChangingFolder changing(*inner, f.path(), c.change, cut);
            if (!c.midRead) {
                std::string part, error;
                std::uint64_t size = 0;
                ASSERT_TRUE(changing.readAt(wav, 0, 1, part, size, error)) << error;
            }
            const std::string recordBefore = test::readFile(f.path(recordNameFor(wav)));
            const std::string wavBefore = test::readFile(f.path(wav));

            const CompressOutcome out =
                runCompressIn(changing, f.job(CallFormat::Flac), archiveEncoder(), {});
            ASSERT_EQ(out.failed.size(), 1u) << "the call is reported";
            EXPECT_EQ(out.failed[0].rfind(wav + ": ", 0), 0u) << out.failed[0];
            EXPECT_NE(out.failed[0].find(c.why), std::string::npos) << out.failed[0];
            EXPECT_TRUE(out.converted.empty());
            EXPECT_EQ(test::readFile(f.path(recordNameFor(wav))), recordBefore)
                << "the record is as it was";
            if (c.midRead)
                EXPECT_EQ(fs::file_size(f.path(wav)),
                          c.change == ChangingFolder::Change::CutShort ? cut : wavBefore.size());
            else
                EXPECT_EQ(test::readFile(f.path(wav)), wavBefore) << "the WAV is as it was";
            for (const auto& [name, bytes] : f.files())
                EXPECT_FALSE(name.ends_with(".flac") || name.ends_with(".part")) << name;
            EXPECT_TRUE(fs::is_empty(f.job().scratch)) << "no scratch file is left";

            // The next run meets the WAV as it is now: still not what its record says (its size
            // and digest, or its length), still left.
            const CompressOutcome again = f.run(f.job(CallFormat::Flac));
            ASSERT_EQ(again.failed.size(), 1u);
            EXPECT_NE(again.failed[0].find("left as it is"), std::string::npos) << again.failed[0];
            EXPECT_EQ(test::readFile(f.path(recordNameFor(wav))), recordBefore);
        }
    }
}

// A disk with room for the new file but not for its record: each run takes the new file back, so
// the call stays its WAV with the record it had, once, run after run.
TEST_F(CompressTest, ANewFileWhoseRecordCannotBeWrittenIsTakenBack) {
    // The Opus file of this call, made on a disk with room.
    std::uint64_t opusBytes = 0;
    {
        SaveFolder probe(Where::Local);
        probe.add(40);
        probe.add(2);
        const CompressOutcome out = probe.run(probe.job());
        ASSERT_EQ(out.converted.size(), 1u);
        opusBytes = out.converted[0].bytes;
    }
    for (bool withRecord : {true, false}) {
        SCOPED_TRACE(withRecord ? "with a record" : "without a record");
        SaveFolder f(Where::Local);
        test::SmallDisk disk;
        if (std::string why; !disk.mount(f.path(), "2m", why))
            GTEST_SKIP() << why;
        const std::string wav = f.add(40, withRecord ? kPc : nullptr);
        f.add(2);
        // The new file's pages free, not one more.
        const std::uint64_t room = (opusBytes + 4095) / 4096 * 4096;
        disk.fill("filler", room + 4 * 4096);
        test::writeFile(f.path("filler2"), std::string(disk.freeBytes() - room, 'x'));
        ASSERT_EQ(disk.freeBytes(), room);
        const auto before = f.files();
        std::vector<std::string> names;
        for (const auto& [name, bytes] : before)
            names.push_back(name);

        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            const CompressOutcome out = f.run(f.job());
            ASSERT_EQ(out.failed.size(), 1u);
            EXPECT_EQ(out.failed[0].rfind(wav + ": ", 0), 0u) << out.failed[0];
            EXPECT_NE(out.failed[0].find("is taken back, the WAV stays"), std::string::npos)
                << out.failed[0];
            EXPECT_TRUE(out.converted.empty());
            const auto after = f.files();
            std::vector<std::string> left;
            for (const auto& [name, bytes] : after)
                left.push_back(name);
            EXPECT_EQ(left, names) << "nothing beside the WAV and its record";
            EXPECT_TRUE(after == before) << "the WAV and its record as they were";
        }
    }
}

// A process id that no process has (one that has just ended).
long endedProcess() {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Sets a file's time `seconds` before now.
void age(const std::string& path, int seconds) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

// What killed runs of this PC left, locally and on the share, goes at the next run: its scratch
// files that no run holds, a local put's hidden copy, a local record's copy, a share's copy of a
// record beside the record, and the only copy left of one (put in place). What may still be on
// its way (a recent copy, one of a process that lives or of another PC) and what lies beside
// another PC's call stays.
TEST_F(CompressTest, ARunRemovesWhatKilledRunsOfThisPcLeftAndNothingElse) {
    const std::string host = [] {
        const std::string part = delivery::SmbClient::partName("x");
        return part.substr(2, part.rfind('-') - 2);
    }();
    for (Where where : {Where::Local, Where::Share}) {
        SCOPED_TRACE(where == Where::Local ? "local" : "share");
        if (skipShare(where))
            continue;
        SaveFolder f(where);
        const std::string old = f.add(40);
        const std::string young = f.add(2);
        const std::string others = f.add(41, "front-desk");
        const std::string lost = f.add(42);
        const std::string ended = std::to_string(endedProcess());
        auto stem = [](const std::string& wav) { return stemOf(wav); };

        std::vector<std::string> gone, stays;
        auto leave = [&](const std::string& name, const std::string& bytes, int ageSeconds,
                         bool goes) {
            test::writeFile(f.path(name), bytes);
            age(f.path(name), ageSeconds);
            (goes ? gone : stays).push_back(name);
        };
        // A share's copy of a record: beside its record; the only one left of a record (it
        // names the WAV); recent; of a process that lives; of another PC; beside another PC's.
        leave(recordNameFor(old) + "." + host + "-" + ended + ".part", "{", 3600, true);
        const std::string lostRecord = test::readFile(f.path(recordNameFor(lost)));
        fs::remove(f.path(recordNameFor(lost)));
        const std::string lostCopy = recordNameFor(lost) + "." + host + "-" + ended + ".part";
        test::writeFile(f.path(lostCopy), lostRecord);
        age(f.path(lostCopy), 3600);
        leave(recordNameFor(young) + "." + host + "-" + ended + ".part", "{", 10, false);
        leave(recordNameFor(young) + "." + host + "-1.part", "{", 3600, false);
        leave(recordNameFor(old) + ".front-desk-" + ended + ".part", "{", 3600, false);
        leave(recordNameFor(others) + "." + host + "-" + ended + ".part", "{", 3600, false);
        if (where == Where::Local) {
            // A local put's hidden copy; a local record's copy, old and recent.
            leave("." + stem(old) + ".opus.part." + ended + ".tmp", "OggS", 3600, true);
            leave("." + recordNameFor(old) + ".partial-Ab12Cd", "{", 3600, true);
            leave("." + recordNameFor(young) + ".partial-Zz99Yy", "{", 10, false);
            leave("." + stem(others) + ".opus.part." + ended + ".tmp", "OggS", 3600, false);
        }
        // Scratch files: of this version and of an earlier one, and one a live run holds.
        const std::string scratch = f.job().scratch;
        for (const std::string& name :
             {"telq-compress-" + ended + "-Ab12Cd.wav", std::string("telq-compress-Q1w2E3.opus")})
            test::writeFile(scratch + "/" + name, "x");
        const std::string held = scratch + "/telq-compress-1-LiveXX.opus";
        test::writeFile(held, "x");
        const int holder = ::open(held.c_str(), O_RDONLY);
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);

        const CompressOutcome out = f.run(f.job());
        ::close(holder);
        EXPECT_EQ(out.failed, std::vector<std::string>{});
        for (const std::string& name : gone)
            EXPECT_FALSE(fs::exists(f.path(name))) << name << " is removed";
        for (const std::string& name : stays)
            EXPECT_TRUE(fs::exists(f.path(name))) << name << " stays";
        for (const std::string& name : gone)
            EXPECT_NE(std::find(out.tidied.begin(), out.tidied.end(), name), out.tidied.end())
                << name;
        EXPECT_FALSE(fs::exists(f.path(lostCopy)));
        std::vector<std::string> scratchLeft;
        for (const auto& e : fs::directory_iterator(scratch))
            scratchLeft.push_back(e.path().filename().string());
        EXPECT_EQ(scratchLeft, std::vector<std::string>{"telq-compress-1-LiveXX.opus"});
        // The call whose record was its copy alone is whole again, and converted with it.
        ASSERT_EQ(out.converted.size(), 2u);
        const std::optional<CallRecord> restored = f.record(stem(lost) + ".opus");
        ASSERT_TRUE(restored);
        EXPECT_EQ(restored->sourceFile, lost);
    }
}

// A copy of a record that a writer which ended left beside the call: retention reads the record
// as it is (or the copy, when it is the only one left), instead of keeping the call for ever as
// one whose record cannot be read. A copy written just now still keeps its call for this run.
TEST_F(CompressTest, ACopyOfARecordThatAKilledRunLeftKeepsNoCallFromRetention) {
    for (Where where : {Where::Local, Where::Share}) {
        SCOPED_TRACE(where == Where::Local ? "local" : "share");
        if (skipShare(where))
            continue;
        SaveFolder f(where);
        f.add(2);
        const std::string beside = f.add(40);
        const std::string alone = f.add(41);
        const std::string guarded = f.add(42, kPc, true);
        const std::string recent = f.add(43);
        const std::string tag = ".pc-b-4242.part";
        test::writeFile(f.path(recordNameFor(beside) + tag), "{");
        age(f.path(recordNameFor(beside) + tag), 3600);
        fs::rename(f.path(recordNameFor(alone)), f.path(recordNameFor(alone) + tag));
        age(f.path(recordNameFor(alone) + tag), 3600);
        fs::rename(f.path(recordNameFor(guarded)), f.path(recordNameFor(guarded) + tag));
        age(f.path(recordNameFor(guarded) + tag), 3600);
        test::writeFile(f.path(recordNameFor(recent) + tag), "{");

        std::unique_ptr<Folder> folder = f.open();
        RetentionJob job;
        job.location = f.location();
        job.serialText = kSerial;
        job.pc = kPc;
        job.now = f.now;
        job.rule = {30, 0, true};
        const RetentionOutcome out = runRetentionIn(*folder, job, {});
        EXPECT_EQ(out.plan.unreadable, std::vector<std::string>{recent});
        std::vector<std::string> deleted;
        for (const Doomed& d : out.deleted)
            deleted.push_back(d.name);
        std::sort(deleted.begin(), deleted.end());
        std::vector<std::string> want = {beside, alone};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(deleted, want) << "the protected one, by its copy, stays";
        for (const std::string& name : {beside, recordNameFor(beside), recordNameFor(beside) + tag,
                                        alone, recordNameFor(alone) + tag})
            EXPECT_FALSE(fs::exists(f.path(name))) << name;
        EXPECT_TRUE(fs::exists(f.path(guarded)));
        EXPECT_TRUE(fs::exists(f.path(recent)));
    }
}

// A folder's lock, locally and on the share: one holder at a time in any process (the kinds
// apart), a second that waits for it gives up when told, and a holder that is killed lets it go at
// once. Its file goes with its last holder.
TEST_F(CompressTest, AFolderLockHasOneHolderAndAKilledHolderLetsItGo) {
    for (Where where : {Where::Local, Where::Share}) {
        SCOPED_TRACE(where == Where::Local ? "local" : "share");
        if (skipShare(where))
            continue;
        SaveFolder f(where);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            std::unique_ptr<Folder> folder = f.open();
            LockResult held = folder->lock(FolderLockKind::Calls, std::chrono::seconds(5));
            const char said = held.lock ? 'y' : 'n';
            (void)!::write(ready[1], &said, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char said = 0;
        ASSERT_EQ(::read(ready[0], &said, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(said, 'y');

        std::unique_ptr<Folder> folder = f.open();
        const auto t0 = std::chrono::steady_clock::now();
        LockResult second = folder->lock(FolderLockKind::Calls, std::chrono::milliseconds(500));
        EXPECT_FALSE(second.lock);
        EXPECT_TRUE(second.busy) << second.error;
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
        {
            LockResult other = folder->lock(FolderLockKind::Conversion, {});
            EXPECT_TRUE(other.lock) << "the run's lock is another: " << other.error;
        }

        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        const auto t1 = std::chrono::steady_clock::now();
        LockResult after = folder->lock(FolderLockKind::Calls, std::chrono::seconds(10));
        ASSERT_TRUE(after.lock) << after.error;
        EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(2))
            << "a killed holder's lock is free at once";
        EXPECT_TRUE(after.lock->held());
        after.lock.reset();
        EXPECT_EQ(f.files(), (std::map<std::string, std::string>{})) << "no lock file is left";
    }
}

// A FIFO named like a record opens only when a writer comes; read through the folder, locally
// or on the share, it is refused at once: the conversion and retention go on with the others.
TEST_F(CompressTest, AFifoNamedLikeARecordHoldsUpNeitherConversionNorRetention) {
    for (Where where : {Where::Local, Where::Share}) {
        SCOPED_TRACE(where == Where::Local ? "local" : "share");
        if (skipShare(where))
            continue;
        SaveFolder f(where);
        const std::string blocked = f.add(40, nullptr);
        ASSERT_EQ(::mkfifo(f.path(recordNameFor(blocked)).c_str(), 0666), 0);
        const std::string beside = f.add(41);
        f.add(2);
        CompressOutcome out;
        ASSERT_TRUE(test::returnsWithin([&] { out = f.run(f.job()); }, std::chrono::seconds(40)))
            << "the conversion waits on the FIFO";
        ASSERT_EQ(out.failed.size(), 1u);
        EXPECT_EQ(out.failed[0].rfind(blocked + ": its record cannot be read", 0), 0u)
            << out.failed[0];
        EXPECT_TRUE(fs::exists(f.path(blocked)));
        EXPECT_TRUE(fs::exists(f.path(stemOf(beside) + ".opus")));

        RetentionPlan plan;
        ASSERT_TRUE(test::returnsWithin(
            [&] {
                std::unique_ptr<Folder> folder = f.open();
                plan = planRetention(*folder, {kSerial, kPc}, {30, 0, true}, f.now, true);
            },
            std::chrono::seconds(40)))
            << "retention waits on the FIFO";
        EXPECT_EQ(plan.error, "");
        EXPECT_EQ(plan.clockName, "");
        // Locally a FIFO is not listed: the WAV has no record and may go. smbd lists it as a
        // file that cannot be read: the WAV is kept for it.
        if (where == Where::Local) {
            EXPECT_EQ(plan.deletions.size(), 2u);
        } else {
            EXPECT_EQ(plan.deletions.size(), 1u);
            EXPECT_EQ(plan.unreadable, std::vector<std::string>{blocked});
        }
        EXPECT_TRUE(fs::is_fifo(f.path(recordNameFor(blocked))));
    }
}

// The recorders' status records beside the calls (.telq/recorders, written by every recorder that
// saves there), and the ledgers' copies with their keys (.telq/ledger, .telq/keys), are no calls:
// a folder that holds them lists, indexes, converts and prunes exactly as the same folder without
// them, locally and on the share, and they stay as they were.
class StatusRecordsBeside : public CompressTest, public ::testing::WithParamInterface<Where> {};

TEST_P(StatusRecordsBeside, AreLeftAloneAndTheCallsGoAsWithoutThem) {
    if (skipShare(GetParam()))
        GTEST_SKIP() << SambaServer::unavailable();
    SaveFolder with(GetParam(), "with"), without(GetParam(), "without");
    without.now = with.now;
    for (SaveFolder* f : {&with, &without}) {
        f->add(40);             // converted, then pruned
        f->add(45, "other-pc"); // another PC's: pruned only
        f->add(50, kPc, true);  // protected: converted, kept
        f->add(60, nullptr);    // no record, this PC's by its serial: converted, pruned
        f->add(1);              // young: left
    }
    RecorderStatus status;
    status.pc = kPc;
    status.time = isoLocalTime(with.now);
    RecorderStatus other = status;
    other.pc = "other-pc";
    const std::map<std::string, std::string> beside = {
        {".telq/recorders/" + statusFileName(kPc), toJson(status)},
        {".telq/recorders/" + statusFileName("other-pc"), toJson(other)},
        // What writers that were cut off left: locally, and on a share.
        {".telq/recorders/." + statusFileName(kPc) + ".partial-Ab12Cd", "{\"schema\":"},
        {".telq/recorders/" + statusFileName(kPc) + ".office-pc-99.part", "{}"},
        {".telq/readme.txt", "status records"},
        // A ledger's day files, named as calls never are, and its key; one day named like a call.
        {".telq/ledger/" + std::string(kPc) + "/2026-12-01.jsonl",
         "{\"seq\":1,\"prev\":\"\",\"event\":\"key\"}\n"},
        {".telq/ledger/" + std::string(kPc) + "/" + std::string(kSerial) + "-" +
             stamp(with.now - 40 * kDay) + "_" + stamp(with.now - 40 * kDay) + "_" + kSerial +
             "_201__STEREO_.wav",
         "RIFF"},
        {".telq/ledger/other-pc/2026-12-01.jsonl", "{}\n"},
        {".telq/keys/" + std::string(kPc) + ".pub", "ed25519 AAAA\n"},
        {".telq/keys/other-pc.pub", "ed25519 BBBB\n"},
    };
    for (const char* folder :
         {".telq/recorders", ".telq/ledger/office-pc", ".telq/ledger/other-pc", ".telq/keys"})
        fs::create_directories(with.path(folder));
    for (const auto& [name, bytes] : beside)
        test::writeFile(with.path(name), bytes);
    auto tree = [&] {
        std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
        for (const auto& e : fs::recursive_directory_iterator(with.path(".telq")))
            out[e.path().string()] = {e.is_regular_file() ? test::readFile(e.path().string()) : "",
                                      fs::last_write_time(e.path())};
        return out;
    };
    const auto before = tree();
    ASSERT_EQ(before.size(), beside.size() + 5); // and the folders of the records, the ledgers
                                                 // and the keys

    auto names = [](const std::vector<FolderEntry>& entries) {
        std::vector<std::string> out;
        for (const FolderEntry& e : entries)
            out.push_back(e.name);
        std::sort(out.begin(), out.end());
        return out;
    };
    auto listing = [&](const SaveFolder& f, bool hidden) {
        std::vector<FolderEntry> entries;
        std::string error;
        const std::unique_ptr<Folder> folder = f.open();
        EXPECT_TRUE(hidden ? folder->listHidden(entries, error) : folder->list(entries, error))
            << error;
        return names(entries);
    };
    EXPECT_EQ(listing(with, false), listing(without, false));
    EXPECT_EQ(listing(with, false).size(), 9u); // five calls, four records
    EXPECT_EQ(listing(with, true), listing(without, true));

    // The index of the calls window, telq-host and the web archive.
    test::TempDir cache;
    auto indexed = [&](const SaveFolder& f, const std::string& db) {
        CallIndex index;
        EXPECT_EQ(index.open(cache / db), "");
        const std::unique_ptr<Folder> folder = f.open();
        EXPECT_EQ(index.rescan(*folder, false).error, "");
        std::vector<std::string> calls;
        for (const CallEntry& c : index.query({folder->key()}))
            calls.push_back(c.name + (c.hasRecord ? " with record" : ""));
        return calls;
    };
    EXPECT_EQ(indexed(with, "with.sqlite"), indexed(without, "without.sqlite"));
    EXPECT_EQ(indexed(with, "with.sqlite").size(), 5u);

    // The conversion, then retention over every PC's calls.
    auto converted = [](const CompressOutcome& o) {
        EXPECT_EQ(o.error, "");
        EXPECT_TRUE(o.failed.empty());
        std::vector<std::string> out;
        for (const Conversion& c : o.converted)
            out.push_back(c.wav + " -> " + c.name);
        return out;
    };
    const auto convertedWith = converted(with.run(with.job()));
    EXPECT_EQ(convertedWith, converted(without.run(without.job())));
    EXPECT_EQ(convertedWith.size(), 3u);
    auto pruned = [](SaveFolder& f, RetentionRule rule, bool dryRun) {
        RetentionJob job;
        job.location = f.location();
        job.serialText = kSerial;
        job.pc = kPc;
        job.now = f.now;
        job.rule = rule;
        job.dryRun = dryRun;
        const std::unique_ptr<Folder> folder = f.open();
        return runRetentionIn(*folder, job, {});
    };
    const RetentionOutcome sizedWith = pruned(with, {0, 1, false}, true);
    const RetentionOutcome sizedWithout = pruned(without, {0, 1, false}, true);
    EXPECT_EQ(sizedWith.plan.folderBytes, sizedWithout.plan.folderBytes);
    EXPECT_EQ(sizedWith.plan.countedBytes, sizedWithout.plan.countedBytes);
    const RetentionOutcome agedWith = pruned(with, {30, 0, false}, false);
    const RetentionOutcome agedWithout = pruned(without, {30, 0, false}, false);
    EXPECT_EQ(agedWith.error, "");
    std::vector<std::string> deletedWith, deletedWithout;
    for (const Doomed& d : agedWith.deleted)
        deletedWith.push_back(d.name);
    for (const Doomed& d : agedWithout.deleted)
        deletedWithout.push_back(d.name);
    EXPECT_EQ(deletedWith, deletedWithout);
    EXPECT_EQ(deletedWith.size(), 3u);

    std::vector<std::string> left, leftWithout;
    for (const auto& [name, bytes] : with.files())
        left.push_back(name);
    for (const auto& [name, bytes] : without.files())
        leftWithout.push_back(name);
    left.erase(std::remove(left.begin(), left.end(), ".telq"), left.end());
    EXPECT_EQ(left, leftWithout);
    EXPECT_EQ(tree(), before);
}

INSTANTIATE_TEST_SUITE_P(Folders, StatusRecordsBeside,
                         ::testing::Values(Where::Local, Where::Share), [](const auto& info) {
                             return info.param == Where::Local ? "Local" : "Share";
                         });

} // namespace
} // namespace telq::archive
