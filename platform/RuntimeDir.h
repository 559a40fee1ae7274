#pragma once
#include <optional>
#include <string>

namespace telq::platform {

// The user's private runtime folder: $XDG_RUNTIME_DIR when it is a folder of ours that nobody
// else may enter, otherwise /tmp/telq-<uid>, created with mode 0700 and checked the same way.
// nullopt when neither can be had safely.
std::optional<std::string> runtimeDir();

} // namespace telq::platform
