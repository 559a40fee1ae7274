#include "web/ByteRange.h"

#include <limits>

namespace telq::web {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Decimal digits only; a value past 64 bits stays at the largest, which is past any file's end,
// so "bytes=99999999999999999999999-" is unsatisfiable and a huge last byte means "to the end".
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
    }
    return v;
}

bool startsWithBytesUnit(std::string_view s) {
    constexpr std::string_view unit = "bytes=";
    if (s.size() < unit.size())
        return false;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != unit[i])
            return false;
    }
    return true;
}

} // namespace

std::string RangeAnswer::contentRange() const {
    if (status == 206)
        return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
               std::to_string(size);
    if (status == 416)
        return "bytes */" + std::to_string(size);
    return {};
}

RangeAnswer answerRange(std::optional<std::string_view> header, std::uint64_t size) {
    RangeAnswer whole;
    whole.size = size;
    if (!header)
        return whole;
    std::string_view value = trimBlanks(*header);
    if (!startsWithBytesUnit(value))
        return whole;
    value.remove_prefix(6);
    if (value.find(',') != std::string_view::npos)
        return whole; // several ranges: the whole file is a valid answer and costs nothing extra
    const std::string_view spec = trimBlanks(value);
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos)
        return whole;
    const std::string_view head = spec.substr(0, dash);
    const std::string_view tail = spec.substr(dash + 1);

    RangeAnswer answer;
    answer.size = size;
    if (head.empty()) { // the last n bytes
        const auto n = number(tail);
        if (!n)
            return whole;
        if (*n == 0 || size == 0) {
            answer.status = 416;
            return answer;
        }
        answer.status = 206;
        answer.first = *n >= size ? 0 : size - *n;
        answer.last = size - 1;
        return answer;
    }
    const auto first = number(head);
    if (!first)
        return whole;
    std::uint64_t last = kMax;
    if (!tail.empty()) {
        const auto l = number(tail);
        if (!l || *l < *first)
            return whole; // not a range at all: the header is ignored
        last = *l;
    }
    if (*first >= size) {
        answer.status = 416;
        return answer;
    }
    answer.status = 206;
    answer.first = *first;
    answer.last = last >= size ? size - 1 : last;
    return answer;
}

} // namespace telq::web
