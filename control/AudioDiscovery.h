#pragma once
// Finding the line adapter among the desktop's audio devices: every device whose product name
// carries the mark "TEL-Q" followed by at least one character before ")" is listed in the shared
// block, with the recording-format names its capabilities allow.
#include "core/SharedBlock.h"
#include "platform/audio/AudioDevices.h"

#include <cstdint>
#include <optional>
#include <string>

namespace telq::audio {

inline constexpr const char* kDeviceMark = "TEL-Q";

struct FormatSlot {
    const char* name;
    std::uint32_t bit; // 0: filled for every listed device
};
// The twenty format-name slots in slot order; slot 19 is never filled.
extern const FormatSlot kFormatSlots[20];

// The short name of a product name (CP932 bytes): from the mark to the first ")", or nullopt
// when the device is not an adapter.
std::optional<std::string> adapterShortName(const std::string& productName);

// Capture enumeration then, when it listed a device, playback: 0, -9 (no capture device) or -8.
int FindAudioDevices(const SharedBlock& block, DeviceList& devices);
// bPlay != 0: playback only (0 or -8). bPlay == 0: PlayDeviceCount = 0, then capture (0 or -9).
int FindAudioDevice(const SharedBlock& block, DeviceList& devices, int bPlay);

} // namespace telq::audio
