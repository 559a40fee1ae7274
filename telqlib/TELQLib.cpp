/*
 * Passes the global TELQ_ functions on to whichever backend is installed and holds the volume
 * arithmetic that a backend can share. setBackend puts one in place, and dispatch looks it up anew
 * on each call, answering kErrNoBackend when there is none. Nothing here locks, so a backend must
 * not be swapped while calls are running.
 */
#include "telqlib/TELQLib.h"

#include <utility>

namespace telq::telqlib {

namespace {

// Made on first use, so it is ready even for a caller that runs during static initialisation.
std::unique_ptr<Backend>& installed() {
    static std::unique_ptr<Backend> instance;
    return instance;
}

bool validLevel(std::int32_t level) {
    return level >= 0 && level <= kMaxLevel;
}

template <class Call> std::int32_t dispatch(Call call) {
    Backend* b = installed().get();
    return b ? call(*b) : kErrNoBackend;
}

} // namespace

// Merges a request into a copy and writes `result` only at the end, so a refused request changes
// nothing and `current` and `result` may be the same block.
bool applyVolumeRequest(const VolumeBlock& current, std::int32_t selector,
                        const VolumeBlock& request, VolumeBlock& result) {
    VolumeBlock next = current;
    if (selector == kSelectMaster) {
        if (!validLevel(request.master)) {
            return false;
        }
        next.master = request.master;
    } else if (selector == kSelectChannels) {
        if (!validLevel(request.master) || !validLevel(request.recv) || !validLevel(request.send)) {
            return false;
        }
        // A master of 0 here keeps the present one: held master 50 with a request of master 0,
        // recv 30, send 40 gives 50, 30 and 40. Only kSelectMaster can set it to 0.
        if (request.master != 0) {
            next.master = request.master;
        }
        next.recv = request.recv;
        next.send = request.send;
    } else {
        return false;
    }
    next.reserved = request.reserved;
    result = next;
    return true;
}

// Gives a linear factor, 1.0 with both levels at nominal: channel 25 and master 50 at nominal 50
// give 0.5. `nominal` must not be 0.
double channelGain(std::int32_t channelLevel, std::int32_t masterLevel, std::int32_t nominal) {
    return (static_cast<double>(channelLevel) / nominal) *
           (static_cast<double>(masterLevel) / nominal);
}

// Hands the former backend to the caller; ignoring the return value destroys it at once.
std::unique_ptr<Backend> setBackend(std::unique_ptr<Backend> backend) {
    return std::exchange(installed(), std::move(backend));
}

Backend* backend() {
    return installed().get();
}

} // namespace telq::telqlib

using telq::telqlib::Backend;
using telq::telqlib::dispatch;
using telq::telqlib::VolumeBlock;

std::int32_t TELQ_Init(telq::telqlib::NotificationSink* sink, std::uint32_t threadId,
                       std::uint32_t message, const char* deviceName, const char* serial) {
    return dispatch(
        [&](Backend& b) { return b.Init(sink, threadId, message, deviceName, serial); });
}

std::int32_t TELQ_GetDevRecVolume(VolumeBlock* volume) {
    return dispatch([&](Backend& b) { return b.GetDevRecVolume(volume); });
}

std::int32_t TELQ_SetDevRecVolume(std::int32_t selector, VolumeBlock* volume) {
    return dispatch([&](Backend& b) { return b.SetDevRecVolume(selector, volume); });
}

std::int32_t TELQ_GetDevPlayVolume(VolumeBlock* volume) {
    return dispatch([&](Backend& b) { return b.GetDevPlayVolume(volume); });
}

std::int32_t TELQ_SetDevPlayVolume(std::int32_t selector, VolumeBlock* volume) {
    return dispatch([&](Backend& b) { return b.SetDevPlayVolume(selector, volume); });
}

std::int32_t TELQ_SetAppPlayVolume(std::int32_t selector, VolumeBlock* volume) {
    return dispatch([&](Backend& b) { return b.SetAppPlayVolume(selector, volume); });
}

std::int32_t TELQ_SetRecvLine(std::int32_t line) {
    return dispatch([&](Backend& b) { return b.SetRecvLine(line); });
}

std::int32_t TELQ_DevRemDetect(std::int32_t reserved) {
    return dispatch([&](Backend& b) { return b.DevRemDetect(reserved); });
}

std::int32_t TELQ_VoiceDetect(std::int32_t reserved) {
    return dispatch([&](Backend& b) { return b.VoiceDetect(reserved); });
}

std::int32_t TELQ_GetVoiceDetStat(std::int32_t* state) {
    return dispatch([&](Backend& b) { return b.GetVoiceDetStat(state); });
}

std::int32_t TELQ_UnInit() {
    return dispatch([&](Backend& b) { return b.UnInit(); });
}
