#pragma once
// A device library that tests drive by hand: they inject voice, silence and removal, make any
// function fail with a result of their choice, and read back every call with its arguments. It
// behaves like the adapter otherwise: it holds the volumes and the receive line, and reports
// voice and removal only once the matching monitoring has been started.
#include "telqlib/TELQLib.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace telq::telqlib {

class FakeTelqLib : public Backend {
public:
    enum class Function {
        Init,
        GetDevRecVolume,
        SetDevRecVolume,
        GetDevPlayVolume,
        SetDevPlayVolume,
        SetAppPlayVolume,
        SetRecvLine,
        DevRemDetect,
        VoiceDetect,
        GetVoiceDetStat,
        UnInit,
    };

    struct Call {
        Function function;
        // Integer arguments in order; a volume block adds its four values after the selector.
        std::vector<std::int64_t> args;
        // Text arguments in order (TELQ_Init: device name, serial number).
        std::vector<std::string> texts;
        std::int32_t result = 0;
    };

    FakeTelqLib();

    // The volumes the adapter starts with (what a read before any write returns).
    VolumeBlock initialRecVolume{kNominalRecLevel, kNominalRecLevel, kNominalRecLevel, 0};
    VolumeBlock initialDevPlayVolume{kNominalDevPlayLevel, kNominalDevPlayLevel,
                                     kNominalDevPlayLevel, 0};

    // Every later call of `function` returns `result` (and changes nothing); nullopt restores it.
    void setResult(Function function, std::optional<std::int32_t> result);

    // Posts to the sink given to Init, as the adapter would. Voice and silence need
    // TELQ_VoiceDetect, removal TELQ_DevRemDetect; false when nothing was posted. Voice and silence
    // also set the state TELQ_GetVoiceDetStat reports (before the post, as the real library does).
    bool injectVoice();
    bool injectSilence();
    bool injectRemoval();
    // Sets the reported voice state without a notification.
    void setVoiceState(std::int32_t state);

    std::vector<Call> calls() const;
    std::vector<Function> functionsCalled() const;
    void clearCalls();

    bool initialised() const;
    bool voiceDetecting() const;
    bool removalWatching() const;
    VolumeBlock recVolume() const;
    VolumeBlock devPlayVolume() const;
    VolumeBlock appPlayVolume() const;
    std::int32_t recvLine() const;
    std::string deviceName() const;
    std::string serial() const;

    std::int32_t Init(NotificationSink* sink, std::uint32_t threadId, std::uint32_t message,
                      const char* deviceName, const char* serial) override;
    std::int32_t GetDevRecVolume(VolumeBlock* volume) override;
    std::int32_t SetDevRecVolume(std::int32_t selector, VolumeBlock* volume) override;
    std::int32_t GetDevPlayVolume(VolumeBlock* volume) override;
    std::int32_t SetDevPlayVolume(std::int32_t selector, VolumeBlock* volume) override;
    std::int32_t SetAppPlayVolume(std::int32_t selector, VolumeBlock* volume) override;
    std::int32_t SetRecvLine(std::int32_t line) override;
    std::int32_t DevRemDetect(std::int32_t reserved) override;
    std::int32_t VoiceDetect(std::int32_t reserved) override;
    std::int32_t GetVoiceDetStat(std::int32_t* state) override;
    std::int32_t UnInit() override;
    std::int32_t GetAppPlayVolume(VolumeBlock* volume) override;

    // Tone detection is kept apart from the eleven functions' calls: the settings last given,
    // and the tones a test puts on the line.
    std::int32_t SetToneDetection(const ToneDetectorSettings& settings) override;
    LineTone lineTone(int channel) override;
    std::optional<ToneDetectorSettings> toneDetection() const;
    void setLineTone(int channel, LineTone tone);

    // What the status record reads of the library: the server's name once initialised, and
    // when each channel last carried voice (a test sets it).
    std::string soundServer() override;
    std::int64_t lastVoiceMs(int channel) override;
    void setLastVoice(int channel, std::int64_t msSinceEpoch);

private:
    std::int32_t record(Function function, std::vector<std::int64_t> args,
                        std::vector<std::string> texts, std::int32_t result);
    std::optional<std::int32_t> forced(Function function) const;
    std::int32_t getVolume(Function function, const VolumeBlock& held, VolumeBlock* volume);
    std::int32_t setVolume(Function function, VolumeBlock& held, std::int32_t selector,
                           VolumeBlock* volume);
    bool notify(bool needVoiceDetect, std::intptr_t code, std::optional<std::int32_t> state);

    mutable std::mutex mutex_;
    // Serialises posts so that they reach the sink in the order they were injected.
    std::mutex postMutex_;
    std::vector<Call> calls_;
    std::map<Function, std::int32_t> forced_;
    NotificationSink* sink_ = nullptr;
    std::uint32_t threadId_ = 0;
    std::uint32_t message_ = 0;
    std::string deviceName_;
    std::string serial_;
    bool initialised_ = false;
    bool voiceDetecting_ = false;
    bool removalWatching_ = false;
    VolumeBlock rec_;
    VolumeBlock devPlay_;
    VolumeBlock appPlay_{kNominalAppPlayLevel, kNominalAppPlayLevel, kNominalAppPlayLevel, 0};
    std::int32_t recvLine_ = 0;
    std::int32_t voiceState_ = 0;
    std::optional<ToneDetectorSettings> toneDetection_;
    LineTone lineTones_[2] = {LineTone::None, LineTone::None};
    std::int64_t lastVoice_[2] = {-1, -1};
};

} // namespace telq::telqlib
