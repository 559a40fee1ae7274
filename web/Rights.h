#pragma once
// What a user may do with the archive's calls. A listener hears only the calls of their
// extensions or PCs; a supervisor hears all and may set memos and 保護, and download; an admin
// also reads the access log. Every way to a call (the list, a search, its page, its picture, its
// audio, a download, an address typed by hand) goes through visibleCalls or findCall, so a call
// outside one's rights is answered exactly as a call that does not exist.
#include "archive/CallList.h"
#include "web/Users.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace telq::web {

class Rights {
public:
    explicit Rights(User user) : user_(std::move(user)) {}

    // A call of this extension from this PC. A listener's extensions compare as written, PCs
    // without regard to ASCII case (host names); a call that names neither is no listener's.
    bool mayHear(std::string_view extension, std::string_view pc) const;
    bool mayEdit() const { return user_.role != Role::Listener; } // memo and 保護
    bool mayDownload() const { return user_.role != Role::Listener; }
    // A call handed over as evidence: its ZIP with the ledgers' lines and the access log's.
    bool mayExport() const { return user_.role != Role::Listener; }
    bool mayReadAccessLog() const { return user_.role == Role::Admin; }
    // The recorders' page; hiding a recorder that has long been silent.
    bool mayWatchRecorders() const { return user_.role != Role::Listener; }
    bool mayHideRecorders() const { return user_.role == Role::Admin; }
    // The ledgers' verify: its page and running it.
    bool mayVerifyLedgers() const { return user_.role == Role::Admin; }

private:
    User user_; // a copy: the store may be read anew while a request runs
};

// The positions in `calls` that pass `filter` and that the user may hear, newest first. Calls
// still in an outbox are on no server yet and never listed.
std::vector<std::uint32_t> visibleCalls(const archive::CallList& calls,
                                        const archive::CallFilter& filter, const Rights& rights);

// The position of the call whose WAV is `name`; nullopt when there is none or the user may not
// hear it (the two are one answer).
std::optional<std::uint32_t> findCall(const archive::CallList& calls, std::string_view name,
                                      const Rights& rights);

} // namespace telq::web
