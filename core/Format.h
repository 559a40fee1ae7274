#pragma once
// printf-style formatting into a std::string, for the program's fixed texts with numbers and
// paths in them. A text longer than the buffer is cut.
#include <cstdio>
#include <string>

namespace telq {

template <std::size_t N = 1024, typename... Args>
std::string formatText(const char* format, Args... args) {
    char buffer[N];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

} // namespace telq
