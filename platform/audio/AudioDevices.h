#pragma once
// Our stand-in for the desktop's numbered audio devices (waveIn/waveOut): devices of each kind
// numbered 0..N-1, each with a product name of at most 31 characters, a channel count and the
// standard-format capability bits.
#include <cstdint>
#include <string>

namespace telq::audio {

enum class DeviceKind { Capture, Playback };

// Result codes, after the multimedia system's own.
inline constexpr int kNoError = 0;
inline constexpr int kErrError = 1;       // unspecified error
inline constexpr int kErrBadDeviceId = 2; // device number out of range
inline constexpr int kErrNotEnabled = 3;  // audio server not reachable
inline constexpr int kErrAllocated = 4;   // device busy
inline constexpr int kErrInvalHandle = 5; // handle not open
inline constexpr int kErrNoDriver = 6;    // device gone
inline constexpr int kErrNoMem = 7;       // out of memory
inline constexpr int kErrInvalParam = 11; // null or empty buffer
inline constexpr int kErrBadFormat = 32;  // format not supported
inline constexpr int kErrStillPlaying = 33;
inline constexpr int kErrUnprepared = 34;

// Standard-format capability bits.
inline constexpr std::uint32_t WAVE_FORMAT_1M08 = 0x1;
inline constexpr std::uint32_t WAVE_FORMAT_1S08 = 0x2;
inline constexpr std::uint32_t WAVE_FORMAT_1M16 = 0x4;
inline constexpr std::uint32_t WAVE_FORMAT_1S16 = 0x8;
inline constexpr std::uint32_t WAVE_FORMAT_2M08 = 0x10;
inline constexpr std::uint32_t WAVE_FORMAT_2S08 = 0x20;
inline constexpr std::uint32_t WAVE_FORMAT_2M16 = 0x40;
inline constexpr std::uint32_t WAVE_FORMAT_2S16 = 0x80;
inline constexpr std::uint32_t WAVE_FORMAT_4M08 = 0x100;
inline constexpr std::uint32_t WAVE_FORMAT_4S08 = 0x200;
inline constexpr std::uint32_t WAVE_FORMAT_4M16 = 0x400;
inline constexpr std::uint32_t WAVE_FORMAT_4S16 = 0x800;
inline constexpr std::uint32_t WAVE_FORMAT_48M08 = 0x1000;
inline constexpr std::uint32_t WAVE_FORMAT_48S08 = 0x2000;
inline constexpr std::uint32_t WAVE_FORMAT_48M16 = 0x4000;
inline constexpr std::uint32_t WAVE_FORMAT_48S16 = 0x8000;
inline constexpr std::uint32_t WAVE_FORMAT_96M08 = 0x10000;
inline constexpr std::uint32_t WAVE_FORMAT_96S08 = 0x20000;
inline constexpr std::uint32_t WAVE_FORMAT_96M16 = 0x40000;
inline constexpr std::uint32_t WAVE_FORMAT_96S16 = 0x80000;

struct DeviceCaps {
    std::string productName; // at most 31 characters, UTF-8
    std::uint16_t channels = 0;
    std::uint32_t formats = 0;
};

// The list of devices, as discovery sees it. The PulseAudio implementation takes a fresh look at
// the server on every numDevices() call; tests use a table.
class DeviceList {
public:
    virtual ~DeviceList() = default;
    virtual int numDevices(DeviceKind kind) = 0;
    // kNoError and `caps` filled, or an error code.
    virtual int deviceCaps(DeviceKind kind, int device, DeviceCaps& caps) = 0;
    virtual std::string errorText(int code) = 0;
    // Why the last numDevices() saw no devices: kNoError, or kErrNotEnabled when no audio server
    // was reachable.
    virtual int lastError() { return kNoError; }
};

} // namespace telq::audio
