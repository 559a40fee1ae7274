#include "archive/CallSearch.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <ctime>

namespace telq::archive {

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void appendFolded(std::string& out, std::string_view text) {
    // Most of a call's text is digits and Latin letters: NFKC leaves those as they are and case
    // folding only lowers the capitals, without a round trip through UTF-16.
    if (isAscii(text)) {
        for (char c : text)
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
    const icu::UnicodeString in = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    icu::UnicodeString folded;
    if (U_SUCCESS(status))
        folded = fold->normalize(in, status);
    // ICU's data is part of the library: it fails only without memory. The text as it stands
    // is then still found as typed.
    (U_SUCCESS(status) ? folded : in).toUTF8String(out);
}

std::string localTimes(std::int64_t start) {
    const auto t = static_cast<std::time_t>(start);
    std::tm local{};
    if (!::localtime_r(&t, &local))
        return {};
    char out[64];
    const std::size_t n =
        std::strftime(out, sizeof out, "%Y/%m/%d %H:%M:%S\n%Y-%m-%d %H:%M:%S", &local);
    return std::string(out, n);
}

} // namespace

std::string foldForSearch(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendFolded(out, text);
    return out;
}

std::string callSearchText(std::string_view memo, std::string_view extension, std::string_view pc,
                           std::int64_t start) {
    std::string out;
    out.reserve(memo.size() + extension.size() + pc.size() + 44);
    appendFolded(out, memo);
    out.push_back('\n');
    appendFolded(out, extension);
    out.push_back('\n');
    appendFolded(out, pc);
    out.push_back('\n');
    out += localTimes(start);
    return out;
}

CallQuery::CallQuery(std::string_view typed) {
    const std::string folded = foldForSearch(typed);
    std::size_t at = 0;
    while (at < folded.size()) {
        while (at < folded.size() && isBlank(folded[at]))
            ++at;
        std::size_t end = at;
        while (end < folded.size() && !isBlank(folded[end]))
            ++end;
        if (end > at)
            words_.emplace_back(folded, at, end - at);
        at = end;
    }
    // The longest word first: it is found in the fewest calls.
    std::stable_sort(words_.begin(), words_.end(), [](const std::string& a, const std::string& b) {
        return a.size() > b.size();
    });
}

bool CallQuery::matches(std::string_view searchText) const {
    return std::all_of(words_.begin(), words_.end(), [&](const std::string& w) {
        return searchText.find(w) != std::string_view::npos;
    });
}

} // namespace telq::archive
