#pragma once
// The one control object: the settings it runs with, the shared block, the operation log, and
// (as the recorder grows) the device, capture and playback.
#include "control/DevInfo.h"
#include "control/OperationLog.h"
#include "core/Clock.h"
#include "core/MessageBox.h"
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
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class CQVRTELQRecorderDlg;

namespace telq::audio {
class WaveIn;
}

namespace telq {

// The capture data lock: one filled capture buffer's write into the work file and its re-queueing.
extern std::mutex g_csRecData;

// A chunk record of the work file, as the RIFF file functions keep it.
struct MmChunkInfo {
    std::uint32_t ckid = 0;
    std::uint32_t cksize = 0;
    std::uint32_t fccType = 0;
    std::uint32_t dwDataOffset = 0;
    std::uint32_t dwFlags = 0;
};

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

    int m_hShareMem = -1;
    SharedBlock m_pShareMem;
    CQVRTELQRecorderDlg* m_pParentDlg;
    std::uint32_t m_dwThreadId = 0;
    DevInfo m_stDevInfo;
    std::atomic<std::int32_t> m_bRecording{0};
    std::atomic<std::int32_t> m_bAutoRecEnable{0};
    std::atomic<std::int32_t> m_bMaxTimeOver{0};

    // Capture writer state. The window reads m_stWFEX, m_stckData, RecFilePath and orgFileName
    // only after the recording thread has ended.
    std::array<audio::WaveHeader, 3> m_stWaveInHdr{};
    WaveFormat m_stWFEX;
    MmChunkInfo m_stckFmt, m_stckData, m_stckOutRIFF;
    std::unique_ptr<RiffWriter> m_hMmio; // the open work file; null when closed
    std::string RecFilePath;             // UTF-8
    std::string orgFileName;             // UTF-8
    // The file calls the work file is written with; tests play a full disk here.
    RiffFileIo m_recFileIo = RiffFileIo::posix();
    // Bytes the device captured while no buffer was queued, for the last recording.
    std::uint64_t m_nRecDroppedBytes = 0;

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

    std::unique_ptr<std::uint8_t[]> m_recBufferData[3];
    std::mutex m_csRecEvent;
    std::condition_variable m_cvRecEvent;
    std::atomic<bool> m_bRecWriteFailed{false};
    std::atomic<int> m_nRecDeviceLost{0}; // 1: lost, not yet logged; 2: logged

public:
    // Declared after everything its completion handler touches, so that it is closed first.
    std::unique_ptr<audio::WaveIn> m_hWaveIn;

private:
    ControlEnv env_;
    OperationLog m_LogFile;
};

} // namespace telq
