#pragma once
// What the tests of the recording cycle and of the main window start the recorder with.
#include "recorder/RecorderCore.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <string>

namespace telq::test {

// The recording conditions of an INI file (the rest takes its defaults).
inline std::string recCondIni(int mode, int stopInterval, int timesMin, int timesMax) {
    return "[DevInfoRecCond]\r\nRecMode=" + std::to_string(mode) +
           "\r\nRecTimesMin=" + std::to_string(timesMin) +
           "\r\nRecTimesMax=" + std::to_string(timesMax) +
           "\r\nRecStopInterval=" + std::to_string(stopInterval) + "\r\n";
}

// The recorder's environment in the test's folder: INI dir/rec.ini, log dir/log, the given work
// root (its rectmp below it) and a shared block of the test's own.
inline RecorderEnv recorderEnv(const TempDir& dir, MessageBoxService& boxes,
                               const std::string& workRoot, const std::string& shmName,
                               audio::DeviceList& devices, NotificationSink& sink) {
    RecorderEnv env;
    env.messageBox = &boxes;
    env.iniPath = dir / "rec.ini";
    env.logFolder = dir / "log";
    env.workRoot = workRoot;
    env.workFolder = workRoot + "/rectmp";
    env.shmName = shmName;
    env.devices = &devices;
    env.notifySink = &sink;
    env.exitProcess = [](int) { FAIL() << "the process would end"; };
    return env;
}

} // namespace telq::test
