// Verify over a save folder whose calls and ledgers the real writer made, then tampered with the
// way someone who can write to the share would: each tampering is found, and nothing else.
#include "archive/CallRecord.h"
#include "archive/Ledger.h"
#include "archive/LedgerVerify.h"
#include "support/LedgerFolder.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using namespace telq::archive;
using telq::test::callName;
using telq::test::readAll;
using telq::test::writeAll;

namespace {

// What a test compares: the finding without its sentence.
using Seen = std::tuple<std::string, std::string, std::uint64_t, std::string>;
// Two findings alike in kind, PC, seq and call become one entry, and their order is lost, so a
// test compares what was found and not how often or in which sequence. The sentence in detail is
// left out and can be reworded freely.
std::set<Seen> seen(const std::vector<Finding>& findings) {
    std::set<Seen> out;
    for (const Finding& f : findings)
        out.insert({std::string(findingKindName(f.kind)), f.pc, f.seq, f.call});
    return out;
}

// Goes with the failure messages, where the detail that seen() drops is what tells why a finding
// was made.
std::string describe(const std::vector<Finding>& findings) {
    std::string out;
    for (const Finding& f : findings)
        out += std::string(findingKindName(f.kind)) + " " + f.pc + " seq " + std::to_string(f.seq) +
               " " + f.call + ": " + f.detail + "\n";
    return out;
}

struct LedgerFixture : ::testing::Test, telq::test::LedgerFolder {
    telq::test::TempDir dir;
    int builds = 0;
    // The counter gives every build a folder of its own under the same temporary directory:
    // folder-1 from the test's own SetUp, folder-2 when a test calls SetUp again. Nothing left by
    // an earlier build can reach the next.
    void SetUp() override { build(dir.path() / ("folder-" + std::to_string(++builds))); }
    void TearDown() override { clear(); }
};

TEST_F(LedgerFixture, AnUntouchedFolderIsAccountedForWithItsSummaryPerRecorderAndDay) {
    const VerifyReport r = verify();
    EXPECT_TRUE(r.accountedFor()) << describe(r.findings);
    EXPECT_EQ(r.ledgers, (std::vector<std::string>{"PC-A", "PC-B"}));
    // PC-B has a ledger but no row, since a row here belongs to a recorder and a day with calls.
    // PC-B only added a memo.
    const std::vector<DaySummary> expected = {
        {"PC-A", "2027-01-04", 4, 4, 0, 1},
        {"PC-A", "2027-01-05", 1, 1, 0, 0},
    };
    EXPECT_EQ(r.summary, expected);
    // The four calls of the first day and the one of the second.
    EXPECT_EQ(r.hashedFiles, 5u);
    // Both keys are trusted from now on, with the last seq each ledger reached.
    ASSERT_EQ(r.trust.size(), 2u);
    EXPECT_EQ(r.trust.at("PC-A").keys, std::vector<std::string>{writer("PC-A").publicKey()});
    // The open episode is the last line of PC-A's ledger, so its seq is the highest one reached.
    EXPECT_EQ(r.trust.at("PC-A").highestSeq, openEpisode);
    EXPECT_EQ(r.trust.at("PC-A").firstSeen, "2027-01-06T00:00:00.000+09:00");
    // The trust has to survive being written out and read back, because the next run judges keys
    // and cut ledgers by it.
    TrustState back;
    std::string error;
    ASSERT_TRUE(trustFromJson(trustToJson(r.trust), back, error)) << error;
    EXPECT_EQ(back.at("PC-B").keys, r.trust.at("PC-B").keys);
    EXPECT_EQ(back.at("PC-B").highestSeq, r.trust.at("PC-B").highestSeq);
}

// Both steps are functions taking the fixture, because the folder is built anew for each case and
// seqs such as savedSeq are known only then. A value captured while the table is made would belong
// to an earlier build.
struct Tampering {
    const char* what;
    std::function<void(LedgerFixture&)> apply;
    std::function<std::set<Seen>(LedgerFixture&)> expected;
};

TEST_F(LedgerFixture, EachTamperingIsFoundAndNothingElse) {
    const std::vector<Tampering> cases = {
        {"a call deleted by hand",
         [](LedgerFixture& f) {
             fs::remove(f.save / f.first);
             fs::remove(f.save / recordNameFor(f.first));
         },
         [](LedgerFixture& f) {
             // The call and its record are both gone, so the ledger's saved line is all that still
             // names them, and the finding carries that line's seq.
             return std::set<Seen>{{"missing", "PC-A", f.savedSeq[f.first], f.first}};
         }},
        {"one byte of a call changed", [](LedgerFixture& f) { f.flipByte(f.second); },
         [](LedgerFixture& f) {
             return std::set<Seen>{{"altered", "PC-A", f.savedSeq[f.second], f.second}};
         }},
        {"a converted call changed", [](LedgerFixture& f) { f.flipByte(f.converted); },
         [](LedgerFixture& f) {
             // The seq is looked up under the name the call was first saved with, while the
             // finding names the converted file that now stands in its place.
             return std::set<Seen>{
                 {"altered", "PC-A", f.savedSeq[callName(4, 9, 30, 204)], f.converted}};
         }},
        {"a call changed and its record's digest recomputed",
         [](LedgerFixture& f) {
             f.flipByte(f.secondDay);
             f.recordOf(f.secondDay, "PC-A", "");
         },
         [](LedgerFixture& f) {
             // A record that agrees with the changed file does not help: the digest in the signed
             // ledger line is still that of the file as it was saved.
             return std::set<Seen>{{"altered", "PC-A", f.savedSeq[f.secondDay], f.secondDay}};
         }},
        {"a record edited after a memo on another PC",
         [](LedgerFixture& f) { f.recordOf(f.renamed, "PC-A", "別のメモ"); },
         [](LedgerFixture& f) {
             // The memo made on PC-B renamed the call, so the seq is found under the old name,
             // third, and the finding shows the new one, renamed.
             return std::set<Seen>{{"altered", "PC-A", f.savedSeq[f.third], f.renamed}};
         }},
        {"a ledger line removed",
         [](LedgerFixture& f) {
             f.editLines("PC-A", 4, [&](std::vector<std::string>& lines) {
                 lines.erase(lines.begin() + static_cast<long>(f.lineOf(lines, f.shortEpisode)));
             });
         },
         [](LedgerFixture& f) {
             // The hole in the numbering gives the seq away, but nothing is left to say what the
             // line held, so the call stays empty.
             return std::set<Seen>{{"gap", "PC-A", f.shortEpisode, ""}};
         }},
        {"a line made unreadable",
         [](LedgerFixture& f) {
             f.editLines("PC-A", 4, [&](std::vector<std::string>& lines) {
                 lines[f.lineOf(lines, f.savedSeq[f.second] - 1)] = "{\"seq\":";
             });
         },
         [](LedgerFixture& f) {
             // A line that cannot be parsed counts as absent: the result is the same gap as for a
             // removed line, and the lines after it are still read.
             return std::set<Seen>{{"gap", "PC-A", f.savedSeq[f.second] - 1, ""}};
         }},
        {"a line re-signed with another key",
         [](LedgerFixture& f) {
             f.editLines("PC-A", 4, [&](std::vector<std::string>& lines) {
                 std::string& l = lines[f.lineOf(lines, f.savedSeq[f.second])];
                 std::string error;
                 const LedgerLine parsed = *parseLedgerLine(l, error);
                 const std::string body = parsed.signedText();
                 // The signature covers the text with its closing brace. That brace is taken off,
                 // the sig field added and the brace put back: {"seq":5} becomes
                 // {"seq":5,"sig":"..."}. The line stays well formed, so only the key is wrong.
                 l = body.substr(0, body.size() - 1) + ",\"sig\":\"" +
                     LedgerKey::generate().sign(body) + "\"}";
             });
         },
         [](LedgerFixture& f) {
             return std::set<Seen>{{"forged", "PC-A", f.savedSeq[f.second], f.second}};
         }},
        {"a line's digest changed to fit a changed call, its signature left",
         [](LedgerFixture& f) {
             f.flipByte(f.first);
             // Taken after flipByte, so that it is the digest of the changed file.
             const std::string sha = f.digestOf(f.first);
             f.editLines("PC-A", 4, [&](std::vector<std::string>& lines) {
                 std::string& l = lines[f.lineOf(lines, f.savedSeq[f.first])];
                 // The 10 is the length of "sha256":" with its three quotes and colon, which
                 // leaves from at the first of the 64 hex digits. Old and new digest are equally
                 // long, so the rest of the line does not move.
                 const auto from = l.find("\"sha256\":\"") + 10;
                 l.replace(from, 64, sha);
             });
         },
         [](LedgerFixture& f) {
             return std::set<Seen>{{"forged", "PC-A", f.savedSeq[f.first], f.first}};
         }},
        {"a retention deletion with its rule",
         [](LedgerFixture& f) {
             fs::remove(f.save / f.first);
             fs::remove(f.save / recordNameFor(f.first));
             f.append("PC-A", ledger_event::kDeleted,
                      {{"call", f.first}, {"rule", "KeepDays=90"}, {"by", "retention"}},
                      telq::test::dayTime(5, 12, 0));
             f.publish();
         },
         [](LedgerFixture&) { return std::set<Seen>{}; }},
        {"a deletion that names no rule",
         [](LedgerFixture& f) {
             fs::remove(f.save / f.first);
             fs::remove(f.save / recordNameFor(f.first));
             f.append("PC-A", ledger_event::kDeleted,
                      {{"call", f.first}, {"rule", ""}, {"by", "retention"}},
                      telq::test::dayTime(5, 12, 0));
             f.publish();
         },
         [](LedgerFixture& f) {
             // The deletion line is there, but without a rule it explains nothing. The seq is that
             // of the saved line, not of the deletion.
             return std::set<Seen>{{"missing", "PC-A", f.savedSeq[f.first], f.first}};
         }},
        {"a recording no ledger saved",
         [](LedgerFixture& f) {
             writeAll(f.save / callName(4, 15, 0, 209), "RIFF planted");
             f.recordOf(callName(4, 15, 0, 209), "PC-A", "");
         },
         [](LedgerFixture&) {
             // No ledger line speaks of this file, hence seq 0. The PC comes from the record
             // written beside it.
             return std::set<Seen>{{"unknown", "PC-A", 0, callName(4, 15, 0, 209)}};
         }},
        {"the ledger cut after its last call",
         [](LedgerFixture& f) {
             f.editLines("PC-A", 5, [&](std::vector<std::string>& lines) { lines.pop_back(); });
         },
         [](LedgerFixture& f) {
             // With the last line gone no later line shows a hole. The cut is seen because the
             // trust taken before it holds openEpisode as the highest seq.
             return std::set<Seen>{{"gap", "PC-A", f.openEpisode, ""}};
         }},
        {"the published key replaced",
         [](LedgerFixture& f) {
             writeAll(f.save / ".telq/keys/PC-B.pub",
                      publicKeyFileText(LedgerKey::generate().publicKey()));
         },
         [](LedgerFixture&) {
             // The ledger's own lines still verify with the trusted key, so the one finding is
             // about the published file and carries neither seq nor call.
             return std::set<Seen>{{"forged", "PC-B", 0, ""}};
         }},
    };
    for (const Tampering& c : cases) {
        SCOPED_TRACE(c.what);
        // The framework has already run SetUp once, so each round first clears the folder that is
        // there and then builds its own.
        TearDown();
        SetUp();
        // Must come before the tampering: this is the state a former run would have left behind,
        // and the cut ledger and the replaced key are judged against it.
        const TrustState trusted = verify().trust;
        c.apply(*this);
        const VerifyReport r = verify(trusted);
        // Holds in every case, also in those with findings, so whole() is no verdict on the calls.
        // That is what accountedFor() and the findings are for.
        EXPECT_TRUE(r.whole());
        EXPECT_EQ(seen(r.findings), c.expected(*this)) << describe(r.findings);
    }
}

TEST_F(LedgerFixture, AnEpisodeWithoutCallOrReasonIsUnexplainedUnlessItIsTheLastOne) {
    // The open episode at the end is a call in progress: nothing.
    EXPECT_TRUE(verify().findings.empty());
    // One more call after it leaves it without a call and without a reason.
    saveCall("PC-A", callName(5, 14, 0, 201), telq::test::dayTime(5, 14, 0));
    publish();
    const VerifyReport r = verify();
    EXPECT_EQ(seen(r.findings), (std::set<Seen>{{"unexplained", "PC-A", openEpisode, ""}}))
        << describe(r.findings);
}

TEST_F(LedgerFixture, AChangedKeyIsForgedUntilTrustedAndACutLedgerIsFoundAgainstTheTrust) {
    const TrustState trusted = verify().trust;
    // PC-B's ledger begun anew with another key: its seq goes back, its key is not the one
    // trusted.
    fs::remove_all(root / "config/ledger/PC-B");
    fs::remove(root / "config/ledger/PC-B.key");
    fs::remove_all(save / ".telq/ledger/PC-B");
    // The writer held in memory goes too, after its files, so that the next writer() call starts
    // from nothing and makes a new key.
    writers.erase("PC-B");
    writer("PC-B");
    publish();
    VerifyReport r = verify(trusted);
    const std::string newKey = writer("PC-B").publicKey();
    // What PC-B's memo did is no longer in any ledger either.
    const std::set<Seen> unrenamed = {{"missing", "PC-A", savedSeq[third], third},
                                      {"unknown", "PC-A", 0, renamed}};
    std::set<Seen> expected = unrenamed;
    // Seq 0 stands for the published key and seq 1 for the new ledger's key line. That line is
    // also its last, while the trust remembers a higher seq, so the gap is reported at 2, the
    // first seq that is absent.
    expected.insert({{"forged", "PC-B", 0, ""}, {"forged", "PC-B", 1, ""}, {"gap", "PC-B", 2, ""}});
    EXPECT_EQ(seen(r.findings), expected) << describe(r.findings);
    // The trust is not moved by what did not verify.
    EXPECT_EQ(r.trust.at("PC-B").keys, trusted.at("PC-B").keys);
    EXPECT_EQ(r.trust.at("PC-B").highestSeq, trusted.at("PC-B").highestSeq);

    // Accepting the new key leaves only the seq that went back.
    TrustState accepted = trusted;
    // Added beside the old key, not in its place.
    accepted["PC-B"].keys.push_back(newKey);
    r = verify(accepted);
    expected = unrenamed;
    expected.insert({"gap", "PC-B", 2, ""});
    EXPECT_EQ(seen(r.findings), expected) << describe(r.findings);
}

TEST_F(LedgerFixture, ANewKeyPairInTheMiddleOfALedgerIsForgedUntilTrusted) {
    const TrustState trusted = verify().trust;
    // The recorder's settings reinstalled: a new key pair, its key line chained to the old one.
    fs::remove(root / "config/ledger/PC-A.key");
    // Unlike the restart of PC-B above, the ledger itself stays, so the new writer goes on from
    // its last seq.
    writers.erase("PC-A");
    const std::string later = callName(5, 16, 0, 201);
    saveCall("PC-A", later, telq::test::dayTime(5, 16, 0));
    publish();
    // The new writer puts down its key line, one more line and then the save: a save at seq 12
    // would have the key line at 10.
    const std::uint64_t keyLine = savedSeq[later] - 2;
    VerifyReport r = verify(trusted);
    // (The call under way when the old key went never ended: the reinstall lost it.)
    const Seen lost{"unexplained", "PC-A", openEpisode, ""};
    // The change of key is reported at the published key and at the key line, not again for each
    // line signed after it, so the later call has no finding of its own.
    EXPECT_EQ(seen(r.findings),
              (std::set<Seen>{{"forged", "PC-A", 0, ""}, {"forged", "PC-A", keyLine, ""}, lost}))
        << describe(r.findings);
    EXPECT_EQ(r.trust.at("PC-A").keys, trusted.at("PC-A").keys);

    TrustState accepted = trusted;
    accepted["PC-A"].keys.push_back(writer("PC-A").publicKey());
    r = verify(accepted);
    EXPECT_EQ(seen(r.findings), (std::set<Seen>{lost})) << describe(r.findings);
    // Once the key is accepted the trust moves on to the newest line, past the open episode.
    EXPECT_EQ(r.trust.at("PC-A").highestSeq, savedSeq[later]);
}

TEST_F(LedgerFixture, TheDaysAndTheRecorderAskedForAreTheOnlyOnesLookedAt) {
    flipByte(first);     // 2027-01-04, PC-A
    flipByte(secondDay); // 2027-01-05, PC-A
    writeAll(save / callName(5, 15, 0, 209), "RIFF planted");
    recordOf(callName(5, 15, 0, 209), "PC-B", "");

    // Both days are included in the range. With an empty trust the keys are met for the first time
    // and taken as they are, so nothing is forged here.
    VerifyReport r = verify({}, "2027-01-05", "2027-01-05");
    EXPECT_EQ(seen(r.findings), (std::set<Seen>{{"altered", "PC-A", savedSeq[secondDay], secondDay},
                                                {"unknown", "PC-B", 0, callName(5, 15, 0, 209)}}))
        << describe(r.findings);
    EXPECT_EQ(r.summary, (std::vector<DaySummary>{{"PC-A", "2027-01-05", 1, 1, 0, 0}}));
    // The planted recording has no ledger digest to be compared with, so it is not hashed, nor
    // does it give PC-B a row in the summary.
    EXPECT_EQ(r.hashedFiles, 1u);

    // An empty first day leaves the start open. The last day keeps out the changed call of the
    // 5th.
    r = verify({}, {}, "2027-01-04", "PC-A");
    EXPECT_EQ(seen(r.findings), (std::set<Seen>{{"altered", "PC-A", savedSeq[first], first}}))
        << describe(r.findings);
    // No days given means all of them, and both changed calls belong to PC-A, so just the planted
    // one is left.
    r = verify({}, {}, {}, "PC-B");
    EXPECT_EQ(seen(r.findings), (std::set<Seen>{{"unknown", "PC-B", 0, callName(5, 15, 0, 209)}}))
        << describe(r.findings);
}

TEST(LedgerTrustFile, TextThatIsNoTrustStateIsRefused) {
    TrustState t;
    std::string error;
    // In turn: no text at all, an array instead of an object, no ledgers, no schema, and a schema
    // number that is not known.
    for (const char* bad : {"", "[]", "{\"schema\":1}", "{\"ledgers\":{\"A\":{}}}",
                            "{\"schema\":99,\"ledgers\":{}}"}) {
        EXPECT_FALSE(trustFromJson(bad, t, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
