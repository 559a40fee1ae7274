// Verify over a save folder whose calls and ledgers the real writer made, then tampered with the
// way someone who can write to the share would: each tampering is found, and nothing else.
#include "archive/CallRecord.h"
#include "archive/Ledger.h"
#include "archive/LedgerVerify.h"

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

namespace {

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::time_t at(int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = 2027 - 1900;
    t.tm_mon = 0;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

std::string callName(int day, int hour, int minute, int ext, const std::string& memo = {}) {
    char buf[128];
    std::snprintf(buf, sizeof buf,
                  "12345-202701%02d%02d%02d00_202701%02d%02d%02d00_12345_%d__STEREO_", day, hour,
                  minute, day, hour, minute, ext);
    return buf + memo + ".wav";
}

// What a test compares: the finding without its sentence.
using Seen = std::tuple<std::string, std::string, std::uint64_t, std::string>;
std::set<Seen> seen(const std::vector<Finding>& findings) {
    std::set<Seen> out;
    for (const Finding& f : findings)
        out.insert({std::string(findingKindName(f.kind)), f.pc, f.seq, f.call});
    return out;
}

std::string describe(const std::vector<Finding>& findings) {
    std::string out;
    for (const Finding& f : findings)
        out += std::string(findingKindName(f.kind)) + " " + f.pc + " seq " + std::to_string(f.seq) +
               " " + f.call + ": " + f.detail + "\n";
    return out;
}

// Two recorders writing into one save folder: PC-A saves calls on two days (and drops a short
// episode, converts one call, and is in a call at the end); PC-B sets a memo on one of PC-A's
// calls.
struct LedgerFixture : ::testing::Test {
    fs::path root;
    fs::path save;
    std::map<std::string, std::unique_ptr<LedgerWriter>> writers;
    // Names of the calls, and the seq of each call's saved line.
    std::string first, second, third, renamed, converted, secondDay;
    std::map<std::string, std::uint64_t> savedSeq;
    std::uint64_t shortEpisode = 0, droppedSeq = 0, openEpisode = 0;

    void SetUp() override {
        char tmpl[] = "/tmp/telq-ledger-verify-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        save = root / "save";
        fs::create_directories(save);

        first = callName(4, 9, 0, 201);
        second = callName(4, 9, 10, 202);
        third = callName(4, 9, 20, 203);
        const std::string toConvert = callName(4, 9, 30, 204);
        secondDay = callName(5, 10, 0, 201);

        saveCall("PC-A", first, at(4, 9, 0));
        saveCall("PC-A", second, at(4, 9, 10));
        saveCall("PC-A", third, at(4, 9, 20));
        shortEpisode = append("PC-A", ledger_event::kEpisode, {{"start", "x"}}, at(4, 9, 25)).seq;
        droppedSeq =
            append("PC-A", ledger_event::kDropped,
                   {{"episode", shortEpisode}, {"reason", drop_reason::kShort}, {"seconds", 1.5}},
                   at(4, 9, 25))
                .seq;
        saveCall("PC-A", toConvert, at(4, 9, 30));

        // A memo set on PC-B renames PC-A's third call.
        renamed = callName(4, 9, 20, 203, "見積");
        fs::rename(save / third, save / renamed);
        fs::remove(save / recordNameFor(third));
        const std::string record = recordOf(renamed, "PC-A", "見積");
        append("PC-B", ledger_event::kRenamed,
               {{"from", third},
                {"to", renamed},
                {"record", recordNameFor(renamed)},
                {"record_sha256", digestOf(recordNameFor(renamed))},
                {"by", "memo"}},
               at(4, 11, 0));
        (void)record;

        // The conversion keeps the call as Opus.
        converted = toConvert.substr(0, toConvert.size() - 4) + ".opus";
        writeAll(save / converted, "OggS opus bytes of " + converted);
        fs::remove(save / toConvert);
        const std::string wavSha = digestOfText(readAll(root / "wav-of-convert"));
        recordOf(converted, "PC-A", "");
        append("PC-A", ledger_event::kConverted,
               {{"from", toConvert},
                {"wav_sha256", wavSha},
                {"to", converted},
                {"sha256", digestOf(converted)},
                {"bytes", fs::file_size(save / converted)},
                {"record_sha256", digestOf(recordNameFor(converted))}},
               at(4, 23, 0));

        saveCall("PC-A", secondDay, at(5, 10, 0));
        // A call under way when the ledger was copied.
        openEpisode = append("PC-A", ledger_event::kEpisode, {{"start", "y"}}, at(5, 10, 30)).seq;
        publish();
    }

    void TearDown() override { fs::remove_all(root); }

    LedgerWriter& writer(const std::string& pc) {
        auto& w = writers[pc];
        if (!w) {
            w = std::make_unique<LedgerWriter>(
                LedgerPlaces{(root / "config" / "ledger").string(), pc});
            std::string error;
            EXPECT_TRUE(w->open(error)) << error;
        }
        return *w;
    }

    LedgerLine append(const std::string& pc, std::string_view event, const nlohmann::json& fields,
                      std::time_t when) {
        std::string error;
        auto line = writer(pc).append(event, fields, error, when);
        EXPECT_TRUE(line) << error;
        return line.value_or(LedgerLine{});
    }

    static std::string digestOfText(const std::string& bytes) {
        Sha256 d;
        d.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        return d.finish()->sha256;
    }
    std::string digestOf(const std::string& name) {
        return digestFile((save / name).string())->sha256;
    }

    std::string recordOf(const std::string& name, const std::string& pc, const std::string& memo) {
        nlohmann::json r = {{"schema", 1}, {"file", name}, {"pc", pc}, {"memo", memo}};
        r["sha256"] = digestOf(name);
        writeAll(save / recordNameFor(name), r.dump(2) + "\n");
        return recordNameFor(name);
    }

    void saveCall(const std::string& pc, const std::string& name, std::time_t when) {
        const std::uint64_t episode =
            append(pc, ledger_event::kEpisode, {{"start", "voice"}}, when).seq;
        std::string audio = "RIFF";
        for (int i = 0; i < 3000; ++i)
            audio += static_cast<char>((i * 7 + name.size()) & 0xff);
        writeAll(save / name, audio);
        writeAll(root / "wav-of-convert", audio);
        const std::string record = recordOf(name, pc, "");
        savedSeq[name] = append(pc, ledger_event::kSaved,
                                {{"episode", episode},
                                 {"call", name},
                                 {"bytes", audio.size()},
                                 {"sha256", digestOf(name)},
                                 {"record", record},
                                 {"record_sha256", digestOf(record)}},
                                when + 120)
                             .seq;
    }

    void publish() {
        for (auto& [pc, w] : writers) {
            fs::create_directories(save / ".telq/ledger" / pc);
            fs::create_directories(save / ".telq/keys");
            LocalFolder lines((save / ".telq/ledger" / pc).string());
            LocalFolder keys((save / ".telq/keys").string());
            std::string error;
            ASSERT_TRUE(publishLedger(w->places(), lines, keys, error)) << error;
        }
    }

    fs::path dayFile(const std::string& pc, int day) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "2027-01-%02d.jsonl", day);
        return save / ".telq/ledger" / pc / buf;
    }

    // The published day file's lines, changed by `edit`, written back.
    void editLines(const std::string& pc, int day,
                   const std::function<void(std::vector<std::string>&)>& edit) {
        std::vector<std::string> lines;
        std::istringstream in(readAll(dayFile(pc, day)));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        edit(lines);
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        writeAll(dayFile(pc, day), out);
    }

    std::size_t lineOf(const std::vector<std::string>& lines, std::uint64_t seq) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (nlohmann::json::parse(lines[i])["seq"] == seq)
                return i;
        ADD_FAILURE() << "no line of seq " << seq;
        return 0;
    }

    VerifyReport verify(const TrustState& trust = {}, std::string since = {},
                        std::string until = {}, std::string pc = {}) {
        LocalVerifyFolders folders(save.string());
        VerifyRequest request;
        request.trust = trust;
        request.since = std::move(since);
        request.until = std::move(until);
        request.pc = std::move(pc);
        request.now = "2027-01-06T00:00:00.000+09:00";
        return verifyLedgers(folders.folders(), request);
    }

    void flipByte(const std::string& name) {
        std::string bytes = readAll(save / name);
        bytes[bytes.size() / 2] ^= 1;
        writeAll(save / name, bytes);
    }
};

TEST_F(LedgerFixture, AnUntouchedFolderIsAccountedForWithItsSummaryPerRecorderAndDay) {
    const VerifyReport r = verify();
    EXPECT_TRUE(r.accountedFor()) << describe(r.findings);
    EXPECT_EQ(r.ledgers, (std::vector<std::string>{"PC-A", "PC-B"}));
    const std::vector<DaySummary> expected = {
        {"PC-A", "2027-01-04", 4, 4, 0, 1},
        {"PC-A", "2027-01-05", 1, 1, 0, 0},
    };
    EXPECT_EQ(r.summary, expected);
    EXPECT_EQ(r.hashedFiles, 5u);
    // Both keys are trusted from now on, with the last seq each ledger reached.
    ASSERT_EQ(r.trust.size(), 2u);
    EXPECT_EQ(r.trust.at("PC-A").keys, std::vector<std::string>{writer("PC-A").publicKey()});
    EXPECT_EQ(r.trust.at("PC-A").highestSeq, openEpisode);
    EXPECT_EQ(r.trust.at("PC-A").firstSeen, "2027-01-06T00:00:00.000+09:00");
    TrustState back;
    std::string error;
    ASSERT_TRUE(trustFromJson(trustToJson(r.trust), back, error)) << error;
    EXPECT_EQ(back.at("PC-B").keys, r.trust.at("PC-B").keys);
    EXPECT_EQ(back.at("PC-B").highestSeq, r.trust.at("PC-B").highestSeq);
}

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
             return std::set<Seen>{{"missing", "PC-A", f.savedSeq[f.first], f.first}};
         }},
        {"one byte of a call changed", [](LedgerFixture& f) { f.flipByte(f.second); },
         [](LedgerFixture& f) {
             return std::set<Seen>{{"altered", "PC-A", f.savedSeq[f.second], f.second}};
         }},
        {"a converted call changed", [](LedgerFixture& f) { f.flipByte(f.converted); },
         [](LedgerFixture& f) {
             return std::set<Seen>{
                 {"altered", "PC-A", f.savedSeq[callName(4, 9, 30, 204)], f.converted}};
         }},
        {"a call changed and its record's digest recomputed",
         [](LedgerFixture& f) {
             f.flipByte(f.secondDay);
             f.recordOf(f.secondDay, "PC-A", "");
         },
         [](LedgerFixture& f) {
             return std::set<Seen>{{"altered", "PC-A", f.savedSeq[f.secondDay], f.secondDay}};
         }},
        {"a record edited after a memo on another PC",
         [](LedgerFixture& f) { f.recordOf(f.renamed, "PC-A", "別のメモ"); },
         [](LedgerFixture& f) {
             return std::set<Seen>{{"altered", "PC-A", f.savedSeq[f.third], f.renamed}};
         }},
        {"a ledger line removed",
         [](LedgerFixture& f) {
             f.editLines("PC-A", 4, [&](std::vector<std::string>& lines) {
                 lines.erase(lines.begin() + static_cast<long>(f.lineOf(lines, f.shortEpisode)));
             });
         },
         [](LedgerFixture& f) {
             return std::set<Seen>{{"gap", "PC-A", f.shortEpisode, ""}};
         }},
        {"a line re-signed with another key",
         [](LedgerFixture& f) {
             f.editLines("PC-A", 4, [&](std::vector<std::string>& lines) {
                 std::string& l = lines[f.lineOf(lines, f.savedSeq[f.second])];
                 std::string error;
                 const LedgerLine parsed = *parseLedgerLine(l, error);
                 const std::string body = parsed.signedText();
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
             const std::string sha = f.digestOf(f.first);
             f.editLines("PC-A", 4, [&](std::vector<std::string>& lines) {
                 std::string& l = lines[f.lineOf(lines, f.savedSeq[f.first])];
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
                      at(5, 12, 0));
             f.publish();
         },
         [](LedgerFixture&) { return std::set<Seen>{}; }},
        {"a deletion that names no rule",
         [](LedgerFixture& f) {
             fs::remove(f.save / f.first);
             fs::remove(f.save / recordNameFor(f.first));
             f.append("PC-A", ledger_event::kDeleted,
                      {{"call", f.first}, {"rule", ""}, {"by", "retention"}}, at(5, 12, 0));
             f.publish();
         },
         [](LedgerFixture& f) {
             return std::set<Seen>{{"missing", "PC-A", f.savedSeq[f.first], f.first}};
         }},
        {"a recording no ledger saved",
         [](LedgerFixture& f) {
             writeAll(f.save / callName(4, 15, 0, 209), "RIFF planted");
             f.recordOf(callName(4, 15, 0, 209), "PC-A", "");
         },
         [](LedgerFixture&) {
             return std::set<Seen>{{"unknown", "PC-A", 0, callName(4, 15, 0, 209)}};
         }},
        {"the ledger cut after its last call",
         [](LedgerFixture& f) {
             f.editLines("PC-A", 5, [&](std::vector<std::string>& lines) { lines.pop_back(); });
         },
         [](LedgerFixture& f) {
             return std::set<Seen>{{"gap", "PC-A", f.openEpisode, ""}};
         }},
        {"the published key replaced",
         [](LedgerFixture& f) {
             writeAll(f.save / ".telq/keys/PC-B.pub",
                      publicKeyFileText(LedgerKey::generate().publicKey()));
         },
         [](LedgerFixture&) {
             return std::set<Seen>{{"forged", "PC-B", 0, ""}};
         }},
    };
    for (const Tampering& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        writers.clear();
        savedSeq.clear();
        SetUp();
        const TrustState trusted = verify().trust;
        c.apply(*this);
        const VerifyReport r = verify(trusted);
        EXPECT_TRUE(r.whole());
        EXPECT_EQ(seen(r.findings), c.expected(*this)) << describe(r.findings);
    }
}

TEST_F(LedgerFixture, AnEpisodeWithoutCallOrReasonIsUnexplainedUnlessItIsTheLastOne) {
    // The open episode at the end is a call in progress: nothing.
    EXPECT_TRUE(verify().findings.empty());
    // One more call after it leaves it without a call and without a reason.
    saveCall("PC-A", callName(5, 14, 0, 201), at(5, 14, 0));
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
    writers.erase("PC-B");
    writer("PC-B");
    publish();
    VerifyReport r = verify(trusted);
    const std::string newKey = writer("PC-B").publicKey();
    // What PC-B's memo did is no longer in any ledger either.
    const std::set<Seen> unrenamed = {{"missing", "PC-A", savedSeq[third], third},
                                      {"unknown", "PC-A", 0, renamed}};
    std::set<Seen> expected = unrenamed;
    expected.insert({{"forged", "PC-B", 0, ""}, {"forged", "PC-B", 1, ""}, {"gap", "PC-B", 2, ""}});
    EXPECT_EQ(seen(r.findings), expected) << describe(r.findings);
    // The trust is not moved by what did not verify.
    EXPECT_EQ(r.trust.at("PC-B").keys, trusted.at("PC-B").keys);
    EXPECT_EQ(r.trust.at("PC-B").highestSeq, trusted.at("PC-B").highestSeq);

    // Accepting the new key leaves only the seq that went back.
    TrustState accepted = trusted;
    accepted["PC-B"].keys.push_back(newKey);
    r = verify(accepted);
    expected = unrenamed;
    expected.insert({"gap", "PC-B", 2, ""});
    EXPECT_EQ(seen(r.findings), expected) << describe(r.findings);
}

TEST_F(LedgerFixture, TheDaysAndTheRecorderAskedForAreTheOnlyOnesLookedAt) {
    flipByte(first);     // 2027-01-04, PC-A
    flipByte(secondDay); // 2027-01-05, PC-A
    writeAll(save / callName(5, 15, 0, 209), "RIFF planted");
    recordOf(callName(5, 15, 0, 209), "PC-B", "");

    VerifyReport r = verify({}, "2027-01-05", "2027-01-05");
    EXPECT_EQ(seen(r.findings), (std::set<Seen>{{"altered", "PC-A", savedSeq[secondDay], secondDay},
                                                {"unknown", "PC-B", 0, callName(5, 15, 0, 209)}}))
        << describe(r.findings);
    EXPECT_EQ(r.summary, (std::vector<DaySummary>{{"PC-A", "2027-01-05", 1, 1, 0, 0}}));
    EXPECT_EQ(r.hashedFiles, 1u);

    r = verify({}, {}, "2027-01-04", "PC-A");
    EXPECT_EQ(seen(r.findings), (std::set<Seen>{{"altered", "PC-A", savedSeq[first], first}}))
        << describe(r.findings);
    r = verify({}, {}, {}, "PC-B");
    EXPECT_EQ(seen(r.findings), (std::set<Seen>{{"unknown", "PC-B", 0, callName(5, 15, 0, 209)}}))
        << describe(r.findings);
}

TEST(LedgerTrustFile, TextThatIsNoTrustStateIsRefused) {
    TrustState t;
    std::string error;
    for (const char* bad : {"", "[]", "{\"schema\":1}", "{\"ledgers\":{\"A\":{}}}",
                            "{\"schema\":99,\"ledgers\":{}}"}) {
        EXPECT_FALSE(trustFromJson(bad, t, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
