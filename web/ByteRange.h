#pragma once
// The HTTP Range header of a request for one resource, answered the way a media player needs:
// one range gets 206 with its Content-Range, a start past the end 416, and anything else (no
// header, another unit, several ranges, text that is no range) the whole resource with 200. A
// multi-range answer is never built: it would cost a buffer a client chooses the size of.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telq::web {

struct RangeAnswer {
    int status = 200;        // 200 whole, 206 one range, 416 unsatisfiable
    std::uint64_t first = 0; // the bytes to send, both ends included (206)
    std::uint64_t last = 0;
    std::uint64_t size = 0; // the resource's

    std::uint64_t length() const { return status == 206 ? last - first + 1 : 0; }
    // "bytes 0-1/44" for 206, "bytes */44" for 416, empty for 200.
    std::string contentRange() const;
};

// `header` is the Range header's value when the request has one; `size` the resource's bytes.
RangeAnswer answerRange(std::optional<std::string_view> header, std::uint64_t size);

} // namespace telq::web
