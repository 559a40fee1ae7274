#pragma once
// The device library over PulseAudio (also PipeWire through pipewire-pulse). The adapter is the
// capture device (not a monitor) and the playback device whose descriptions contain the name
// given to TELQ_Init, e.g. "TEL-Q Audio" in "Microphone (TEL-Q Audio)". The server is the default
// one, else the one in our private runtime folder.
//
// - Volumes: the capture and playback devices' volumes on the server, left = receive, right =
//   send, each the linear gain (channel / nominal) x (master / nominal); nominal capture 30,
//   device playback 50. The levels set are kept, and a read gives them back while the server
//   still holds what they set; a volume changed elsewhere reads as the nearest levels.
// - Application playback volume: kept here only (TELQ_SetAppPlayVolume, GetAppPlayVolume); the
//   playback engine scales its own streams by it, nominal 100.
// - Receive line: kept here; the virtual and the desktop adapters have no switch to set.
// - Removal: the server's events for the two devices, or the server going away, post
//   (message, threadId, 1) once.
// - Voice: a capture stream on the adapter runs the voice detector and posts 2 on voice and 3 on
//   silence; TELQ_GetVoiceDetStat reads the state the last post announced. The same stream feeds
//   a LineTap (lineTap()) with the detector's marks, so a recording hears exactly what the
//   detector heard, from before the voice was decided.
// - Status: the server's name as it gives it at TELQ_Init (pa_server_info), and when each channel
//   last carried voice as the detector judged it.
// - Exchange tones: with SetToneDetection on, the detector tells the exchange's tones from speech
//   on each channel (a tone is no voice); lineTone() says which is on the line, and the tap marks
//   where one was last heard.
// Notifications are posted from the library's own thread, in order; the sink must only queue
// them (calling back into the library from post() would deadlock).
#include "telqlib/TELQLib.h"
#include "telqlib/VoiceDetector.h"

#include <chrono>
#include <memory>
#include <string>

namespace telq::telqlib {

struct PulseTelqLibOptions {
    // Longest wait for the server on any call; a dead server never blocks longer.
    std::chrono::milliseconds serverTimeout{5000};
    VoiceDetectorSettings detector;
    // How much of the line the voice detection's stream keeps for recordings to start from.
    std::chrono::milliseconds tapLength{5000};
    // Server to use instead of the default one and our own (tests); empty for the normal search.
    std::string server;
    // The line's audio reaches the detector and the tap at most this often: the server hands it
    // over in pieces of a few milliseconds, and a wake-up for each cost more than everything done
    // with them. Voice is still told within tens of milliseconds, and the tap holds every sample.
    // A reply the library waits for is read at once.
    std::chrono::milliseconds readInterval{50};
};

class PulseTelqLib : public Backend {
public:
    explicit PulseTelqLib(PulseTelqLibOptions options = {});
    ~PulseTelqLib() override;
    PulseTelqLib(const PulseTelqLib&) = delete;
    PulseTelqLib& operator=(const PulseTelqLib&) = delete;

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
    std::shared_ptr<audio::LineTap> lineTap() override;
    std::int32_t SetToneDetection(const ToneDetectorSettings& settings) override;
    LineTone lineTone(int channel) override;
    std::string soundServer() override;
    std::int64_t lastVoiceMs(int channel) override;

    // The receive line last set (0 telephone side, 1 playback side).
    std::int32_t recvLine() const;
    // Server-side names of the adapter's capture and playback devices (empty before Init).
    std::string sourceName() const;
    std::string sinkName() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace telq::telqlib
