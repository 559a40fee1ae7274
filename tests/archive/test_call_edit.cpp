// A call's memo and protection changed through a folder: the files as another program then finds
// them.
#include "archive/CallEdit.h"
#include "archive/CallIndex.h"
#include "archive/CallList.h"
#include "archive/CallRecord.h"
#include "support/ForwardingFolder.h"
#include "support/LedgerCheck.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace telq::archive {
namespace {

namespace fs = std::filesystem;

const std::string kName = "12345-20261214120000_20261214120000_12345_201__STEREO_.wav";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A folder whose steps can be made to fail, as a share that stops answering does, or to run
// something before they go to the folder beneath.
class FlakyFolder : public test::ForwardingFolder {
public:
    explicit FlakyFolder(Folder& inner) : ForwardingFolder(inner) {}
    std::string failing; // the next step to fail: "read", "rename 2", "replace", "remove"
    std::function<void(const std::string&)> before; // told each step ("rename 1", ...)

    bool read(const std::string& name, std::size_t maxBytes, std::string& out) override {
        std::string error;
        return readOrMissing(name, maxBytes, out, error) == ReadOutcome::Read;
    }
    ReadOutcome readOrMissing(const std::string& name, std::size_t maxBytes, std::string& out,
                              std::string& error) override {
        if (step("read", error))
            return ReadOutcome::Failed;
        return inner().readOrMissing(name, maxBytes, out, error);
    }
    bool remove(const std::string& name, std::string& error) override {
        return !step("remove", error) && ForwardingFolder::remove(name, error);
    }
    bool rename(const std::string& from, const std::string& to, std::string& error) override {
        return !step("rename " + std::to_string(++renames_), error) &&
               ForwardingFolder::rename(from, to, error);
    }
    bool replace(const std::string& name, const std::string& bytes, std::string& error) override {
        return !step("replace", error) && ForwardingFolder::replace(name, bytes, error);
    }
    LockResult lock(FolderLockKind kind, std::chrono::milliseconds wait) override {
        return inner().lock(kind, wait);
    }

private:
    bool step(const std::string& what, std::string& error) {
        if (before)
            before(what);
        if (what != failing)
            return false;
        failing.clear();
        error = "Connection timed out";
        return true;
    }
    int renames_ = 0;
};

// `n` double-byte characters: 2n bytes of Shift-JIS.
std::string longMemo(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "あ";
    return s;
}

struct EditFixture : ::testing::Test {
    EditFixture() {
        fs::create_directories(save);
        writeWav(kName);
    }
    void writeWav(const std::string& name) {
        const auto b = test::wavBytes(test::samples(16000));
        std::ofstream(save + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    void writeRecord(const std::string& wav, bool isProtected = false) {
        CallRecord r;
        r.file = wav;
        r.start = "2026-12-14T12:00:00.000+09:00";
        r.end = "2026-12-14T12:00:00.500+09:00";
        r.durationMs = 500;
        r.startedBy = "voice";
        r.endedBy = "silence";
        r.far = {{0, 300}};
        r.talkFarMs = 300;
        r.isProtected = isProtected;
        ASSERT_EQ(writeCallRecord(save + "/" + recordNameFor(wav), r), 0);
    }
    std::optional<CallRecord> recordOf(const std::string& wav) {
        return parseCallRecord(slurp(save + "/" + recordNameFor(wav)), wav).record;
    }

    test::TempDir dir;
    std::string save = dir / "save";
    LocalFolder folder{save};
};

TEST_F(EditFixture, AMemoRenamesTheWavAndItsRecordWhichNamesTheNewFile) {
    writeRecord(kName);
    const std::string named = "12345-20261214120000_20261214120000_12345_201__STEREO_お客様A.wav";
    EditResult r = setCallMemo(folder, kName, "お客様A");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.newName, named);
    EXPECT_EQ(namesIn(save), (std::vector<std::string>{recordNameFor(named), named}));
    auto record = recordOf(named);
    ASSERT_TRUE(record) << slurp(save + "/" + recordNameFor(named));
    EXPECT_EQ(record->file, named);
    EXPECT_EQ(record->memo, "お客様A");
    EXPECT_EQ(record->far, (std::vector<Segment>{{0, 300}}));

    // A second memo takes the first one's place in the name, and an empty one removes it.
    r = setCallMemo(folder, named, "折り返し");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.newName, "12345-20261214120000_20261214120000_12345_201__STEREO_折り返し.wav");
    EXPECT_EQ(setCallMemo(folder, r.newName, "").newName, kName);
    EXPECT_EQ(namesIn(save), (std::vector<std::string>{recordNameFor(kName), kName}));
    EXPECT_EQ(recordOf(kName)->memo, "");

    // A WAV without a record is renamed alone; another program's name gets the memo before .wav.
    writeWav("call.wav");
    r = setCallMemo(folder, "call.wav", "B");
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(fs::exists(save + "/callB.wav"));
    EXPECT_FALSE(fs::exists(save + "/callB.json"));
}

TEST_F(EditFixture, MemosNoFileNameCanHoldAndTakenNamesAreRefusedWithNothingRenamed) {
    writeRecord(kName);
    writeWav("12345-20261214120000_20261214120000_12345_201__STEREO_taken.wav");
    const auto before = namesIn(save);
    struct Case {
        std::string memo;
        const char* says;
    } cases[] = {
        {"a/b", "「/」"},
        {"..", "「/」"},
        {std::string("a\x01"), "制御文字"},
        {longMemo(33), "64 バイト"},
        {"\xff\xfe", "「/」"}, // not UTF-8 that Shift-JIS can hold
        {"taken", "名前を変更できませんでした"},
    };
    for (const auto& c : cases) {
        EditResult r = setCallMemo(folder, kName, c.memo);
        EXPECT_NE(r.error.find(c.says), std::string::npos) << c.memo << ": " << r.error;
        EXPECT_EQ(r.newName, kName) << c.memo;
        EXPECT_EQ(namesIn(save), before) << c.memo;
    }
    // A share's names hold none of \ : * ? " < > |; a local folder's may.
    EXPECT_TRUE(memoFitsAFileName("a:b", false));
    EXPECT_FALSE(memoFitsAFileName("a:b", true));
    EXPECT_NE(memoRefusal(true).find("「:」"), std::string::npos);
}

// What the memo's rule takes the record's rule reads: a memo never leaves its call with a record
// that is refused. "見積\50000" is what the ¥ key of a Japanese keyboard types.
TEST_F(EditFixture, EveryMemoTheRuleTakesGivesANameTheRecordIsReadBy) {
    const std::string yen = "見積\\50000";
    struct Case {
        std::string memo;
        bool local, share; // whether it fits a local folder's names, a share's
    } cases[] = {
        {yen, true, false},       {"a:b", true, false},    {"至急*?", true, false},
        {"\"<>|", true, false},   {"お客様A", true, true}, {"", true, true},
        {"a/b", false, false},    {"..", false, false},    {".", false, false},
        {"a\x01b", false, false}, {"a\x7f", false, false}, {longMemo(33), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memo);
        EXPECT_EQ(memoFitsAFileName(c.memo, false), c.local);
        EXPECT_EQ(memoFitsAFileName(c.memo, true), c.share);
        const std::string named = nameWithMemo(kName, c.memo);
        for (bool onShare : {false, true}) {
            if (!memoFitsAFileName(c.memo, onShare))
                continue;
            CallRecord r;
            r.file = named;
            r.memo = c.memo;
            const ParsedRecord parsed = parseCallRecord(toJson(r), named);
            EXPECT_TRUE(parsed.record) << parsed.error;
            EXPECT_TRUE(fitsAFileName(named, onShare));
        }
    }

    // Locally the memo is taken, and the call keeps everything its record says.
    writeRecord(kName);
    EditResult r = setCallMemo(folder, kName, yen);
    ASSERT_EQ(r.error, "");
    const std::string named = nameWithMemo(kName, yen);
    EXPECT_EQ(r.newName, named);
    std::optional<CallRecord> record = recordOf(named);
    ASSERT_TRUE(record) << slurp(save + "/" + recordNameFor(named));
    EXPECT_EQ(record->memo, yen);
    EXPECT_EQ(record->talkFarMs, 300);
    ASSERT_EQ(setCallProtected(folder, named, true).error, "");
    EXPECT_TRUE(recordOf(named)->isProtected);
    // A share's names cannot hold it: refused there with the words that say so.
    EXPECT_NE(memoRefusal(true).find("「\\」"), std::string::npos);
}

// An earlier version took "見積\50000" and wrote a record naming the new file, which it could
// then not read: the record is its file's own, and is read again.
TEST_F(EditFixture, ARecordAnEarlierVersionCouldNotReadIsReadAgainAndEditedAsAnyOther) {
    const std::string named =
        "12345-20261214120000_20261214120000_12345_201__STEREO_見積\\50000.wav";
    fs::remove(save + "/" + kName);
    writeWav(named);
    std::ofstream(save + "/" + recordNameFor(named))
        << R"({"schema": 1, "file": ")"
        << "12345-20261214120000_20261214120000_12345_201"
        << R"(__STEREO_見積\\50000.wav", "format": "wav", "start": "2026-12-14T11:59:55.000+09:00",
  "end": "2026-12-14T12:00:00.500+09:00", "duration_ms": 500, "extension": "00201",
  "serial": "12345", "pc": "desk-7", "memo": "見積\\50000",
  "segments": {"far": [[0, 300]], "near": [[300, 450]]}, "talk_ms": {"far": 300, "near": 150},
  "protected": false})";
    const ParsedRecord parsed = parseCallRecord(slurp(save + "/" + recordNameFor(named)), named);
    ASSERT_TRUE(parsed.record) << parsed.error;
    EXPECT_EQ(parsed.record->pc, "desk-7");
    EXPECT_EQ(parsed.record->extension, "00201");
    EXPECT_EQ(parsed.record->talkNearMs, 150);
    ASSERT_EQ(setCallProtected(folder, named, true).error, "");
    EXPECT_TRUE(recordOf(named)->isProtected);
    // A later memo takes the record along, protection and all.
    const EditResult r = setCallMemo(folder, named, "見積");
    ASSERT_EQ(r.error, "");
    const std::optional<CallRecord> moved = recordOf(r.newName);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->isProtected);
    EXPECT_EQ(moved->pc, "desk-7");
    EXPECT_EQ(namesIn(save), (std::vector<std::string>{recordNameFor(r.newName), r.newName}));
}

TEST_F(EditFixture, ProtectionIsSetInTheRecordAndRefusedForACallWithoutOne) {
    writeRecord(kName);
    ASSERT_EQ(setCallProtected(folder, kName, true).error, "");
    EXPECT_TRUE(recordOf(kName)->isProtected);
    ASSERT_EQ(setCallProtected(folder, kName, false).error, "");
    EXPECT_FALSE(recordOf(kName)->isProtected);

    writeWav("call.wav");
    EXPECT_NE(setCallProtected(folder, "call.wav", true).error.find("記録がない"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(save + "/call.json"));
    // A record that is refused is left as it is.
    std::ofstream(save + "/call.json") << "{\"file\": \"../elsewhere.wav\"";
    EXPECT_NE(setCallProtected(folder, "call.wav", true).error, "");
    EXPECT_EQ(slurp(save + "/call.json"), "{\"file\": \"../elsewhere.wav\"");
}

TEST_F(EditFixture, AMemoIsRefusedWhileTheRecordCannotBeReadAndTheCallKeepsItsRecord) {
    writeRecord(kName, true);
    const std::string record = slurp(save + "/" + recordNameFor(kName));
    // The share does not answer when the record is read: taken for no record, the WAV would go
    // without it, and with it its protection.
    FlakyFolder flaky(folder);
    flaky.failing = "read";
    EditResult r = setCallMemo(flaky, kName, "お客様A");
    EXPECT_NE(r.error.find("記録（" + recordNameFor(kName) + "）を読めません"), std::string::npos)
        << r.error;
    EXPECT_NE(r.error.find("Connection timed out"), std::string::npos) << r.error;
    EXPECT_EQ(r.newName, kName);
    EXPECT_EQ(namesIn(save), (std::vector<std::string>{recordNameFor(kName), kName}));
    EXPECT_EQ(slurp(save + "/" + recordNameFor(kName)), record);
    flaky.failing = "read";
    EXPECT_NE(setCallProtected(flaky, kName, false).error.find("読めない"), std::string::npos);
    EXPECT_TRUE(recordOf(kName)->isProtected);

    // Something in the record's place that cannot be read as a file (a folder): the same.
    writeWav("call.wav");
    fs::create_directory(save + "/call.json");
    r = setCallMemo(folder, "call.wav", "B");
    EXPECT_NE(r.error.find("を読めません"), std::string::npos) << r.error;
    EXPECT_EQ(r.newName, "call.wav");
    EXPECT_TRUE(fs::exists(save + "/call.wav"));
    EXPECT_TRUE(fs::is_directory(save + "/call.json"));
    EXPECT_FALSE(fs::exists(save + "/callB.wav"));
}

TEST_F(EditFixture, AStepThatFailsAfterTheWavsRenamePutsTheWavBackBesideItsRecord) {
    const std::string named = "12345-20261214120000_20261214120000_12345_201__STEREO_お客様A.wav";
    struct Case {
        const char* failing;
        bool recordKept; // a record the parser takes; else one it refuses, moved as it is
    } cases[] = {{"replace", true}, {"remove", true}, {"rename 2", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        fs::remove_all(save);
        fs::create_directories(save);
        writeWav(kName);
        if (c.recordKept)
            writeRecord(kName, true);
        else
            std::ofstream(save + "/" + recordNameFor(kName)) << "{\"protected\": true";
        const std::string record = slurp(save + "/" + recordNameFor(kName));
        FlakyFolder flaky(folder);
        flaky.failing = c.failing;
        EditResult r = setCallMemo(flaky, kName, "お客様A");
        EXPECT_NE(r.error.find("の記録を移せませんでした"), std::string::npos) << r.error;
        EXPECT_EQ(r.newName, kName);
        EXPECT_EQ(namesIn(save), (std::vector<std::string>{recordNameFor(kName), kName}));
        EXPECT_EQ(slurp(save + "/" + recordNameFor(kName)), record);
        // Once the folder answers again, the memo goes through with the record.
        r = setCallMemo(folder, kName, "お客様A");
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(namesIn(save), (std::vector<std::string>{recordNameFor(named), named}));
        if (c.recordKept) {
            EXPECT_TRUE(recordOf(named)->isProtected);
        }
    }
}

// A killed conversion can leave the WAV beside the Opus its record names: a memo renames both,
// so that the WAV is not left without its record as a call of its own; a step that fails puts
// every file back.
TEST_F(EditFixture, AMemoOnACallWithItsWavBesideItsConversionRenamesBoth) {
    const std::string stem = kName.substr(0, kName.size() - 4);
    const std::string opus = stem + ".opus";
    fs::copy_file(save + "/" + kName, save + "/" + opus);
    writeRecord(opus);
    const std::vector<std::string> before = namesIn(save);
    for (const char* failing : {"rename 2", "replace", "remove"}) {
        SCOPED_TRACE(failing);
        FlakyFolder flaky(folder);
        flaky.failing = failing;
        EXPECT_NE(setCallMemo(flaky, opus, "至急").error, "");
        EXPECT_EQ(namesIn(save), before);
    }
    const EditResult r = setCallMemo(folder, opus, "至急");
    ASSERT_EQ(r.error, "");
    const std::string named = stem + "至急";
    EXPECT_EQ(r.newName, named + ".opus");
    EXPECT_EQ(namesIn(save),
              (std::vector<std::string>{named + ".json", named + ".opus", named + ".wav"}));
    EXPECT_EQ(recordOf(named + ".opus")->memo, "至急");

    CallIndex index;
    ASSERT_EQ(index.open(dir / "index.sqlite"), "");
    ASSERT_TRUE(index.rescan(folder, false).ok);
    const CallList list = CallList::load(index, {folder.key()});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, named + ".opus");
}

TEST_F(EditFixture, AMemoWaitsWhileTheOutboxStillHoldsTheCallsRecord) {
    // `save` stands for the share the outbox delivers to; kName has arrived there.
    writeRecord(kName, true);
    fs::remove(save + "/" + recordNameFor(kName)); // its record has not
    const std::string stem = kName.substr(0, kName.size() - 4);
    const std::string numbered = stem + "(2).wav"; // the share had kName already
    const std::string outboxDir = dir / "outbox";
    fs::create_directories(outboxDir);
    delivery::Outbox outbox(outboxDir);
    struct Case {
        const char* what;
        std::string onShare;
        std::vector<std::string> inOutbox;
    } cases[] = {
        {"the record staged for the share", kName, {"." + stem + ".json"}},
        {"the recording being delivered", kName, {kName, stem + ".json"}},
        {"delivered under a numbered name", numbered, {kName, stem + ".json"}},
        {"the record of a numbered name staged", numbered, {"." + stem + "(2).json"}},
        {"a memo from the main window queued", kName, {"." + kName + ".rename"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.onShare != kName && !fs::exists(save + "/" + c.onShare))
            writeWav(c.onShare);
        for (const std::string& f : c.inOutbox)
            std::ofstream(outboxDir + "/" + f)
                << (f.ends_with(".rename") ? "x.wav\n" + kName + "\n" : "{}");
        const auto before = namesIn(save);
        EditResult r = setCallMemo(folder, c.onShare, "お客様A", &outbox);
        EXPECT_NE(r.error.find("しばらくしてから、もう一度登録してください"), std::string::npos)
            << r.error;
        EXPECT_EQ(r.newName, c.onShare);
        EXPECT_EQ(namesIn(save), before);
        for (const std::string& f : c.inOutbox)
            fs::remove(outboxDir + "/" + f);
    }

    // The record is staged while the WAV is being renamed: the WAV goes back.
    FlakyFolder flaky(folder);
    flaky.before = [&](const std::string& step) {
        if (step == "rename 2") // putting it back
            return;
        if (step == "rename 1")
            std::ofstream(outboxDir + "/." + stem + ".json") << "{}";
    };
    const auto before = namesIn(save);
    EditResult r = setCallMemo(flaky, kName, "お客様A", &outbox);
    EXPECT_NE(r.error.find("しばらくしてから"), std::string::npos) << r.error;
    EXPECT_EQ(r.newName, kName);
    EXPECT_EQ(namesIn(save), before);

    // Once the record is on the share, the memo takes it along.
    fs::remove(outboxDir + "/." + stem + ".json");
    writeRecord(kName, true);
    r = setCallMemo(folder, kName, "お客様A", &outbox);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(recordOf(r.newName)->isProtected);
    EXPECT_FALSE(fs::exists(save + "/" + recordNameFor(kName)));
}

// Each memo and 保護 that changes a call is a `renamed` line of the PC's ledger, with the record's
// digest as the record now is, and the ledger is then in the save folder too.
struct LedgerEditFixture : EditFixture {
    std::string recordDigest(const std::string& wav) {
        return textDigest(slurp(save + "/" + recordNameFor(wav)));
    }
    test::TempDir config;
    LedgerPlaces places{config / "ledger", "office-pc"};
    CallLedger ledger{places};
};

TEST_F(LedgerEditFixture, EachMemoAndProtectionThatChangesACallIsARenamedLineAndPublished) {
    writeRecord(kName);
    writeWav("call.wav"); // without a record
    const std::string named = nameWithMemo(kName, "お客様A");
    struct Edit {
        const char* label;
        std::function<EditResult()> run;
        std::string from, to, by;
        bool withRecord; // the line names the record and its digest
    };
    const std::vector<Edit> edits = {
        {"a memo", [&] { return setCallMemo(folder, kName, "お客様A", nullptr, &ledger); }, kName,
         named, "memo", true},
        {"保護 on", [&] { return setCallProtected(folder, named, true, &ledger); }, named, named,
         "protect", true},
        {"保護 off", [&] { return setCallProtected(folder, named, false, &ledger); }, named, named,
         "protect", true},
        {"the memo taken away", [&] { return setCallMemo(folder, named, "", nullptr, &ledger); },
         named, kName, "memo", true},
        {"a memo of a call without a record",
         [&] { return setCallMemo(folder, "call.wav", "B", nullptr, &ledger); }, "call.wav",
         "callB.wav", "memo", false},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.label);
        const EditResult r = e.run();
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.ledgerError, "");
        EXPECT_TRUE(r.written);
        const std::vector<nlohmann::json> renamed =
            test::linesOf(test::checkedLedger(places), ledger_event::kRenamed);
        ASSERT_FALSE(renamed.empty());
        const nlohmann::json& line = renamed.back();
        EXPECT_EQ(line["from"], e.from);
        EXPECT_EQ(line["to"], e.to);
        EXPECT_EQ(line["by"], e.by);
        EXPECT_EQ(line["record"], e.withRecord ? recordNameFor(e.to) : "");
        EXPECT_EQ(line["record_sha256"], e.withRecord ? recordDigest(e.to) : "");
        test::expectPublished(places, save);
    }

    // What changes nothing, and what is refused, says nothing.
    EXPECT_EQ(setCallMemo(folder, kName, "", nullptr, &ledger).error, "");
    EXPECT_EQ(setCallProtected(folder, kName, false, &ledger).error, "");
    EXPECT_NE(setCallMemo(folder, kName, "a/b", nullptr, &ledger).error, "");
    EXPECT_NE(setCallProtected(folder, "callB.wav", true, &ledger).error, "");
    const std::vector<LedgerLine> lines = test::checkedLedger(places);
    EXPECT_EQ(test::linesOf(lines, ledger_event::kRenamed).size(), edits.size());
    EXPECT_EQ(lines.size(), edits.size() + 1); // and the key
    // The folder's calls are what they were without the ledger beside them.
    CallIndex index;
    ASSERT_EQ(index.open(":memory:"), "");
    ASSERT_EQ(index.rescan(folder, false).error, "");
    EXPECT_EQ(index.query({folder.key()}).size(), 2u);
}

// A ledger that cannot be written leaves the person's change as it is: the change is what the
// office wants kept, and the ledger's check then reports the call, which is what happened. The
// person is told.
TEST_F(LedgerEditFixture, AChangeTheLedgerCannotTakeStandsAndIsSaid) {
    writeRecord(kName);
    test::writeFile(config / "file", "not a folder");
    CallLedger nowhere({config / "file/ledger", "office-pc"});
    EditResult r = setCallMemo(folder, kName, "お客様A", nullptr, &nowhere);
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(r.written);
    EXPECT_NE(r.ledgerError.find("台帳"), std::string::npos) << r.ledgerError;
    const std::string named = nameWithMemo(kName, "お客様A");
    EXPECT_EQ(r.newName, named);
    EXPECT_EQ(namesIn(save), (std::vector<std::string>{recordNameFor(named), named}));
    r = setCallProtected(folder, named, true, &nowhere);
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(r.written);
    EXPECT_TRUE(recordOf(named)->isProtected);
}

// A folder that cannot take the ledger's copy: the line is in the PC's ledger, the person is told,
// and the next change that reaches the folder brings the copy up to date.
TEST_F(LedgerEditFixture, ACopyTheFolderCannotTakeIsCaughtUpByTheNextChange) {
    writeRecord(kName);
    test::ForwardingFolder noCopies(folder); // no subfolders
    EditResult r = setCallMemo(noCopies, kName, "お客様A", nullptr, &ledger);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.written);
    EXPECT_NE(r.ledgerError.find("写せません"), std::string::npos) << r.ledgerError;
    EXPECT_FALSE(fs::exists(save + "/.telq"));
    r = setCallProtected(folder, r.newName, true, &ledger);
    EXPECT_EQ(r.ledgerError, "");
    EXPECT_EQ(test::linesOf(test::checkedLedger(places), ledger_event::kRenamed).size(), 2u);
    test::expectPublished(places, save);
}

} // namespace
} // namespace telq::archive
