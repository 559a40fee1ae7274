#pragma once
// Text crosses into Shift-JIS (code page 932) only at the shared block, the operation log and the
// INI file; everything else in the program is UTF-8.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace telq::enc {

// For text a person entered: nullopt when CP932 cannot hold every character.
std::optional<std::string> toCp932Strict(std::string_view utf8);

// For text the system made: a character CP932 lacks becomes '?'.
std::string toCp932(std::string_view utf8);

// Bytes that are not CP932 become U+FFFD.
std::string fromCp932(std::string_view cp932);

bool isValidUtf8(std::string_view text);

// Length of the longest prefix of `cp932` that fits in `maxBytes` without splitting a
// double-byte character.
std::size_t cp932FitLength(std::string_view cp932, std::size_t maxBytes);

// UTF-8 text converted and cut to fit `maxBytes` CP932 bytes (terminator not counted).
std::string toCp932Fitted(std::string_view utf8, std::size_t maxBytes);

} // namespace telq::enc
