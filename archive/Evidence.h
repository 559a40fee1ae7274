#pragma once
// A call handed over as evidence: one ZIP (libzip) that holds the audio as recorded, its record,
// the lines of every ledger that named the call (from its first event to its last, and the line
// after it, so that each chain link inside can be checked), those ledgers' public keys, the access
// log's entries about the call, a manifest of every file's SHA-256 and size, and a README in
// Japanese on how to check it. verifyExport checks such a ZIP with nothing but the ZIP.
//
// Every name in the ZIP is a plain file name (no folder): the call's own, its record's,
// "ledger-<pc>.jsonl", "<pc>.pub", "access-log.jsonl", "manifest.json" and "README.txt".
#include "archive/Folder.h"
#include "archive/Ledger.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telq::archive {

inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kReadmeName = "README.txt";
inline constexpr std::string_view kAccessLogName = "access-log.jsonl";
inline constexpr std::string_view kEvidenceFormat = "telq-evidence";
inline constexpr int kEvidenceVersion = 1;

// "ledger-<pc>.jsonl" and "<pc>.pub": a ledger's lines and its key inside an export.
std::string evidenceLedgerName(std::string_view pc);
std::string evidenceKeyName(std::string_view pc);

// Opens a folder below the save folder (".telq/keys", ".telq/ledger/<pc>"); null with `error`.
using SubfolderOpener =
    std::function<std::unique_ptr<Folder>(const std::string& below, std::string& error)>;

// One ledger's lines about a call: a run of lines as written, without a gap between them.
struct EvidenceLedger {
    std::string pc;
    std::string keyFile; // the text of its `.telq/keys/<pc>.pub`
    std::vector<LedgerLine> lines;
};

// What an export of one call is made of, read from the save folder.
struct CallEvidence {
    std::string call;       // the audio's name: the file its record names
    std::string record;     // the record's name
    std::string recordText; // as read
    std::string start;      // the record's start (ISO 8601)
    // Every name the ledgers gave the call (a memo renames it, a conversion gives it a new
    // file): the access log's entries under any of them are the call's.
    std::vector<std::string> names;
    std::vector<EvidenceLedger> ledgers; // every ledger that named it, by its name
};

// The call whose audio is `call` in `folder`, its record, and the lines of every ledger under
// `.telq/ledger` (each one whose key is in `.telq/keys`) that name it by any of its names.
// nullopt with `error` when the call, its record or a ledger cannot be read. A call that no
// ledger names is gathered without lines (its export will not verify).
std::optional<CallEvidence> gatherEvidence(Folder& folder, const SubfolderOpener& open,
                                           const std::string& call, std::string& error);

struct ExportOptions {
    std::string output;                 // the ZIP's path
    bool overwrite = false;             // an existing file of that name is replaced
    std::vector<std::string> accessLog; // the access log's entries about the call, as lines
    std::string exportedBy;             // who asked for it, for the manifest and the README
    std::time_t now = 0;
};

// Writes the export of `evidence` (its audio read again from `folder`) to `options.output`:
// through a temporary file beside it, flushed, then renamed into place (mode 0600). An existing
// output is refused unless `overwrite`. False with `error`; nothing is left behind then.
bool writeEvidence(Folder& folder, const CallEvidence& evidence, const ExportOptions& options,
                   std::string& error);

// What a check of an export found.
struct ExportCheck {
    enum class Outcome { Verified, Failed, Unreadable };
    Outcome outcome = Outcome::Unreadable;
    std::vector<std::string> failures; // one line each: what does not hold
    std::vector<std::string> checked;  // what was found to hold, for the person who checks
    std::string error;                 // Unreadable: why (not a ZIP, no manifest)
};

// Entries and bytes an export's reader takes at most: a hostile ZIP is refused, not read.
inline constexpr std::size_t kEvidenceMaxEntries = 1000;
inline constexpr std::uint64_t kEvidenceMaxAudioBytes = 8ull << 30;
inline constexpr std::uint64_t kEvidenceMaxTextBytes = 64ull << 20;

// Checks the ZIP at `path` offline: every file's SHA-256 and size against the manifest, every
// file listed and none unlisted, each ledger line's signature against the included key, each chain
// link (`seq` one more, `prev` the SHA-256 of the line before) inside the included lines, and
// that the last digests the ledgers give the call are its included audio's and record's.
ExportCheck verifyExport(const std::string& path);

// The README's text for `evidence` (UTF-8).
std::string evidenceReadme(const CallEvidence& evidence, std::string_view exportedAt,
                           std::string_view exportedBy);

} // namespace telq::archive
