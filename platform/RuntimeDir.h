#pragma once
#include <optional>
#include <string>
#include <vector>

namespace telq::platform {

// The user's private runtime folder: $XDG_RUNTIME_DIR when it is a folder of ours that nobody
// else may enter, otherwise /tmp/telq-<uid>, created with mode 0700 and checked the same way.
// nullopt when neither can be had safely.
std::optional<std::string> runtimeDir();

// The folders where a lock taken by one of the user's processes is seen by all the others,
// found from the user id alone: the environment differs between a desktop session, cron and a
// service. /run/user/<uid> when it is a private folder of ours (it exists while the user has a
// session), and /tmp/telq-<uid> (created 0700, checked the same way). A lock is taken in every
// one of them, so a copy started with or without a session still meets the other. Empty when
// neither can be had safely.
std::vector<std::string> userLockDirs();

} // namespace telq::platform
