/*
 * Checks ledgers against themselves and against the recordings in a folder, and turns the
 * archive's trust (keys and highest numbers seen) into JSON and back. verifyLedgers collects the
 * ledgers by their published keys and by the earlier trust, then runs a LedgerCheck over each,
 * which reports breaks in numbers, chain and signatures and hands on the lines that save, rename,
 * convert or delete a call. Those events of all ledgers are sorted by time and followed from name
 * to name, and only then is the folder listed and compared with the result. Findings tell what
 * does not hold, errors what could not be read, and the updated trust goes back in the report.
 */
#include "archive/LedgerVerify.h"

#include "archive/CallRecord.h"
#include "archive/Ledger.h"
#include "archive/RecordingName.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace telq::archive {

namespace {

using Json = nlohmann::ordered_json;
// Goes into the trust's JSON as `schema`. trustFromJson refuses a higher number than this, so
// raise it when a change would mislead code that knows only the present layout.
constexpr int kTrustSchema = 1;
// A call's file is hashed this much at a time: a share's file is never held whole.
constexpr std::size_t kHashBlock = 1 << 20;

struct KindName {
    FindingKind kind;
    std::string_view name;
};
// Read in both directions, by findingKindName and findingKindNamed, so each name must be there
// once. A kind left out of the table gets an empty name and cannot be named back.
constexpr KindName kKindNames[] = {
    {FindingKind::Missing, "missing"}, {FindingKind::Altered, "altered"},
    {FindingKind::Unknown, "unknown"}, {FindingKind::Gap, "gap"},
    {FindingKind::Forged, "forged"},   {FindingKind::Unexplained, "unexplained"},
};

// Takes the first ten characters and does not check that they are a date. That serves a line's
// time and a day file's name alike: "2027-01-04T12:35:53.000+09:00" and "2027-01-04.jsonl" both
// give "2027-01-04". Shorter text gives an empty day, which Scope lets through.
std::string dayOf(std::string_view time) {
    return time.size() >= 10 ? std::string(time.substr(0, 10)) : std::string();
}

// The name must be longer than the extension, so a file called just ".wav" does not count. Case
// matters: "a.WAV" does not end in ".wav".
bool hasExtension(const std::string& name, std::string_view ext) {
    return name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
}

bool isRecordingFile(const std::string& name) {
    return hasExtension(name, ".wav") || hasExtension(name, ".opus") || hasExtension(name, ".flac");
}

// Cuts at the last dot only: "a.b.wav" gives "a.b". A name without a dot is its own stem.
std::string stemOf(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// A field that is absent or no string reads as empty, so a signed line with odd fields gives an
// empty value instead of an exception. Callers take empty for "not given".
std::string text(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Absent, negative, fractional or non-numeric values all read as 0. For an episode's number that
// is unambiguous, since a ledger's numbers begin at 1.
std::uint64_t number(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// For messages only; keys are compared whole.
std::string shortKey(const std::string& key) {
    return key.size() > 12 ? key.substr(0, 12) + "…" : key;
}

// A SHA-256 as 32 bytes (a year of calls holds two for each); `ok` false for text that is none,
// which then matches no file.
struct Digest {
    // Means something only while `ok` is true; a parse that stops half way leaves the bytes before
    // it filled in.
    std::array<unsigned char, 32> bytes{};
    bool ok = false;
    // Takes exactly 64 lower-case hex digits, as the ledger writes them; a capital letter makes
    // the digest none. Each pair gives one byte: "a3" is 10, shifted to 160, then 160 | 3 = 163.
    static Digest of(std::string_view hex) {
        Digest d;
        if (hex.size() != 64)
            return d;
        for (std::size_t i = 0; i < 32; ++i) {
            int v = 0;
            for (char c : hex.substr(2 * i, 2)) {
                v <<= 4;
                if (c >= '0' && c <= '9')
                    v |= c - '0';
                else if (c >= 'a' && c <= 'f')
                    v |= c - 'a' + 10;
                else
                    return d;
            }
            d.bytes[i] = static_cast<unsigned char>(v);
        }
        d.ok = true;
        return d;
    }
    // Both sides must be real digests. Without the two `ok` tests, two unreadable texts would
    // compare equal by their zeroed bytes and a call without a digest would pass.
    bool matches(std::string_view hex) const {
        const Digest other = of(hex);
        return ok && other.ok && other.bytes == bytes;
    }
    // The first 6 bytes as 12 hex digits, the same length as the `sha.substr(0, 12)` it is printed
    // beside, so that the two can be compared by eye.
    std::string shortHex() const {
        if (!ok)
            return "(none)";
        std::string out;
        for (std::size_t i = 0; i < 6; ++i) {
            out += "0123456789abcdef"[bytes[i] >> 4];
            out += "0123456789abcdef"[bytes[i] & 15];
        }
        return out + "…";
    }
};

// What following a call by its names needs of a line.
enum class Move { Saved, Renamed, Converted, Deleted };
struct Event {
    std::int64_t ms = 0;
    std::size_t ledger = 0; // index into the ledgers read, in their names' order
    std::uint64_t seq = 0;
    Move move = Move::Saved;
    std::string day;
    std::string from; // renamed, converted; `call` of saved and deleted
    std::string to;
    // The recording's digest. Only saved and converted lines fill it; a rename leaves it none, and
    // verifyLedgers then keeps the call's earlier one.
    Digest sha256;
    std::uint64_t bytes = 0;
    std::string record; // empty: the one its name gives (recordNameFor)
    Digest recordSha256;
    // Filled for deletions only. Empty means that the line gave no rule, and the call is then
    // still expected in the folder.
    std::string rule;
};

// A call as the ledgers gave it last.
struct Call {
    std::size_t ledger = 0;
    std::uint64_t seq = 0; // its `saved` line
    std::string day;
    // Points into the `names` map of verifyLedgers. Keys of an unordered_map stay where they are
    // through a rehash, but not through an erase, so names given up are marked there and never
    // erased.
    const std::string* name = nullptr; // a key of the names followed
    Digest sha256;
    std::uint64_t bytes = 0;
    std::string record; // empty: the one its name gives
    Digest recordSha256;
    bool converted = false;
    bool deleted = false;
    std::string unruledDeletion; // "seq N": a deletion without a rule, which accounts for nothing
};

// The part of the ledgers that was asked for, both days included. Days compare as plain text,
// which is their date order because they are written YYYY-MM-DD. A finding without a day, such as
// a ledger that is gone, is in scope whatever the dates.
struct Scope {
    const VerifyRequest& request;
    bool day(const std::string& d) const {
        if (d.empty())
            return true;
        return (request.since.empty() || d >= request.since) &&
               (request.until.empty() || d <= request.until);
    }
    bool pc(const std::string& p) const { return request.pc.empty() || p == request.pc; }
};

// One ledger read through: its chain, its numbers, its signatures and its episodes. Findings go
// to `out`; what follows calls goes to `events`.
struct LedgerCheck {
    std::string pc;
    // The place this ledger will have in the report's list of ledgers; each event carries it to
    // lead back to the PC's name.
    std::size_t index = 0;
    std::optional<std::string> published; // .telq/keys/<pc>.pub
    // What the archive knew of this ledger before this run; null for a ledger it has not seen. It
    // is borrowed from the request and must outlive run().
    const LedgerTrust* trusted = nullptr;
    std::string now;
    std::size_t threads = 1;

    std::vector<Finding>* out = nullptr;
    std::vector<Event>* events = nullptr;
    // Set at the end of run() when there was a key to go by, trusted or published; otherwise it
    // stays empty and the caller leaves the earlier trust as it was.
    std::optional<LedgerTrust> trustAfter;
    std::uint64_t lines = 0;

    void find(FindingKind kind, std::uint64_t seq, std::string day, std::string detail,
              std::string call = {}) {
        out->push_back({kind, pc, seq, std::move(call), std::move(detail), std::move(day)});
    }

    // Walks all days in order, whatever dates were asked for: whether a line joins the chain and
    // which key is in effect depend on the lines before it. Scope is applied to the findings
    // afterwards. `out` and `events` must be set before the call.
    void run(const std::vector<LedgerDay>& days) {
        std::vector<std::string> keys;
        bool adoptFirstKey = false;
        // Keys already trusted win over the published one. A different published key is reported
        // and not taken over, so replacing the .pub file does not change what the signatures are
        // held against.
        if (trusted && !trusted->keys.empty()) {
            keys = trusted->keys;
            if (published && std::find(keys.begin(), keys.end(), *published) == keys.end())
                find(FindingKind::Forged, 0, {},
                     "the key published in .telq/keys/" + pc + ".pub (" + shortKey(*published) +
                         ") is not the one the archive trusts (" + shortKey(keys.front()) +
                         "); once it is known to be the recorder's own: telq-archive verify "
                         "--trust-new-key " +
                         pc);
        } else if (published) {
            // A ledger seen for the first time: its published key is taken as the one to trust,
            // and goes into trustAfter below.
            keys = {*published};
        } else {
            find(FindingKind::Forged, 0, {},
                 "no key published in .telq/keys/" + pc +
                     ".pub: the ledger's signatures cannot be trusted");
            // With no key to start from, the ledger's first key line supplies one, so that the
            // lines can at least be checked against each other. `keys` stays empty, so no trust is
            // recorded from such a run.
            adoptFirstKey = true;
        }
        std::string key = keys.empty() ? std::string() : keys.front();
        // One result per line, in the order of the loops below. `at` must therefore move on
        // exactly once for each line, or results would be given to the wrong lines.
        const std::vector<char> signedOk = checkSignatures(days, key);
        std::size_t at = 0;

        const LedgerLine* last = nullptr;
        bool lastForged = false;
        bool unreadSince = false; // lines that could not be read since the last one read
        std::uint64_t highest = 0;
        // The highest number among lines that were not found forged. Only this one raises the
        // trust; a forged line with a huge number would otherwise make the real ledger look cut
        // short in later runs.
        std::uint64_t highestGood = 0;
        // Episodes by the seq of their line, and those a saved or dropped names.
        std::map<std::uint64_t, std::string> episodes; // seq -> day
        std::unordered_set<std::uint64_t> ended;
        std::uint64_t lastEpisode = 0;

        for (const LedgerDay& d : days) {
            // What could not be read, told where it stands among the lines ("<file>:<n>: why").
            std::vector<std::pair<std::size_t, const std::string*>> bad;
            // The line number is read from the text after the first colon: "2027-01-04.jsonl:3:
            // not JSON" gives 3, as strtoull stops at the next colon. Text without a colon gives 0
            // and is told before the day's first line.
            for (const std::string& b : d.bad) {
                const std::size_t colon = b.find(':');
                bad.emplace_back(colon == std::string::npos
                                     ? 0
                                     : std::strtoull(b.c_str() + colon + 1, nullptr, 10),
                                 &b);
            }
            std::size_t nextBad = 0, number = 1;
            auto tellBad = [&](bool all) {
                while (nextBad < bad.size() && (all || bad[nextBad].first <= number)) {
                    find(FindingKind::Gap, last ? last->seq + 1 : 0, dayOf(d.file),
                         "a line that is no ledger line: " + *bad[nextBad].second);
                    unreadSince = true;
                    ++nextBad;
                    ++number;
                }
            };
            for (const LedgerLine& line : d.lines) {
                tellBad(false);
                ++number;
                ++lines;
                const std::string day = dayOf(line.time);
                // The chain: one more than the line before, joined to it by its digest.
                if (unreadSince) {
                    // The line before this one is not known, so neither its number nor its prev
                    // can be compared. Checking them would report the same break a second time.
                    unreadSince = false; // told with the line that could not be read
                } else if (!last) {
                    if (line.seq != 1)
                        find(FindingKind::Gap, line.seq, day,
                             "the ledger begins at seq " + std::to_string(line.seq) + ": seq 1" +
                                 (line.seq > 2 ? "–" + std::to_string(line.seq - 1) : "") +
                                 " not there");
                    else if (!line.prev.empty())
                        find(FindingKind::Gap, line.seq, day,
                             "the first line names a line before it");
                } else if (line.seq <= last->seq) {
                    // A repeated number lands here too. The line still becomes `last`, so the
                    // lines after it are compared with it and not with the higher number before.
                    find(FindingKind::Gap, line.seq, day,
                         "seq " + std::to_string(line.seq) + " after seq " +
                             std::to_string(last->seq) + ": the numbers go back");
                } else if (line.seq > last->seq + 1) {
                    // The finding carries the first number that is absent. With seq 7 followed by
                    // seq 10, a is 8 and b is 9, and the text says "seq 8–9". The prev is not
                    // compared, as it belongs to an absent line.
                    const std::uint64_t a = last->seq + 1, b = line.seq - 1;
                    find(FindingKind::Gap, a, day,
                         "seq " + std::to_string(a) + (b > a ? "–" + std::to_string(b) : "") +
                             " not in the ledger (between seq " + std::to_string(last->seq) +
                             " and " + std::to_string(line.seq) + ")");
                } else if (line.prev != lineDigest(last->text) && !lastForged) {
                    // Reached only when the numbers follow each other, so a line was changed or
                    // replaced. After a forged line this is not told: the altered text already has
                    // its own finding, and its digest would differ as a consequence.
                    find(FindingKind::Gap, line.seq, day,
                         "the line does not join seq " + std::to_string(last->seq) +
                             ": its prev is not that line's digest");
                }
                highest = std::max(highest, line.seq);

                // The signature, by the key in effect; a key line brings in its key.
                bool forged = false;
                // Lines name their PC, so a validly signed line moved over from another PC's
                // ledger is caught here even before its signature counts.
                if (line.pc != pc) {
                    find(FindingKind::Forged, line.seq, day,
                         "a line of the ledger " + line.pc + " in the ledger " + pc);
                    forged = true;
                }
                if (line.event == ledger_event::kKey) {
                    const std::string pub = text(line.fields, "public");
                    // Only the first key line of a ledger without a known key passes this way.
                    // Later ones find `keys` empty and are reported as new keys.
                    if (adoptFirstKey && key.empty()) {
                        key = pub;
                    } else if (std::find(keys.begin(), keys.end(), pub) == keys.end()) {
                        find(FindingKind::Forged, line.seq, day,
                             "a new key (" + shortKey(pub) +
                                 ") that the archive does not trust; once it is known to be "
                                 "the recorder's own: telq-archive verify --trust-new-key " +
                                 pc);
                        forged = true;
                    }
                    // Taken over even when the key is not trusted, in step with checkSignatures.
                    // The lines after it are then measured by the new key, and a change of key
                    // gives one finding instead of one for each following line.
                    key = pub;
                }
                // Skipped for a line already found forged, so that a line gets at most one finding
                // for its signature. A rename or conversion has no `call`; the finding then names
                // the call by its `to`.
                if (!forged && !signedOk[at]) {
                    const std::string call = text(line.fields, "call");
                    find(FindingKind::Forged, line.seq, day,
                         "the signature does not verify against the key of " + pc + " (" +
                             shortKey(key) + ")",
                         call.empty() ? text(line.fields, "to") : call);
                    forged = true;
                }
                if (!forged)
                    highestGood = std::max(highestGood, line.seq);
                lastForged = forged;
                last = &line;
                ++at;

                collect(line, day, episodes, ended, lastEpisode);
            }
            // Unreadable lines after the day's last good one, or a day with nothing readable, have
            // no following line to bring them up in the loop.
            tellBad(true);
        }
        // Numbers alone cannot show that lines were cut off the end, since what is left is still a
        // whole chain. The number remembered from earlier runs does: with 120 seen before and the
        // ledger now ending at 100, the gap is told at seq 101.
        if (trusted && highest < trusted->highestSeq)
            find(FindingKind::Gap, highest + 1, {},
                 days.empty() ? "the ledger is gone: seq " + std::to_string(trusted->highestSeq) +
                                    " of it was seen before"
                              : "the ledger ends at seq " + std::to_string(highest) + " but seq " +
                                    std::to_string(trusted->highestSeq) +
                                    " was seen before: lines after it were taken away");
        // Every episode became a call or has its reason; the last may still be a call under way.
        for (const auto& [seq, day] : episodes)
            if (!ended.count(seq) && seq != lastEpisode)
                find(FindingKind::Unexplained, seq, day,
                     "an episode on the line that became no call and has no reason");

        if (!keys.empty()) {
            LedgerTrust t = trusted ? *trusted : LedgerTrust{};
            // First sight of this ledger. Once there are trusted keys this run adds none, so a new
            // key goes on being reported until the trust given in the request holds it.
            if (t.keys.empty()) {
                t.keys = keys;
                t.firstSeen = now;
            }
            // Never goes down, even when the ledger now ends earlier; otherwise a shortened ledger
            // would be reported once and accepted in the next run.
            t.highestSeq = std::max(t.highestSeq, highestGood);
            trustAfter = std::move(t);
        }
    }

    // Whether each line (in order) is signed by the key in effect for it: the first, then the one
    // each key line brings in. The signatures are the bulk of the work: checked on `threads`.
    std::vector<char> checkSignatures(const std::vector<LedgerDay>& days,
                                      const std::string& first) const {
        std::vector<const LedgerLine*> all;
        std::vector<std::size_t> keyOf;
        std::vector<std::string> keys{first};
        for (const LedgerDay& d : days)
            for (const LedgerLine& line : d.lines) {
                // The key is added before the line's own entry in keyOf, so a key line is checked
                // against the key that it brings in, not the one before.
                if (line.event == ledger_event::kKey)
                    keys.push_back(text(line.fields, "public"));
                all.push_back(&line);
                keyOf.push_back(keys.size() - 1);
            }
        std::vector<char> ok(all.size(), 0);
        // One thread for every 256 lines, up to `threads`, and at least one: small ledgers are not
        // worth starting threads for. 1000 lines with 4 allowed give 1000 / 256 = 3.
        const std::size_t n =
            std::max<std::size_t>(1, std::min<std::size_t>(threads, all.size() / 256));
        // Threads write to separate elements of `ok` without a lock. This needs a vector<char>:
        // vector<bool> packs its elements into shared bytes, and neighbouring writes would race.
        auto check = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i)
                ok[i] = all[i]->signedBy(keys[keyOf[i]]) ? 1 : 0;
        };
        std::vector<std::thread> workers;
        // Rounded up so that no line is left over. 1000 lines on 3 threads give a share of 334:
        // this thread takes 0–333, the workers 334–667 and 668–999, the last end being cut to the
        // size.
        const std::size_t share = (all.size() + n - 1) / n;
        for (std::size_t t = 1; t < n; ++t)
            workers.emplace_back(check, std::min(all.size(), t * share),
                                 std::min(all.size(), (t + 1) * share));
        check(0, std::min(all.size(), share));
        for (std::thread& w : workers)
            w.join();
        return ok;
    }

    // Sorts one line into what run() and verifyLedgers need later. Episode and dropped lines only
    // feed the account of episodes; saved lines feed that and the events; key lines and unknown
    // events leave nothing.
    void collect(const LedgerLine& line, const std::string& day,
                 std::map<std::uint64_t, std::string>& episodes,
                 std::unordered_set<std::uint64_t>& ended, std::uint64_t& lastEpisode) {
        const nlohmann::json& f = line.fields;
        const std::string& ev = line.event;
        if (ev == ledger_event::kEpisode) {
            episodes[line.seq] = day;
            // The last episode is exempt from needing an outcome, so it is remembered apart. With
            // episodes at 5, 9 and 12 and only 5 ended, 9 is unexplained and 12 is left alone.
            lastEpisode = line.seq;
            return;
        }
        if (ev == ledger_event::kDropped) {
            if (const std::uint64_t e = number(f, "episode"))
                ended.insert(e);
            return;
        }
        Event e;
        const auto ms = ledgerTimeMs(line.time);
        // A time that cannot be read sorts as the epoch, before all dated events since then,
        // instead of dropping the event.
        e.ms = ms.value_or(0);
        e.ledger = index;
        e.seq = line.seq;
        e.day = day;
        if (ev == ledger_event::kSaved) {
            if (const std::uint64_t ep = number(f, "episode"))
                ended.insert(ep);
            e.move = Move::Saved;
            e.from = text(f, "call");
            e.sha256 = Digest::of(text(f, "sha256"));
            e.bytes = number(f, "bytes");
            e.record = text(f, "record");
            // Kept only when it differs from the name the call itself gives. Empty then means
            // "derive it", and most events need not hold a second long string.
            if (e.record == recordNameFor(e.from))
                e.record.clear();
            e.recordSha256 = Digest::of(text(f, "record_sha256"));
        } else if (ev == ledger_event::kRenamed) {
            e.move = Move::Renamed;
            e.from = text(f, "from");
            e.to = text(f, "to");
            e.record = text(f, "record");
            if (e.record == recordNameFor(e.to))
                e.record.clear();
            e.recordSha256 = Digest::of(text(f, "record_sha256"));
        } else if (ev == ledger_event::kConverted) {
            e.move = Move::Converted;
            e.from = text(f, "from");
            e.to = text(f, "to");
            e.sha256 = Digest::of(text(f, "sha256"));
            e.bytes = number(f, "bytes");
            // A conversion carries no record name here: verifyLedgers clears the call's and goes
            // by the new name, with this digest.
            e.recordSha256 = Digest::of(text(f, "record_sha256"));
        } else if (ev == ledger_event::kDeleted) {
            e.move = Move::Deleted;
            e.from = text(f, "call");
            e.rule = text(f, "rule");
        } else {
            return;
        }
        events->push_back(std::move(e));
    }
};

// Gives the day in the ledger's form, so that Scope can compare it: tm_year 127, tm_mon 0 and
// tm_mday 4 become "2027-01-04", as tm counts years from 1900 and months from 0.
std::string dayOfName(const RecordingName& n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", n.start.tm_year + 1900, n.start.tm_mon + 1,
                  n.start.tm_mday);
    return buf;
}

} // namespace

std::string_view findingKindName(FindingKind kind) {
    for (const KindName& k : kKindNames)
        if (k.kind == kind)
            return k.name;
    return "";
}

std::optional<FindingKind> findingKindNamed(std::string_view name) {
    for (const KindName& k : kKindNames)
        if (k.name == name)
            return k.kind;
    return std::nullopt;
}

// The ordered JSON type keeps the fields in the order they are set here. Text that is not UTF-8 is
// written with replacement characters; the default handler would throw.
std::string trustToJson(const TrustState& trust) {
    Json j;
    j["schema"] = kTrustSchema;
    Json ledgers = Json::object();
    for (const auto& [pc, t] : trust) {
        Json one;
        one["keys"] = t.keys;
        one["highest_seq"] = t.highestSeq;
        one["first_seen"] = t.firstSeen;
        ledgers[pc] = std::move(one);
    }
    j["ledgers"] = std::move(ledgers);
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Use `trust` only when this returns true: it is emptied first and filled ledger by ledger, so a
// failure can leave it with the ledgers read before the bad one.
bool trustFromJson(std::string_view text, TrustState& trust, std::string& error) {
    trust.clear();
    // With exceptions turned off, broken JSON comes back as a discarded value and is told through
    // `error`.
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("ledgers") || !j["ledgers"].is_object()) {
        error = "not the archive's trust in the ledgers";
        return false;
    }
    // A file without a schema counts as 0 and is accepted.
    if (j.value("schema", 0) > kTrustSchema) {
        error =
            "written by a newer telq-archive (schema " + std::to_string(j.value("schema", 0)) + ")";
        return false;
    }
    for (const auto& [pc, one] : j["ledgers"].items()) {
        LedgerTrust t;
        const auto keys = one.find("keys");
        if (!one.is_object() || keys == one.end() || !keys->is_array()) {
            error = "the ledger " + pc + " has no keys";
            return false;
        }
        for (const Json& k : *keys)
            if (k.is_string())
                t.keys.push_back(k.get<std::string>());
        // Left at 0 when absent, which makes the check for a shortened ledger find nothing to
        // compare with.
        if (const auto s = one.find("highest_seq"); s != one.end() && s->is_number_unsigned())
            t.highestSeq = s->get<std::uint64_t>();
        if (const auto f = one.find("first_seen"); f != one.end() && f->is_string())
            t.firstSeen = f->get<std::string>();
        trust[pc] = std::move(t);
    }
    return true;
}

LocalVerifyFolders::LocalVerifyFolders(const std::string& path)
    : calls(path), keys(path + "/" + std::string(kKeysFolder)), root(path) {}

// The result points at this object's `calls` and `keys`, so the object must outlive it. The ledger
// function holds its own copy of the base path and opens a folder for each PC when asked.
VerifyFolders LocalVerifyFolders::folders() {
    VerifyFolders f;
    f.calls = &calls;
    f.keys = &keys;
    const std::string base = root + "/" + std::string(kLedgerFolder) + "/";
    f.ledger = [base](const std::string& pc, std::string&) -> std::unique_ptr<Folder> {
        return std::make_unique<LocalFolder>(base + pc);
    };
    return f;
}

// Reads block by block and feeds the digest as it goes. `sha256` and `bytes` are set only on
// success; on failure `error` says why.
ReadOutcome digestInFolder(Folder& folder, const std::string& name, std::string& sha256,
                           std::uint64_t& bytes, std::string& error) {
    Sha256 digest;
    std::string block;
    std::uint64_t at = 0, size = 0;
    for (;;) {
        if (!folder.readAt(name, at, kHashBlock, block, size, error))
            return ReadOutcome::Failed;
        // An empty block ends the loop too, which covers an empty file and one that became shorter
        // while being read; otherwise the loop would ask for the same place forever.
        if (block.empty())
            break;
        digest.update(reinterpret_cast<const unsigned char*>(block.data()), block.size());
        at += block.size();
        // Spares a last read that would return nothing. A file of 2.5 MiB takes three reads, at 0,
        // 1 and 2 MiB, and ends here with `at` equal to `size`.
        if (at >= size)
            break;
    }
    const auto d = digest.finish();
    if (!d) {
        error = name + ": cannot be hashed";
        return ReadOutcome::Failed;
    }
    sha256 = d->sha256;
    bytes = d->bytes;
    return ReadOutcome::Read;
}

VerifyReport verifyLedgers(const VerifyFolders& folders, const VerifyRequest& request) {
    VerifyReport report;
    report.trust = request.trust;
    const Scope scope{request};
    std::vector<Finding> found;

    // The ledgers: every key published, and every ledger the archive saw before.
    std::vector<FolderEntry> keyFiles;
    std::string error;
    // An absent keys folder is no error: the ledgers already trusted are still checked. Only a
    // failed listing ends the run.
    if (folders.keys->listOrMissing(keyFiles, error) == ReadOutcome::Failed) {
        report.errors.push_back(std::string(kKeysFolder) + ": " + error);
        return report;
    }
    std::map<std::string, std::optional<std::string>> published;
    for (const FolderEntry& e : keyFiles) {
        if (!hasExtension(e.name, ".pub"))
            continue;
        const std::string pc = e.name.substr(0, e.name.size() - 4);
        if (!fitsAFileName(pc, true))
            continue; // no ledger's name: ".pub", "..pub"
        std::string bytes;
        std::string why;
        if (folders.keys->readOrMissing(e.name, 4096, bytes, why) == ReadOutcome::Failed) {
            report.errors.push_back(std::string(kKeysFolder) + "/" + e.name + ": " + why);
            continue;
        }
        // A file that holds no key still puts the PC on the list, with no key, so its ledger is
        // read and checked all the same.
        published[pc] = parsePublicKeyFile(bytes);
        if (!published[pc])
            found.push_back({FindingKind::Forged,
                             pc,
                             0,
                             {},
                             "the published key .telq/keys/" + e.name + " is no key",
                             {}});
    }
    // A ledger seen before is checked even when its .pub file is gone. try_emplace leaves the keys
    // read above alone.
    for (const auto& [pc, t] : request.trust)
        published.try_emplace(pc, std::nullopt);

    std::vector<Event> events;
    for (const auto& [pc, key] : published) {
        std::string why;
        std::unique_ptr<Folder> folder = folders.ledger(pc, why);
        if (!folder) {
            report.errors.push_back(std::string(kLedgerFolder) + "/" + pc + ": " + why);
            continue;
        }
        std::vector<LedgerDay> days;
        std::vector<FolderEntry> files;
        const ReadOutcome there = folder->listOrMissing(files, why);
        if (there == ReadOutcome::Failed) {
            report.errors.push_back(std::string(kLedgerFolder) + "/" + pc + ": " + why);
            continue;
        }
        // A ledger folder that is not there is no error either: `days` stays empty and run()
        // reports the ledger as gone if the archive had seen lines of it.
        if (there == ReadOutcome::Read && !readLedger(*folder, days, why)) {
            report.errors.push_back(std::string(kLedgerFolder) + "/" + pc + ": " + why);
            continue;
        }
        LedgerCheck check;
        check.pc = pc;
        // Correct only because the PC is added to report.ledgers after run(), and because ledgers
        // that cannot be read leave the loop before both steps.
        check.index = report.ledgers.size();
        check.published = key;
        const auto t = request.trust.find(pc);
        check.trusted = t == request.trust.end() ? nullptr : &t->second;
        check.now = request.now;
        // hardware_concurrency may return 0 when it does not know; the clamp makes that 1, and
        // caps the default at 4.
        check.threads = request.threads > 0
                            ? static_cast<std::size_t>(request.threads)
                            : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
        check.out = &found;
        check.events = &events;
        check.run(days);
        report.lines += check.lines;
        if (check.trustAfter)
            report.trust[pc] = *check.trustAfter;
        report.ledgers.push_back(pc);
    }

    // Each call followed by its names across every ledger, in the order things happened.
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        // A call saved on one PC may be renamed or converted on another, so the events of all
        // ledgers are merged by time. At equal times the ledger's place and then seq decide, which
        // keeps the lines of one ledger in the order they were written.
        return std::tie(a.ms, a.ledger, a.seq) < std::tie(b.ms, b.ledger, b.seq);
    });
    std::vector<Call> calls;
    calls.reserve(static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [](const Event& e) { return e.move == Move::Saved; })));
    // Every name a ledger gave, and the call that holds it now (npos: none).
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // A call's current name leads to its index in `calls`; an earlier name stays with kNone.
    // Entries must not be erased, since Call::name points at their keys.
    std::unordered_map<std::string, std::size_t> names;
    names.reserve(calls.capacity());
    for (Event& e : events) {
        if (e.move == Move::Saved) {
            Call c;
            c.ledger = e.ledger;
            c.seq = e.seq;
            c.day = std::move(e.day);
            c.sha256 = e.sha256;
            c.bytes = e.bytes;
            c.record = std::move(e.record);
            c.recordSha256 = e.recordSha256;
            // A name saved again goes to the newer call, and later lines with that name then
            // follow that one.
            const auto named = names.insert_or_assign(std::move(e.from), calls.size()).first;
            c.name = &named->first;
            calls.push_back(std::move(c));
            continue;
        }
        const auto it = names.find(e.from);
        if (it == names.end() || it->second == kNone)
            continue; // a call the ledgers never saved: its file, if there, is unknown
        const std::size_t index = it->second;
        Call& c = calls[index];
        if (e.move == Move::Deleted) {
            if (e.rule.empty()) {
                // The call keeps its name and is looked for in the folder like any other. If its
                // file is gone, the finding mentions this deletion.
                c.unruledDeletion =
                    "seq " + std::to_string(e.seq) + " of " + report.ledgers[e.ledger];
                continue;
            }
            c.deleted = true;
            // Gives the name free, so that later lines naming it no longer touch this call.
            it->second = kNone;
            continue;
        }
        if (e.to.empty())
            continue;
        if (e.move == Move::Renamed) {
            // A rename replaces the record's name and digest but keeps the recording's size and
            // digest: its content must still be what was saved.
            c.record = std::move(e.record);
            c.recordSha256 = e.recordSha256;
        } else {
            // A conversion makes new content, so size and digest are replaced, and the original's
            // are no longer compared with anything.
            c.sha256 = e.sha256;
            c.bytes = e.bytes;
            c.record.clear();
            c.recordSha256 = e.recordSha256;
            c.converted = true;
        }
        // A line that keeps the name must skip this step; the old entry and the new are then the
        // same, and the call's name is already right. `it` is used before the insert, because a
        // rehash would invalidate it.
        if (e.to != *c.name) {
            it->second = kNone;
            const auto named = names.insert_or_assign(std::move(e.to), index).first;
            c.name = &named->first;
        }
    }
    // Frees the events before the slow part, the hashing of files; the calls hold all that is
    // still needed.
    events.clear();
    events.shrink_to_fit();

    // What the folder holds now.
    std::vector<FolderEntry> listing;
    if (!folders.calls->list(listing, error)) {
        report.errors.push_back(folders.calls->key() + ": " + error);
        return report;
    }
    // The keys are views of the names in `listing`, which must stay unchanged while this map is in
    // use.
    std::unordered_map<std::string_view, std::uint64_t> files;
    files.reserve(listing.size());
    for (const FolderEntry& e : listing)
        files[e.name] = e.size;
    // Stems of the names that calls hold now. After "a.wav" was converted to "a.opus", a file
    // "a.flac" beside it shares the stem "a" and is not reported as unknown.
    std::unordered_set<std::string> liveStems;
    for (const auto& [name, index] : names)
        if (index != kNone)
            liveStems.insert(stemOf(name));

    // False with `detail` when the record is absent or differs. A record that cannot be read gives
    // true and an entry in the errors: that shows nothing about its content, so it must not become
    // a finding.
    auto recordDigestOk = [&](const Call& c, std::string& detail) -> bool {
        const std::string record = c.record.empty() ? recordNameFor(*c.name) : c.record;
        if (!files.count(record)) {
            detail = "its record " + record + " is not there";
            return false;
        }
        std::string sha, why;
        std::uint64_t bytes = 0;
        if (digestInFolder(*folders.calls, record, sha, bytes, why) != ReadOutcome::Read) {
            report.errors.push_back(why);
            return true;
        }
        if (!c.recordSha256.matches(sha)) {
            detail = "its record " + record + " is not the one the ledger gave (SHA-256 " +
                     sha.substr(0, 12) + "…, the ledger's " + c.recordSha256.shortHex() + ")";
            return false;
        }
        return true;
    };

    std::map<std::pair<std::string, std::string>, DaySummary> days;
    // Scope goes by the day the call was saved, even when it was renamed or converted later.
    for (const Call& c : calls) {
        const std::string& pc = report.ledgers[c.ledger];
        if (!scope.pc(pc) || !scope.day(c.day))
            continue;
        DaySummary& s = days[{pc, c.day}];
        s.pc = pc;
        s.day = c.day;
        ++s.saved;
        // A call deleted by a rule is accounted for, and its file is not looked for.
        if (c.deleted) {
            ++s.deleted;
            continue;
        }
        if (c.converted)
            ++s.converted;
        const auto file = files.find(*c.name);
        if (file == files.end()) {
            found.push_back(
                {FindingKind::Missing, pc, c.seq, *c.name,
                 c.unruledDeletion.empty()
                     ? "saved by the ledger, not deleted by a rule, and not in the "
                       "folder"
                     : "not in the folder; its deletion (" + c.unruledDeletion + ") gives no rule",
                 c.day});
            continue;
        }
        ++s.present;
        std::string detail;
        // The size comes from the listing and costs nothing, so a file of the wrong size is
        // reported without reading it. Only files of the right size are hashed.
        if (file->second != c.bytes) {
            detail = "its file holds " + std::to_string(file->second) + " bytes, the ledger gave " +
                     std::to_string(c.bytes);
        } else {
            std::string sha, why;
            std::uint64_t bytes = 0;
            if (digestInFolder(*folders.calls, *c.name, sha, bytes, why) != ReadOutcome::Read) {
                report.errors.push_back(why);
                // Unreadable is not altered: the call counts as present, the error is reported,
                // and its record is not looked at.
                continue;
            }
            ++report.hashedFiles;
            report.hashedBytes += bytes;
            if (!c.sha256.matches(sha))
                detail = "its file is not the one the ledger gave (SHA-256 " + sha.substr(0, 12) +
                         "…, the ledger's " + c.sha256.shortHex() + ")";
        }
        std::string recordDetail;
        // Checked even when the recording already failed. Both texts go into one finding, joined
        // by "; ", so that a call gives at most one.
        if (!recordDigestOk(c, recordDetail))
            detail += (detail.empty() ? "" : "; ") + recordDetail;
        if (!detail.empty())
            found.push_back({FindingKind::Altered, pc, c.seq, *c.name, detail, c.day});
    }
    // The map is ordered by PC and then by day, and the summary takes over that order.
    for (auto& [key, s] : days)
        report.summary.push_back(s);

    // Recordings that no ledger saved (a call's other form beside it is part of that call).
    for (const FolderEntry& e : listing) {
        if (!isRecordingFile(e.name) || names.count(e.name) || liveStems.count(stemOf(e.name)))
            continue;
        // Other audio files may lie in the folder; only names built as a recording's are taken for
        // calls. The day for Scope comes from the name too, as no ledger line gives one.
        const auto name = parseRecordingName(e.name);
        if (!name)
            continue;
        const std::string day = dayOfName(*name);
        if (!scope.day(day))
            continue;
        std::string pc;
        std::string record, why;
        if (folders.calls->readOrMissing(recordNameFor(e.name), kCallRecordMaxBytes, record, why) ==
            ReadOutcome::Read) {
            const nlohmann::json j = nlohmann::json::parse(record, nullptr, false);
            // The PC is known only from the record beside the recording. Without a readable one it
            // stays empty, and a run limited to one PC then passes the file over.
            if (j.is_object())
                pc = text(j, "pc");
        }
        if (!request.pc.empty() && pc != request.pc)
            continue;
        // Tells whether that PC's ledger was read in this run. If not, the message says so, since
        // the call may well be in that ledger.
        const bool read =
            std::find(report.ledgers.begin(), report.ledgers.end(), pc) != report.ledgers.end();
        found.push_back({FindingKind::Unknown, pc, 0, e.name,
                         pc.empty() || read
                             ? "a recording in the folder that no ledger saved"
                             : "a recording in the folder that no ledger saved (its record names " +
                                   pc +
                                   ", which publishes no key in .telq/keys, so its ledger "
                                   "is not read)",
                         day});
    }

    // The one place where findings are held to the request; those about chains and keys were
    // collected for whole ledgers.
    for (Finding& f : found)
        if (scope.pc(f.pc) && scope.day(f.day))
            report.findings.push_back(std::move(f));
    std::stable_sort(report.findings.begin(), report.findings.end(),
                     [](const Finding& a, const Finding& b) {
                         // Findings without a day come first, as an empty text sorts before a
                         // date. The stable sort keeps findings of equal day, PC and seq in the
                         // order they were made.
                         return std::tie(a.day, a.pc, a.seq) < std::tie(b.day, b.pc, b.seq);
                     });
    return report;
}

} // namespace telq::archive
