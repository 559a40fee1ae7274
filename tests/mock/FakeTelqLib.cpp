#include "mock/FakeTelqLib.h"

namespace telq::telqlib {

namespace {

std::vector<std::int64_t> withBlock(std::vector<std::int64_t> args, const VolumeBlock* volume) {
    if (volume) {
        args.insert(args.end(), {volume->master, volume->recv, volume->send, volume->reserved});
    }
    return args;
}

} // namespace

FakeTelqLib::FakeTelqLib() = default;

void FakeTelqLib::setResult(Function function, std::optional<std::int32_t> result) {
    std::lock_guard lock(mutex_);
    if (result) {
        forced_[function] = *result;
    } else {
        forced_.erase(function);
    }
}

std::optional<std::int32_t> FakeTelqLib::forced(Function function) const {
    const auto it = forced_.find(function);
    return it == forced_.end() ? std::nullopt : std::optional(it->second);
}

std::int32_t FakeTelqLib::record(Function function, std::vector<std::int64_t> args,
                                 std::vector<std::string> texts, std::int32_t result) {
    calls_.push_back({function, std::move(args), std::move(texts), result});
    return result;
}

bool FakeTelqLib::notify(bool needVoiceDetect, std::intptr_t code,
                         std::optional<std::int32_t> state) {
    std::lock_guard order(postMutex_);
    NotificationSink* sink = nullptr;
    std::uint32_t message = 0;
    std::uint32_t threadId = 0;
    {
        std::lock_guard lock(mutex_);
        const bool watching = needVoiceDetect ? voiceDetecting_ : removalWatching_;
        if (!initialised_ || !watching || !sink_) {
            return false;
        }
        if (state) {
            voiceState_ = *state;
        }
        sink = sink_;
        message = message_;
        threadId = threadId_;
    }
    // Outside the state lock: the sink may call straight back into the library.
    sink->post(message, threadId, code);
    return true;
}

bool FakeTelqLib::injectVoice() {
    return notify(true, kNotifyVoice, 1);
}

bool FakeTelqLib::injectSilence() {
    return notify(true, kNotifyNoVoice, 0);
}

bool FakeTelqLib::injectRemoval() {
    return notify(false, kNotifyRemoved, std::nullopt);
}

void FakeTelqLib::setVoiceState(std::int32_t state) {
    std::lock_guard lock(mutex_);
    voiceState_ = state;
}

std::vector<FakeTelqLib::Call> FakeTelqLib::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FakeTelqLib::Function> FakeTelqLib::functionsCalled() const {
    std::lock_guard lock(mutex_);
    std::vector<Function> functions;
    for (const Call& call : calls_) {
        functions.push_back(call.function);
    }
    return functions;
}

void FakeTelqLib::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

bool FakeTelqLib::initialised() const {
    std::lock_guard lock(mutex_);
    return initialised_;
}

bool FakeTelqLib::voiceDetecting() const {
    std::lock_guard lock(mutex_);
    return voiceDetecting_;
}

bool FakeTelqLib::removalWatching() const {
    std::lock_guard lock(mutex_);
    return removalWatching_;
}

VolumeBlock FakeTelqLib::recVolume() const {
    std::lock_guard lock(mutex_);
    return rec_;
}

VolumeBlock FakeTelqLib::devPlayVolume() const {
    std::lock_guard lock(mutex_);
    return devPlay_;
}

VolumeBlock FakeTelqLib::appPlayVolume() const {
    std::lock_guard lock(mutex_);
    return appPlay_;
}

std::int32_t FakeTelqLib::recvLine() const {
    std::lock_guard lock(mutex_);
    return recvLine_;
}

std::string FakeTelqLib::deviceName() const {
    std::lock_guard lock(mutex_);
    return deviceName_;
}

std::string FakeTelqLib::serial() const {
    std::lock_guard lock(mutex_);
    return serial_;
}

std::int32_t FakeTelqLib::Init(NotificationSink* sink, std::uint32_t threadId,
                               std::uint32_t message, const char* deviceName, const char* serial) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts{deviceName ? deviceName : "", serial ? serial : ""};
    const std::vector<std::int64_t> args{threadId, message};
    if (const auto result = forced(Function::Init)) {
        return record(Function::Init, args, std::move(texts), *result);
    }
    if (initialised_) {
        return record(Function::Init, args, std::move(texts), kErrAlreadyOpen);
    }
    if (!sink || !deviceName) {
        return record(Function::Init, args, std::move(texts), kErrBadArgument);
    }
    sink_ = sink;
    threadId_ = threadId;
    message_ = message;
    deviceName_ = texts[0];
    serial_ = texts[1];
    rec_ = initialRecVolume;
    devPlay_ = initialDevPlayVolume;
    initialised_ = true;
    return record(Function::Init, args, std::move(texts), kOk);
}

std::int32_t FakeTelqLib::getVolume(Function function, const VolumeBlock& held,
                                    VolumeBlock* volume) {
    std::lock_guard lock(mutex_);
    const auto args = withBlock({}, volume);
    if (const auto result = forced(function)) {
        return record(function, args, {}, *result);
    }
    if (!initialised_) {
        return record(function, args, {}, kErrNotOpen);
    }
    if (!volume) {
        return record(function, args, {}, kErrBadArgument);
    }
    *volume = held;
    return record(function, args, {}, kOk);
}

std::int32_t FakeTelqLib::setVolume(Function function, VolumeBlock& held, std::int32_t selector,
                                    VolumeBlock* volume) {
    std::lock_guard lock(mutex_);
    const auto args = withBlock({selector}, volume);
    if (const auto result = forced(function)) {
        return record(function, args, {}, *result);
    }
    if (!initialised_) {
        return record(function, args, {}, kErrNotOpen);
    }
    if (!volume || !applyVolumeRequest(held, selector, *volume, held)) {
        return record(function, args, {}, kErrBadArgument);
    }
    return record(function, args, {}, kOk);
}

std::int32_t FakeTelqLib::GetDevRecVolume(VolumeBlock* volume) {
    return getVolume(Function::GetDevRecVolume, rec_, volume);
}

std::int32_t FakeTelqLib::SetDevRecVolume(std::int32_t selector, VolumeBlock* volume) {
    return setVolume(Function::SetDevRecVolume, rec_, selector, volume);
}

std::int32_t FakeTelqLib::GetDevPlayVolume(VolumeBlock* volume) {
    return getVolume(Function::GetDevPlayVolume, devPlay_, volume);
}

std::int32_t FakeTelqLib::SetDevPlayVolume(std::int32_t selector, VolumeBlock* volume) {
    return setVolume(Function::SetDevPlayVolume, devPlay_, selector, volume);
}

std::int32_t FakeTelqLib::SetAppPlayVolume(std::int32_t selector, VolumeBlock* volume) {
    return setVolume(Function::SetAppPlayVolume, appPlay_, selector, volume);
}

std::int32_t FakeTelqLib::GetAppPlayVolume(VolumeBlock* volume) {
    std::lock_guard lock(mutex_);
    if (!volume) {
        return kErrBadArgument;
    }
    *volume = appPlay_;
    return kOk;
}

std::int32_t FakeTelqLib::SetRecvLine(std::int32_t line) {
    std::lock_guard lock(mutex_);
    if (const auto result = forced(Function::SetRecvLine)) {
        return record(Function::SetRecvLine, {line}, {}, *result);
    }
    if (!initialised_) {
        return record(Function::SetRecvLine, {line}, {}, kErrNotOpen);
    }
    if (line != 0 && line != 1) {
        return record(Function::SetRecvLine, {line}, {}, kErrBadArgument);
    }
    recvLine_ = line;
    return record(Function::SetRecvLine, {line}, {}, kOk);
}

std::int32_t FakeTelqLib::DevRemDetect(std::int32_t reserved) {
    std::lock_guard lock(mutex_);
    if (const auto result = forced(Function::DevRemDetect)) {
        return record(Function::DevRemDetect, {reserved}, {}, *result);
    }
    if (!initialised_) {
        return record(Function::DevRemDetect, {reserved}, {}, kErrNotOpen);
    }
    removalWatching_ = true;
    return record(Function::DevRemDetect, {reserved}, {}, kOk);
}

std::int32_t FakeTelqLib::VoiceDetect(std::int32_t reserved) {
    std::lock_guard lock(mutex_);
    if (const auto result = forced(Function::VoiceDetect)) {
        return record(Function::VoiceDetect, {reserved}, {}, *result);
    }
    if (!initialised_) {
        return record(Function::VoiceDetect, {reserved}, {}, kErrNotOpen);
    }
    voiceDetecting_ = true;
    return record(Function::VoiceDetect, {reserved}, {}, kOk);
}

std::int32_t FakeTelqLib::GetVoiceDetStat(std::int32_t* state) {
    std::lock_guard lock(mutex_);
    if (const auto result = forced(Function::GetVoiceDetStat)) {
        return record(Function::GetVoiceDetStat, {}, {}, *result);
    }
    if (!initialised_) {
        return record(Function::GetVoiceDetStat, {}, {}, kErrNotOpen);
    }
    if (!state) {
        return record(Function::GetVoiceDetStat, {}, {}, kErrBadArgument);
    }
    *state = voiceState_;
    return record(Function::GetVoiceDetStat, {*state}, {}, kOk);
}

std::int32_t FakeTelqLib::UnInit() {
    std::lock_guard lock(mutex_);
    if (const auto result = forced(Function::UnInit)) {
        return record(Function::UnInit, {}, {}, *result);
    }
    if (!initialised_) {
        return record(Function::UnInit, {}, {}, kErrNotOpen);
    }
    initialised_ = false;
    voiceDetecting_ = false;
    removalWatching_ = false;
    voiceState_ = 0;
    sink_ = nullptr;
    return record(Function::UnInit, {}, {}, kOk);
}

std::int32_t FakeTelqLib::SetToneDetection(const ToneDetectorSettings& settings) {
    std::lock_guard lock(mutex_);
    toneDetection_ = settings;
    return kOk;
}

LineTone FakeTelqLib::lineTone(int channel) {
    std::lock_guard lock(mutex_);
    return channel == 0 || channel == 1 ? lineTones_[channel] : LineTone::None;
}

std::optional<ToneDetectorSettings> FakeTelqLib::toneDetection() const {
    std::lock_guard lock(mutex_);
    return toneDetection_;
}

void FakeTelqLib::setLineTone(int channel, LineTone tone) {
    std::lock_guard lock(mutex_);
    lineTones_[channel] = tone;
}

std::string FakeTelqLib::soundServer() {
    std::lock_guard lock(mutex_);
    return initialised_ ? "FakeAudio" : "";
}

std::int64_t FakeTelqLib::lastVoiceMs(int channel) {
    std::lock_guard lock(mutex_);
    return channel == 0 || channel == 1 ? lastVoice_[channel] : -1;
}

void FakeTelqLib::setLastVoice(int channel, std::int64_t msSinceEpoch) {
    std::lock_guard lock(mutex_);
    lastVoice_[channel] = msSinceEpoch;
}

} // namespace telq::telqlib
