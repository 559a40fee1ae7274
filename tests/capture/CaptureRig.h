#pragma once
// A control object over a private shared block and a temporary work folder, a recording thread
// run as the main window runs it, and reading the work file's header.
#include "control/TELQcontrol.h"
#include "core/Encoding.h"
#include "mock/ScriptedMessageBox.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace telq::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t le32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

inline Bytes readBytes(const std::string& path) {
    std::string s = readFile(path);
    return Bytes(s.begin(), s.end());
}

// What a reader finds in a work file at one moment.
struct WavSnapshot {
    bool complete = false; // a 46-byte header with "RIFF", "WAVE", "fmt ", "data" in place
    std::uint32_t riffSize = 0;
    std::uint32_t dataSize = 0;
    std::uint64_t fileLength = 0;
    Bytes bytes;

    // The header's sizes describe the file exactly (pad byte included for odd data).
    bool exact() const {
        const std::uint64_t pad = dataSize & 1u;
        return complete && riffSize == 38 + dataSize + pad && fileLength == 46 + dataSize + pad;
    }
    Bytes data() const {
        return Bytes(bytes.begin() + 46,
                     bytes.begin() + 46 + std::min<std::uint64_t>(dataSize, bytes.size() - 46));
    }
};

inline WavSnapshot snapshot(const std::string& path) {
    WavSnapshot s;
    s.bytes = readBytes(path);
    s.fileLength = s.bytes.size();
    const Bytes& b = s.bytes;
    if (b.size() < 46)
        return s;
    auto tag = [&](std::size_t at, const char* t) { return std::memcmp(&b[at], t, 4) == 0; };
    s.complete =
        tag(0, "RIFF") && tag(8, "WAVE") && tag(12, "fmt ") && le32(b, 16) == 18 && tag(38, "data");
    s.riffSize = le32(b, 4);
    s.dataSize = le32(b, 42);
    return s;
}

// File calls whose writes fail with a full disk while `full` is set.
inline RiffFileIo fillableDisk(std::atomic<bool>& full) {
    RiffFileIo io = RiffFileIo::posix();
    auto write = io.pwrite;
    io.pwrite = [&full, write](int fd, const void* d, std::size_t n, off_t o) -> ssize_t {
        if (full) {
            errno = ENOSPC;
            return -1;
        }
        return write(fd, d, n, o);
    };
    return io;
}

class CaptureRig {
public:
    explicit CaptureRig(MessageBoxService* boxes = nullptr, audio::DeviceList* devices = nullptr,
                        const Clock* clock = &Clock::system(),
                        telqlib::NotificationSink* notifications = nullptr)
        : control(nullptr, ControlEnv{boxes ? boxes : &scripted, clock, dir / "log", [](int) {},
                                      devices, notifications}) {
        control.m_pShareMem = SharedBlock(memory.data());
        DevInfo info = defaultDevInfo();
        info.RecMode = 2;
        control.ExchangeDevInfo(1, info);
        std::filesystem::create_directories(dir / "rectmp");
        block().setText(shm::WorkFolder, dir / "rectmp");
    }
    ~CaptureRig() {
        if (thread_.joinable()) {
            control.m_bRecording = 0;
            thread_.join();
        }
    }

    const SharedBlock& block() const { return control.m_pShareMem; }
    std::string logText() { return enc::fromCp932(readFile(control.log().path())); }
    std::vector<std::string> boxes() const { return scripted.shown(); }
    void setMode(int mode, int stopInterval) {
        block().set(shm::RecMode, mode);
        block().set(shm::RecStopInterval, stopInterval);
    }

    // The recording thread, as the window starts it; then the window's wait for m_bRecording.
    // False when the thread ended without capturing.
    bool start(std::chrono::seconds limit = 30s) {
        ended_ = false;
        thread_ = std::thread([this] {
            result = control.RecordingStart();
            ended_ = true;
        });
        return waitFor([&] { return control.m_bRecording || ended_; }, limit) &&
               control.m_bRecording && !ended_;
    }
    // The window's stop: RecState 3, m_bRecording cleared, wait for the thread. False when the
    // thread did not end within `limit`.
    bool stop(std::chrono::seconds limit = 30s) {
        block().set(shm::RecState, 3);
        control.m_bRecording = 0;
        const bool ended = waitFor([&] { return ended_.load(); }, limit);
        if (ended)
            thread_.join();
        return ended;
    }
    bool ended() const { return ended_; }

    static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
                        std::chrono::milliseconds step = 20ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(step);
        }
        return true;
    }

    TempDir dir;
    ScriptedMessageBox scripted;
    Bytes memory = Bytes(shm::kBlockSize, 0);
    CTELQcontrol control;
    std::atomic<int> result{1};

private:
    std::thread thread_;
    std::atomic<bool> ended_{false};
};

} // namespace telq::test
