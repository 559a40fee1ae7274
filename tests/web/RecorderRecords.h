#pragma once
// Status records written as a recorder writes them (archive::toJson), with the file time the
// folder is to report.
#include "archive/CallRecord.h"
#include "archive/RecorderStatus.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace telq::web::test_kit {

// A recorder at rest that reported at `t`, its record's time by the same clock.
inline archive::RecorderStatus restingRecorder(const std::string& pc, std::time_t t,
                                               const std::string& extension = "201") {
    archive::RecorderStatus s;
    s.pc = pc;
    s.serial = "12345";
    s.extension = extension;
    s.device = "Microphone (TEL-Q Audio)";
    s.version = "1.2";
    s.started = archive::isoLocalTime(t - 3600);
    s.time = archive::isoLocalTime(t);
    s.seq = 60;
    s.adapter = true;
    s.soundServer = "PulseAudio";
    s.workFreeBytes = 120'000'000'000;
    s.saveFreeBytes = 800'000'000'000;
    return s;
}

inline void setFileTime(const std::string& path, std::time_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Replaces `<folder>/<pc>.json` whole, as the recorder does, and gives it the file time `at`.
inline void writeStatus(const std::string& folder, const archive::RecorderStatus& s,
                        std::time_t at) {
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/" + archive::statusFileName(s.pc);
    const std::string tmp = folder + "/." + archive::statusFileName(s.pc) + ".tmp";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << archive::toJson(s);
    std::filesystem::rename(tmp, path);
    setFileTime(path, at);
}

} // namespace telq::web::test_kit
