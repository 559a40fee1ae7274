#include "archive/CallList.h"

#include "archive/CallSearch.h"

#include <algorithm>
#include <cstring>

namespace telq::archive {

void CallList::foldSearchTexts() {
    found_.clear();
    foundAt_.clear();
    foundAt_.reserve(rows_.size() + 1);
    found_.reserve(rows_.size() * 56);
    for (const CallRow& row : rows_) {
        foundAt_.push_back(static_cast<std::uint32_t>(found_.size()));
        const std::string text = callSearchText(row.memo, row.extension, row.pc, row.start);
        found_.insert(found_.end(), text.begin(), text.end());
        found_.push_back('\n');
    }
    foundAt_.push_back(static_cast<std::uint32_t>(found_.size()));
}

std::vector<std::uint32_t> CallList::filter(const CallFilter& filter) const {
    // Newest first: the calls since a time are a prefix, those before a time a suffix.
    auto first = rows_.begin();
    auto last = rows_.end();
    if (filter.until)
        first = std::partition_point(rows_.begin(), rows_.end(),
                                     [&](const CallRow& r) { return r.start >= *filter.until; });
    if (filter.since)
        last = std::partition_point(first, rows_.end(),
                                    [&](const CallRow& r) { return r.start >= *filter.since; });
    const auto from = static_cast<std::uint32_t>(first - rows_.begin());
    const auto to = static_cast<std::uint32_t>(last - rows_.begin());
    std::vector<std::uint32_t> out;
    const CallQuery query(filter.text);
    if (query.empty()) {
        out.resize(to - from);
        for (std::uint32_t i = from; i < to; ++i)
            out[i - from] = i;
        return out;
    }
    if (from == to)
        return out;
    // One search through the block of texts for the longest word; a hit tells its call by where
    // it lies, and that call's text is asked for the other words.
    const char* base = found_.data();
    const std::string& needle = query.words().front();
    std::size_t at = foundAt_[from];
    const std::size_t end = foundAt_[to];
    while (at < end) {
        const void* hit = ::memmem(base + at, end - at, needle.data(), needle.size());
        if (!hit)
            break;
        const auto pos = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
        const auto row = static_cast<std::uint32_t>(
            std::upper_bound(foundAt_.begin() + from, foundAt_.begin() + to + 1, pos) -
            foundAt_.begin() - 1);
        // A word holds no line break, so a hit never runs into the next call's text.
        if (query.matches({base + foundAt_[row], foundAt_[row + 1] - foundAt_[row]}))
            out.push_back(row);
        at = foundAt_[row + 1];
    }
    return out;
}

} // namespace telq::archive
