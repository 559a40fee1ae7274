#pragma once
// The one control object: the settings it runs with, the shared block, the operation log, and
// (as the recorder grows) the device, capture and playback.
#include "control/DevInfo.h"
#include "control/PlaybackEvent.h"
#include "core/Clock.h"
#include "core/MessageBox.h"
#include "core/OperationLog.h"
#include "core/RiffWriter.h"
#include "core/SharedBlock.h"
#include "core/WaveFormat.h"
#include "platform/audio/AudioDevices.h"
#include "platform/audio/Wave.h"
#include "telqlib/TELQLib.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CQVRTELQRecorderDlg;

namespace telq::audio {
class WaveIn;
class WaveOut;
} // namespace telq::audio

namespace telq {

// The capture data lock: one filled capture buffer's write into the work file and its re-queueing.
extern std::mutex g_csRecData;
// The playback queue lock: the filling and queueing of one playback buffer, with the stream
// position (pF, zantLen, LastBlkMark) it advances.
extern std::mutex g_csPlayQueue;
// The player device lock: pausing and resuming, releasing the buffer headers and closing the
// playback device.
extern std::mutex g_csPlayDevice;

// A chunk record of the work file, as the RIFF file functions keep it.
struct MmChunkInfo {
    std::uint32_t ckid = 0;
    std::uint32_t cksize = 0;
    std::uint32_t fccType = 0;
    std::uint32_t dwDataOffset = 0;
    std::uint32_t dwFlags = 0;
};

// A file in the work folder naming the settings sheet's test recording, which stays there and is
// no call to deliver.
inline constexpr const char* kTestRecordingMarker = ".test-recording";

struct ControlEnv {
    MessageBoxService* messageBox = nullptr;
    const Clock* clock = &Clock::system();
    std::string logFolder;
    // Ends the process at once; tests replace it.
    std::function<void(int)> exitProcess;
    // The desktop's audio devices, for discovery.
    audio::DeviceList* devices = nullptr;
    // Where the device library's notifications go (the user-interface thread's queue).
    telqlib::NotificationSink* notifySink = nullptr;
    // Told of each log line with a negative number, a failure, on the thread that wrote it.
    std::function<void(std::string_view message, int number)> failureLogged = nullptr;
};

class CTELQcontrol {
public:
    // Opens the operation log as its last step; ends the process when the log cannot be opened.
    CTELQcontrol(CQVRTELQRecorderDlg* parent, ControlEnv env);
    // Closes the log and nothing else: devices and files are closed on their own stop paths.
    ~CTELQcontrol();
    CTELQcontrol(const CTELQcontrol&) = delete;
    CTELQcontrol& operator=(const CTELQcontrol&) = delete;

    void WriteLog(std::string_view message, int number);

    // bAdopt non-zero: take the record and publish it in the block. 0: fetch the block's
    // DeviceName and SerialNumber into `info`.
    void ExchangeDevInfo(int bAdopt, DevInfo& info);

    // Device start-up through the device library; 0 on success (also when a volume could not be
    // set: monitoring then does not start), else the failing step's code.
    int ChDeviceOpen();
    // Receive line: 0 telephone side, 1 playback side. 0 or -4.
    int ChRecvLine(int line);

    // Adapter discovery into the shared block: 0, -9 (no capture device), -8 (no playback).
    int FindAudioDevices();
    int FindAudioDevice(int bPlay);

    // Capture opening: discovery of the capture device, then OpenRecEndpoint. 0 or -1.
    int OpenRecDevice();
    // The format from the block's RecFormatName, then the device MicDevice[0] opened with it.
    // 0 or -1. (After a discovery the name is always the first device's slot-1 name.)
    int OpenRecEndpoint();
    // Names the work file: RecFilePath, orgFileName, and the block's RecStartTime, RecStartTick and
    // RecFileName. Always 0.
    int MakeRecFileName(std::string& recFilePath);

    // The recording routine, run on a worker thread: 0 after a finished recording, -1 when the
    // work file could not be created, -3 when the capture did not start.
    int RecordingStart();
    // Opens the capture device and creates the work file: 0, -1 or -2.
    int CreateRecFile();
    // Allocates and queues the three one-second buffers; always 0.
    int PrepareRecBuffer();
    // The capture completion handler; runs on the device's completion thread.
    static void RecWaveInProc(std::uint32_t uMsg, CTELQcontrol* dwInstance,
                              audio::WaveHeader* dwParam1);
    // Writes one returned buffer and queues it again while recording.
    void RecWaveData(audio::WaveHeader* pHdr);
    // Stops the capture and releases the buffers: 0 or -1.
    int StopRecDevice();
    // Closes the capture device and the work file, cutting the trailing silence in mode 0: 0 or
    // -1.
    int CloseRecFile();
    // Once the device library hears the line: a PreRollMsec its ring cannot hold together with
    // the time a voice start takes to open the capture is cut to what it can, with a log line.
    void FitPreRollToTap();

    int m_hShareMem = -1;
    SharedBlock m_pShareMem;
    CQVRTELQRecorderDlg* m_pParentDlg;
    std::uint32_t m_dwThreadId = 0;
    DevInfo m_stDevInfo;
    std::atomic<std::int32_t> m_bRecording{0};
    std::atomic<std::int32_t> m_bAutoRecEnable{0};
    std::atomic<std::int32_t> m_bMaxTimeOver{0};
    // Set by the automatic start just before it asks for the recording; the next recording
    // takes it and begins PreRollMsec before the voice's first voiced frame instead of now.
    std::atomic<std::int32_t> m_bVoiceStart{0};

    // Capture writer state. The window reads m_stWFEX, m_stckData, RecFilePath and orgFileName
    // only after the recording thread has ended.
    std::array<audio::WaveHeader, 3> m_stWaveInHdr{};
    WaveFormat m_stWFEX;
    MmChunkInfo m_stckFmt, m_stckData, m_stckOutRIFF;
    std::unique_ptr<RiffWriter> m_hMmio; // the open work file; null when closed
    std::string RecFilePath;             // UTF-8
    // The work folder as the program knows it (UTF-8); the block's copy is Shift-JIS and may
    // have lost characters. Empty: the block's copy.
    std::string m_strWorkFolder;
    std::string orgFileName; // UTF-8
    // Set by the recording thread of a test recording: the capture writer writes the work file's
    // name into this file before it creates the work file, so that a test recording cut off by
    // a kill or a crash is never taken for a call. Empty for the recorder's own recordings.
    std::string m_strRecNameMarker;
    // Told on the user-interface thread when a test recording of the settings sheet has ended
    // (when it began, its seconds): the recorder notes it as no call. Empty: nobody is told.
    std::function<void(std::time_t began, std::uint32_t seconds)> testRecordingEnded;
    // The file calls the work file is written with; tests play a full disk here.
    RiffFileIo m_recFileIo = RiffFileIo::posix();
    // Bytes of the line lost to the last recording (a writer too far behind); each run is logged.
    std::uint64_t m_nRecDroppedBytes = 0;

    // The last recording as the line's voice detector heard it, in milliseconds of the finished
    // file (after the cut). Known only for a capture on the line's tap.
    struct RecTimeline {
        bool known = false;
        std::int64_t startMs = 0;   // the file's first frame, in ms since the epoch
        std::int64_t preRollMs = 0; // kept before the voice onset that started it
        std::int64_t cutMs = 0;     // trailing silence cut
        using Segment = std::pair<std::int64_t, std::int64_t>;
        std::vector<Segment> segments[2]; // [0] the far party (left), [1] the near party
    };
    RecTimeline m_recTimeline;

    MessageBoxService& messageBox() const { return *env_.messageBox; }
    const Clock& clock() const { return *env_.clock; }
    OperationLog& log() { return m_LogFile; }
    audio::DeviceList* devices() const { return env_.devices; }

private:
    void OpenLogFile();
    // Shown from the recording thread: the completion thread only leaves word of them here.
    void ReportRecEvents();
    void WaitRecEvent(std::chrono::milliseconds timeout);
    void NotifyRecEvent();
    // Releases the device and the buffers after a start that failed.
    void AbandonRecStart();
    // Logs the runs of the line the capture lost, with their place in the recording.
    void ReportRecGaps();
    // Opens m_hWaveIn on the device library's line tap when it carries the recording format:
    // kNoError, an open error, or -1 when there is no such tap.
    int OpenRecTap(const audio::WaveProc& proc);
    // The trailing silence the capture ended with, in bytes, as the voice detector heard it; -1
    // when not known (a capture of its own).
    std::int64_t TrailingSilenceBytes() const;
    // Fills m_recTimeline once the file is finished: the detector's runs of each channel in tap
    // frames, the tap frame the file starts at, and its sample bytes before and after the cut.
    void NoteRecTimeline(const std::vector<RecTimeline::Segment> (&runs)[2], std::int64_t fileStart,
                         std::uint32_t captured, std::uint32_t kept,
                         std::chrono::system_clock::time_point tapEndTime);

    bool m_bRecFromVoice = false;
    std::int64_t m_nRecVoiceOnset = -1;   // the tap frame of the voice onset that started it
    std::int64_t m_nRecTapEnd = -1;       // the tap frame the last capture ended at
    std::int64_t m_nRecLastVoiceEnd = -1; // and where the last voice before it ended
    std::int64_t m_nRecLastToneEnd = -1;  // and where an exchange tone was last heard

    std::unique_ptr<std::uint8_t[]> m_recBufferData[3];
    std::mutex m_csRecEvent;
    std::condition_variable m_cvRecEvent;
    std::atomic<bool> m_bRecWriteFailed{false};
    std::atomic<int> m_nRecDeviceLost{0}; // 1: lost, not yet logged; 2: logged

public:
    // Declared after everything its completion handler touches, so that it is closed first.
    std::unique_ptr<audio::WaveIn> m_hWaveIn;

    // ---- Playback engine -------------------------------------------------------------------
    // An owner sets PlayFilePath and PlayingFlag 1, then on its playback thread resets
    // PlayEndEvent and calls PlayingStart; unless that gave -1 or -2 it waits for PlayEndEvent
    // and tears down: reset, FreePlayBuffer for each buffer, ClosePlayDevice, CloseWaveFile.

    // Opens the file, the device and queues the initial blocks: 0, -1 (file), -2 (device), -4 (an
    // initial full block could not be queued; when none could, PlayEndEvent is already set).
    int PlayingStart();
    // Opens, maps and checks PlayFilePath: 0, -1 (not opened or mapped), -2 .. -7 (the header).
    int OpenWavFile();
    // Opens PlayDevice[0] in the file's format and prepares the three buffers: 0, -1 or -2. On a
    // failure nothing stays open.
    int OpenPlayDevice();
    // Releases the mapping and the file, each when present. Always 0.
    int CloseWaveFile();
    // The completion handler of the playback device; `hhWO` is the device it was opened for.
    static void PlayWaveOutProc(int hhWO, std::uint32_t uMsg, CTELQcontrol* dwInstance,
                                audio::WaveHeader* dwParam1);
    // Refills and queues a returned buffer, or ends the playback.
    void ReadWaveFile(audio::WaveHeader* pHdr);
    // Teardown steps for the owner, after the device has been reset: releases header i and its
    // memory (the memory in any case), and closes the device (it is gone afterwards in any case).
    // 0 or the device's error code.
    int FreePlayBuffer(int i);
    int ClosePlayDevice();
    // The owner's whole teardown after PlayEndEvent: the device reset, each buffer released and
    // the device closed (each under `deviceLock`), the file closed, PlayingFlag 0 and PlayFilePath
    // cleared. A failed release or close is logged with the owner's text (none when null); a
    // failed close also says so in MesText.
    struct PlaybackTeardownTexts {
        const char* bufferReleaseFailed = nullptr;
        const char* deviceCloseFailed = nullptr;
    };
    void TearDownPlayback(std::mutex& deviceLock, const PlaybackTeardownTexts& texts);

    // Playback state: 1 playing; 0 idle, or the stop request while a playback runs; -1 stopped
    // at the request (set by the completion handler).
    std::atomic<std::int32_t> PlayingFlag{0};
    std::atomic<std::int32_t> PauseFlag{0}; // the player offers no pause: stays 0
    std::int32_t LastBlkMark = 0;           // under g_csPlayQueue
    // The open WAV file; -1 when absent. Its data is read block by block, never mapped: another
    // program may shorten the file while it plays, and a mapping would fault past the new end.
    int hwavFile = -1;
    audio::WaveFormat PlayFormat;
    // Offsets into the file: the first data byte, one past the last, the next byte to queue
    // (under g_csPlayQueue).
    std::uint64_t pWAVEDATASTART = 0;
    std::uint64_t pWAVEDATALAST = 0;
    std::uint64_t pF = 0;
    std::int32_t zantLen = 0; // under g_csPlayQueue
    std::int32_t PlayBlkSize = 0;
    AutoResetEvent PlayEndEvent;
    std::array<std::uint8_t, 40> WavHeader{};
    std::string PlayFilePath; // UTF-8; set by the owner before its playback thread starts
    std::int32_t datalen = 0;
    std::uint32_t m_nRiffSize = 0; // "Filesize" of the progress text
    // The number the open device is known by in the texts (hWO=%d); 0 when none is open.
    int m_nPlayHandle = 0;

    // Bytes per buffer this engine takes at most: one second of 192 kHz, 8 channels, 32 bits.
    static constexpr std::int32_t kMaxPlayBlkSize = 192000 * 8 * 4;
    // Queues a filled buffer; unset, the device's own write. Tests refuse blocks here, which a
    // real device does not do on demand.
    std::function<int(audio::WaveHeader*)> m_playWrite;

private:
    // WM_PLAY_NOTICE to hNotifyWnd; only a failed delivery is logged.
    void PlayNotice(bool send);
    // Fills buffer k with the final block (zero-padded) or a full block and queues it; under
    // g_csPlayQueue. Returns the device's result; `final` tells which it was.
    int QueuePlayBlock(std::size_t k, bool& final);
    void ReleasePlayDevice();
    void EndPlayback();
    // Ends the playback once when the file no longer holds the next block.
    void EndUnreadable();

    std::array<std::unique_ptr<std::uint8_t[]>, 3> m_playBufferData;
    int m_nPlayQueued = 0;              // buffers with the device; under g_csPlayQueue
    bool m_bPlayFileLost = false;       // the file could not be read; under g_csPlayQueue
    std::array<double, 2> m_playGain{}; // application playback level, receive and send
    bool m_bPlayGainUnity = true;

public:
    std::array<audio::WaveHeader, 3> PlayHdr{};
    // Declared after everything its completion handler touches, so that it is closed first.
    std::unique_ptr<audio::WaveOut> hWO;

private:
    ControlEnv env_;
    OperationLog m_LogFile;
};

} // namespace telq
