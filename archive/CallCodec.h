#pragma once
// The compressed forms of a call: Ogg Opus with each party a stream of its own, and FLAC. Both
// are read part by part through the folder, so a call on a share is never fetched whole, and both
// are written from any call's decoded sound.
#include "archive/CallAudio.h"
#include "archive/Folder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace telq::archive {

// The bit rate of an Opus call: all of its streams together, in bits per second; 13 kbit/s for
// each party. Recorded speech keeps each party's level within a decibel at this rate, and two
// parties talking all the time stay under 12 MB an hour with the container's pages.
inline constexpr int kOpusCallBitrate = 26000;

// `name` in `folder` as Ogg Opus (decoded to 8 kHz) or as FLAC; null with `error` when the file
// cannot be read as one (damaged, cut short, another format). The folder must outlive the result.
std::unique_ptr<CallAudio> openOpusAudio(Folder& folder, const std::string& name,
                                         std::string& error);
std::unique_ptr<CallAudio> openFlacAudio(Folder& folder, const std::string& name,
                                         std::string& error);

// The whole of `source` from its start into a new local file at `outPath` (replaced if there):
// Ogg Opus at 8 kHz with the parties uncoupled, or 16-bit FLAC at the source's rate. The error
// text, empty on success; a file that failed is removed. WAV is no encoding: refused.
std::string encodeCall(CallAudio& source, CallFormat format, const std::string& outPath);

// How much of one lane shows up in the other: the largest normalised cross-correlation of `a`
// and `b` over lags of up to `maxLag` samples either way, in dB (0 dB: one lane is the other;
// -inf for silence). `stride` is the interleaved step of each (1 or 2).
double crossTalkDb(const std::int16_t* a, std::size_t aStride, const std::int16_t* b,
                   std::size_t bStride, std::size_t frames, std::size_t maxLag);

// The source's own cross-talk between its two lanes, and the decoded lanes' against the source's
// other lane (the worse of the two ways): a codec that mixes the lanes raises the second.
struct LaneCrossTalk {
    double sourceDb = 0;
    double decodedDb = 0;
};
// Both interleaved stereo, `frames` frames each, aligned.
LaneCrossTalk laneCrossTalk(const std::int16_t* source, const std::int16_t* decoded,
                            std::size_t frames, std::size_t maxLag = 80);

} // namespace telq::archive
