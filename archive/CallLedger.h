#pragma once
// The ledger that programs other than the recorder's saving write a call's changes into: a memo
// or 保護 (`renamed`), a conversion (`converted`), a deletion by the retention rule (`deleted`).
// The PC's own ledger beside its INI (the calls window, telq-host, the retention thread), or the
// web archive's own in its state folder; each written line is then published into the save
// folder the call is in (`.telq/ledger/<pc>`, `.telq/keys`), through that folder's own way to it.
#include "archive/Folder.h"
#include "archive/Ledger.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace telq::archive {

class CallLedger {
public:
    explicit CallLedger(LedgerPlaces places);
    CallLedger(const CallLedger&) = delete;
    CallLedger& operator=(const CallLedger&) = delete;

    // One event with its fields, at the present time (the ledger is opened, and its key made, at
    // the first). Empty when written, else why not. Thread-safe.
    std::string write(std::string_view event, const nlohmann::json& fields);
    // Copies the ledger's day files that `saveFolder`'s copy lacks lines of into its
    // `.telq/ledger/<pc>`, and the public key into `.telq/keys` (the folders made with the save
    // folder's rights where they are missing). Lines that an earlier run wrote and did not
    // publish go too. Nothing for a PC that has no ledger yet. Empty when done, else why not
    // (what the folder got stays; the next publication catches up).
    std::string publish(Folder& saveFolder);
    // Whether the PC's own copy of the ledger holds a line of `event` whose `field` is `value`
    // (a run that ended between its change and its line may have written it or not).
    bool holds(std::string_view event, std::string_view field, const std::string& value);

    const LedgerPlaces& places() const { return places_; }

private:
    bool openLocked(std::string& error);

    LedgerPlaces places_;
    std::mutex mutex_;
    LedgerWriter writer_;
};

// The digest a ledger line gives a record: the SHA-256 (lower-case hex) of its bytes as written.
std::string textDigest(std::string_view bytes);

} // namespace telq::archive
