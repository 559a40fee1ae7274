#include "archive/CallList.h"

#include <algorithm>
#include <cstring>

namespace telq::archive {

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
    if (filter.text.empty()) {
        out.resize(to - from);
        for (std::uint32_t i = from; i < to; ++i)
            out[i - from] = i;
        return out;
    }
    // One search through the block of texts; a hit tells its call by where it lies.
    const char* base = text_.data();
    const std::string& needle = filter.text;
    std::size_t at = textAt_[from];
    const std::size_t end = textAt_[to];
    while (at < end) {
        const void* hit = ::memmem(base + at, end - at, needle.data(), needle.size());
        if (!hit)
            break;
        const auto pos = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
        const auto row = static_cast<std::uint32_t>(
            std::upper_bound(textAt_.begin() + from, textAt_.begin() + to + 1, pos) -
            textAt_.begin() - 1);
        // A hit that runs into the next call's text is no hit of this one, nor can a later one be.
        if (pos + needle.size() < textAt_[row + 1])
            out.push_back(row);
        at = textAt_[row + 1];
    }
    return out;
}

} // namespace telq::archive
