#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace telq::tools {

// "YYYY-MM-DD" or "YYYY-MM-DDThh:mm[:ss]" (also with a blank for the T), local time. A date alone
// is its whole day: `endOfDay` gives the start of the next day.
std::optional<std::int64_t> parseDate(const std::string& text, bool endOfDay);

// "YYYY-MM-DD hh:mm:ss" in local time, as the commands print a moment.
std::string localText(std::int64_t seconds);

} // namespace telq::tools
