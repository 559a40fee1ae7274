#pragma once
// Checks the header of a WAV file to be played, over the file's bytes as mapped into memory, and
// finds its sample data. Nothing outside the span is ever read, whatever sizes the header claims.
#include "core/WaveFormat.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace telq {

namespace wavtext {
inline constexpr std::string_view kNotRiff = "::WAVEファイルがRIFF形式ではありません。";
inline constexpr std::string_view kNotWavFile = "::WAVEファイルではありません。";
inline constexpr std::string_view kNotWave = "::WAVEファイルがWAVE形式ではありません。";
inline constexpr std::string_view kNotFmt = "::WAVEファイルがFMT形式ではありません。";
inline constexpr std::string_view kNotPcm = "::WAVEファイルのデータがPCMではありません。（暫定）";
// Shown in a message box as well when the data is not PCM.
inline constexpr std::string_view kNotPcmBox =
    ":WAVEファイルのデータがPCMではありません。\nPCM 形式のファイルを選択してください";
} // namespace wavtext

struct WavHeader {
    // Tag, channels, rate, bytes per second, block and bits as the file states them; cbSize 0.
    WaveFormat format;
    std::uint32_t riffSize = 0;   // shown as "Filesize"
    std::size_t dataOffset = 0;   // first sample byte
    std::uint32_t dataLength = 0; // "datalen"; dataOffset + dataLength lies within the file
};

struct WavHeaderCheck {
    // 0, or -2 (not RIFF), -3 (not a WAV file, also any size that reaches past the end),
    // -4 (not WAVE), -5 (not fmt), -6 (not PCM), -7 (no data chunk within the search).
    std::int32_t result = 0;
    // The MesText for a refusal; empty on success and for -7.
    std::string_view text;
    WavHeader header; // filled when result is 0
};

// The header as copied and checked, in that order; a "fact" chunk at offset 36 is skipped and
// "data" or "DATA" is searched byte by byte over at most this many positions.
inline constexpr std::size_t kWavHeaderCopySize = 40;
inline constexpr std::size_t kDataSearchPositions = 100;

WavHeaderCheck checkWavHeader(std::span<const std::uint8_t> file);

} // namespace telq
