#pragma once
// The vocabulary shared by capture (WaveIn) and playback (WaveOut): the PCM format, the buffer
// header the caller owns, the messages its completion handler receives, and the error texts.
#include "platform/audio/AudioDevices.h"

#include <cstdint>
#include <functional>
#include <string>

namespace telq::audio {

// The 18-byte PCM format record, field for field as it is written into a WAV file.
struct WaveFormat {
    std::uint16_t wFormatTag = 1; // PCM
    std::uint16_t nChannels = 0;
    std::uint32_t nSamplesPerSec = 0;
    std::uint32_t nAvgBytesPerSec = 0;
    std::uint16_t nBlockAlign = 0;
    std::uint16_t wBitsPerSample = 0;
    std::uint16_t cbSize = 0;
};

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;

// Header flags.
inline constexpr std::uint32_t WHDR_DONE = 0x1;     // returned to the caller
inline constexpr std::uint32_t WHDR_PREPARED = 0x2; // prepareHeader() was called
inline constexpr std::uint32_t WHDR_INQUEUE = 0x10; // owned by the device until returned

// A buffer the caller owns; the device fills (capture) or plays (playback) `lpData` while the
// header is queued. Read `dwBytesRecorded` and `dwFlags` in the handler or after reset().
struct WaveHeader {
    std::uint8_t* lpData = nullptr;
    std::uint32_t dwBufferLength = 0;
    std::uint32_t dwBytesRecorded = 0;
    std::uintptr_t dwUser = 0;
    std::uint32_t dwFlags = 0;
};

// Messages to the completion handler.
inline constexpr std::uint32_t WOM_OPEN = 0x3BB;
inline constexpr std::uint32_t WOM_CLOSE = 0x3BC;
inline constexpr std::uint32_t WOM_DONE = 0x3BD; // a buffer has been played
inline constexpr std::uint32_t WIM_OPEN = 0x3BE;
inline constexpr std::uint32_t WIM_CLOSE = 0x3BF;
inline constexpr std::uint32_t WIM_DATA = 0x3C0; // a buffer is full, or returned by stop/reset
// Ours: the device went away (unplugged, or the server ended). Header is null. Sent once; queued
// buffers stay queued until reset() returns them.
inline constexpr std::uint32_t WAVE_DEVICE_LOST = 0x3D0;

// Runs on the device's completion thread, one message at a time, in order. It may queue buffers
// again (addBuffer/write) and call reset(); it must not call close().
using WaveProc = std::function<void(std::uint32_t message, WaveHeader* header)>;

// The header rules capture and playback share; the caller holds its device's lock.
inline int prepareWaveHeader(WaveHeader* h, bool closed) {
    if (!h || !h->lpData || h->dwBufferLength == 0)
        return kErrInvalParam;
    if (closed)
        return kErrInvalHandle;
    h->dwFlags |= WHDR_PREPARED;
    return kNoError;
}
inline int unprepareWaveHeader(WaveHeader* h) {
    if (!h)
        return kErrInvalParam;
    if (h->dwFlags & WHDR_INQUEUE)
        return kErrStillPlaying;
    h->dwFlags &= ~WHDR_PREPARED;
    return kNoError;
}
// kNoError when `h` may be queued on a device in this state.
inline int checkQueueable(const WaveHeader* h, bool closed, bool lost) {
    if (!h || !h->lpData || h->dwBufferLength == 0)
        return kErrInvalParam;
    if (closed)
        return kErrInvalHandle;
    if (!(h->dwFlags & WHDR_PREPARED))
        return kErrUnprepared;
    if (h->dwFlags & WHDR_INQUEUE)
        return kErrStillPlaying;
    if (lost)
        return kErrNoDriver;
    return kNoError;
}

// The text for a result code; an unknown code gets a text that names it.
std::string waveErrorText(int code);

} // namespace telq::audio
