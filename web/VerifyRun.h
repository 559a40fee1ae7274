#pragma once
// A run of the ledgers' verify (archive/LedgerVerify.h) over the served folder, with the
// archive's trust in the ledgers kept in the state folder (ledger-trust.json, mode 0600): read
// before the run and written after it under its lock, so that `telq-archive verify` and the
// service's own runs take turns. telq-archive verify and the service run the same.
#include "archive/LedgerVerify.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <string>

namespace telq::web {

// STATE/ledger-trust.json
std::string ledgerTrustPath(const std::string& stateDir);

struct VerifyRunSetup {
    std::string folder;      // a local folder, or an smb:// save location
    std::string credentials; // of an smb:// folder
    std::string stateDir;
    std::string since, until, pc; // archive::VerifyRequest's
    std::time_t now = 0;          // 0: the clock's
};

struct VerifyRun {
    archive::VerifyReport report;
    std::string error; // why it could not run (then `report` is empty)
    std::time_t at = 0;

    // 0: everything accounted for; 1: a finding; 2: it could not run, or not all of it.
    int status() const;
};

VerifyRun runLedgerVerify(const VerifyRunSetup& setup);

// Takes the key now published in `.telq/keys/<pc>.pub` as one the archive trusts for `pc`
// (an admin who knows the recorder made a new key pair). Empty, or why not; `key` is the key.
std::string trustPublishedKey(const VerifyRunSetup& setup, const std::string& pc, std::string& key);

// One finding in a line an administrator reads (Japanese): what, where, and its sentence.
std::string ledgerFindingText(const archive::Finding& f);

// One finding as JSON: kind, pc, seq, call, detail, day.
nlohmann::ordered_json findingJson(const archive::Finding& f);
std::optional<archive::Finding> findingOf(const nlohmann::json& j);
// The summary: one object per recorder and day.
nlohmann::ordered_json summaryJson(const std::vector<archive::DaySummary>& summary);
std::vector<archive::DaySummary> summaryOf(const nlohmann::json& j);

} // namespace telq::web
