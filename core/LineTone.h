#pragma once
// The exchange's call-progress tones as the recorder names them: the tone detector reports them,
// a recording they end gives them as its end reason, and telq-host shows them. A host asks for
// the tones on the line with CMD_TELQ_LineToneCMD (sent); the answer packs one kind per channel.
#include <cstdint>
#include <optional>
#include <string_view>

namespace telq {

enum class LineTone : std::int32_t { None = 0, Dial = 1, Ringback = 2, Busy = 3, Congestion = 4 };

// "busy tone", ...; "" for None.
inline const char* lineToneName(LineTone tone) {
    switch (tone) {
    case LineTone::Dial:
        return "dial tone";
    case LineTone::Ringback:
        return "ringback tone";
    case LineTone::Busy:
        return "busy tone";
    case LineTone::Congestion:
        return "congestion tone";
    case LineTone::None:
        break;
    }
    return "";
}

// "busy_tone", ...: the end reason a call record keeps; "" for None.
inline const char* lineToneCode(LineTone tone) {
    switch (tone) {
    case LineTone::Dial:
        return "dial_tone";
    case LineTone::Ringback:
        return "ringback_tone";
    case LineTone::Busy:
        return "busy_tone";
    case LineTone::Congestion:
        return "congestion_tone";
    case LineTone::None:
        break;
    }
    return "";
}

// The kind words of the INI's tone table: "dial", "ringback", "busy", "congestion".
inline std::optional<LineTone> lineToneFromWord(std::string_view word) {
    if (word == "dial")
        return LineTone::Dial;
    if (word == "ringback")
        return LineTone::Ringback;
    if (word == "busy")
        return LineTone::Busy;
    if (word == "congestion")
        return LineTone::Congestion;
    return std::nullopt;
}

// The answer to CMD_TELQ_LineToneCMD: the receive side's tone in bits 0-7, the send side's in
// bits 8-15.
inline std::int32_t packLineTones(LineTone receive, LineTone send) {
    return static_cast<std::int32_t>(receive) | static_cast<std::int32_t>(send) << 8;
}
inline LineTone unpackLineTone(std::int32_t packed, int channel) {
    const std::int32_t kind = (packed >> (channel * 8)) & 0xff;
    return kind <= static_cast<std::int32_t>(LineTone::Congestion) ? static_cast<LineTone>(kind)
                                                                   : LineTone::None;
}

} // namespace telq
