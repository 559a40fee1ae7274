#pragma once
// The WAV header reader: the player's check of a file to be played (checkWavHeader, fixed
// offsets), and the chunk walk every other reader of recordings goes through (walkWavChunks: the
// index, the call's picture and the desktop player, the repair of a cut-off recording). Nothing
// outside the file is ever read, whatever sizes the header claims.
#include "core/WaveFormat.h"

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Fills `out` with the file's bytes at `offset`; false when the file does not hold them all (it
// may have shrunk since its size was taken).
using WavByteReader = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

// The same check over a file of `fileSize` bytes read through `read`; a read that fails refuses
// the file as not a WAV file (-3).
WavHeaderCheck checkWavHeader(std::uint64_t fileSize, const WavByteReader& read);

// A RIFF WAVE file's chunks walked from its start, for recordings that may be cut off by a crash
// or come from other programs: a stated size is trusted only where the file holds it.
struct WavChunks {
    enum class Result {
        Found,     // a data chunk (the format may still be missing: see `format`)
        NotWav,    // no "RIFF" ... "WAVE" at the start
        NoData,    // no data chunk header within the file (or the chunks before it)
        ReadError, // a read within the file failed
    };
    Result result = Result::NotWav;
    // The last "fmt " chunk before the data that holds at least its 16 bytes, as stated (cbSize
    // 0 when the chunk has no room for it).
    bool hasFormat = false;
    WaveFormat format;
    std::uint16_t subFormat = 0;  // WAVE_FORMAT_EXTENSIBLE: the sub-format's tag, else 0
    std::uint64_t dataChunk = 0;  // where the data chunk's header begins
    std::uint64_t dataOffset = 0; // its first sample byte
    std::uint32_t dataLength = 0; // its length as stated
    // Its bytes in the file: the stated length where the file holds it; else, and for a stated 0
    // (a writer that never closed the file), up to the end of the file.
    std::uint64_t dataHeld = 0;
};

// Chunks looked at before the data; a real file has a handful.
inline constexpr int kMaxWavChunks = 1000;

WavChunks walkWavChunks(std::uint64_t fileSize, const WavByteReader& read);

} // namespace telq
