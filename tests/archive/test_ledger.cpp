// The ledger of a recorder's calls: its key file, its lines signed and chained, the writer's lock
// across processes, a line torn by a crash, the days, and its copy in a save folder (locally and
// on a throw-away smbd).
#include "archive/Ledger.h"
#include "support/FileModes.h"
#include "support/ForwardingFolder.h"
#include "support/SambaServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// libsmbclient keeps a few talloc blocks for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this hook by its plain C name and reads one suppression per line, as
    // type and pattern. A leak with libtalloc.so in its allocation stack is dropped; a leak
    // without it is still reported.
    return "leak:libtalloc.so\n";
}

namespace telq {
namespace {

namespace fs = std::filesystem;
using archive::LedgerDay;
using archive::LedgerKey;
using archive::LedgerLine;
using archive::LedgerPlaces;
using archive::LedgerWriter;
using nlohmann::json;

constexpr std::time_t kDay = 86400;

// Noon of a local day, `days` after today (where the ledger's key line goes).
std::time_t noon(int days = 0) {
    // Noon is well away from midnight, so a clock change of an hour or two cannot push the time
    // into a neighbouring day, and with it into another day file.
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    ::localtime_r(&now, &t);
    // The day may run past the end of the month here: mktime() below normalises it, so 31 January
    // plus 1 becomes 32 January and comes out as 1 February.
    t.tm_mday += days;
    t.tm_hour = 12;
    t.tm_min = t.tm_sec = 0;
    // A negative value lets mktime() work out whether summer time holds on the target day. The
    // flag copied from today would shift the result by an hour when the clocks change in between.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Names the file by the local day of `when`, such as 2027-01-04.jsonl. The first ten characters
// are the date alone, which tests below cut out with substr(0, 10) to compare with a line's time
// or to pass as a day.
std::string dayFile(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d.jsonl", &local);
    return buf;
}

// A failed read is recorded as a test failure, but the function still returns what it has:
// ASSERT_TRUE cannot be used in a function that returns a value.
std::vector<LedgerDay> readBack(const std::string& dir) {
    archive::LocalFolder folder(dir);
    std::vector<LedgerDay> days;
    std::string error;
    EXPECT_TRUE(archive::readLedger(folder, days, error)) << error;
    return days;
}

// Joins the days in the order the reader gave them, so that chainFaults() also checks the link
// from the last line of one day file to the first line of the next.
std::vector<LedgerLine> allLines(const std::vector<LedgerDay>& days) {
    std::vector<LedgerLine> out;
    for (const LedgerDay& d : days)
        out.insert(out.end(), d.lines.begin(), d.lines.end());
    return out;
}

std::vector<std::string> allBad(const std::vector<LedgerDay>& days) {
    std::vector<std::string> out;
    for (const LedgerDay& d : days)
        out.insert(out.end(), d.bad.begin(), d.bad.end());
    return out;
}

// What a reader of the ledger finds wrong with its chain, line by line: a number that does not
// follow, a link to the line before that does not hold, a signature not of `publicKey`.
std::vector<std::string> chainFaults(const std::vector<LedgerLine>& lines,
                                     const std::string& publicKey) {
    std::vector<std::string> faults;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const LedgerLine& l = lines[i];
        const std::string at = "seq " + std::to_string(l.seq) + ": ";
        // The expected number comes from the line actually found before, not from the index, so
        // one gap is one fault. In 1, 2, 3, 5, 6 the 5 is faulted because 4 was expected, while
        // the 6 follows the 5 and passes.
        const std::uint64_t seq = i == 0 ? 1 : lines[i - 1].seq + 1;
        // The digest is taken over the earlier line's text exactly as read. A change anywhere in
        // that text therefore shows up as a broken link in the line after it, even though that
        // later line is untouched.
        const std::string prev = i == 0 ? "" : archive::lineDigest(lines[i - 1].text);
        if (l.seq != seq)
            faults.push_back(at + "number");
        if (l.prev != prev)
            faults.push_back(at + "link");
        if (!l.signedBy(publicKey))
            faults.push_back(at + "signature");
    }
    return faults;
}

// Line ends are dropped, and a last line without one is returned like the others. writeLines()
// puts an end on each line again, so the two together give back a file that ended properly.
std::vector<std::string> fileLines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(test::readFile(path));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

void writeLines(const std::string& path, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines)
        text += l + "\n";
    test::writeFile(path, text);
}

// Gives each test its own temporary folder with a ledger for PC-01 in it. Tests write through
// opened() and add(), damage or replace the day files directly on disk, then read them with
// readBack() and check them with chainFaults().
class Ledger : public ::testing::Test {
protected:
    test::TempDir dir;
    // Built from `dir`, so it has to stay declared after it: members are initialised in the order
    // of their declaration.
    LedgerPlaces places{dir / "config/ledger", "PC-01"};

    // The first open of a ledger makes the key and writes a key line as number 1, which is why the
    // first line a test adds is number 2. Opening again with the same key adds no line.
    LedgerWriter opened() {
        LedgerWriter w(places);
        std::string error;
        EXPECT_TRUE(w.open(error)) << error;
        return w;
    }
    // Appends one line and expects success. On failure it returns an empty LedgerLine rather than
    // dereferencing nothing, so the test goes on and reports its later mismatches too. The default
    // time is noon today, worked out anew at each call.
    LedgerLine add(LedgerWriter& w, const json& fields = {{"call", "a.wav"}},
                   std::time_t when = noon(), std::string_view event = "saved") {
        std::string error;
        auto line = w.append(event, fields, error, when);
        EXPECT_TRUE(line) << error;
        return line ? *line : LedgerLine{};
    }
    std::string dayPath(std::time_t when = noon()) const {
        return places.linesDir() + "/" + dayFile(when);
    }
};

// --- The key ---

TEST_F(Ledger, TheKeyFileIsTheOwnersAloneWhateverTheUmaskAndStaysTheKey) {
    // A umask of 0 takes nothing away from the mode a file is created with, and 0777 takes away
    // all of it, even the owner's rights. The modes expected below hold under both only if they
    // are set explicitly and not left to creation.
    for (mode_t umask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0777)}) {
        SCOPED_TRACE(umask);
        test::FileModes modes(0640, umask);
        // A fresh folder for each umask, so that the key file and both folders above it are made
        // under that umask. The number in the name is decimal: 022 gives u18.
        const std::string folder = dir / ("u" + std::to_string(umask));
        const std::string path = folder + "/ledger/PC.key";
        std::string error;
        auto made = LedgerKey::loadOrCreate(path, error);
        ASSERT_TRUE(made) << error;
        EXPECT_EQ(test::modeOf(path), 0600);
        EXPECT_EQ(test::modeOf(folder + "/ledger"), 0700);
        EXPECT_EQ(test::modeOf(folder), 0700);
        auto again = LedgerKey::loadOrCreate(path, error);
        ASSERT_TRUE(again) << error;
        EXPECT_EQ(again->publicKey(), made->publicKey());
        auto loaded = LedgerKey::load(path, error);
        ASSERT_TRUE(loaded) << error;
        EXPECT_EQ(loaded->publicKey(), made->publicKey());
        // Nothing of the making is left beside it.
        EXPECT_EQ(test::filesIn(folder + "/ledger").size(), 1u);
    }
}

TEST_F(Ledger, AKeyFileThatCannotBeReadIsAnErrorAndStaysAsItWas) {
    LedgerKey other = LedgerKey::generate();
    std::string otherText;
    {
        const std::string path = dir / "good.key";
        std::string error;
        ASSERT_TRUE(LedgerKey::loadOrCreate(path, error));
        otherText = test::readFile(path);
    }
    // A secret key whose public half is another's.
    std::string mismatched = otherText;
    // Choosing between two letters makes sure the character really changes, whatever the random
    // key had there, while the length stays the same. Only the content of the key can then give it
    // away.
    mismatched[60] = mismatched[60] == 'A' ? 'B' : 'A';
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"text", "not a key\n"},
        {"cut short", otherText.substr(0, 40) + "\n"},
        {"one character changed", mismatched},
        {"a public key file", archive::publicKeyFileText(other.publicKey())},
        {"too long", std::string(10000, 'A')},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        const std::string path = dir / "bad.key";
        test::writeFile(path, bytes);
        std::string error;
        EXPECT_FALSE(LedgerKey::load(path, error));
        EXPECT_FALSE(error.empty());
        // Emptied so that the next check sees a message set by loadOrCreate() itself and not the
        // one left by load().
        error.clear();
        EXPECT_FALSE(LedgerKey::loadOrCreate(path, error));
        EXPECT_NE(error.find("bad.key"), std::string::npos) << error;
        // loadOrCreate() makes a key only where there is none. Writing a new one over a damaged
        // file would destroy what might still be recovered and change the signer without anyone
        // noticing.
        EXPECT_EQ(test::readFile(path), bytes);
    }
    // A folder where the key should be, and a key that is not there for load().
    fs::create_directories(dir / "folder.key");
    std::string error;
    EXPECT_FALSE(LedgerKey::loadOrCreate(dir / "folder.key", error));
    EXPECT_FALSE(LedgerKey::load(dir / "none.key", error));
    // Unlike loadOrCreate(), load() must not make the missing file.
    EXPECT_FALSE(fs::exists(dir / "none.key"));
}

TEST_F(Ledger, ManyMakingTheKeyAtOnceAllGetTheSameKey) {
    const std::string path = dir / "k/PC.key";
    // One slot per thread, and the slots are read only after the joins, so no lock is needed. A
    // thread that fails leaves its slot empty, which then differs from the keys of those that
    // succeeded.
    std::vector<std::string> keys(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i)
        threads.emplace_back([&, i] {
            std::string error;
            if (auto key = LedgerKey::loadOrCreate(path, error))
                keys[i] = key->publicKey();
        });
    for (auto& t : threads)
        t.join();
    for (const std::string& k : keys)
        EXPECT_EQ(k, keys[0]);
    // If all the threads had failed, the slots would be equal because they were all empty.
    // Comparing them with the key now in the file rules that out, and also shows that the key
    // handed out is the one that was kept.
    std::string error;
    auto key = LedgerKey::load(path, error);
    ASSERT_TRUE(key) << error;
    EXPECT_EQ(key->publicKey(), keys[0]);
}

TEST_F(Ledger, SignaturesAndPublicKeyFiles) {
    const LedgerKey a = LedgerKey::generate();
    const LedgerKey b = LedgerKey::generate();
    const std::string sig = a.sign("message");
    EXPECT_TRUE(archive::verifySignature(a.publicKey(), "message", sig));
    EXPECT_FALSE(archive::verifySignature(a.publicKey(), "messagE", sig));
    EXPECT_FALSE(archive::verifySignature(b.publicKey(), "message", sig));
    EXPECT_FALSE(archive::verifySignature(a.publicKey(), "message", b.sign("message")));
    // Empty or shortened input has to come back as a plain false. An exception thrown for a
    // malformed key or signature would fail the test.
    EXPECT_FALSE(archive::verifySignature(a.publicKey(), "message", ""));
    EXPECT_FALSE(archive::verifySignature("", "message", sig));
    EXPECT_FALSE(archive::verifySignature(a.publicKey(), "message", sig.substr(1)));

    const std::string text = archive::publicKeyFileText(a.publicKey());
    EXPECT_EQ(text, "ed25519 " + a.publicKey() + "\n");
    EXPECT_EQ(archive::parsePublicKeyFile(text), a.publicKey());
    // One departure from the exact form each: nothing at all, no key, no line end, another
    // algorithm's name, a second line, two spaces, and a key four characters short. The parser is
    // strict, so a public key has a single valid file text.
    for (const std::string& bad : std::vector<std::string>{
             "", "ed25519 \n", "ed25519 " + a.publicKey(), "rsa " + a.publicKey() + "\n",
             "ed25519 " + a.publicKey() + "\nmore\n", "ed25519  " + a.publicKey() + "\n",
             "ed25519 " + a.publicKey().substr(4) + "\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(archive::parsePublicKeyFile(bad));
    }
    // The digest of known text.
    EXPECT_EQ(archive::lineDigest("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// --- Lines ---

TEST_F(Ledger, ALineIsItsCommonFieldsThenItsOwnThenItsSignature) {
    const LedgerKey key = LedgerKey::generate();
    const std::string text =
        archive::makeLedgerLine(key, 7, "ab", "2027-01-04T12:35:53.000+09:00", "PC-01", "saved",
                                {{"call", "通話.wav"}, {"bytes", 1234}, {"episode", 0}});
    // rfind() with position 0 looks at the start of the text only, so this is a test for a prefix.
    // The order of the common fields is part of the format and is compared as bytes, not as parsed
    // JSON.
    EXPECT_EQ(text.rfind("{\"seq\":7,\"prev\":\"ab\",\"time\":\"2027-01-04T12:35:53.000+09:00\","
                         "\"pc\":\"PC-01\",\"event\":\"saved\",",
                         0),
              0u)
        << text;
    // A day file holds one ledger line per text line, so a line end inside the JSON would split it
    // in two for the reader.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    std::string error;
    auto line = archive::parseLedgerLine(text, error);
    ASSERT_TRUE(line) << error;
    EXPECT_EQ(line->seq, 7u);
    EXPECT_EQ(line->prev, "ab");
    EXPECT_EQ(line->time, "2027-01-04T12:35:53.000+09:00");
    EXPECT_EQ(line->pc, "PC-01");
    EXPECT_EQ(line->event, "saved");
    EXPECT_EQ(line->fields["call"], "通話.wav");
    EXPECT_EQ(line->fields["bytes"], 1234);
    EXPECT_EQ(line->text, text);
    EXPECT_TRUE(line->signedBy(key.publicKey()));
    // What is signed is the line without its last member, closed again with a brace:
    // {"seq":7,...,"sig":"S"} is signed as {"seq":7,...}. Cutting it from the stored text avoids
    // writing the JSON again, which could give other bytes.
    EXPECT_EQ(line->signedText(), text.substr(0, text.rfind(",\"sig\":")) + "}");
    EXPECT_TRUE(archive::verifySignature(key.publicKey(), line->signedText(), line->sig));

    // A caller's field with a common name would put the same key into the object twice, and
    // readers could disagree on which one counts. It is refused before a line is made.
    for (const char* common : {"seq", "prev", "time", "pc", "event", "sig"}) {
        SCOPED_TRACE(common);
        EXPECT_THROW(archive::makeLedgerLine(key, 1, "", "t", "PC", "saved", {{common, 1}}),
                     std::invalid_argument);
    }
    EXPECT_THROW(archive::makeLedgerLine(key, 1, "", "t", "PC", "saved", json::array({1})),
                 std::invalid_argument);
}

TEST_F(Ledger, TextThatIsNoLedgerLineIsRefused) {
    const LedgerKey key = LedgerKey::generate();
    const std::string good =
        archive::makeLedgerLine(key, 2, "", "t", "PC", "saved", {{"call", "a.wav"}});
    // The tail from the comma to the closing brace, such as ,"sig":"..."}. Cases below leave their
    // object open and append this tail to close it, so that apart from the fault under test they
    // have the shape of a real line.
    const std::string sig = good.substr(good.rfind(",\"sig\":"));
    // The parser is given no public key, so these must be refused for their form, not because the
    // signature does not match. The form is strict about bytes as well: a space before the
    // signature or after the line is enough. The deeply nested case, 100,000 brackets, must end in
    // an error and not exhaust the stack.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "hello"},
        {"an array", "[1,2]"},
        {"cut short", good.substr(0, good.size() - 5)},
        {"no seq", R"({"prev":"","time":"t","pc":"PC","event":"saved")" + sig},
        {"seq as text", R"({"seq":"2","prev":"","time":"t","pc":"PC","event":"saved")" + sig},
        {"seq negative", R"({"seq":-2,"prev":"","time":"t","pc":"PC","event":"saved")" + sig},
        {"seq zero", R"({"seq":0,"prev":"","time":"t","pc":"PC","event":"saved")" + sig},
        {"seq twice", R"({"seq":2,"seq":3,"prev":"","time":"t","pc":"PC","event":"saved")" + sig},
        {"no event", R"({"seq":2,"prev":"","time":"t","pc":"PC")" + sig},
        {"pc a number", R"({"seq":2,"prev":"","time":"t","pc":5,"event":"saved")" + sig},
        {"no sig", R"({"seq":2,"prev":"","time":"t","pc":"PC","event":"saved"})"},
        {"sig not last", R"({"seq":2,"prev":"","time":"t","pc":"PC")" +
                             sig.substr(0, sig.size() - 1) + R"(,"event":"saved"})"},
        {"sig inside another field",
         R"({"seq":2,"prev":"","time":"t","pc":"PC","event":"saved","x":{"sig":"AAAA"}})"},
        {"space before sig",
         R"({"seq":2,"prev":"","time":"t","pc":"PC","event":"saved", )" + sig.substr(1)},
        {"text after it", good + " "},
        {"a carriage return", good + "\r"},
        {"not UTF-8", R"({"seq":2,"prev":"\xff","time":"t","pc":"PC","event":"saved")" + sig},
        {"nested deep", R"({"seq":2,"prev":"","time":"t","pc":"PC","event":"saved","x":)" +
                            std::string(100000, '[') + std::string(100000, ']') + sig},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        std::string error;
        EXPECT_FALSE(archive::parseLedgerLine(text, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(Ledger, AChainVerifiesAndEachChangeBreaksIt) {
    LedgerWriter w = opened();
    for (int i = 0; i < 5; ++i)
        add(w, {{"call", "call-" + std::to_string(i) + ".wav"}, {"bytes", 1000 + i}});
    const std::vector<std::string> lines = fileLines(dayPath());
    ASSERT_EQ(lines.size(), 6u); // the key line and five
    {
        const auto days = readBack(places.linesDir());
        EXPECT_TRUE(allBad(days).empty());
        const auto read = allLines(days);
        EXPECT_EQ(read.front().event, "key");
        EXPECT_EQ(read.front().fields["public"], w.publicKey());
        EXPECT_TRUE(chainFaults(read, w.publicKey()).empty());
    }
    // A valid key, but not this ledger's: its signatures are sound in themselves and fail only
    // against the writer's public key.
    const LedgerKey other = LedgerKey::generate();
    std::string error;
    // The key line is lines[0], so lines[3] has number 4 and holds call-2 with 1002 bytes. Most
    // cases below change this line, which has neighbours on both sides.
    const LedgerLine third = *archive::parseLedgerLine(lines[3], error);
    struct Case {
        const char* what;
        std::function<void(std::vector<std::string>&)> change;
        std::vector<std::string> faults;
    };
    const std::vector<Case> cases = {
        {"a byte of a field",
         [](auto& l) { l[3].replace(l[3].find("call-2"), 6, "call-X"); },
         {"seq 4: signature", "seq 5: link"}},
        {"a byte of a number",
         [](auto& l) { l[3].replace(l[3].find("1002"), 4, "1003"); },
         {"seq 4: signature", "seq 5: link"}},
        {"a byte of the signature",
         [](auto& l) {
             // The searched text is 8 characters long, so adding 10 lands on the third character
             // of the signature, inside the value and clear of its quotes.
             const std::size_t at = l[3].rfind(",\"sig\":\"") + 10;
             l[3][at] = l[3][at] == 'A' ? 'B' : 'A';
         },
         {"seq 4: signature", "seq 5: link"}},
        {"a line removed",
         [](auto& l) { l.erase(l.begin() + 3); },
         {"seq 5: number", "seq 5: link"}},
        {"a line signed with another key",
         [&](auto& l) {
             l[3] = archive::makeLedgerLine(other, third.seq, third.prev, third.time, third.pc,
                                            third.event, {{"call", "forged.wav"}, {"bytes", 1}});
         },
         {"seq 4: signature", "seq 5: link"}},
        {"two lines swapped",
         [](auto& l) { std::swap(l[3], l[4]); },
         {"seq 5: number", "seq 5: link", "seq 4: number", "seq 4: link", "seq 6: number",
          "seq 6: link"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the good lines and writes the whole file again, so the damage of
        // one case does not reach the next.
        std::vector<std::string> changed = lines;
        c.change(changed);
        writeLines(dayPath(), changed);
        EXPECT_EQ(chainFaults(allLines(readBack(places.linesDir())), w.publicKey()), c.faults);
    }
}

// --- The writer ---

TEST_F(Ledger, ALineGoesOnlyWithFieldsOfItsOwn) {
    LedgerWriter w = opened();
    // Taken with the current time and not noon(), because the key line written by open() goes into
    // the file of the day it is opened on.
    const auto before = test::readFile(dayPath(std::time(nullptr)));
    // Names that belong to the common fields, values that are not objects, and text that is not
    // UTF-8. The JSON library throws when it is asked to write such text, so append() has to turn
    // that into an error for its caller.
    const std::vector<json> refused = {json{{"seq", 9}},      json{{"sig", "x"}},
                                       json{{"pc", "other"}}, json::array({1, 2}),
                                       json("text"),          json{{"call", "\xff.wav"}}};
    // The index is traced rather than the value, since printing the last value as JSON would throw
    // for its invalid byte.
    for (std::size_t i = 0; i < refused.size(); ++i) {
        const json& bad = refused[i];
        SCOPED_TRACE(i);
        std::string error;
        EXPECT_FALSE(w.append("saved", bad, error, std::time(nullptr)));
        EXPECT_FALSE(error.empty());
    }
    std::string error;
    EXPECT_FALSE(w.append("", json::object(), error));
    // A refused line must leave the file byte for byte as it was: a partial write, or a number
    // used up, would break the chain for the next line.
    EXPECT_EQ(test::readFile(dayPath(std::time(nullptr))), before);
    // open() has to come first: a writer that was not opened refuses the line.
    LedgerWriter closed(places);
    EXPECT_FALSE(closed.append("saved", json::object(), error));
    // The path of the ledger comes from its name: none that leaves its folder.
    for (const char* pc : {"", ".", "..", "a/b", "PC\xff"}) {
        LedgerWriter bad({dir / "other/ledger", pc});
        EXPECT_FALSE(bad.open(error)) << pc;
    }
    // The name is checked before any folder is made, so a refused one leaves nothing on disk.
    EXPECT_FALSE(fs::exists(dir / "other"));
}

TEST_F(Ledger, TheNumbersGoOnAcrossAReopenAndAcrossDays) {
    {
        LedgerWriter w = opened();
        EXPECT_EQ(add(w, {{"n", 1}}, noon(0)).seq, 2u);
    }
    LedgerWriter w = opened(); // no second key line
    EXPECT_EQ(add(w, {{"n", 2}}, noon(0)).seq, 3u);
    EXPECT_EQ(add(w, {{"n", 3}}, noon(1)).seq, 4u);
    EXPECT_EQ(add(w, {{"n", 4}}, noon(3)).seq, 5u);
    // The clock set back: the line goes on in the newest day file.
    const LedgerLine back = add(w, {{"n", 5}}, noon(2));
    // The newest file is that of noon(3), so a line timed at noon(2) goes there. Put into a file
    // for the earlier day, number 6 would be read before number 5 and the chain would look broken.
    EXPECT_EQ(back.seq, 6u);
    // Only the choice of file is held to the newest day. The time written in the line stays the
    // one given, though it is earlier than that of the line before.
    EXPECT_EQ(back.time.substr(0, 10), dayFile(noon(2)).substr(0, 10));
    EXPECT_EQ(add(w, {{"n", 6}}, noon(4)).seq, 7u);
    // A day file with nothing in it is passed over for the one before.
    test::writeFile(places.linesDir() + "/" + dayFile(noon(5)), "");
    {
        // A second writer, opened while `w` still exists. It has to look past the empty file of
        // noon(5) and find number 7 in the file of noon(4), then write number 8 into the empty
        // one.
        LedgerWriter again = opened();
        EXPECT_EQ(add(again, {{"n", 7}}, noon(5)).seq, 8u);
    }

    const auto days = readBack(places.linesDir());
    std::vector<std::string> files;
    std::map<std::string, std::vector<int>> numbers;
    for (const LedgerDay& d : days) {
        files.push_back(d.file);
        // The key line has no field "n" and is left out, so the map holds just the lines this test
        // added, under the file each one landed in.
        for (const LedgerLine& l : d.lines)
            if (l.fields.contains("n"))
                numbers[d.file].push_back(l.fields["n"].get<int>());
    }
    // The key line is in today's file, before the test's lines.
    std::map<std::string, std::vector<int>> expected = {{dayFile(noon(0)), {1, 2}},
                                                        {dayFile(noon(1)), {3}},
                                                        {dayFile(noon(3)), {4, 5}},
                                                        {dayFile(noon(4)), {6}},
                                                        {dayFile(noon(5)), {7}}};
    EXPECT_EQ(numbers, expected);
    const auto lines = allLines(days);
    EXPECT_TRUE(chainFaults(lines, w.publicKey()).empty())
        << ::testing::PrintToString(chainFaults(lines, w.publicKey()));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const LedgerLine& l) { return l.event == "key"; }),
              1);
}

TEST_F(Ledger, ATornLastLineIsCutAndTheNextLineContinuesTheChain) {
    LedgerWriter w = opened();
    add(w);
    const LedgerLine second = add(w);
    // The key line and the first two lines, numbers 1 to 3. The third line, number 4, is written
    // only to supply realistic text for the torn ends below.
    const std::string whole = test::readFile(dayPath());
    const LedgerLine third = add(w);
    const std::string third_text = third.text + "\n";
    // A line counts as written only once its line end is there, so even the full signed text
    // without it is a torn line. The reverse holds too: a line end after zeros, or after JSON
    // without a signature, does not make a line.
    const std::vector<std::pair<std::string, std::string>> tears = {
        {"half a line", third_text.substr(0, third_text.size() / 2)},
        {"all but its end of line", third.text},
        {"a line that reached the disk as zeros", std::string(third_text.size(), '\0')},
        {"zeros and an end of line", std::string(40, '\0') + "\n"},
        {"a line without its signature",
         third.text.substr(0, third.text.rfind(",\"sig\"")) + "}\n"},
        {"a single brace", "{"},
    };
    // Each pass puts the file back to `whole` plus one tail while `w` stays open. The writer
    // therefore has to find the end of the chain in the file at each append; a number or digest
    // remembered from its last line would be wrong here.
    for (const auto& [what, tail] : tears) {
        SCOPED_TRACE(what);
        test::writeFile(dayPath(), whole + tail);
        const LedgerLine next = add(w, {{"after", what}});
        // Number 3 is the last whole line, so the new one is number 4 in each pass, taking the
        // place of the torn one.
        EXPECT_EQ(next.seq, second.seq + 1);
        EXPECT_EQ(next.prev, archive::lineDigest(second.text));
        EXPECT_EQ(test::readFile(dayPath()), whole + next.text + "\n");
        EXPECT_TRUE(allBad(readBack(places.linesDir())).empty());
    }
    // A torn line after an empty day file and before it a whole one: the file is emptied, the
    // chain goes on from the day before.
    LedgerWriter later(places);
    std::string error;
    ASSERT_TRUE(later.open(error)) << error;
    test::writeFile(places.linesDir() + "/" + dayFile(noon(1)), "{\"seq\":");
    const LedgerLine next = add(later, {{"n", 1}}, noon(1));
    // The last pass above left number 4 at the end of today's file, and the file of noon(1) holds
    // nothing but a torn start. The new line is therefore number 5, which is 3 + 2.
    EXPECT_EQ(next.seq, second.seq + 2);
    EXPECT_EQ(test::readFile(places.linesDir() + "/" + dayFile(noon(1))), next.text + "\n");

    // Damage beyond a torn end is not cut away: the writer says so and writes nothing.
    const std::string damaged = "garbage\n" + std::string("{\"seq\":\n");
    test::writeFile(dayPath(noon(1)), damaged);
    EXPECT_FALSE(w.append("saved", json::object(), error, noon(1)));
    EXPECT_NE(error.find(dayFile(noon(1))), std::string::npos) << error;
    // The broken last line has been cut, as any torn end is, but the bad line before it stays.
    // With no valid line there to link to, nothing is appended.
    EXPECT_EQ(test::readFile(dayPath(noon(1))), "garbage\n");
}

TEST_F(Ledger, LinesLongerThanWhatIsReadAtOnceAreFoundWhole) {
    LedgerWriter w = opened();
    // The sizes run from a few thousand bytes to 300,000 and then back to 10, so short lines are
    // also looked up in a file that has already grown large.
    for (std::size_t size : {std::size_t(5000), std::size_t(300000), std::size_t(10)}) {
        SCOPED_TRACE(size);
        // The next append has to find the start of this line by itself, since its digest covers
        // the whole text. If only the last part of the line were read, `next.prev` would not
        // match.
        const LedgerLine before = add(w, {{"memo", std::string(size, 'm')}});
        const LedgerLine next = add(w, {{"n", 1}});
        EXPECT_EQ(next.prev, archive::lineDigest(before.text));
        // Torn after a long line: cut back to it.
        test::writeFile(dayPath(), test::readFile(dayPath()) + std::string(size, 'x'));
        // The torn end is as long as `size` too, so the search for the last line end may have to
        // go back through 300,000 bytes before it meets `next`.
        const LedgerLine after = add(w, {{"memo", std::string(size, 'a')}});
        EXPECT_EQ(after.seq, next.seq + 1);
        EXPECT_EQ(after.prev, archive::lineDigest(next.text));
    }
    const auto days = readBack(places.linesDir());
    EXPECT_TRUE(allBad(days).empty());
    EXPECT_TRUE(chainFaults(allLines(days), w.publicKey()).empty());
}

TEST_F(Ledger, TwoProcessesAppendingAtOnceMakeOneChainWithoutAGap) {
    { LedgerWriter w = opened(); }
    constexpr int kEach = 200;
    std::vector<pid_t> children;
    for (const char* who : {"A", "B"}) {
        // The children are forked before any thread is started here. A child gets only the thread
        // that called fork(), and a lock held by another thread at that moment would stay locked
        // in it for good.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child opens a writer of its own and must not return into GoogleTest. It leaves
            // through _exit(), which runs no destructors, so the fixture's temporary folder is not
            // taken down under the parent. Its result travels in the exit status.
            LedgerWriter w(places);
            std::string error;
            bool ok = w.open(error);
            for (int i = 0; ok && i < kEach; ++i)
                ok = w.append("saved", {{"who", who}, {"n", i}}, error).has_value();
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    // And two threads of this process beside them.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const char* who : {"T1", "T2"})
        threads.emplace_back([&, who] {
            // A writer for each thread, so the lock must also hold between two writers in one
            // process. A classic fcntl() record lock belongs to the process and would not keep
            // these two apart.
            LedgerWriter w(places);
            std::string error;
            if (!w.open(error))
                ++failures;
            for (int i = 0; i < kEach / 4; ++i)
                if (!w.append("saved", {{"who", who}, {"n", i}}, error))
                    ++failures;
        });
    for (auto& t : threads)
        t.join();
    for (pid_t pid : children) {
        int status = 0;
        // Waiting for both children before reading makes sure the ledger is complete. A child
        // ended by a signal counts as a failure too, as its status is then not that of a normal
        // exit.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failures, 0);
    const auto days = readBack(places.linesDir());
    EXPECT_TRUE(allBad(days).empty());
    const auto lines = allLines(days);
    // One key line, 200 lines from each child and 50 from each thread: 1 + 400 + 100 = 501. The
    // key line was written before the fork, so no writer had to add another.
    ASSERT_EQ(lines.size(), 1u + 2 * kEach + 2 * (kEach / 4));
    LedgerWriter w = opened();
    EXPECT_TRUE(chainFaults(lines, w.publicKey()).empty());
    std::map<std::string, std::vector<int>> byWriter;
    for (const LedgerLine& l : lines)
        if (l.event == "saved")
            byWriter[l.fields["who"].get<std::string>()].push_back(l.fields["n"].get<int>());
    // The writers may interleave in any order, but the lines of one writer must keep theirs: 0 to
    // 199 for A and B, 0 to 49 for the names that begin with T.
    for (const auto& [who, ns] : byWriter) {
        SCOPED_TRACE(who);
        std::vector<int> expected((who[0] == 'T') ? kEach / 4 : kEach);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(ns, expected);
    }
    EXPECT_EQ(byWriter.size(), 4u);
}

TEST_F(Ledger, ANewKeyIsNamedInTheLedgerBeforeItSignsAnything) {
    std::string firstKey;
    {
        LedgerWriter w = opened();
        firstKey = w.publicKey();
        add(w);
    }
    // With the key file gone, the next open makes a new key, and the lines already written can no
    // longer be continued under the old one.
    fs::remove(places.keyPath()); // lost with a reinstalled PC's config
    LedgerWriter w = opened();
    ASSERT_NE(w.publicKey(), firstKey);
    add(w);
    const auto lines = allLines(readBack(places.linesDir()));
    // The first key line, a saved line, the new key line and another saved line.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].event, "key");
    EXPECT_EQ(lines[2].fields["public"], w.publicKey());
    EXPECT_TRUE(lines[1].signedBy(firstKey));
    // The new key line is signed with the key it announces, so a reader takes the key from the
    // line and can check that same line with it.
    EXPECT_TRUE(lines[2].signedBy(w.publicKey()));
    EXPECT_TRUE(lines[3].signedBy(w.publicKey()));
    // The chain itself does not start again: the new key line links to the last line signed with
    // the old key, so lines cannot be dropped unseen where the keys change.
    EXPECT_EQ(lines[2].prev, archive::lineDigest(lines[1].text));
}

TEST_F(Ledger, TheLedgerOfAnIniIsBesideIt) {
    // Only the folder of the ini file counts, not its name. The key file and the folder of day
    // files lie side by side in the ledger folder, both named after the PC.
    const LedgerPlaces p = archive::ledgerPlacesForIni("/home/u/.config/telq/TelqRec.ini", "PC-9");
    EXPECT_EQ(p.dir, "/home/u/.config/telq/ledger");
    EXPECT_EQ(p.keyPath(), "/home/u/.config/telq/ledger/PC-9.key");
    EXPECT_EQ(p.linesDir(), "/home/u/.config/telq/ledger/PC-9");
}

// --- Reading a folder's copy ---

TEST_F(Ledger, AReaderTakesTheDayFilesInOrderAndNamesWhatIsNoLine) {
    LedgerWriter w = opened();
    const LedgerLine a = add(w, {{"n", 1}}, noon(2));
    const LedgerLine b = add(w, {{"n", 2}}, noon(3));
    const std::string copy = dir / "copy";
    fs::create_directories(copy);
    // The later day is written first, so the order expected below must come from the file names.
    // The file has a good line, an empty one, one that is not JSON, and a good text with no line
    // end.
    test::writeFile(copy + "/" + dayFile(noon(3)), b.text + "\n\nnot json\n" + b.text);
    test::writeFile(copy + "/" + dayFile(noon(2)), a.text + "\n");
    // Names that come near to a day file but are none: a month 13, and endings after .jsonl such
    // as a partly written copy has. The reader passes over them without calling them bad.
    for (const char* other :
         {"notes.txt", "2027-13-01.jsonl", "2027-01-05.jsonl.bak", "2027-01-05.jsonl.host-12.part"})
        test::writeFile(copy + "/" + other, "x\n");
    const auto days = readBack(copy);
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[0].file, dayFile(noon(2)));
    EXPECT_EQ(days[1].file, dayFile(noon(3)));
    ASSERT_EQ(days[1].lines.size(), 1u);
    EXPECT_EQ(days[1].lines[0].text, b.text);
    const std::string f = dayFile(noon(3));
    ASSERT_EQ(days[1].bad.size(), 3u);
    EXPECT_EQ(days[1].bad[0].rfind(f + ":2: ", 0), 0u) << days[1].bad[0];
    EXPECT_EQ(days[1].bad[1].rfind(f + ":3: ", 0), 0u) << days[1].bad[1];
    EXPECT_EQ(days[1].bad[2].rfind(f + ":4: ", 0), 0u) << days[1].bad[2];

    // No folder yet: no lines. A folder that cannot be listed: an error.
    std::vector<LedgerDay> none;
    std::string error;
    archive::LocalFolder missing(dir / "none");
    EXPECT_TRUE(archive::readLedger(missing, none, error));
    EXPECT_TRUE(none.empty());
    test::writeFile(dir / "file", "x");
    archive::LocalFolder notAFolder(dir / "file");
    EXPECT_FALSE(archive::readLedger(notAFolder, none, error));
}

// A folder that tells how large its files are without holding them.
class HugeFolder : public test::ForwardingFolder {
public:
    using ForwardingFolder::ForwardingFolder;
    // The real listing with the sizes replaced by 2^40 bytes, which is 1 TiB. The 1 is widened to
    // 64 bits first, because shifting a 32-bit int that far is undefined.
    bool list(std::vector<archive::FolderEntry>& out, std::string& error) override {
        if (!ForwardingFolder::list(out, error))
            return false;
        for (auto& e : out)
            e.size = std::uint64_t(1) << 40;
        return true;
    }
    // Counts the attempt and fails, so a reader that ignored the listed size would be noticed here
    // without a huge file on disk.
    bool read(const std::string&, std::size_t, std::string&) override {
        ++reads;
        return false;
    }
    int reads = 0;
};

TEST_F(Ledger, ADayFileFarLargerThanAnyDayIsNamedAndNotRead) {
    const std::string copy = dir / "copy";
    fs::create_directories(copy);
    test::writeFile(copy + "/2027-01-04.jsonl", "x\n");
    archive::LocalFolder local(copy);
    HugeFolder huge(local);
    std::vector<LedgerDay> days;
    std::string error;
    ASSERT_TRUE(archive::readLedger(huge, days, error)) << error;
    ASSERT_EQ(days.size(), 1u);
    ASSERT_EQ(days[0].bad.size(), 1u);
    EXPECT_NE(days[0].bad[0].find("2027-01-04.jsonl"), std::string::npos);
    // The listed size alone must decide. The day still appears in the result with its problem
    // named, so a reader of the ledger learns that it was left out.
    EXPECT_EQ(huge.reads, 0);
}

// --- Publishing ---

// Notes each file replaced.
class NotingFolder : public test::ForwardingFolder {
public:
    using ForwardingFolder::ForwardingFolder;
    // Passed straight to the inner folder, as is readOrMissing(), so the difference between a
    // missing file and a failed read is the real folder's own answer.
    archive::ReadOutcome listOrMissing(std::vector<archive::FolderEntry>& out,
                                       std::string& error) override {
        return inner().listOrMissing(out, error);
    }
    archive::ReadOutcome readOrMissing(const std::string& name, std::size_t maxBytes,
                                       std::string& out, std::string& error) override {
        return inner().readOrMissing(name, maxBytes, out, error);
    }
    bool replace(const std::string& name, const std::string& bytes, std::string& error) override {
        // Noted before the call is passed on, so an attempt that fails is in the list as well.
        replaced.push_back(name);
        return ForwardingFolder::replace(name, bytes, error);
    }
    std::vector<std::string> replaced;
};

void publishesOnlyWholeLinesAndWhatGrew(const LedgerPlaces& places, archive::Folder& ledgerFolder,
                                        archive::Folder& keysFolder, const std::string& ledgerCopy,
                                        const std::string& keysCopy) {
    // The wrappers record what publishing replaces, while the two copy paths reach the same
    // folders directly on disk. That lets the steps below read and damage the copies without
    // adding to the record. The steps build on one another, so their order matters.
    NotingFolder lines(ledgerFolder);
    NotingFolder keys(keysFolder);
    LedgerWriter w(places);
    std::string error;
    ASSERT_TRUE(w.open(error)) << error;
    const std::string local = places.linesDir();
    for (int d = 0; d < 3; ++d)
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(w.append("saved", {{"d", d}, {"i", i}}, error, noon(d))) << error;
    const std::string today = dayFile(std::time(nullptr));

    ASSERT_TRUE(archive::publishLedger(places, lines, keys, error)) << error;
    // The key line goes into today's file, normally the same as that of noon(0), and the set then
    // holds the name once.
    std::set<std::string> all = {today, dayFile(noon(0)), dayFile(noon(1)), dayFile(noon(2))};
    EXPECT_EQ(std::set<std::string>(lines.replaced.begin(), lines.replaced.end()), all);
    for (const std::string& f : all)
        EXPECT_EQ(test::readFile(ledgerCopy + "/" + f), test::readFile(local + "/" + f)) << f;
    // Compared as a list, so the key file must have been written exactly once.
    EXPECT_EQ(keys.replaced, std::vector<std::string>{places.pc + ".pub"});
    EXPECT_EQ(archive::parsePublicKeyFile(test::readFile(keysCopy + "/" + places.pc + ".pub")),
              w.publicKey());

    // Nothing grew: nothing goes.
    lines.replaced.clear();
    keys.replaced.clear();
    ASSERT_TRUE(archive::publishLedger(places, lines, keys, error)) << error;
    EXPECT_TRUE(lines.replaced.empty());
    EXPECT_TRUE(keys.replaced.empty());

    // The newest day grew, by a whole line and a line being written: only the whole line goes.
    const std::string newest = dayFile(noon(2));
    ASSERT_TRUE(w.append("saved", {{"d", 2}, {"i", 2}}, error, noon(2))) << error;
    const std::string grown = test::readFile(local + "/" + newest);
    // Adds the start of a further line, as another process would leave it in the middle of a
    // write. The local file is now longer than what may be published.
    test::writeFile(local + "/" + newest, grown + "{\"seq\":99,\"pr");
    ASSERT_TRUE(archive::publishLedger(places, lines, keys, error)) << error;
    EXPECT_EQ(lines.replaced, std::vector<std::string>{newest});
    // The copy ends at the last line end. A half line in it would be reported as bad by anyone
    // reading the folder.
    EXPECT_EQ(test::readFile(ledgerCopy + "/" + newest), grown);
    // The torn end still there is not taken for growth again.
    lines.replaced.clear();
    ASSERT_TRUE(archive::publishLedger(places, lines, keys, error)) << error;
    EXPECT_TRUE(lines.replaced.empty());
    // Takes the torn end away again, so the local file is whole for the comparisons that follow.
    test::writeFile(local + "/" + newest, grown);

    // A copy changed on the folder, or a key file changed there, is put right.
    test::writeFile(ledgerCopy + "/" + dayFile(noon(1)), "short\n");
    test::writeFile(keysCopy + "/" + places.pc + ".pub",
                    archive::publicKeyFileText(LedgerKey::generate().publicKey()));
    ASSERT_TRUE(archive::publishLedger(places, lines, keys, error)) << error;
    // Only the damaged day goes again; the other days match their copies and are left alone.
    EXPECT_EQ(lines.replaced, std::vector<std::string>{dayFile(noon(1))});
    EXPECT_EQ(keys.replaced, std::vector<std::string>{places.pc + ".pub"});
    EXPECT_EQ(test::readFile(ledgerCopy + "/" + dayFile(noon(1))),
              test::readFile(local + "/" + dayFile(noon(1))));

    // Days before `sinceDay` are taken as published.
    lines.replaced.clear();
    test::writeFile(ledgerCopy + "/" + dayFile(noon(0)), "short\n");
    test::writeFile(ledgerCopy + "/" + newest, "short\n");
    // The first ten characters of the file name are the day itself, here that of noon(1). Copies
    // of both noon(0) and the newest day have been damaged, and only the second lies within the
    // range.
    ASSERT_TRUE(archive::publishLedger(places, lines, keys, error, dayFile(noon(1)).substr(0, 10)))
        << error;
    EXPECT_EQ(lines.replaced, std::vector<std::string>{newest});

    // What the folder holds reads back as the whole chain.
    std::vector<LedgerDay> days;
    // Called without a first day, so it also mends the copy of noon(0) that the call above left
    // short. Without this step the chain could not be read back whole.
    ASSERT_TRUE(archive::publishLedger(places, lines, keys, error)) << error;
    ASSERT_TRUE(archive::readLedger(ledgerFolder, days, error)) << error;
    EXPECT_TRUE(allBad(days).empty());
    EXPECT_TRUE(chainFaults(allLines(days), w.publicKey()).empty());
    // The key line, two lines on each of three days, and the one added later to the newest day: 1
    // + 6 + 1.
    EXPECT_EQ(allLines(days).size(), 8u);
}

TEST_F(Ledger, PublishingCopiesOnlyWholeLinesAndOnlyWhatGrewIntoALocalFolder) {
    const std::string save = dir / "save";
    const std::string ledgerCopy = save + "/.telq/ledger/" + places.pc;
    const std::string keysCopy = save + "/.telq/keys";
    // Both folders are made beforehand, because publishing into a folder that does not exist is an
    // error, as the last test shows.
    fs::create_directories(ledgerCopy);
    fs::create_directories(keysCopy);
    archive::LocalFolder lines(ledgerCopy);
    archive::LocalFolder keys(keysCopy);
    publishesOnlyWholeLinesAndWhatGrew(places, lines, keys, ledgerCopy, keysCopy);
}

TEST_F(Ledger, PublishingCopiesOnlyWholeLinesAndOnlyWhatGrewOntoAShare) {
    // Without a usable Samba server the test is skipped with the reason, and does not fail on a
    // machine that lacks one.
    if (std::string why = test::SambaServer::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    test::SambaServer server;
    fs::create_directories(dir / "config");
    const std::string ini = dir / "config/TelqRec.ini";
    // The login for the share lies in a file beside the ini and is named after it. The ini itself
    // is not written: its path is enough for openFolder() to be given.
    test::writeFile(dir / "config/TelqRec.credentials",
                    "username=" + server.user() + "\npassword=" + test::SambaServer::kPassword +
                        "\n");
    ::chmod((dir / "config/TelqRec.credentials").c_str(), 0600);
    // The same folders are named twice: by their path on the server's disk, for looking at the
    // copies, and below by URL, where the share's name comes first.
    const std::string ledgerCopy = server.sharePath("office/.telq/ledger/" + places.pc);
    const std::string keysCopy = server.sharePath("office/.telq/keys");
    fs::create_directories(ledgerCopy);
    fs::create_directories(keysCopy);
    archive::OpenedFolder lines =
        archive::openFolder(server.url("calls/office/.telq/ledger/" + places.pc), ini);
    archive::OpenedFolder keys = archive::openFolder(server.url("calls/office/.telq/keys"), ini);
    // Checked before the pointers are dereferenced in the call below; a failed open leaves no
    // folder and gives the reason in `error`.
    ASSERT_TRUE(lines.folder) << lines.error;
    ASSERT_TRUE(keys.folder) << keys.error;
    publishesOnlyWholeLinesAndWhatGrew(places, *lines.folder, *keys.folder, ledgerCopy, keysCopy);
}

TEST_F(Ledger, PublishingThatCannotBeDoneSaysWhyAndLeavesTheLedgerAsItWas) {
    LedgerWriter w = opened();
    add(w);
    const std::string before = test::readFile(dayPath(std::time(nullptr)));
    // Neither of these folders exists. Publishing must report that, and the local ledger must not
    // change because of it.
    archive::LocalFolder away(dir / "away/.telq/ledger/PC-01");
    archive::LocalFolder keys(dir / "away/.telq/keys");
    std::string error;
    EXPECT_FALSE(archive::publishLedger(places, away, keys, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(test::readFile(dayPath(std::time(nullptr))), before);

    // Without its key file the lines still go, and the error says why the key did not.
    const std::string save = dir / "save";
    fs::create_directories(save + "/lines");
    fs::create_directories(save + "/keys");
    archive::LocalFolder lines(save + "/lines");
    archive::LocalFolder keysThere(save + "/keys");
    // Removed after the lines were written, so the ledger is complete and only the public key
    // cannot be worked out any more.
    fs::remove(places.keyPath());
    // The result covers lines and key together: it is false although the lines arrived, so a
    // caller must not take false to mean that nothing was copied.
    EXPECT_FALSE(archive::publishLedger(places, lines, keysThere, error));
    EXPECT_NE(error.find(places.keyPath()), std::string::npos) << error;
    EXPECT_EQ(test::readFile(save + "/lines/" + dayFile(std::time(nullptr))), before);
    // No public key is published in place of the lost one: a newly made key would not match the
    // signatures of the lines just copied.
    EXPECT_TRUE(test::filesIn(save + "/keys").empty());
}

} // namespace
} // namespace telq
