#pragma once
// A ledger read back as a checker would: its lines numbered from 1 without a gap, each joined to
// the one before by its digest and signed by the ledger's own key, and the save folder's copy of
// it the same lines, with the key beside them.
#include "archive/Folder.h"
#include "archive/Ledger.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace telq::test {

// Every line of `ledger` (a folder of day files), in order; a line that could not be read fails.
inline std::vector<archive::LedgerLine> ledgerLines(archive::Folder& ledger) {
    std::vector<archive::LedgerDay> days;
    std::string error;
    EXPECT_TRUE(archive::readLedger(ledger, days, error)) << error;
    std::vector<archive::LedgerLine> lines;
    for (const archive::LedgerDay& day : days) {
        EXPECT_EQ(day.bad, std::vector<std::string>{}) << day.file;
        lines.insert(lines.end(), day.lines.begin(), day.lines.end());
    }
    return lines;
}

// The PC's own copy of the ledger at `places`, checked line by line against its key.
inline std::vector<archive::LedgerLine> checkedLedger(const archive::LedgerPlaces& places) {
    std::string error;
    const std::optional<archive::LedgerKey> key = archive::LedgerKey::load(places.keyPath(), error);
    EXPECT_TRUE(key) << error;
    archive::LocalFolder own(places.linesDir());
    std::vector<archive::LedgerLine> lines = ledgerLines(own);
    EXPECT_FALSE(lines.empty()) << "the ledger holds lines";
    if (!key)
        return lines;
    std::string prev;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const archive::LedgerLine& l = lines[i];
        EXPECT_EQ(l.seq, i + 1) << l.text;
        EXPECT_EQ(l.prev, prev) << l.text;
        EXPECT_EQ(l.pc, places.pc) << l.text;
        EXPECT_TRUE(l.signedBy(key->publicKey())) << l.text;
        prev = archive::lineDigest(l.text);
    }
    if (!lines.empty()) {
        EXPECT_EQ(lines.front().event, archive::ledger_event::kKey);
        EXPECT_EQ(lines.front().fields.value("public", ""), key->publicKey());
    }
    return lines;
}

// The lines of one event, as their JSON objects.
inline std::vector<nlohmann::json> linesOf(const std::vector<archive::LedgerLine>& lines,
                                           std::string_view event) {
    std::vector<nlohmann::json> out;
    for (const archive::LedgerLine& l : lines)
        if (l.event == event)
            out.push_back(l.fields);
    return out;
}

// The save folder at `savePath` holds the ledger's copy: the same lines in `.telq/ledger/<pc>`
// and its public key as `.telq/keys/<pc>.pub`.
inline void expectPublished(const archive::LedgerPlaces& places, const std::string& savePath) {
    archive::LocalFolder own(places.linesDir());
    archive::LocalFolder copy(savePath + "/" + std::string(archive::kLedgerFolder) + "/" +
                              places.pc);
    std::vector<std::string> mine, theirs;
    for (const archive::LedgerLine& l : ledgerLines(own))
        mine.push_back(l.text);
    for (const archive::LedgerLine& l : ledgerLines(copy))
        theirs.push_back(l.text);
    EXPECT_EQ(theirs, mine) << "the save folder's copy of " << places.pc;
    std::string error;
    const std::optional<archive::LedgerKey> key = archive::LedgerKey::load(places.keyPath(), error);
    ASSERT_TRUE(key) << error;
    const std::optional<std::string> published = archive::parsePublicKeyFile(
        readFile(savePath + "/" + std::string(archive::kKeysFolder) + "/" + places.pc + ".pub"));
    EXPECT_EQ(published, key->publicKey());
}

} // namespace telq::test
