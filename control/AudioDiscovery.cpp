#include "control/AudioDiscovery.h"

#include "core/Encoding.h"

#include <cstring>

namespace telq::audio {

const FormatSlot kFormatSlots[20] = {
    {"8 kHz, stereo, 8-bit", 0},
    {"8 kHz, stereo, 16-bit", 0},
    {"11.025 kHz, mono, 8-bit", WAVE_FORMAT_1M08},
    {"11.025 kHz, mono, 16-bit", WAVE_FORMAT_1M16},
    {"11.025 kHz, stereo, 8-bit", WAVE_FORMAT_1S08},
    {"11.025 kHz, stereo, 16-bit", WAVE_FORMAT_1S16},
    {"22.05 kHz, mono, 8-bit", WAVE_FORMAT_2M08},
    {"22.05 kHz, mono, 16-bit", WAVE_FORMAT_2M16},
    {"22.05 kHz, stereo, 8-bit", WAVE_FORMAT_2S08},
    {"22.05 kHz, stereo, 16-bit", WAVE_FORMAT_2S16},
    {"44.1 kHz, mono, 8-bit", WAVE_FORMAT_4M08},
    {"44.1 kHz, mono, 16-bit", WAVE_FORMAT_4M16},
    {"44.1 kHz, stereo, 8-bit", WAVE_FORMAT_4S08},
    {"44.1 kHz, stereo, 16-bit", WAVE_FORMAT_4S16},
    {"96 kHz, mono, 8-bit", WAVE_FORMAT_96M08},
    {"96 kHz, mono, 16-bit", WAVE_FORMAT_96M16},
    {"96 kHz, stereo, 8-bit", WAVE_FORMAT_96S08},
    {"96 kHz, stereo, 16-bit", WAVE_FORMAT_96S16},
    {"CCITT u-Law, 8 kHz, stereo, 8-bit", 0},
    {"", 0},
};

namespace {

using W = SharedBlock::Write;

// One enumeration pass over the devices of a kind; `fill` lists a device in record `index`.
template <typename Fill> int enumerate(DeviceKind kind, DeviceList& devices, int total, Fill fill) {
    int count = 0;
    for (int n = 0; n < total; ++n) {
        DeviceCaps caps;
        if (int r = devices.deviceCaps(kind, n, caps); r != kNoError) {
            devices.errorText(r); // fetched and dropped
            continue;
        }
        std::string name = enc::toCp932(caps.productName);
        auto shortName = adapterShortName(name);
        // Only twenty records exist: later adapters are not listed.
        if (!shortName || count >= shm::kMaxDevices)
            continue;
        fill(count, n, name, *shortName, caps);
        ++count;
    }
    return count;
}

// A capture record also names the device in DeviceName, between its two names, so that a reader
// of the block sees the fields appear in the order the recorder has always written them.
void fillCommon(const SharedBlock& block, const shm::DeviceRecord& rec, int n,
                const std::string& fullName, const std::string& shortName, const DeviceCaps& caps,
                bool capture) {
    block.setRawText(rec.szName, shortName, W::ClearFirst);
    if (capture)
        block.setRawText(shm::DeviceName, shortName);
    block.setRawText(rec.szFullName, fullName, W::ClearFirst);
    block.set(rec.nDeviceID, n);
    block.set(rec.wChannels, caps.channels);
    block.set(rec.dwFormats, caps.formats);
}

int enumerateCapture(const SharedBlock& block, DeviceList& devices) {
    const int total = devices.numDevices(DeviceKind::Capture);
    block.set(shm::MicDevNum, total);
    block.clear(shm::MicDevice);
    block.set(shm::MicDeviceCount, 0);
    int count =
        enumerate(DeviceKind::Capture, devices, total,
                  [&](int index, int n, const std::string& name, const std::string& shortName,
                      const DeviceCaps& caps) {
                      fillCommon(block, shm::micDevice(index), n, name, shortName, caps, true);
                      for (int slot = 2; slot <= 17; ++slot)
                          if (caps.formats & kFormatSlots[slot].bit)
                              block.setText(shm::micFormat(index, slot), kFormatSlots[slot].name);
                      for (int slot : {0, 1, 18})
                          block.setText(shm::micFormat(index, slot), kFormatSlots[slot].name);
                      block.set(shm::MicDeviceCount, index + 1);
                  });
    block.setRawText(shm::RecFormatName, block.rawText(shm::micFormat(0, 1)));
    if (count == 0)
        return -9;
    block.set(shm::MicDeviceFound, count);
    return 0;
}

int enumeratePlayback(const SharedBlock& block, DeviceList& devices) {
    const int total = devices.numDevices(DeviceKind::Playback);
    block.set(shm::PlayDevNum, total);
    block.clear(shm::PlayDevice);
    block.set(shm::PlayDeviceCount, 0);
    int count = enumerate(DeviceKind::Playback, devices, total,
                          [&](int index, int n, const std::string& name,
                              const std::string& shortName, const DeviceCaps& caps) {
                              fillCommon(block, shm::playDevice(index), n,
                                         name.substr(0, name.find(')')), shortName, caps, false);
                              block.set(shm::PlayDeviceCount, index + 1);
                          });
    return count > 0 ? 0 : -8;
}

} // namespace

std::optional<std::string> adapterShortName(const std::string& productName) {
    auto mark = productName.find(kDeviceMark);
    auto close = productName.find(')');
    if (mark == std::string::npos || close == std::string::npos)
        return std::nullopt;
    std::string working = productName;
    working[close] = '\0';
    std::string shortName(working.c_str() + mark);
    if (shortName.size() <= std::strlen(kDeviceMark))
        return std::nullopt;
    return shortName;
}

int FindAudioDevices(const SharedBlock& block, DeviceList& devices) {
    if (int r = enumerateCapture(block, devices); r != 0)
        return r;
    return enumeratePlayback(block, devices);
}

int FindAudioDevice(const SharedBlock& block, DeviceList& devices, int bPlay) {
    if (bPlay)
        return enumeratePlayback(block, devices);
    block.set(shm::PlayDeviceCount, 0);
    return enumerateCapture(block, devices);
}

} // namespace telq::audio
