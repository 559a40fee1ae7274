#pragma once
// The calls of a few folders held in memory, for a window that filters them as a person types.
// Taken from the index once after a rescan (load), then filtered here without the database: a
// keystroke's filter() over 100,000 calls takes milliseconds. A call costs about 300 bytes: its
// texts lie in one block the rows point into, what it is found by (CallSearch) in another, folded
// once when the list is made.
//
//   CallList calls = CallList::load(index, {saveKey, outboxKey});
//   for (std::uint32_t i : calls.filter({.text = typed})) show(calls[i]);
//
// Not thread-safe for writes; const calls may run on any thread. Take a new list after a rescan.
#include "archive/CallIndex.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace telq::archive {

struct CallRow {
    std::string_view name; // the WAV's name; the views stay valid as long as the list lives
    std::string_view memo;
    std::string_view extension;
    std::string_view pc;
    std::int64_t start = 0; // seconds since the epoch
    std::int64_t durationMs = 0;
    std::int64_t talkFarMs = -1; // -1: not known (no record)
    std::int64_t talkNearMs = -1;
    std::uint32_t folder = 0; // its folder's key is folders()[folder]
    bool inOutbox = false;
    bool isProtected = false;
    bool hasRecord = false;
};

class CallList {
public:
    // The calls of `folders` (keys, as Folder::key() gives them), newest first. Empty when the
    // index is not open.
    static CallList load(const CallIndex& index, const std::vector<std::string>& folders);

    CallList() = default;
    CallList(CallList&&) = default;
    CallList& operator=(CallList&&) = default;
    CallList(const CallList&) = delete; // the rows point into the list's own text
    CallList& operator=(const CallList&) = delete;

    const std::vector<std::string>& folders() const { return folders_; }
    std::size_t size() const { return rows_.size(); }
    // Newest first, as query() orders them.
    const CallRow& operator[](std::size_t i) const { return rows_[i]; }

    // The positions of the calls that pass the filter's since, until and text (a CallQuery),
    // newest first: the same calls as CallIndex::query gives (withRecord does not apply).
    std::vector<std::uint32_t> filter(const CallFilter& filter) const;

private:
    // Fills found_ from the rows, once they point into text_.
    void foldSearchTexts();

    std::vector<std::string> folders_;
    std::vector<CallRow> rows_;
    std::vector<char> text_;             // each call's texts as the index holds them, one by one
    std::vector<std::uint32_t> textAt_;  // where each call's text begins, and one more for the end
    std::vector<char> found_;            // each call's callSearchText, then a line break
    std::vector<std::uint32_t> foundAt_; // where each begins, and one more for the end
};

} // namespace telq::archive
