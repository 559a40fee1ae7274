#pragma once
// Process start-up: one instance per user, the INI file beside the executable for a development
// build or a portable copy (else in the user's XDG folders), then the main window until it closes.
#include "core/MessageBox.h"
#include "platform/InstanceLock.h"

#include <functional>
#include <optional>
#include <string>

namespace telq {

inline constexpr const char* kInstanceLockName = "QVRTELQ";
// Neither the executable's folder nor the user's XDG folders take the settings file and the log.
inline constexpr const char* kNoWritablePlaceMessage =
    "設定ファイルとログファイルを書き込める場所がありません。\n"
    "プログラムのフォルダーか ~/.config と ~/.local/state に書き込めるようにしてください。";

struct AppEnv {
    MessageBoxService* messageBox = nullptr;
    std::function<platform::InstanceLock::Result(platform::InstanceLock&)> acquireLock;
    std::function<std::optional<std::string>()> executablePath;
    // Runs the main window with the INI path until it closes; returns the exit code.
    std::function<int(const std::string& iniPath)> runMainWindow;
};

class CQVRTELQRecorderApp {
public:
    // Returns the process's exit code: the main window's, or 1 when start-up was refused.
    int InitInstance(AppEnv& env);

    platform::InstanceLock m_hMutex;
    std::string m_pszProfileName;
    std::string m_strLogFolder; // the log folder that goes with the INI file
};

} // namespace telq
