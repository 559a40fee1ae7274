#pragma once
// Numbered capture and playback devices over PulseAudio.
//
// Capture devices are the server's sources without the monitors of sinks, playback devices its
// sinks, each numbered 0..N-1 in the order of the server's own indices (stable while the set of
// devices stays the same; a device plugged in again comes last).
//
// Capability bits: the server converts rate, channel count and sample size for every stream, so
// every device accepts every format of the table; each device reports all of them (0xFFFFF).
#include "platform/audio/AudioDevices.h"
#include "platform/audio/PulseConnection.h"
#include "platform/audio/Wave.h"

#include <string>
#include <vector>

namespace telq::audio {

inline constexpr std::uint32_t kAllFormats = 0xFFFFF;
inline constexpr std::size_t kMaxProductName = 31;

struct DeviceEntry {
    std::string name; // the server's device name, used to open it
    DeviceCaps caps;
};

// The product name as the desktop's own device names read: the description when it already has
// the form "Microphone (TEL-Q Audio)"; for a device of a sound card, "<Microphone|Speakers>
// (<card name>)"; else the description. At most 31 bytes, cut on a character boundary, keeping
// the closing ")" when the cut falls inside the parentheses.
std::string formProductName(DeviceKind kind, const std::string& description,
                            const std::string& cardName);

// With no lock held. kNoError and `out` in device-number order, or an error code.
int listDevices(PulseConnection& connection, DeviceKind kind, std::vector<DeviceEntry>& out);

class PulseDeviceList : public DeviceList {
public:
    explicit PulseDeviceList(std::vector<std::string> servers = PulseConnection::defaultServers());

    // Takes a fresh look at the server; 0 (and lastError() set) when none is reachable.
    int numDevices(DeviceKind kind) override;
    // From the last numDevices() of that kind (taking one first if there was none).
    int deviceCaps(DeviceKind kind, int device, DeviceCaps& caps) override;
    std::string errorText(int code) override { return waveErrorText(code); }
    int lastError() override { return lastError_; }

private:
    std::vector<DeviceEntry>& table(DeviceKind kind) {
        return kind == DeviceKind::Capture ? capture_ : playback_;
    }

    std::vector<std::string> servers_;
    std::vector<DeviceEntry> capture_, playback_;
    bool looked_[2] = {false, false};
    int lastError_ = kNoError;
};

} // namespace telq::audio
