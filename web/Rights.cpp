/*
 * Decides which calls a user gets to see. Both the list and the lookup by name pass each candidate
 * through one check, which drops calls still in an outbox for every role and then asks mayHear,
 * where only a listener is narrowed to their own extensions and PCs.
 */
#include "web/Rights.h"

#include <algorithm>

namespace telq::web {

namespace {

bool sameAsciiCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

bool heard(const archive::CallRow& row, const Rights& rights) {
    return !row.inOutbox && rights.mayHear(row.extension, row.pc);
}

} // namespace

bool Rights::mayHear(std::string_view extension, std::string_view pc) const {
    if (user_.role != Role::Listener)
        return true;
    // The emptiness checks here and below keep a blank entry in the user's lists from matching
    // calls that name no extension or PC.
    if (!extension.empty() && std::find(user_.extensions.begin(), user_.extensions.end(),
                                        extension) != user_.extensions.end())
        return true;
    return !pc.empty() && std::any_of(user_.pcs.begin(), user_.pcs.end(),
                                      [&](const auto& p) { return sameAsciiCase(p, pc); });
}

std::vector<std::uint32_t> visibleCalls(const archive::CallList& calls,
                                        const archive::CallFilter& filter, const Rights& rights) {
    std::vector<std::uint32_t> out = calls.filter(filter);
    std::erase_if(out, [&](std::uint32_t i) { return !heard(calls[i], rights); });
    return out;
}

std::optional<std::uint32_t> findCall(const archive::CallList& calls, std::string_view name,
                                      const Rights& rights) {
    // A match the user may not hear doesn't end the search, so a later call of the same name can
    // still be found.
    for (std::uint32_t i = 0; i < calls.size(); ++i)
        if (calls[i].name == name && heard(calls[i], rights))
            return i;
    return std::nullopt;
}

} // namespace telq::web
