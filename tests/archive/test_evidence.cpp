// A call handed over as evidence: the export of a call from a save folder with real ledgers, and
// its check with nothing but the ZIP, which fails for each change an export can suffer.
#include "archive/CallRecord.h"
#include "archive/Evidence.h"
#include "archive/Folder.h"
#include "archive/Ledger.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"
#include "support/ZipFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <zip.h>

namespace telq::archive {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// File name of the call as recorded. It sorts after its record's name and before README.txt in the
// ZIP listing below, and the first "201" in it is the extension field, which one of the change
// cases relies on.
constexpr const char* kCall = "12345-20270104123553_20270104123553_12345_201__STEREO_.wav";
// The same name with a memo put in before .wav. The memo is not ASCII, so the tests that use it
// also take a UTF-8 name through the record, the ledger, the manifest and the ZIP.
constexpr const char* kMemoCall = "12345-20270104123553_20270104123553_12345_201__STEREO_見積.wav";

// A time on 4 January 2027 in the process's local zone. It fits the +09:00 stamps in the records
// only after the fixture's constructor has set TZ, so it must not be called before that.
std::time_t at(int hour, int minute) {
    std::tm tm{};
    tm.tm_year = 2027 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 4;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // A negative value lets mktime work out from the zone whether summer time applies; the 0 left
    // by the initialiser would state that it does not.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::string sha256Of(const std::string& bytes) {
    Sha256 sha;
    sha.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return sha.finish()->sha256;
}

// The manifest made to agree with the files again, as a forger would.
void restate(std::map<std::string, std::string>& files) {
    // Only the sizes and digests under "files" are rewritten. The manifest's other fields, such as
    // the range of ledger seqs, keep their old values, and the case that cuts off the last ledger
    // line depends on that.
    json m = json::parse(files["manifest.json"]);
    for (json& f : m["files"]) {
        // operator[] adds an empty entry for a name that is not in the map, so a file taken out
        // would come back empty. The cases that erase a file therefore do not call restate.
        const std::string& bytes = files[f["name"].get<std::string>()];
        f["bytes"] = bytes.size();
        f["sha256"] = sha256Of(bytes);
    }
    files["manifest.json"] = m.dump(2) + "\n";
}

// A save folder with one call of PC "desk-1" (its episode and save in desk-1's ledger between
// other lines), renamed by a memo on PC "desk-2" (in desk-2's ledger), both ledgers published.
class Evidence : public ::testing::Test {
protected:
    // Builds the whole scene in the order a PC would: the zone, the WAV, its record, then the
    // ledger lines that carry digests of both, and last the publishing. A digest has to be taken
    // from the bytes as they lie in the folder, so moving a write below its ledger line breaks the
    // verification in nearly all tests here. The checks are EXPECT because gtest's ASSERT returns
    // from the function, which a constructor does not allow.
    Evidence() {
        ::setenv("TZ", "Asia/Tokyo", 1);
        ::tzset();
        // The WAV and the record are written straight into this folder, so it has to exist first.
        fs::create_directories(save);
        const test::Bytes wav = test::wavBytes(test::samples(16000));
        audio.assign(wav.begin(), wav.end());
        test::writeFile(save + "/" + kCall, audio);
        CallRecord r;
        r.file = kCall;
        r.start = "2027-01-04T12:35:53.000+09:00";
        r.end = "2027-01-04T12:36:53.000+09:00";
        r.durationMs = 60000;
        r.extension = "201";
        r.pc = "desk-1";
        r.bytes = audio.size();
        r.sha256 = sha256Of(audio);
        EXPECT_EQ(writeCallRecord(save + "/" + recordNameFor(kCall), r), 0);
        // The record is read back from disk rather than built again, because the ledger's
        // record_sha256 must match the bytes that the export will copy.
        const std::string record = test::readFile(save + "/" + recordNameFor(kCall));

        // The lines appended here get seq 2 to 7, as a new ledger already holds seq 1 by then. The
        // tests name these numbers: the episode is 3, the save is 5 and the line after the save is
        // 6. An append added or moved here shifts them, and the expected messages with them.
        LedgerWriter a = writer("desk-1");
        append(a, "dropped", {{"episode", 0}, {"reason", "short"}, {"seconds", 1}}, at(12, 0));
        // The returned line is kept for its seq. The saved line below points at its episode by
        // that seq, here 3, not by the 1 in the episode's own field.
        const LedgerLine episode = append(
            a, "episode", {{"episode", 1}, {"start", "2027-01-04T12:35:52.000+09:00"}}, at(12, 35));
        // Lies between the episode and the save, so it belongs to the exported stretch although it
        // concerns another episode: leaving it out would break the chain of prev digests.
        append(a, "dropped", {{"episode", 0}, {"reason", "tone"}, {"seconds", 3}}, at(12, 36));
        append(a, "saved",
               {{"episode", episode.seq},
                {"call", kCall},
                {"bytes", audio.size()},
                {"sha256", sha256Of(audio)},
                {"record", recordNameFor(kCall)},
                {"record_sha256", sha256Of(record)}},
               at(12, 37));
        // The one line after the save that an export takes along.
        append(a, "episode", {{"episode", 2}, {"start", "2027-01-04T14:00:00.000+09:00"}},
               at(14, 0));
        // Seq 7, two lines after the save, which the export leaves out.
        append(a, "dropped", {{"episode", 0}, {"reason", "test"}, {"seconds", 5}}, at(14, 1));
        publish(a);
    }

    // Opens the ledger of `pc` under the test's own config folder. Opening the same PC again goes
    // on with its ledger instead of starting a new one: the conversion test reopens desk-1 after
    // seven lines and its line becomes seq 8. `pc` also names the published folder and key.
    LedgerWriter writer(const std::string& pc) {
        LedgerWriter w({dir / "config/ledger", pc});
        std::string error;
        EXPECT_TRUE(w.open(error)) << error;
        return w;
    }
    // Appends one line with a fixed time, so that runs do not depend on the clock. On failure it
    // records the error and returns an empty line, which lets the caller read a seq without
    // dereferencing an empty optional.
    LedgerLine append(LedgerWriter& w, std::string_view event, const json& fields,
                      std::time_t when) {
        std::string error;
        auto line = w.append(event, fields, error, when);
        EXPECT_TRUE(line) << error;
        return line ? *line : LedgerLine{};
    }
    // Copies the PC's ledger and public key from its config folder into the save folder: the lines
    // into a folder of that PC's own, the key into one shared by all PCs. gatherEvidence is handed
    // nothing but the save folder, so lines appended after the last publish are not in an export.
    // A failed ASSERT here leaves this helper alone, not the calling test.
    void publish(LedgerWriter& w) {
        const std::string lines = save + "/.telq/ledger/" + w.places().pc;
        fs::create_directories(lines);
        fs::create_directories(save + "/.telq/keys");
        LocalFolder ledgerFolder(lines), keys(save + "/.telq/keys");
        std::string error;
        ASSERT_TRUE(publishLedger(w.places(), ledgerFolder, keys, error)) << error;
    }

    // A memo set on desk-2: the call and its record renamed, in desk-2's ledger.
    void memoOnOtherPc() {
        // Must be read before the old record is removed below, as the new record is made from its
        // text.
        const std::string before = test::readFile(save + "/" + recordNameFor(kCall));
        // The record names its call, so its text changes along with its file name, and its digest
        // too. That is why the renamed line carries a digest of `after`. It gives none for the
        // audio, whose bytes stay the same, so the audio's digest still comes from desk-1's saved
        // line.
        const std::string after = retargetCallRecord(before, kMemoCall, "見積");
        fs::rename(save + "/" + kCall, save + "/" + kMemoCall);
        fs::remove(save + "/" + recordNameFor(kCall));
        test::writeFile(save + "/" + recordNameFor(kMemoCall), after);
        LedgerWriter b = writer("desk-2");
        append(b, "renamed",
               {{"from", kCall},
                {"to", kMemoCall},
                {"record", recordNameFor(kMemoCall)},
                {"record_sha256", sha256Of(after)},
                {"by", "memo"}},
               at(15, 0));
        publish(b);
    }

    // Gives gatherEvidence its way to the folders below the save folder. The function holds
    // `this`, so it must not outlive the fixture, and it leaves its error argument untouched.
    SubfolderOpener opener() {
        return [this](const std::string& below, std::string&) {
            return std::make_unique<LocalFolder>(save + "/" + below);
        };
    }

    // The export of `call`; the path of its ZIP.
    std::string exported(const std::string& call, const std::string& file = "call.zip",
                         bool overwrite = false) {
        // Runs both halves of an export: gathering what belongs to the call, then writing the ZIP.
        // If gathering fails, the test is marked failed and an empty path comes back; if writing
        // fails, the path is returned all the same. The default name is call.zip, which several
        // tests later read again by that name.
        LocalFolder folder(save);
        std::string error;
        const std::optional<CallEvidence> ev = gatherEvidence(folder, opener(), call, error);
        EXPECT_TRUE(ev) << error;
        if (!ev)
            return {};
        ExportOptions o;
        o.output = dir / file;
        o.overwrite = overwrite;
        // One JSON line put together from three pieces: the raw string stops just after the quote
        // that opens the call's name, and the last piece closes the quote and the object. The name
        // goes in unescaped, so it must hold no quote or backslash.
        o.accessLog = {
            R"({"time":"2027-01-04T16:00:00+09:00","user":"jouushi","client":"192.0.2.7","action":"play","call":")" +
            call + "\"}"};
        o.exportedBy = "jouushi";
        o.now = at(16, 5);
        EXPECT_TRUE(writeEvidence(folder, *ev, o, error)) << error;
        return o.output;
    }

    // Members are built in the order they are declared, so `dir` has to stand before `save`, which
    // is made from its path.
    test::TempDir dir;
    std::string save = dir / "save";
    std::string audio;
};

// Every failure ends in a newline, so a text without one that is found in the result lies within a
// single failure, not across two.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

// Checks the ZIP from the outside first: its names, the bytes against the save folder, the stretch
// of ledger and the manifest's digests recomputed here. Only then is verifyExport asked, so an
// error shared by the writer and the checker would still show.
TEST_F(Evidence, AnExportHoldsTheCallItsLedgerLinesKeysAndAccessLogAndVerifies) {
    const std::string zip = exported(kCall);
    std::map<std::string, std::string> files = test::Zip::read(zip);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files)
        names.push_back(name);
    // The map sorts by byte value, which puts digits before capitals and capitals before small
    // letters; the expected list is written in that order.
    EXPECT_EQ(names, (std::vector<std::string>{recordNameFor(kCall), std::string(kCall),
                                               "README.txt", "access-log.jsonl", "desk-1.pub",
                                               "ledger-desk-1.jsonl", "manifest.json"}));
    EXPECT_EQ(files[kCall], audio) << "the audio as recorded";
    EXPECT_EQ(files[recordNameFor(kCall)], test::readFile(save + "/" + recordNameFor(kCall)));
    EXPECT_EQ(files["desk-1.pub"], test::readFile(save + "/.telq/keys/desk-1.pub"));

    // From the episode to the save, and the line after it; not the lines before the episode.
    std::vector<std::string> ledger;
    // Counts on a newline after the last line too. Without one, find gives npos, and npos + 1 is
    // 0, which would start the loop over.
    for (std::size_t from = 0; from < files["ledger-desk-1.jsonl"].size();) {
        const std::size_t nl = files["ledger-desk-1.jsonl"].find('\n', from);
        ledger.push_back(files["ledger-desk-1.jsonl"].substr(from, nl - from));
        from = nl + 1;
    }
    // Seq 3 to 6 of the seven. ASSERT, because the comparison of events makes sense only for a
    // stretch of the right length.
    ASSERT_EQ(ledger.size(), 4u) << files["ledger-desk-1.jsonl"];
    std::string why;
    std::vector<std::string> events;
    for (const std::string& text : ledger)
        events.push_back(parseLedgerLine(text, why)->event);
    EXPECT_EQ(events, (std::vector<std::string>{"episode", "dropped", "saved", "episode"}));
    EXPECT_NE(files["access-log.jsonl"].find("\"action\":\"play\""), std::string::npos);

    const json manifest = json::parse(files["manifest.json"]);
    EXPECT_EQ(manifest["call"], kCall);
    // Seven files are in the ZIP and six are listed, as the manifest cannot hold its own digest.
    EXPECT_EQ(manifest["files"].size(), 6u);
    for (const json& f : manifest["files"])
        EXPECT_EQ(f["sha256"], sha256Of(files[f["name"].get<std::string>()])) << f["name"];
    EXPECT_NE(files["README.txt"].find("telq-archive verify-export"), std::string::npos);
    EXPECT_NE(files["README.txt"].find("sha256sum"), std::string::npos);

    const ExportCheck check = verifyExport(zip);
    EXPECT_EQ(check.outcome, ExportCheck::Outcome::Verified) << joined(check.failures);
    EXPECT_TRUE(check.failures.empty());
    struct stat st {};
    ASSERT_EQ(::stat(zip.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the call and who heard it: its exporter's alone";
}

// The audio's digest stands in one PC's ledger and the renamed record's in the other's, so the
// export verifies only if it carries both ledgers with both keys. The old name lives on in the
// manifest and the ledger lines, not as a file.
TEST_F(Evidence, ARenamedCallCarriesEveryLedgerThatNamedItAndVerifies) {
    memoOnOtherPc();
    const std::string zip = exported(kMemoCall);
    std::map<std::string, std::string> files = test::Zip::read(zip);
    for (const char* name :
         {"ledger-desk-1.jsonl", "desk-1.pub", "ledger-desk-2.jsonl", "desk-2.pub", kMemoCall})
        EXPECT_EQ(files.count(name), 1u) << name;
    EXPECT_EQ(files.count(kCall), 0u);
    const json manifest = json::parse(files["manifest.json"]);
    EXPECT_EQ(manifest["names"], (json{kCall, kMemoCall})) << "both names, for the access log";
    const ExportCheck check = verifyExport(zip);
    EXPECT_EQ(check.outcome, ExportCheck::Outcome::Verified) << joined(check.failures);
}

// A call converted to Opus after a memo: its export holds the Opus its record names, and the
// ledgers' last digests are the conversion's.
TEST_F(Evidence, AConvertedCallVerifiesByTheConversionsDigests) {
    memoOnOtherPc();
    // Cuts the four bytes of ".wav". strlen counts bytes, as substr does, so the memo's multi-byte
    // characters do no harm.
    const std::string opus = std::string(kMemoCall).substr(0, std::strlen(kMemoCall) - 4) + ".opus";
    // Not playable audio: the export and its check go by digests and do not decode the call, so
    // any bytes will do.
    const std::string opusBytes = "OggS" + std::string(3000, 'o');
    test::writeFile(save + "/" + opus, opusBytes);
    const std::string recordName = recordNameFor(kMemoCall);
    ParsedRecord parsed = parseCallRecord(test::readFile(save + "/" + recordName), kMemoCall);
    ASSERT_TRUE(parsed.record) << parsed.error;
    CallRecord r = *parsed.record;
    // The source fields take the WAV's values and must be filled before file, bytes and sha256 are
    // overwritten below. The other way round, they would describe the Opus file.
    r.sourceFile = kMemoCall;
    r.sourceBytes = r.bytes;
    r.sourceSha256 = r.sha256;
    r.file = opus;
    r.format = "opus";
    r.bytes = opusBytes.size();
    r.sha256 = sha256Of(opusBytes);
    ASSERT_EQ(writeCallRecord(save + "/" + recordName, r), 0);
    fs::remove(save + "/" + kMemoCall);
    LedgerWriter a = writer("desk-1");
    // Written after the record, whose digest is taken from disk here. The line holds the WAV's
    // digest as wav_sha256 and the Opus file's as sha256; the latter is what the exported audio
    // has to match.
    append(a, "converted",
           {{"from", kMemoCall},
            {"wav_sha256", sha256Of(audio)},
            {"to", opus},
            {"sha256", sha256Of(opusBytes)},
            {"bytes", opusBytes.size()},
            {"record_sha256", sha256Of(test::readFile(save + "/" + recordName))}},
           at(17, 0));
    // The published copy still ends at seq 7, so it is published again for the export to see the
    // conversion.
    publish(a);

    const std::string zip = exported(opus);
    std::map<std::string, std::string> files = test::Zip::read(zip);
    EXPECT_EQ(files[opus], opusBytes);
    EXPECT_EQ(files.count(kMemoCall), 0u);
    const json manifest = json::parse(files["manifest.json"]);
    // The recorded name, the one with the memo and the Opus name.
    EXPECT_EQ(manifest["names"].size(), 3u) << manifest["names"];
    const ExportCheck check = verifyExport(zip);
    EXPECT_EQ(check.outcome, ExportCheck::Outcome::Verified) << joined(check.failures);

    // The WAV's digest where the Opus's should be: the conversion's line is what counts.
    files[opus] = audio;
    // With the manifest agreeing again, the ledger is the only thing left to contradict the
    // swapped audio. Both the saved line and wav_sha256 know that digest, so a check that accepted
    // any digest ever given for the call would pass it.
    restate(files);
    test::Zip::write(dir / "wav.zip", files);
    EXPECT_NE(
        joined(verifyExport(dir / "wav.zip").failures)
            .find(opus + ": its SHA-256 is not the one the ledger gave it last (desk-1 seq 8"),
        std::string::npos)
        << joined(verifyExport(dir / "wav.zip").failures);
}

// One byte of the audio, of the record or of a ledger line changed inside the ZIP (with the
// manifest left as it was, or made to agree again), or a file taken out or slipped in: each is
// told, with what it is about.
TEST_F(Evidence, EachChangeInsideTheZipFailsTheCheckWithWhatChanged) {
    const std::string zip = exported(kCall);
    const std::string record = recordNameFor(kCall);
    // Flipping the lowest bit always gives a different byte, whatever was there, and keeps the
    // length.
    auto flip = [](std::string& bytes, std::size_t at) { bytes[at] ^= 0x01; };
    struct Case {
        const char* what;
        std::function<void(std::map<std::string, std::string>&)> change;
        std::vector<std::string> told; // each must be in one failure line
    };
    // Where the manifest is left alone, its own digests give the change away. Where restate
    // follows, the complaint must come from the ledger: a digest, a signature, a prev or a seq.
    // The last cases add names with folders or "..", which are refused for the name alone,
    // whatever the content.
    const std::vector<Case> cases = {
        {"a byte of the audio",
         [&](auto& f) { flip(f[kCall], 100); },
         {std::string(kCall) + ": its SHA-256 is", "the manifest says",
          std::string(kCall) + ": its SHA-256 is not the one the ledger gave it last"}},
        {"a byte of the audio, the manifest made to agree",
         [&](auto& f) {
             flip(f[kCall], f[kCall].size() - 1);
             restate(f);
         },
         {std::string(kCall) + ": its SHA-256 is not the one the ledger gave it last (desk-1 seq"}},
        {"a byte of the record, the manifest made to agree",
         [&](auto& f) {
             // Turns the first "201" into "901": one byte, the same length and still a digit, so
             // the record stays valid JSON and nothing but its digest can tell.
             f[record][f[record].find("201")] = '9';
             restate(f);
         },
         {record + ": its SHA-256 is not the one the ledger gave it last (desk-1 seq"}},
        {"a byte of the saved line's digest, the manifest made to agree",
         [&](auto& f) {
             std::string& l = f["ledger-desk-1.jsonl"];
             const std::size_t d = l.find("\"sha256\":\"") + 10;
             l[d] = l[d] == '0' ? '1' : '0';
             restate(f);
         },
         {"ledger-desk-1.jsonl line 3 (seq 5): its signature does not verify against desk-1.pub",
          "ledger-desk-1.jsonl line 4 (seq 6): prev is not the SHA-256 of the line before it"}},
        {"a ledger line taken out, the manifest made to agree",
         [&](auto& f) {
             std::string& l = f["ledger-desk-1.jsonl"];
             // Start of the second line. The erase runs up to and including that line's newline,
             // so seq 4 goes and seq 5 follows seq 3 directly.
             const std::size_t second = l.find('\n') + 1;
             l.erase(second, l.find('\n', second) + 1 - second);
             restate(f);
         },
         {"ledger-desk-1.jsonl line 2 (seq 5): seq does not follow 3",
          "ledger-desk-1.jsonl line 2 (seq 5): prev is not the SHA-256"}},
        {"the line after the save cut off, the files' digests made to agree",
         [&](auto& f) {
             std::string& l = f["ledger-desk-1.jsonl"];
             l.erase(l.rfind('\n', l.size() - 2) + 1);
             restate(f);
         },
         {"ledger-desk-1.jsonl: seq 3 to 5, the manifest says 3 to 6"}},
        {"the record taken out",
         [&](auto& f) { f.erase(record); },
         {record + ": listed in manifest.json, not in the ZIP"}},
        {"the key taken out",
         [&](auto& f) { f.erase("desk-1.pub"); },
         {"desk-1.pub: listed in manifest.json, not in the ZIP"}},
        {"a file slipped in",
         [&](auto& f) { f["note.txt"] = "x"; },
         {"note.txt: in the ZIP, not listed in manifest.json"}},
        {"a file with a way up",
         [&](auto& f) { f["../evil.sh"] = "x"; },
         {"../evil.sh: not a plain file name"}},
        {"a file named as the way up",
         [&](auto& f) { f[".."] = "x"; },
         {"..: not a plain file name"}},
        {"a file with a Windows folder",
         [&](auto& f) { f["..\\evil.bat"] = "x"; },
         {"..\\evil.bat: not a plain file name"}},
        {"a file in a folder",
         [&](auto& f) { f["sub/" + std::string(kCall)] = "x"; },
         {"sub/" + std::string(kCall) + ": not a plain file name"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Read afresh for each case, so that one case's change does not carry over into the next.
        std::map<std::string, std::string> files = test::Zip::read(zip);
        c.change(files);
        const std::string changed = dir / "changed.zip";
        test::Zip::write(changed, files);
        const ExportCheck check = verifyExport(changed);
        EXPECT_EQ(check.outcome, ExportCheck::Outcome::Failed) << check.error;
        const std::string told = joined(check.failures);
        for (const std::string& t : c.told)
            EXPECT_NE(told.find(t), std::string::npos) << "not told: " << t << "\n" << told;
    }
    // The export itself is untouched by all of it.
    EXPECT_EQ(verifyExport(zip).outcome, ExportCheck::Outcome::Verified);
}

// Unreadable, with its reason in `error`, is kept apart from Failed, which lists failures: without
// a ZIP and a manifest that can be read, there is nothing to check against.
TEST_F(Evidence, WhatIsNoExportCannotBeRead) {
    // Begins with the letters a ZIP begins with, so a look at the first two bytes would not be
    // enough to refuse it.
    test::writeFile(dir / "not.zip", "PK but no zip at all");
    const ExportCheck notZip = verifyExport(dir / "not.zip");
    EXPECT_EQ(notZip.outcome, ExportCheck::Outcome::Unreadable);
    EXPECT_NE(notZip.error.find("not.zip"), std::string::npos) << notZip.error;
    EXPECT_EQ(verifyExport(dir / "none.zip").outcome, ExportCheck::Outcome::Unreadable);

    std::map<std::string, std::string> files = test::Zip::read(exported(kCall));
    files.erase("manifest.json");
    test::Zip::write(dir / "bare.zip", files);
    const ExportCheck bare = verifyExport(dir / "bare.zip");
    EXPECT_EQ(bare.outcome, ExportCheck::Outcome::Unreadable);
    EXPECT_NE(bare.error.find("no manifest.json"), std::string::npos) << bare.error;

    // A ZIP whose member says it is small and holds more is not read on.
    files = test::Zip::read(dir / "call.zip");
    // The object is opened and not closed, so the manifest is there but does not parse as JSON.
    files["manifest.json"] = "{\"format\":\"telq-evidence\"";
    test::Zip::write(dir / "broken.zip", files);
    EXPECT_EQ(verifyExport(dir / "broken.zip").outcome, ExportCheck::Outcome::Unreadable);

    // Fields of other types than an export's are no manifest of one, wherever they are.
    for (const char* change : {R"({"version":"1"})", R"({"call":7})", R"({"ledgers":[{"pc":5}]})",
                               R"({"ledgers":[{"first_seq":"3"}]})",
                               R"({"files":[{"name":"x","what":1,"bytes":1,"sha256":"0"}]})"}) {
        SCOPED_TRACE(change);
        files = test::Zip::read(dir / "call.zip");
        json m = json::parse(files["manifest.json"]);
        const json patch = json::parse(change);
        // A patch to "ledgers" is merged into the first ledger, so {"pc":5} changes that field and
        // keeps its others, and the wrong type is the one thing odd about it. Any other key is
        // replaced whole, which for "files" swaps the full list for the single odd entry.
        for (auto it = patch.begin(); it != patch.end(); ++it)
            if (it.key() == "ledgers" && it->is_array())
                m["ledgers"][0].update(it->front());
            else
                m[it.key()] = *it;
        files["manifest.json"] = m.dump();
        test::Zip::write(dir / "odd.zip", files);
        const ExportCheck odd = verifyExport(dir / "odd.zip");
        // Either Failed or Unreadable will do here; what counts is that such a manifest is not
        // verified and does not end the check with an uncaught JSON exception.
        EXPECT_NE(odd.outcome, ExportCheck::Outcome::Verified);
    }
}

// A ZIP made to harm its reader: a file far larger than an export's is not read into memory,
// and thousands of files are not looked at one by one.
TEST_F(Evidence, AHostileZipIsRefusedUnread) {
    std::map<std::string, std::string> files = test::Zip::read(exported(kCall));
    // One byte over the limit, and all the same byte, so it packs down to very little.
    files["ledger-desk-1.jsonl"] = std::string((kEvidenceMaxTextBytes + 1), '\n');
    // Size and digest in the manifest are made true, so that the limit alone is what the file
    // breaks.
    restate(files);
    test::Zip::write(dir / "large.zip", files);
    // ASSERT, because the test proves nothing about unpacking unless the packed file really is
    // small, here under 1 MiB.
    ASSERT_LT(fs::file_size(dir / "large.zip"), 1u << 20) << "a bomb: small packed, large read";
    const ExportCheck large = verifyExport(dir / "large.zip");
    EXPECT_EQ(large.outcome, ExportCheck::Outcome::Failed);
    EXPECT_NE(joined(large.failures)
                  .find("ledger-desk-1.jsonl: larger than " +
                        std::to_string(kEvidenceMaxTextBytes) + " bytes, not read"),
              std::string::npos)
        << joined(large.failures);

    files = test::Zip::read(dir / "call.zip");
    // As many extra files as the limit allows in all, on top of the seven of the export, so the
    // total is over it by seven. They are empty, as the number alone must be enough.
    for (std::size_t i = 0; i < kEvidenceMaxEntries; ++i)
        files["x" + std::to_string(i)] = "";
    test::Zip::write(dir / "many.zip", files);
    const ExportCheck many = verifyExport(dir / "many.zip");
    EXPECT_EQ(many.outcome, ExportCheck::Outcome::Unreadable);
    EXPECT_NE(many.error.find("more than " + std::to_string(kEvidenceMaxEntries) + " files"),
              std::string::npos)
        << many.error;
}

TEST_F(Evidence, AnExportIsWrittenWholeAndNeverOverAnotherFileUnlessTold) {
    const std::string zip = exported(kCall);
    ASSERT_FALSE(zip.empty());
    test::writeFile(dir / "taken.zip", "someone's file");
    LocalFolder folder(save);
    std::string error;
    // Gathered once and written twice below: a refused write leaves the evidence fit for another
    // try.
    const std::optional<CallEvidence> ev = gatherEvidence(folder, opener(), kCall, error);
    ASSERT_TRUE(ev) << error;
    // Neither an access log nor an exporter's name is set, and the export must verify without
    // them.
    ExportOptions o;
    o.output = dir / "taken.zip";
    o.now = at(16, 0);
    EXPECT_FALSE(writeEvidence(folder, *ev, o, error));
    EXPECT_NE(error.find("exists"), std::string::npos) << error;
    EXPECT_EQ(test::readFile(dir / "taken.zip"), "someone's file");
    o.overwrite = true;
    ASSERT_TRUE(writeEvidence(folder, *ev, o, error)) << error;
    EXPECT_EQ(verifyExport(dir / "taken.zip").outcome, ExportCheck::Outcome::Verified);
    // Nothing of the work is left beside it.
    std::vector<std::string> left;
    for (const auto& p : test::filesIn(dir.path().string()))
        left.push_back(p.filename().string());
    // Directory listings come in no fixed order, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"call.zip", "taken.zip"}));

    // A call that is not there, or a name that is no call's, is refused with its name.
    EXPECT_FALSE(gatherEvidence(folder, opener(), "12345-20270104000000_x.wav", error));
    EXPECT_NE(error.find("12345-20270104000000_x.wav"), std::string::npos) << error;
    // A name with a way up is refused even though a call of that name lies in the save folder, so
    // a call's name cannot lead out of it.
    EXPECT_FALSE(gatherEvidence(folder, opener(), "../" + std::string(kCall), error));
}

// Debian's unzip takes the export as it takes any ZIP (skipped where it is not installed).
TEST_F(Evidence, DebiansUnzipTestsTheExportWithoutAnError) {
    if (std::system("command -v unzip >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unzip is not installed";
    const std::string zip = exported(kCall);
    // The / binds tighter than +, so the output's path is formed before the pieces are joined. The
    // single quotes keep a blank in the temporary path from splitting it.
    const std::string command = "unzip -t '" + zip + "' >'" + dir / "unzip.out" + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << test::readFile(dir / "unzip.out");
    EXPECT_NE(test::readFile(dir / "unzip.out").find("No errors detected"), std::string::npos)
        << test::readFile(dir / "unzip.out");
}

// The README's way by hand, run as it is written (bash, coreutils, sed and OpenSSL 3) on the
// unpacked export: the second line's prev, and the first line's signature.
TEST_F(Evidence, TheReadmesCommandsCheckTheLedgerByHand) {
    if (std::system("command -v unzip >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unzip or openssl is not installed";
    const std::string zip = exported(kCall);
    const std::string out = dir / "unpacked";
    fs::create_directories(out);
    ASSERT_EQ(std::system(("unzip -q '" + zip + "' -d '" + out + "'").c_str()), 0);
    const std::string readme = test::readFile(out + "/README.txt");
    // The commands are the lines indented by five blanks; each section's own.
    std::vector<std::string> commands;
    for (std::size_t from = 0; from < readme.size();) {
        const std::size_t nl = readme.find('\n', from);
        const std::string line = readme.substr(from, nl - from);
        // The sixth character must not be blank, which keeps text with a deeper indent from being
        // taken for a command.
        if (line.starts_with("     ") && line[5] != ' ')
            commands.push_back(line.substr(5));
        from = nl + 1;
    }
    // One command for the prev and five for the signature. The indexes below rest on this split,
    // so a README with more or fewer steps needs them changed.
    ASSERT_EQ(commands.size(), 6u) << readme;
    // Runs one command through a script file, so its quotes reach bash as the README has them.
    // Each command gets a new shell in the unpacked folder: files pass from step to step, shell
    // variables do not. The exit status is not looked at; the returned text, with errors included,
    // is what the test judges.
    auto runIn = [&](const std::string& command) {
        const std::string script = out + "/step.sh";
        test::writeFile(script, "cd '" + out + "' && " + command + "\n");
        const std::string result = out + "/step.out";
        std::system(("bash '" + script + "' >'" + result + "' 2>&1").c_str());
        return test::readFile(result);
    };
    std::vector<std::string> lines;
    std::string why;
    const std::string ledger = test::readFile(out + "/ledger-desk-1.jsonl");
    for (std::size_t from = 0; from < ledger.size();) {
        const std::size_t nl = ledger.find('\n', from);
        lines.push_back(ledger.substr(from, nl - from));
        from = nl + 1;
    }
    const std::string prev = parseLedgerLine(lines[1], why)->prev;
    // sha256sum prints the digest, two blanks and "-" when it reads standard input, hence the
    // ending added to prev.
    EXPECT_EQ(runIn(commands[0]), prev + "  -\n") << commands[0];
    std::string said;
    // The steps run in the README's order, and `said` ends up with the output of the last one,
    // where openssl gives its verdict.
    for (std::size_t i = 1; i < commands.size(); ++i)
        said = runIn(commands[i]);
    EXPECT_NE(said.find("Signature Verified Successfully"), std::string::npos) << said;

    // The same steps on a line changed by one byte fail.
    std::string changed = ledger;
    // The pattern is 10 characters long and, with its colon, matches the field and not the event's
    // name. On the first line it turns the 1 into a 0, which leaves valid JSON, so it is the
    // signature that has to fail.
    changed[changed.find("\"episode\":") + 10] ^= 0x01;
    test::writeFile(out + "/ledger-desk-1.jsonl", changed);
    for (std::size_t i = 1; i < commands.size(); ++i)
        said = runIn(commands[i]);
    EXPECT_EQ(said.find("Signature Verified Successfully"), std::string::npos) << said;
}

} // namespace
} // namespace telq::archive
