#pragma once
// Verifying a save folder against its recorders' ledgers (docs/ledger.md): every call a ledger
// saved is there with the digests the ledger gave it last, or was deleted by a retention rule;
// every recording in the folder was saved by a ledger; every ledger is whole (numbered without a
// gap, each line chained to the one before it), signed by the key the archive trusts, and each
// episode on a line became a call or has a reason.
//
// The archive's trust (per ledger: the key it saw first, and the highest `seq` it saw) comes in
// and goes out with each run, so that a changed key or a ledger cut short is found again on the
// next run, never taken in silently.
#include "archive/Folder.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telq::archive {

enum class FindingKind { Missing, Altered, Unknown, Gap, Forged, Unexplained };

// "missing", "altered", "unknown", "gap", "forged", "unexplained".
std::string_view findingKindName(FindingKind kind);
std::optional<FindingKind> findingKindNamed(std::string_view name);

struct Finding {
    FindingKind kind = FindingKind::Missing;
    std::string pc;        // the ledger it is about; empty for a recording no ledger saved
    std::uint64_t seq = 0; // the line it is about; 0 when none (a key, a recording)
    std::string call;      // the call's name, where it is about one
    std::string detail;    // what was found, in a sentence
    std::string day;       // "YYYY-MM-DD": the line's, or the recording's

    bool operator==(const Finding&) const = default;
};

// One recorder's calls of one day (by the day of its `saved` line).
struct DaySummary {
    std::string pc;
    std::string day; // "YYYY-MM-DD"
    int saved = 0;
    int present = 0;   // there now, under the name the ledger gave it last
    int deleted = 0;   // deleted by a retention rule
    int converted = 0; // kept as Opus or FLAC now

    bool operator==(const DaySummary&) const = default;
};

// What the archive trusts of one ledger.
struct LedgerTrust {
    std::vector<std::string> keys; // base64; the first as first seen, then those an admin accepted
    std::uint64_t highestSeq = 0;
    std::string firstSeen; // ISO 8601, when the first key was taken
};
using TrustState = std::map<std::string, LedgerTrust>; // by ledger (pc)

// ledger-trust.json's text and back; false with `error` for text that is no trust state.
std::string trustToJson(const TrustState& trust);
bool trustFromJson(std::string_view text, TrustState& trust, std::string& error);

// The folders a run reads: the recordings, `.telq/keys`, and `.telq/ledger/<pc>` for each ledger.
struct VerifyFolders {
    Folder* calls = nullptr;
    Folder* keys = nullptr;
    // `.telq/ledger/<pc>`; null with `error` when it cannot be opened.
    std::function<std::unique_ptr<Folder>(const std::string& pc, std::string& error)> ledger;
};

// The same for a local save folder at `path`.
struct LocalVerifyFolders {
    explicit LocalVerifyFolders(const std::string& path);
    LocalFolder calls;
    LocalFolder keys;
    std::string root;
    VerifyFolders folders();
};

struct VerifyRequest {
    std::string since; // "YYYY-MM-DD"; empty: from the first day
    std::string until; // "YYYY-MM-DD", included; empty: to the last
    std::string pc;    // only this ledger's lines and calls, and no recording is `unknown`;
                       // empty: all
    TrustState trust;  // as the archive kept it
    std::string now;   // ISO 8601: a key first seen is taken at this time
    int threads = 0;   // that check signatures; 0: the machine's cores, at most 4
};

struct VerifyReport {
    std::vector<Finding> findings;    // by day, then ledger, then seq
    std::vector<DaySummary> summary;  // by ledger, then day
    TrustState trust;                 // `trust` with what this run saw: keep it for the next
    std::vector<std::string> errors;  // what could not be read (then the run is not whole)
    std::vector<std::string> ledgers; // the ledgers read
    // For the figures: lines read, calls whose files were hashed, and their bytes.
    std::uint64_t lines = 0;
    std::uint64_t hashedFiles = 0;
    std::uint64_t hashedBytes = 0;

    bool whole() const { return errors.empty(); }
    bool accountedFor() const { return findings.empty() && errors.empty(); }
};

VerifyReport verifyLedgers(const VerifyFolders& folders, const VerifyRequest& request);

// The SHA-256 (lower-case hex) of a file in `folder`, read a block at a time through readAt (a
// share's file is never held whole). Missing or Failed (with `error`) when it cannot be read.
ReadOutcome digestInFolder(Folder& folder, const std::string& name, std::string& sha256,
                           std::uint64_t& bytes, std::string& error);

} // namespace telq::archive
