/*
 * Builds a small save folder under one root, lets a test damage it, and verifies what is left.
 * build() drives saveCall() and append(), which write through one LedgerWriter per PC; the writers
 * work under root/config, and publish() copies their lines and keys into save/.telq. editLines()
 * and flipByte() change files under save, and verify() is given that folder alone. Call build()
 * first, since the rest relies on the paths it sets; lines appended later need another publish()
 * before verify() can see them.
 */
#pragma once
// A save folder whose calls and ledgers the real ledger writer made: two recorders, PC-A saving
// calls on two days (with a short episode dropped, a call converted, and a call under way at the
// end), PC-B setting a memo on one of PC-A's calls. Tests tamper with it as someone who can write
// to the share would.
#include "archive/CallRecord.h"
#include "archive/Ledger.h"
#include "archive/LedgerVerify.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace telq::test {

namespace fs = std::filesystem;
using namespace telq::archive;

// A file that cannot be opened reads as an empty string.
inline std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeAll(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A January 2027 time in the machine's own time zone; tm_isdst of -1 leaves mktime to work out
// daylight saving.
inline std::time_t dayTime(int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = 2027 - 1900;
    t.tm_mon = 0;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Start and end stamps are the same minute: (4, 9, 20, 203, "見積") gives
// 12345-20270104092000_20270104092000_12345_203__STEREO_見積.wav. The memo is joined on after
// snprintf, so its length is not bound by the buffer.
inline std::string callName(int day, int hour, int minute, int ext, const std::string& memo = {}) {
    char buf[128];
    std::snprintf(buf, sizeof buf,
                  "12345-202701%02d%02d%02d00_202701%02d%02d%02d00_12345_%d__STEREO_", day, hour,
                  minute, day, hour, minute, ext);
    return buf + memo + ".wav";
}

// Two recorders writing into one save folder: PC-A saves calls on two days (and drops a short
// episode, converts one call, and is in a call at the end); PC-B sets a memo on one of PC-A's
// calls.
struct LedgerFolder {
    fs::path root;
    fs::path save;
    std::map<std::string, std::unique_ptr<LedgerWriter>> writers;
    // Names of the calls, and the seq of each call's saved line.
    std::string first, second, third, renamed, converted, secondDay;
    // Keyed by the name a call was saved under, so the renamed and the converted call are still
    // found by their first names.
    std::map<std::string, std::uint64_t> savedSeq;
    std::uint64_t shortEpisode = 0, droppedSeq = 0, openEpisode = 0;

    // Makes it all under `at` (a folder that is not there yet).
    void build(const fs::path& at) {
        root = at;
        save = root / "save";
        // This makes root as well, where saveCall() puts its side copy of the audio.
        fs::create_directories(save);

        first = callName(4, 9, 0, 201);
        second = callName(4, 9, 10, 202);
        third = callName(4, 9, 20, 203);
        const std::string toConvert = callName(4, 9, 30, 204);
        secondDay = callName(5, 10, 0, 201);

        saveCall("PC-A", first, dayTime(4, 9, 0));
        saveCall("PC-A", second, dayTime(4, 9, 10));
        saveCall("PC-A", third, dayTime(4, 9, 20));
        shortEpisode =
            append("PC-A", ledger_event::kEpisode, {{"start", "x"}}, dayTime(4, 9, 25)).seq;
        droppedSeq =
            append("PC-A", ledger_event::kDropped,
                   {{"episode", shortEpisode}, {"reason", drop_reason::kShort}, {"seconds", 1.5}},
                   dayTime(4, 9, 25))
                .seq;
        // The call to convert is the last one saved on this day, because each saveCall()
        // overwrites wav-of-convert and the conversion below reads it back.
        saveCall("PC-A", toConvert, dayTime(4, 9, 30));

        // A memo set on PC-B renames PC-A's third call.
        renamed = callName(4, 9, 20, 203, "見積");
        fs::rename(save / third, save / renamed);
        // The record is named after its call, so the old one goes and recordOf() writes a new one.
        // That has to happen before the append, which takes the digest of the new record from
        // disk.
        fs::remove(save / recordNameFor(third));
        const std::string record = recordOf(renamed, "PC-A", "見積");
        append("PC-B", ledger_event::kRenamed,
               {{"from", third},
                {"to", renamed},
                {"record", recordNameFor(renamed)},
                {"record_sha256", digestOf(recordNameFor(renamed))},
                {"by", "memo"}},
               dayTime(4, 11, 0));
        (void)record;

        // The conversion keeps the call as Opus.
        converted = toConvert.substr(0, toConvert.size() - 4) + ".opus";
        writeAll(save / converted, "OggS opus bytes of " + converted);
        fs::remove(save / toConvert);
        // The WAV is already gone from the save folder, so its digest comes from the side copy
        // that saveCall() left in root.
        const std::string wavSha = digestOfText(readAll(root / "wav-of-convert"));
        recordOf(converted, "PC-A", "");
        append("PC-A", ledger_event::kConverted,
               {{"from", toConvert},
                {"wav_sha256", wavSha},
                {"to", converted},
                {"sha256", digestOf(converted)},
                {"bytes", fs::file_size(save / converted)},
                {"record_sha256", digestOf(recordNameFor(converted))}},
               dayTime(4, 23, 0));

        saveCall("PC-A", secondDay, dayTime(5, 10, 0));
        // A call under way when the ledger was copied.
        openEpisode =
            append("PC-A", ledger_event::kEpisode, {{"start", "y"}}, dayTime(5, 10, 30)).seq;
        // Published last, so the copy also holds the episode that has no save or drop after it.
        publish();
    }

    void clear() {
        // The writers go before their files do, and a later build() then opens new ones instead of
        // reusing these.
        writers.clear();
        savedSeq.clear();
        fs::remove_all(root);
    }

    LedgerWriter& writer(const std::string& pc) {
        // A reference into the map, so the writer made below is kept and the next call for this PC
        // finds it.
        auto& w = writers[pc];
        if (!w) {
            // Both PCs share this ledger folder and are told apart by pc. It lies outside save, so
            // tampering there leaves the writers' own lines as they were.
            w = std::make_unique<LedgerWriter>(
                LedgerPlaces{(root / "config" / "ledger").string(), pc});
            std::string error;
            EXPECT_TRUE(w->open(error)) << error;
        }
        return *w;
    }

    // Adds a line dated `when` rather than now. On failure the test is marked failed and a default
    // LedgerLine comes back, so build() runs on.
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
    // Digests the bytes now in the save folder, for a call or a record alike; the file has to be
    // written first.
    std::string digestOf(const std::string& name) {
        return digestFile((save / name).string())->sha256;
    }

    // Needs the audio in place, as the record carries its digest. Returns the record's name, so
    // that the caller can digest the record in turn.
    std::string recordOf(const std::string& name, const std::string& pc, const std::string& memo) {
        nlohmann::json r = {{"schema", 1}, {"file", name}, {"pc", pc}, {"memo", memo}};
        r["sha256"] = digestOf(name);
        writeAll(save / recordNameFor(name), r.dump(2) + "\n");
        return recordNameFor(name);
    }

    // The order matters: the saved line quotes the episode's seq and the digests of both files, so
    // episode, audio and record all come before it.
    void saveCall(const std::string& pc, const std::string& name, std::time_t when) {
        const std::uint64_t episode =
            append(pc, ledger_event::kEpisode, {{"start", "voice"}}, when).seq;
        std::string audio = "RIFF";
        // 3004 bytes in all, set only by the length of the name: names of equal length, as in
        // build(), get identical audio and the same digest.
        for (int i = 0; i < 3000; ++i)
            audio += static_cast<char>((i * 7 + name.size()) & 0xff);
        writeAll(save / name, audio);
        writeAll(root / "wav-of-convert", audio);
        const std::string record = recordOf(name, pc, "");
        // The save is dated two minutes after the start, so a call of 09:00 is saved at 09:02.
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
            // ASSERT_TRUE returns from the function on failure, which is why publish() is void;
            // PCs later in the map are then not published.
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
        // The edit may change, add, drop or reorder lines. Nothing is signed or chained again
        // afterwards, so the file holds just what the edit left.
        edit(lines);
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        writeAll(dayFile(pc, day), out);
    }

    // Gives an index into `lines`, not a seq: a later day's file starts at a higher seq than 1.
    // Without a match the test fails and 0 is returned.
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
        // A fixed time, so the report does not depend on the day the tests run.
        request.now = "2027-01-06T00:00:00.000+09:00";
        return verifyLedgers(folders.folders(), request);
    }

    void flipByte(const std::string& name) {
        std::string bytes = readAll(save / name);
        // Flips the lowest bit of the middle byte (index 1502 of a 3004-byte call). The size stays
        // the same, so only the content differs from what the ledger noted. The file must not be
        // empty.
        bytes[bytes.size() / 2] ^= 1;
        writeAll(save / name, bytes);
    }
};

} // namespace telq::test
