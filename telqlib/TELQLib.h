#pragma once
// The line adapter's device library: the eleven TELQ_ functions the recorder calls. Each is a free
// function that hands the call to the installed backend: the PulseAudio one in the program, a
// fake in tests. Results are int32, 0 for success; the library's own failures are the positive
// codes below, so that they never read as one of the recorder's negative step numbers.
#include "core/LineTone.h"
#include "core/NotificationSink.h"
#include "telqlib/ToneDetector.h"

#include <cstdint>
#include <memory>
#include <string>

namespace telq::audio {
class LineTap;
}

namespace telq::telqlib {

// Second parameter of the notification message.
inline constexpr std::intptr_t kNotifyRemoved = 1;
inline constexpr std::intptr_t kNotifyVoice = 2;
inline constexpr std::intptr_t kNotifyNoVoice = 3;

// Results of the library's own.
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kErrNoServer = 1;    // no audio server reachable
inline constexpr std::int32_t kErrNoDevice = 2;    // the adapter is not present (or has gone)
inline constexpr std::int32_t kErrNotOpen = 3;     // TELQ_Init has not succeeded
inline constexpr std::int32_t kErrBadArgument = 4; // a null pointer, a level outside 0..100, ...
inline constexpr std::int32_t kErrServer = 5;      // the server refused or did not answer
inline constexpr std::int32_t kErrAlreadyOpen = 6; // TELQ_Init twice without TELQ_UnInit
inline constexpr std::int32_t kErrNoBackend = 7;   // no backend installed

// Volume levels run 0..100 on the adapter's own scale.
inline constexpr std::int32_t kMaxLevel = 100;
inline constexpr std::int32_t kNominalRecLevel = 30;      // capture: unity gain
inline constexpr std::int32_t kNominalDevPlayLevel = 50;  // device playback: unity gain
inline constexpr std::int32_t kNominalAppPlayLevel = 100; // application playback: unity gain

// The volume block: master, receive (left), send (right), and a fourth value that the library
// keeps and gives back unchanged.
struct VolumeBlock {
    std::int32_t master = 0;
    std::int32_t recv = 0;
    std::int32_t send = 0;
    std::int32_t reserved = 0;
    bool operator==(const VolumeBlock&) const = default;
};
static_assert(sizeof(VolumeBlock) == 16);

// Volume selectors of TELQ_SetDevRecVolume / TELQ_SetDevPlayVolume / TELQ_SetAppPlayVolume.
inline constexpr std::int32_t kSelectMaster = 0;   // the master level only
inline constexpr std::int32_t kSelectChannels = 1; // receive and send, and master unless it is 0
// The block a set leaves in force: selector 0 takes the master level; selector 1 takes receive and
// send and also master, except that a master of 0 there means "leave master" (the player passes
// master 0 with its two channel levels, and must not mute the device). The fourth value is taken
// from `request` either way. false for an unknown selector or a level outside 0..100.
bool applyVolumeRequest(const VolumeBlock& current, std::int32_t selector,
                        const VolumeBlock& request, VolumeBlock& result);

// A channel's linear gain: (channel / nominal) x (master / nominal).
double channelGain(std::int32_t channelLevel, std::int32_t masterLevel, std::int32_t nominal);

// Where the library's notifications go (the recorder's message layer implements it).
using NotificationSink = telq::NotificationSink;

// One implementation of the library. The TELQ_ functions below call the installed one.
class Backend {
public:
    virtual ~Backend() = default;
    // Notifications are posted as sink->post(message, threadId, code).
    virtual std::int32_t Init(NotificationSink* sink, std::uint32_t threadId, std::uint32_t message,
                              const char* deviceName, const char* serial) = 0;
    virtual std::int32_t GetDevRecVolume(VolumeBlock* volume) = 0;
    virtual std::int32_t SetDevRecVolume(std::int32_t selector, VolumeBlock* volume) = 0;
    virtual std::int32_t GetDevPlayVolume(VolumeBlock* volume) = 0;
    virtual std::int32_t SetDevPlayVolume(std::int32_t selector, VolumeBlock* volume) = 0;
    virtual std::int32_t SetAppPlayVolume(std::int32_t selector, VolumeBlock* volume) = 0;
    virtual std::int32_t SetRecvLine(std::int32_t line) = 0;
    virtual std::int32_t DevRemDetect(std::int32_t reserved) = 0;
    virtual std::int32_t VoiceDetect(std::int32_t reserved) = 0;
    virtual std::int32_t GetVoiceDetStat(std::int32_t* state) = 0;
    virtual std::int32_t UnInit() = 0;
    // Not one of the eleven: the application playback levels last set, for our own playback
    // streams to scale by (the adapter has no such control of its own).
    virtual std::int32_t GetAppPlayVolume(VolumeBlock* volume) = 0;
    // Not one of the eleven: the tap on the voice detection's capture stream, which a recording
    // reads instead of opening a stream of its own; null while there is none.
    virtual std::shared_ptr<audio::LineTap> lineTap() { return nullptr; }
    // Not one of the eleven: the exchange tones the voice detection tells from speech, taken by
    // the next TELQ_VoiceDetect.
    virtual std::int32_t SetToneDetection(const ToneDetectorSettings&) { return kOk; }
    // Not one of the eleven: the exchange tone detected on a channel (0 receive, 1 send) now.
    virtual LineTone lineTone(int) { return LineTone::None; }
    // Not one of the eleven: the sound server the library speaks to ("PulseAudio", "PipeWire",
    // or the name another server gives itself); empty before TELQ_Init has reached one.
    virtual std::string soundServer() { return {}; }
    // Not one of the eleven: when voice was last heard on a channel (0 receive, 1 send), in
    // milliseconds since the epoch by the system clock; -1 before any.
    virtual std::int64_t lastVoiceMs(int) { return -1; }
};

// Installs the backend the TELQ_ functions use (nullptr removes it) and returns the previous one.
// Install before the first call and not while a call runs.
std::unique_ptr<Backend> setBackend(std::unique_ptr<Backend> backend);
Backend* backend();

} // namespace telq::telqlib

std::int32_t TELQ_Init(telq::telqlib::NotificationSink* sink, std::uint32_t threadId,
                       std::uint32_t message, const char* deviceName, const char* serial);
std::int32_t TELQ_GetDevRecVolume(telq::telqlib::VolumeBlock* volume);
std::int32_t TELQ_SetDevRecVolume(std::int32_t selector, telq::telqlib::VolumeBlock* volume);
std::int32_t TELQ_GetDevPlayVolume(telq::telqlib::VolumeBlock* volume);
std::int32_t TELQ_SetDevPlayVolume(std::int32_t selector, telq::telqlib::VolumeBlock* volume);
std::int32_t TELQ_SetAppPlayVolume(std::int32_t selector, telq::telqlib::VolumeBlock* volume);
// 0 telephone side, 1 playback side.
std::int32_t TELQ_SetRecvLine(std::int32_t line);
std::int32_t TELQ_DevRemDetect(std::int32_t reserved);
std::int32_t TELQ_VoiceDetect(std::int32_t reserved);
// Writes 1 while voice is present, 0 while it is not.
std::int32_t TELQ_GetVoiceDetStat(std::int32_t* state);
std::int32_t TELQ_UnInit();
