#pragma once
// The conditions the web archive judges of each recorder from its status record and its calls,
// and a condition's beginning or clearing, which the alerts send.
#include "archive/RecorderStatus.h"

#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace telq::web {

enum class Condition {
    Silent,  // no status record for three heartbeats
    Adapter, // the adapter is not there
    Outbox,  // a call has waited in the outbox too long
    Disk,    // free space under the disk guard's warning level
    Clock,   // the PC's clock differs from the server's
    OneLane, // the last calls carried no voice on one lane
    NoCalls, // none recorded during its usual hours while others did
    Save,    // the last save or delivery failed
    // Not a recorder's condition the monitor judges: one finding of the ledgers' verify, sent as
    // an alert of its own (none is held or folded into another).
    Ledger,
};

inline constexpr std::array<Condition, 8> kConditions = {
    Condition::Silent, Condition::Adapter, Condition::Outbox,  Condition::Disk,
    Condition::Clock,  Condition::OneLane, Condition::NoCalls, Condition::Save};

// The condition's name in the webhook's JSON, the metrics and `health`.
constexpr std::string_view conditionName(Condition c) {
    switch (c) {
    case Condition::Silent:
        return "silent";
    case Condition::Adapter:
        return "adapter";
    case Condition::Outbox:
        return "outbox";
    case Condition::Disk:
        return "disk";
    case Condition::Clock:
        return "clock";
    case Condition::OneLane:
        return "one_lane";
    case Condition::NoCalls:
        return "no_calls";
    case Condition::Save:
        return "save";
    case Condition::Ledger:
        return "ledger";
    }
    return "";
}

constexpr std::optional<Condition> conditionNamed(std::string_view name) {
    for (Condition c : kConditions)
        if (conditionName(c) == name)
            return c;
    if (name == conditionName(Condition::Ledger))
        return Condition::Ledger;
    return std::nullopt;
}

// A condition of one recorder that began or cleared.
struct ConditionChange {
    std::string pc;
    Condition condition = Condition::Silent;
    bool begins = true;    // false: it cleared
    std::time_t since = 0; // when it began (for a clearing too)
    std::time_t at = 0;    // when the change was seen
    std::string text;      // what an administrator reads, in Japanese
};

// One recorder as the web archive sees it now: its last status record, how long ago it came, and
// the conditions that hold.
struct RecorderView {
    std::string pc;
    std::optional<archive::RecorderStatus> status; // nothing when its record cannot be read
    std::string statusError;                       // why not
    std::time_t reportedAt = 0; // the record's file time as the folder reports it
    std::string state; // in Japanese: 待機中, 録音中, 応答なし, アダプタなし, …
    std::array<std::optional<std::time_t>, kConditions.size()>
        since{};         // per condition: holds since
    bool hidden = false; // an administrator hid it (silent for a week)

    bool holds(Condition c) const { return since[static_cast<std::size_t>(c)].has_value(); }
};

} // namespace telq::web
