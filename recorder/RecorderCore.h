#pragma once
// Start-up of the recorder without a window: the control object, the shared block and the
// settings, and the start-up check.
#include "control/TELQcontrol.h"
#include "core/Clock.h"
#include "core/MessageBox.h"
#include "platform/SharedMemory.h"

#include <functional>
#include <memory>
#include <string>

namespace telq {

struct RecorderEnv {
    MessageBoxService* messageBox = nullptr;
    const Clock* clock = &Clock::system();
    std::string iniPath;
    std::string logFolder;
    std::string workRoot;   // $HOME/TELQ
    std::string workFolder; // $HOME/TELQ/rectmp
    std::string shmName = "/CasaLumina";
    std::function<void(int)> exitProcess; // for the log's failure paths
    audio::DeviceList* devices = nullptr;
    telqlib::NotificationSink* notifySink = nullptr;
    // The recording thread's routine; unset, the control object's own capture. The cycle's
    // tests record without an audio line here.
    std::function<int(CTELQcontrol&)> recordingRoutine;
    // Told of each failure the log records (ControlEnv::failureLogged).
    std::function<void(std::string_view message, int number)> failureLogged;
    // The start-up check failed and the recorder is about to say why and end: `text` is what it
    // says (already logged).
    std::function<void(const std::string& text)> startupRefused;
};

class RecorderCore {
public:
    explicit RecorderCore(RecorderEnv env, CQVRTELQRecorderDlg* window = nullptr);

    // Steps of the window's initialisation after its own set-up: control object, shared block,
    // settings, start-up check. False when the window must close (the reason was shown).
    bool initialise();

    // The start-up check: folders, devices, device start-up. 0, -2 (a work folder cannot be
    // made), -8 (no adapter), or the device start-up's code.
    int checkStartup();

    CTELQcontrol* control() const { return pControl.get(); }
    const RecorderEnv& env() const { return env_; }
    void deleteControl() { pControl.reset(); }

    std::unique_ptr<CTELQcontrol> pControl;
    platform::SharedMemory shareMem;

private:
    // Makes `path` a folder, replacing a plain file; false when it cannot.
    static bool makeFolder(const std::string& path);
    void warn(const std::string& text, int number);
    int checkFolders();

    RecorderEnv env_;
    CQVRTELQRecorderDlg* window_;
};

} // namespace telq
