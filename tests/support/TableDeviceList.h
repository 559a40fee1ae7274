#pragma once
// A device list from a table, for discovery cases a real server cannot be made to show.
#include "platform/audio/AudioDevices.h"

#include <vector>

namespace telq::test {

struct TableDevice {
    std::string name;
    std::uint16_t channels = 2;
    std::uint32_t formats = 0xFFFFF;
    int capsError = 0; // non-zero: the capability query fails
};

class TableDeviceList : public audio::DeviceList {
public:
    std::vector<TableDevice> capture, playback;
    int numDevices(audio::DeviceKind kind) override { return static_cast<int>(list(kind).size()); }
    int deviceCaps(audio::DeviceKind kind, int device, audio::DeviceCaps& caps) override {
        const auto& d = list(kind).at(static_cast<std::size_t>(device));
        if (d.capsError)
            return d.capsError;
        caps = {d.name, d.channels, d.formats};
        return 0;
    }
    std::string errorText(int) override { return "error"; }

private:
    std::vector<TableDevice>& list(audio::DeviceKind kind) {
        return kind == audio::DeviceKind::Capture ? capture : playback;
    }
};

} // namespace telq::test
