#pragma once
// What capture and playback share when they open a device.
#include "platform/audio/PulseConnection.h"
#include "platform/audio/PulseDevices.h"
#include "platform/audio/Wave.h"

#include <memory>
#include <string>
#include <vector>

namespace telq::audio::detail {

// kNoError and `spec` for a PCM format of 8, 16, 24 or 32 bits, or kErrBadFormat.
int sampleSpecOf(const WaveFormat& format, pa_sample_spec& spec);

// Connects and finds device `device` of `kind`: kNoError with `name`, kErrNotEnabled or
// kErrBadDeviceId.
int connectToDevice(const std::vector<std::string>& servers, DeviceKind kind, int device,
                    std::unique_ptr<PulseConnection>& connection, std::string& name);

// With the lock held: waits until the stream is ready; false when it failed.
bool waitStreamReady(PulseConnection& connection, pa_stream* stream);

// With the lock held: corks or uncorks and waits for the server's answer.
bool corkStream(PulseConnection& connection, pa_stream* stream, bool cork);

} // namespace telq::audio::detail
