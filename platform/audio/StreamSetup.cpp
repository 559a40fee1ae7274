/*
 * Checks the caller's format, turns a device number into a server device name, and waits for the
 * stream to become ready or change its corked state. The helpers run in that order: the spec and
 * name are needed to create and connect a stream, and corking works on one that is ready.
 */
#include "platform/audio/StreamSetup.h"

namespace telq::audio::detail {

int sampleSpecOf(const WaveFormat& format, pa_sample_spec& spec) {
    if (format.wFormatTag != WAVE_FORMAT_PCM)
        return kErrBadFormat;
    switch (format.wBitsPerSample) {
    case 8:
        spec.format = PA_SAMPLE_U8;
        break;
    case 16:
        spec.format = PA_SAMPLE_S16LE;
        break;
    case 24:
        spec.format = PA_SAMPLE_S24LE;
        break;
    case 32:
        spec.format = PA_SAMPLE_S32LE;
        break;
    default:
        return kErrBadFormat;
    }
    spec.rate = format.nSamplesPerSec;
    spec.channels = static_cast<std::uint8_t>(format.nChannels);
    // The count is tested before narrowing: 258 channels would become 2 in the spec and pass.
    // Blocks must be packed, so 24-bit stereo needs nBlockAlign 6; 8 is refused.
    if (format.nChannels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec) ||
        format.nBlockAlign != format.nChannels * (format.wBitsPerSample / 8))
        return kErrBadFormat;
    return kNoError;
}

int connectToDevice(const std::vector<std::string>& servers, DeviceKind kind, int device,
                    std::unique_ptr<PulseConnection>& connection, std::string& name) {
    if (int rc = PulseConnection::open(connection, servers); rc != kNoError)
        return rc;
    std::vector<DeviceEntry> devices;
    if (int rc = listDevices(*connection, kind, devices); rc != kNoError)
        return rc;
    if (device < 0 || static_cast<std::size_t>(device) >= devices.size())
        return kErrBadDeviceId;
    name = devices[static_cast<std::size_t>(device)].name;
    return kNoError;
}

bool waitStreamReady(PulseConnection& connection, pa_stream* stream) {
    connection.waitFor(
        [stream] {
            auto state = pa_stream_get_state(stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        PulseConnection::kRequestTimeout);
    // Reading the state again makes a timeout count as failure: a stream still being created is
    // not ready.
    return pa_stream_get_state(stream) == PA_STREAM_READY;
}

bool corkStream(PulseConnection& connection, pa_stream* stream, bool cork) {
    return connection.waitOperation(pa_stream_cork(stream, cork ? 1 : 0, nullptr, nullptr));
}

} // namespace telq::audio::detail
