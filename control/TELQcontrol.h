#pragma once
// The one control object: the settings it runs with, the shared block, the operation log, and
// (as the recorder grows) the device, capture and playback.
#include "control/DevInfo.h"
#include "control/OperationLog.h"
#include "core/Clock.h"
#include "core/MessageBox.h"
#include "core/SharedBlock.h"
#include "platform/audio/AudioDevices.h"
#include "telqlib/TELQLib.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class CQVRTELQRecorderDlg;

namespace telq {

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

    int m_hShareMem = -1;
    SharedBlock m_pShareMem;
    CQVRTELQRecorderDlg* m_pParentDlg;
    std::uint32_t m_dwThreadId = 0;
    DevInfo m_stDevInfo;
    std::atomic<std::int32_t> m_bRecording{0};
    std::atomic<std::int32_t> m_bAutoRecEnable{0};
    std::atomic<std::int32_t> m_bMaxTimeOver{0};

    MessageBoxService& messageBox() const { return *env_.messageBox; }
    const Clock& clock() const { return *env_.clock; }
    OperationLog& log() { return m_LogFile; }
    audio::DeviceList* devices() const { return env_.devices; }

private:
    void OpenLogFile();

    ControlEnv env_;
    OperationLog m_LogFile;
};

} // namespace telq
