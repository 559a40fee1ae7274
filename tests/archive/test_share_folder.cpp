// The archive's folder on a share, against a throw-away smbd: what the call index and the calls
// window do there (list, read, rename, replace, remove, rescan) seen from the server's side.
#include "archive/CallEdit.h"
#include "archive/CallIndex.h"
#include "archive/CallRecord.h"
#include "archive/Folder.h"
#include "archive/SmbFolder.h"
#include "support/LedgerCheck.h"
#include "support/SambaServer.h"
#include "support/WavBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

// libsmbclient keeps a few talloc blocks for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this function up by name and reads one suppression per line; "leak:"
    // drops each report whose stack has a frame matching the text, so leaks elsewhere are still
    // reported.
    return "leak:libtalloc.so\n";
}

namespace telq::archive {
namespace {

namespace fs = std::filesystem;
using test::SambaServer;

// One server serves the whole suite, while each test gets its own `dir` and an emptied "office"
// folder. Tests act through a Folder and check the result with plain file calls on the directory
// that the server exports, so a wrong answer from the share code cannot confirm itself.
class ShareFolder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without a usable smbd the pointer stays null, which is what SetUp tests before it skips.
        if (SambaServer::unavailable().empty())
            server = new SambaServer;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (!server)
            GTEST_SKIP() << SambaServer::unavailable();
        ::setenv("TZ", "Asia/Tokyo", 1);
        ::tzset();
        // The server outlives a single test, so files left by the one before would turn up in
        // listings, rescans and the final directory checks.
        fs::remove_all(server->sharePath("office"));
        fs::create_directories(server->sharePath("office"));
        writeCredentials(SambaServer::kPassword);
    }
    // The mode is set by chmod after the write, so the umask has no say in it. Calling this again
    // overwrites the file, which is how a test changes the password or the permissions midway.
    void writeCredentials(const std::string& password, mode_t mode = 0600) {
        test::writeFile(dir / "telq-recorder.credentials",
                        "username=" + server->user() + "\npassword=" + password + "\n");
        ::chmod((dir / "telq-recorder.credentials").c_str(), mode);
    }
    // A failure here is a non-fatal EXPECT and gives back null, so callers must ASSERT the pointer
    // before using it. Success doesn't mean that the server accepted anything: a wrong password or
    // a missing folder shows up at the first list().
    std::unique_ptr<Folder> open(const std::string& location) {
        OpenedFolder opened = openFolder(location, dir / "telq-recorder.ini");
        EXPECT_TRUE(opened.folder) << opened.error;
        return std::move(opened.folder);
    }
    // The path on this machine's disk, which bypasses the share. An empty name gives the folder
    // itself with a trailing slash, as the LocalFolder below uses it.
    static std::string onServer(const std::string& name) {
        return server->sharePath("office/" + name);
    }
    static void put(const std::string& name, const std::string& bytes) {
        test::writeFile(onServer(name), bytes);
    }
    static void put(const std::string& name, const test::Bytes& bytes) {
        put(name, std::string(bytes.begin(), bytes.end()));
    }

    static SambaServer* server;
    test::TempDir dir;
};

SambaServer* ShareFolder::server = nullptr;

// The share's folder, with the server made to stop answering during one step (and answer again
// after it), as a share on a network that drops does.
class StallingFolder : public SmbFolder {
public:
    using SmbFolder::SmbFolder;
    std::string stallAt; // "read" or "replace"
    // Both must be set before stallAt names a step: calling an empty std::function throws, and
    // resume is called from a destructor, where a throw ends the process.
    std::function<void()> stall, resume;

    ReadOutcome readOrMissing(const std::string& name, std::size_t maxBytes, std::string& out,
                              std::string& error) override {
        // The guard is declared ahead of the base call and destroyed after it, so the server is
        // silent for the whole read and answers again by the time the caller sees the outcome.
        Stall s(*this, "read");
        return SmbFolder::readOrMissing(name, maxBytes, out, error);
    }
    bool replace(const std::string& name, const std::string& bytes, std::string& error) override {
        Stall s(*this, "replace");
        return SmbFolder::replace(name, bytes, error);
    }

private:
    // Ties stall and resume to a scope, so each stall is matched by a resume on every way out of
    // the step.
    struct Stall {
        // The match is decided once and kept in `on`, so the destructor acts on the same decision.
        // An empty stallAt matches neither step and leaves the calls untouched.
        Stall(StallingFolder& f, const char* step) : on(f.stallAt == step), folder(f) {
            if (on)
                folder.stall();
        }
        ~Stall() {
            if (on)
                folder.resume();
        }
        bool on;
        StallingFolder& folder;
    };
};

TEST_F(ShareFolder, ListsReadsRenamesReplacesAndRemovesAsTheServerSeesIt) {
    // The backslash form of the address names the same folder.
    auto folder = open("\\\\127.0.0.1:" + std::to_string(server->port()) + "\\calls\\office");
    ASSERT_TRUE(folder);
    // The key is the URL form even though the folder was opened by its backslash address, so both
    // spellings lead to one key.
    EXPECT_EQ(folder->key(), server->url("calls/office"));
    EXPECT_EQ(folder->localPath("a.wav"), "");
    put("a.wav", std::string(5000, 'a'));
    put("お客様 #1 100%.json", "{}");
    put(".hidden.wav", "x");
    // A directory with a .wav name shows that entries are left out by their type, not by their
    // extension.
    fs::create_directories(onServer("sub.wav"));

    std::vector<FolderEntry> entries;
    std::string error;
    ASSERT_TRUE(folder->list(entries, error)) << error;
    // The test relies on no listing order. std::string compares bytes as unsigned, so "a.wav"
    // (0x61) comes before the Japanese name (0xE3).
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 2u) << "no hidden files, no folders";
    EXPECT_EQ(entries[0].name, "a.wav");
    EXPECT_EQ(entries[0].size, 5000u);
    struct stat st {};
    ::stat(onServer("a.wav").c_str(), &st);
    // Whole seconds are compared; the fraction that the server's disk keeps is left out.
    EXPECT_EQ(entries[0].mtime, st.st_mtim.tv_sec);
    EXPECT_EQ(entries[1].name, "お客様 #1 100%.json");

    std::string bytes;
    // A file longer than the limit is no error: 100 of the 5000 bytes come back and the read
    // succeeds.
    ASSERT_TRUE(folder->read("a.wav", 100, bytes));
    EXPECT_EQ(bytes, std::string(100, 'a')) << "the first bytes only";
    ASSERT_TRUE(folder->read("お客様 #1 100%.json", 1 << 20, bytes));
    // Also shows that the buffer is overwritten, not appended to: it still held the 100 letters of
    // the read before.
    EXPECT_EQ(bytes, "{}");
    EXPECT_FALSE(folder->read("missing.json", 100, bytes));

    // A rename never replaces: the other file keeps its bytes.
    EXPECT_FALSE(folder->rename("a.wav", "お客様 #1 100%.json", error));
    EXPECT_EQ(test::readFile(onServer("お客様 #1 100%.json")), "{}");
    EXPECT_EQ(test::readFile(onServer("a.wav")).size(), 5000u);
    ASSERT_TRUE(folder->rename("a.wav", "a 見積.wav", error)) << error;
    EXPECT_FALSE(fs::exists(onServer("a.wav")));
    EXPECT_EQ(test::readFile(onServer("a 見積.wav")).size(), 5000u);

    // Names a share cannot hold are refused before anything is renamed.
    for (const char* bad : {"a?.wav", "a:b.wav", "x*.wav", "<y>.wav", "p|q.wav", "back\\slash.wav",
                            "\"q\".wav", "tab\t.wav", "..", "sub/a.wav", ""}) {
        SCOPED_TRACE(bad);
        // Cleared each round, so the message found below can't be left over from the name before.
        error.clear();
        EXPECT_FALSE(folder->rename("a 見積.wav", bad, error));
        EXPECT_NE(error.find("cannot hold"), std::string::npos) << error;
        EXPECT_FALSE(folder->replace(bad, "{}", error));
    }
    EXPECT_EQ(test::readFile(onServer("a 見積.wav")).size(), 5000u);

    // A whole replace, over a file and of a new one; no temporary file is left.
    ASSERT_TRUE(folder->replace("お客様 #1 100%.json", "{\"memo\": \"new\"}", error)) << error;
    EXPECT_EQ(test::readFile(onServer("お客様 #1 100%.json")), "{\"memo\": \"new\"}");
    ASSERT_TRUE(folder->replace("b.json", "[]", error)) << error;
    EXPECT_EQ(test::readFile(onServer("b.json")), "[]");

    ASSERT_TRUE(folder->remove("b.json", error)) << error;
    EXPECT_FALSE(fs::exists(onServer("b.json")));
    EXPECT_FALSE(folder->remove("b.json", error)) << "a missing file is an error";
    // Read from the disk and not through list(), which leaves out hidden files and so could not
    // show a leftover one.
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(server->sharePath("office")))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".hidden.wav", "a 見積.wav", "sub.wav",
                                              "お客様 #1 100%.json"}));
}

TEST_F(ShareFolder, APartOfAFileIsReadFromItsOffsetOnTheShareAndLocallyAlike) {
    std::string bytes(200000, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes, so a read from a wrong
    // offset shows. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 modulo 256.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    put("long.wav", bytes);
    auto share = open(server->url("calls/office"));
    ASSERT_TRUE(share);
    // The same directory that the server exports, so both folders read the very same file and must
    // agree case by case.
    LocalFolder local(onServer(""));
    struct Case {
        std::uint64_t offset;
        std::size_t length;
        std::size_t expected;
    };
    for (Folder* folder : {static_cast<Folder*>(share.get()), static_cast<Folder*>(&local)}) {
        // The file has 200000 bytes, so 100000 from 150000 is cut to 50000 and 10 from 199999 to
        // 1. Starting at the end or beyond it succeeds with no bytes.
        for (const Case& c : {Case{0, 2, 2}, Case{150000, 100000, 50000}, Case{199999, 10, 1},
                              Case{200000, 10, 0}, Case{900000, 10, 0}}) {
            // Old content makes the empty cases count: `out` must be cleared even when nothing is
            // read.
            std::string out = "old";
            std::uint64_t size = 0;
            std::string error;
            ASSERT_TRUE(folder->readAt("long.wav", c.offset, c.length, out, size, error)) << error;
            // The size is that of the whole file, whatever part was asked for, also when the
            // offset lies past the end.
            EXPECT_EQ(size, bytes.size());
            ASSERT_EQ(out.size(), c.expected) << folder->key() << " at " << c.offset;
            // substr throws for a start beyond the string's size, so 900000 is clamped to 200000,
            // where it gives an empty string.
            EXPECT_EQ(out, bytes.substr(std::min<std::size_t>(c.offset, bytes.size()), c.expected));
        }
        std::string out;
        std::uint64_t size = 0;
        std::string error;
        EXPECT_FALSE(folder->readAt("missing.wav", 0, 10, out, size, error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(folder->readAt("../long.wav", 0, 10, out, size, error));
    }
}

TEST_F(ShareFolder, ARefusedOrWrongPasswordAndAMissingFolderSayWhyWithoutThePassword) {
    writeCredentials("Wrong-pw-77");
    auto folder = open(server->url("calls/office"));
    ASSERT_TRUE(folder);
    std::vector<FolderEntry> entries;
    std::string error;
    EXPECT_FALSE(folder->list(entries, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("Wrong-pw-77"), std::string::npos) << error;

    // The password is right this time; the file mode alone, readable by group and others, causes
    // the refusal. It comes from openFolder itself, before any listing.
    writeCredentials(SambaServer::kPassword, 0644);
    OpenedFolder refused = openFolder(server->url("calls/office"), dir / "telq-recorder.ini");
    EXPECT_FALSE(refused.folder);
    EXPECT_NE(refused.error.find("他のユーザーから読める"), std::string::npos) << refused.error;
    EXPECT_EQ(refused.error.find(SambaServer::kPassword), std::string::npos);

    // Back to the right password with mode 0600, so that the missing folder is what makes the next
    // listing fail.
    writeCredentials(SambaServer::kPassword);
    auto missing = open(server->url("calls/nowhere"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->list(entries, error));
    EXPECT_NE(error.find(server->url("calls/nowhere")), std::string::npos) << error;
}

TEST_F(ShareFolder, ARescanThroughTheShareReadsOnlyWhatChanged) {
    auto record = [](const std::string& wav, const std::string& memo, bool isProtected) {
        CallRecord r;
        r.file = wav;
        r.start = "2026-12-14T10:00:00.000+09:00";
        r.durationMs = 1000;
        r.startedBy = "voice";
        r.endedBy = "silence";
        r.extension = "201";
        r.memo = memo;
        r.isProtected = isProtected;
        return toJson(r);
    };
    // 32000 samples make a header duration of 1000 ms, the value expected for `b` at the end.
    const test::Bytes second = test::wavBytes(test::samples(32000));
    const std::string a = "12345-20261214100000_20261214100000_12345_201__STEREO_.wav";
    const std::string b = "12345-20261214110000_20261214110000_12345_202__STEREO_.wav";
    const std::string c = "12345-20261214120000_20261214120000_12345_203__STEREO_.wav";
    for (const std::string& name : {a, b, c})
        put(name, second);
    // `b` and `c` get no record, so what the index knows of their length has to come from the WAV
    // header.
    put(recordNameFor(a), record(a, "田中様", false));

    CallIndex index;
    ASSERT_EQ(index.open(dir / "index.sqlite"), "");
    auto folder = open(server->url("calls/office"));
    ASSERT_TRUE(folder);
    RescanResult first = index.rescan(*folder, false);
    ASSERT_TRUE(first.ok) << first.error;
    // Calls are counted, not files: the folder holds three WAVs and one record.
    EXPECT_EQ(first.read, 3);
    RescanResult same = index.rescan(*folder, false);
    EXPECT_EQ(same.read, 0);
    EXPECT_EQ(same.unchanged, 3);

    // The calls window protects a call through the folder; another one goes.
    std::string error;
    // The WAV of `a` isn't touched; a new record beside it must be enough to have the call read
    // again.
    ASSERT_TRUE(folder->replace(recordNameFor(a), record(a, "田中様", true), error)) << error;
    ASSERT_TRUE(folder->remove(c, error)) << error;
    RescanResult changed = index.rescan(*folder, false);
    // The three calls split into one each: `a` read for its new record, `c` removed, `b`
    // unchanged.
    EXPECT_EQ(changed.read, 1);
    EXPECT_EQ(changed.removed, 1);
    EXPECT_EQ(changed.unchanged, 1);
    auto calls = index.query({folder->key()});
    ASSERT_EQ(calls.size(), 2u);
    // The later call comes first: `b` is from 11:00 and `a` from 10:00.
    EXPECT_EQ(calls[0].name, b);
    EXPECT_EQ(calls[0].durationMs, 1000) << "from its header, read through the share";
    EXPECT_EQ(calls[1].memo, "田中様");
    EXPECT_TRUE(calls[1].isProtected);
}

TEST_F(ShareFolder, AMemoOnAShareThatStopsAnsweringLeavesTheCallWithItsRecordAndProtection) {
    const std::string name = "12345-20261214120000_20261214120000_12345_201__STEREO_.wav";
    const std::string record = recordNameFor(name);
    put(name, test::wavBytes(test::samples(16000)));
    CallRecord r;
    r.file = name;
    r.start = "2026-12-14T12:00:00.000+09:00";
    r.end = "2026-12-14T12:00:00.500+09:00";
    r.durationMs = 500;
    r.startedBy = "voice";
    r.endedBy = "silence";
    r.isProtected = true;
    put(record, toJson(r));
    // The exact bytes are kept, so that the failed edits can be shown to leave the record as it
    // was, not merely equal in its fields.
    const std::string json = test::readFile(onServer(record));

    auto where = delivery::parseSaveLocation(server->url("calls/office"));
    ASSERT_TRUE(where);
    StallingFolder share(*where, delivery::Credentials{server->user(), SambaServer::kPassword, {}},
                         std::chrono::milliseconds(1500));
    share.stall = [] { server->freeze(); };
    share.resume = [] { server->thaw(); };
    std::string out, error;
    // With stallAt still empty the server answers, and an absent file is Missing. The edits depend
    // on telling this apart from a read that failed: a call without a record may be renamed alone,
    // one whose record can't be read may not.
    EXPECT_EQ(share.readOrMissing("missing.json", 100, out, error), ReadOutcome::Missing) << error;

    // The record cannot be read (no answer): the memo is refused, nothing renamed.
    const LedgerPlaces places{dir / "ledger", "office-pc"};
    CallLedger ledger(places);
    share.stallAt = "read";
    EditResult edit = setCallMemo(share, name, "お客様A", nullptr, &ledger);
    EXPECT_NE(edit.error.find("を読めません"), std::string::npos) << edit.error;
    EXPECT_EQ(edit.newName, name);
    // The WAV was renamed, then the server stopped answering as the record was written: the WAV
    // is put back once it answers again.
    share.stallAt = "replace";
    // The guard thaws the server as the failed replace returns, so the rename that puts the WAV
    // back finds it answering.
    edit = setCallMemo(share, name, "お客様A", nullptr, &ledger);
    EXPECT_NE(edit.error.find("の記録を移せませんでした"), std::string::npos) << edit.error;
    EXPECT_EQ(edit.newName, name);
    for (const std::string& n : {name, record})
        EXPECT_TRUE(fs::exists(onServer(n))) << n;
    EXPECT_EQ(test::readFile(onServer(record)), json);
    EXPECT_FALSE(fs::exists(onServer(nameWithMemo(name, "お客様A"))));
    // The new name must have no record either, or a half-done move would leave a record without
    // its WAV.
    EXPECT_FALSE(fs::exists(onServer(recordNameFor(nameWithMemo(name, "お客様A")))));

    // Answering again, the memo takes the record along, protection and all.
    share.stallAt.clear();
    edit = setCallMemo(share, name, "お客様A", nullptr, &ledger);
    ASSERT_EQ(edit.error, "");
    const auto moved =
        parseCallRecord(test::readFile(onServer(recordNameFor(edit.newName))), edit.newName);
    ASSERT_TRUE(moved.record);
    EXPECT_TRUE(moved.record->isProtected);
    EXPECT_EQ(moved.record->memo, "お客様A");
    EXPECT_FALSE(fs::exists(onServer(record)));
    // Only the memo that was done is in the ledger, and the share has the ledger's copy.
    EXPECT_EQ(edit.ledgerError, "");
    // Three edits were tried with the same ledger, two of which failed and must have left no
    // rename entry.
    const std::vector<nlohmann::json> renamed =
        test::linesOf(test::checkedLedger(places), ledger_event::kRenamed);
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0]["from"], name);
    EXPECT_EQ(renamed[0]["to"], edit.newName);
    // The digest is of the record as it lies on the share after the move, under its new name and
    // with the memo in it.
    EXPECT_EQ(renamed[0]["record_sha256"],
              textDigest(test::readFile(onServer(recordNameFor(edit.newName)))));
    test::expectPublished(places, server->sharePath("office"));
}

} // namespace
} // namespace telq::archive
