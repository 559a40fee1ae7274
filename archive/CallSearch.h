#pragma once
// Finding calls by what a person types, the same for the calls window, telq-host's --memo and
// any other list of calls. A call is found by its memo, its extension, its PC and its start as
// the window shows it ("2026/12/14 09:05:00") and as telq-host prints it ("2026-12-14 09:05:00"),
// never by its file name (the serial number's digits would find every call). Both sides are
// compared after Unicode compatibility and case folding (ICU's NFKC_Casefold): "２０１" finds 201,
// "ｶﾅ" finds カナ, "abc" finds "ABC". Each word typed must be found somewhere in the call.
//
//   std::string text = callSearchText(memo, extension, pc, start); // once per call
//   CallQuery query(typed);                                         // once per keystroke
//   if (query.matches(text)) ...
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace telq::archive {

// `text` (UTF-8) folded for comparing; bytes that are no UTF-8 become U+FFFD.
std::string foldForSearch(std::string_view text);

// What a call is found by, folded, one field a line (no word of a query holds a line break, so
// none is found across two fields). `start` is in seconds since the epoch, shown in local time.
std::string callSearchText(std::string_view memo, std::string_view extension, std::string_view pc,
                           std::int64_t start);

class CallQuery {
public:
    explicit CallQuery(std::string_view typed);

    // Nothing typed but blanks: every call is found.
    bool empty() const { return words_.empty(); }
    // The folded words, the longest first.
    const std::vector<std::string>& words() const { return words_; }
    // Whether a call's callSearchText holds every word.
    bool matches(std::string_view searchText) const;

private:
    std::vector<std::string> words_;
};

} // namespace telq::archive
