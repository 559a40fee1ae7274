#pragma once
// The ledger of a recorder's calls (docs/ledger.md): JSON lines, numbered, each chained to the one
// before by its SHA-256 and signed with the recorder's Ed25519 key (libsodium). The recorder, the
// calls window and telq-host of one PC append to one ledger under its lock; the save folder gets a
// copy of its day files; `verify` and `verify-export` read them back.
#include "archive/Folder.h"
#include <array>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telq::archive {

// Beside the recordings: `.telq/ledger/<pc>/<YYYY-MM-DD>.jsonl` and `.telq/keys/<pc>.pub`.
inline constexpr std::string_view kLedgerFolder = ".telq/ledger";
inline constexpr std::string_view kKeysFolder = ".telq/keys";

namespace ledger_event {
inline constexpr std::string_view kKey = "key";
inline constexpr std::string_view kEpisode = "episode";
inline constexpr std::string_view kSaved = "saved";
inline constexpr std::string_view kDropped = "dropped";
inline constexpr std::string_view kRenamed = "renamed";
inline constexpr std::string_view kConverted = "converted";
inline constexpr std::string_view kDeleted = "deleted";
} // namespace ledger_event

// Why an episode on the line did not become a call.
namespace drop_reason {
inline constexpr std::string_view kShort = "short";
inline constexpr std::string_view kTone = "tone";
inline constexpr std::string_view kTest = "test";
inline constexpr std::string_view kSuspended = "suspended";
inline constexpr std::string_view kNoAdapter = "no_adapter";
inline constexpr std::string_view kRemoved = "removed";
} // namespace drop_reason

// One ledger's Ed25519 key pair.
class LedgerKey {
public:
    // The pair kept at `path` (the secret key, base64, mode 0600), made there when there is none
    // (its folder too, 0700). nullopt with `error` when it cannot be read or made.
    static std::optional<LedgerKey> loadOrCreate(const std::string& path, std::string& error);
    // The same without making one.
    static std::optional<LedgerKey> load(const std::string& path, std::string& error);
    // A new pair in memory (tests, the one who re-signs).
    static LedgerKey generate();

    const std::string& publicKey() const { return public_; } // base64
    // The base64 Ed25519 signature of `message`.
    std::string sign(std::string_view message) const;

private:
    std::array<unsigned char, 64> secret_{};
    std::string public_;
};

// Whether `signature` (base64) is `publicKey`'s (base64) over `message`.
bool verifySignature(std::string_view publicKey, std::string_view message,
                     std::string_view signature);
// The text of a `.pub` file ("ed25519 <base64>\n") and back; nullopt for anything else.
std::string publicKeyFileText(std::string_view publicKey);
std::optional<std::string> parsePublicKeyFile(std::string_view text);

// A line's `time` ("2027-01-04T12:35:53.000+09:00") as milliseconds since the epoch, for
// ordering the lines of several ledgers; nullopt for text that is no such time.
std::optional<std::int64_t> ledgerTimeMs(std::string_view time);

// The SHA-256 of a line as written (without its "\n"), lower-case hex: the next line's `prev`.
std::string lineDigest(std::string_view line);

struct LedgerLine {
    std::uint64_t seq = 0;
    std::string prev;
    std::string time;
    std::string pc;
    std::string event;
    nlohmann::json fields; // the whole object, the common fields and `sig` too
    std::string sig;       // base64
    std::string text;      // the line as written, without "\n"

    // The text the signature covers: the line without its `,"sig":"…"`.
    std::string signedText() const;
    // Whether `sig` is `publicKey`'s over signedText().
    bool signedBy(std::string_view publicKey) const;
};

// One line read back; nullopt with `error` for text that is no ledger line (not JSON, a common
// field missing or of the wrong type, `sig` not its last field).
std::optional<LedgerLine> parseLedgerLine(std::string_view text, std::string& error);

// A signed line of `event` with `fields` after the common ones (a JSON object; the common names in
// it are refused). `prev` empty for the first line.
// Refusals throw std::invalid_argument, a text that is no UTF-8 nlohmann::json::type_error.
std::string makeLedgerLine(const LedgerKey& key, std::uint64_t seq, std::string_view prev,
                           std::string_view time, std::string_view pc, std::string_view event,
                           const nlohmann::json& fields);

// Where one PC's ledger is kept on that PC: `<dir>/<pc>.key`, `<dir>/<pc>/<YYYY-MM-DD>.jsonl`,
// `<dir>/<pc>/lock`.
struct LedgerPlaces {
    std::string dir; // <the recorder's config folder>/ledger
    std::string pc;
    std::string keyPath() const { return dir + "/" + pc + ".key"; }
    std::string linesDir() const { return dir + "/" + pc; }
};
// The ledger of the recorder whose INI is `iniPath` (its folder's `ledger`), for PC `pc`.
LedgerPlaces ledgerPlacesForIni(const std::string& iniPath, const std::string& pc);

// Appends to one PC's ledger. Any number of writers in any number of processes may append to the
// same ledger: each append takes the ledger's lock, reads where the ledger ends (a line torn by a
// crash is cut off first), writes one line and flushes it to the disk before it returns.
class LedgerWriter {
public:
    explicit LedgerWriter(LedgerPlaces places);

    // The key (made at the first start) and the lines' folder; a ledger without lines gets its
    // `key` line. False with `error`.
    // A ledger whose last line another key signed (a new key pair) gets a `key` line too.
    bool open(std::string& error);
    bool isOpen() const { return key_.has_value(); }
    const LedgerPlaces& places() const { return places_; }
    // base64; empty before open().
    std::string publicKey() const { return key_ ? key_->publicKey() : std::string(); }

    // One event with its own fields (a JSON object) at `when`, into the day file of `when`'s local
    // date. The line as written; nullopt with `error` (nothing written).
    std::optional<LedgerLine> append(std::string_view event, const nlohmann::json& fields,
                                     std::string& error, std::time_t when = std::time(nullptr));

private:
    LedgerPlaces places_;
    std::optional<LedgerKey> key_;
};

// Copies one PC's ledger into a save folder: each day file of `places.linesDir()` that the folder's
// copy lacks lines of is replaced whole in `ledgerFolder` (the save folder's
// `.telq/ledger/<pc>`), only whole lines; the public key goes to `keysFolder` (`.telq/keys`) as
// `<pc>.pub` when it is not there as it should be. Day files older than `sinceDay`
// ("YYYY-MM-DD", empty: all) are taken as published. False with `error`; what was copied stays.
bool publishLedger(const LedgerPlaces& places, Folder& ledgerFolder, Folder& keysFolder,
                   std::string& error, const std::string& sinceDay = {});

// One ledger as a folder holds it (`.telq/ledger/<pc>`): its day files in order of their dates,
// each with its lines in order, and what could not be read as a line (with the day file's name
// and line number).
struct LedgerDay {
    std::string file; // "YYYY-MM-DD.jsonl"
    std::vector<LedgerLine> lines;
    std::vector<std::string> bad; // "<file>:<line number>: <why>"
};
bool readLedger(Folder& ledgerFolder, std::vector<LedgerDay>& out, std::string& error);

} // namespace telq::archive
