#pragma once

#include <string>
#include <string_view>

namespace telq::tools {

// Text from a folder or a log (a name, a memo, a query) as the terminal may show it: control
// characters and bytes that are no UTF-8 as \xNN, the C1 controls, the line separators and the
// bidirectional marks as \u{NNNN}, and the backslash doubled, so that a file on a share or a name
// typed at a log-in cannot move the cursor, retitle the window, forge a line or turn one around.
std::string printable(std::string_view text);

} // namespace telq::tools
