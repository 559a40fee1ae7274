#pragma once
// Changes a person makes to a saved call: its memo (part of the file names) and its protection
// (a field of the record). Through a Folder, so that each works on a share as on a local folder,
// and under the folder's lock of its calls, which any program that changes them takes (a
// conversion): one that holds it longer than a few seconds has the change refused.
#include "archive/CallLedger.h"
#include "archive/Folder.h"
#include "delivery/Outbox.h"

#include <string>

namespace telq::archive {

// A memo becomes part of a file name: it may not lead elsewhere or hold what names cannot, by the
// rule a record's names are read by (fitsAFileName): a file server's names also hold none of
// \ : * ? " < > |. At most 64 bytes of Shift-JIS; empty takes the memo away.
bool memoFitsAFileName(const std::string& memo, bool onShare);
// What the user is told when memoFitsAFileName refuses a memo.
std::string memoRefusal(bool onShare);

// The name of a recording with `memo` as its memo: the memo part of a recording's name (after
// "__STEREO_") is replaced; any other name gets the memo before its ".wav". A converted call's
// ".opus" or ".flac" stays the same way. Empty when the name has none of them.
std::string nameWithMemo(const std::string& wavName, const std::string& memo);

struct EditResult {
    std::string error;   // empty when done; else what the user is told
    std::string newName; // the WAV's name afterwards
    // The change is done, but the ledger could not say so (`written` false) or its copy in the
    // folder could not be brought up to date: what the user is told. The change stands either
    // way: the ledger's check then reports the call, which is what happened.
    std::string ledgerError = {};
    bool written = false; // the change's line is in the ledger
};

// Whether the outbox still holds something of the call `wavName` on the share it delivers to:
// the recording (being delivered), its record (not sent yet) or a memo's rename to carry out.
bool deliveryHolds(const delivery::Outbox& outbox, const std::string& wavName);

// Gives a call a new memo: the WAV is renamed (never over another file), then its record under
// the new stem with `file` and `memo` updated, and the old record goes. Refused as the main
// window's memo is: a memo no file name can hold, a name that would not fit a path; refused too
// while its record cannot be read, and while the delivery through `outbox` (for a share; null
// for none) still holds its record. A step that fails part-way puts the WAV back. With a
// `ledger`, a call renamed gets its `renamed` line (by `memo`), then the ledger is published into
// `folder`.
EditResult setCallMemo(Folder& folder, const std::string& wavName, const std::string& memo,
                       const delivery::Outbox* outbox = nullptr, CallLedger* ledger = nullptr);

// Sets `protected` in the call's record. A call without a record, or with one that is refused,
// is not changed. With a `ledger`, a record rewritten gets its `renamed` line (by `protect`, the
// name the same), then the ledger is published into `folder`.
EditResult setCallProtected(Folder& folder, const std::string& wavName, bool on,
                            CallLedger* ledger = nullptr);

} // namespace telq::archive
