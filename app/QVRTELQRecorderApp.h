#pragma once
// Process start-up: one instance per user, the INI file beside the executable, then the main
// window until it closes.
#include "core/MessageBox.h"
#include "platform/InstanceLock.h"

#include <functional>
#include <optional>
#include <string>

namespace telq {

inline constexpr const char* kInstanceLockName = "QVRTELQ";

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
};

} // namespace telq
