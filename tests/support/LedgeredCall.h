#pragma once
// A call already in a save folder entered into a recorder's ledger as the recorder enters one:
// its episode and its save with the digests of its file and record, then the ledger published
// into the folder's .telq (its day file and the key).
#include "archive/CallRecord.h"
#include "archive/Folder.h"
#include "archive/Ledger.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

namespace telq::test {

inline std::string sha256OfText(const std::string& bytes) {
    archive::Sha256 sha;
    sha.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return sha.finish()->sha256;
}

// `ledgerDir` is the recorder's own (`<config folder>/ledger`).
inline void enterIntoLedger(const std::string& save, const std::string& ledgerDir,
                            const std::string& pc, const std::string& call,
                            std::time_t when = std::time(nullptr)) {
    const std::string audio = readFile(save + "/" + call);
    const std::string record = readFile(save + "/" + archive::recordNameFor(call));
    archive::LedgerWriter w({ledgerDir, pc});
    std::string error;
    ASSERT_TRUE(w.open(error)) << error;
    const auto episode =
        w.append(archive::ledger_event::kEpisode,
                 {{"episode", when * 1000}, {"start", archive::isoLocalTime(when)}}, error, when);
    ASSERT_TRUE(episode) << error;
    ASSERT_TRUE(w.append(archive::ledger_event::kSaved,
                         {{"episode", episode->seq},
                          {"call", call},
                          {"bytes", audio.size()},
                          {"sha256", sha256OfText(audio)},
                          {"record", archive::recordNameFor(call)},
                          {"record_sha256", sha256OfText(record)}},
                         error, when + 60))
        << error;
    const std::string lines = save + "/.telq/ledger/" + pc;
    std::filesystem::create_directories(lines);
    std::filesystem::create_directories(save + "/.telq/keys");
    archive::LocalFolder ledgerFolder(lines), keys(save + "/.telq/keys");
    ASSERT_TRUE(archive::publishLedger(w.places(), ledgerFolder, keys, error)) << error;
}

} // namespace telq::test
