#pragma once
// A control object over a private shared block, played as an owner plays it: a playback thread
// that starts the engine, waits for its end event and tears the device down. Plus WAV files
// built byte by byte.
#include "control/TELQcontrol.h"
#include "mock/ScriptedMessageBox.h"
#include "platform/audio/WaveOut.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace telq::test {

using namespace std::chrono_literals;
inline void writeBytes(const std::string& path, const Bytes& bytes) {
    writeFile(path, std::string(bytes.begin(), bytes.end()));
}

class PlayRig {
public:
    explicit PlayRig(audio::DeviceList* devices)
        : control(nullptr,
                  ControlEnv{&boxes, &Clock::system(), dir / "log", [](int) {}, devices, nullptr}) {
        control.m_pShareMem = SharedBlock(memory.data());
    }
    ~PlayRig() { join(); }

    const SharedBlock& block() const { return control.m_pShareMem; }
    std::string mesText() const { return block().text(shm::MesText); }

    // The owner's start: path and flag, then the playback thread. Returns PlayingStart's result
    // once it is known.
    int start(const std::string& path) {
        join(); // a playback a failed check left running is torn down first
        control.PlayFilePath = path;
        control.PlayingFlag = 1;
        ended_ = false;
        abandon_ = false;
        startResult_ = 1;
        thread_ = std::thread([this] { run(); });
        while (startResult_ == 1)
            std::this_thread::sleep_for(5ms);
        return startResult_;
    }
    // Waits for the playback thread to have torn down; false after `limit`.
    bool waitEnded(std::chrono::milliseconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!ended_) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        join();
        return true;
    }
    // When the end event was seen (the engine ended the playback).
    std::chrono::steady_clock::time_point endSeen() const { return endSeen_; }
    // What the engine had written last before the owner tore down.
    std::string mesTextAtEnd() const { return mesTextAtEnd_; }
    std::int32_t flagAtEnd() const { return flagAtEnd_; }

    TempDir dir;
    ScriptedMessageBox boxes;
    Bytes memory = Bytes(shm::kBlockSize, 0);
    CTELQcontrol control;

private:
    void run() {
        control.PlayEndEvent.reset();
        const int r = control.PlayingStart();
        startResult_ = r;
        if (r == -1 || r == -2) {
            control.PlayingFlag = 0;
            ended_ = true;
            return;
        }
        // Bounded only so that a failing test ends: the engine must end the playback itself.
        while (!control.PlayEndEvent.wait(200ms))
            if (abandon_)
                break;
        endSeen_ = std::chrono::steady_clock::now();
        mesTextAtEnd_ = mesText();
        flagAtEnd_ = control.PlayingFlag;
        if (control.hWO)
            control.hWO->reset();
        for (int i = 0; i < 3; ++i)
            control.FreePlayBuffer(i);
        control.ClosePlayDevice();
        control.CloseWaveFile();
        control.PlayingFlag = 0;
        ended_ = true;
    }
    void join() {
        if (thread_.joinable()) {
            abandon_ = true;
            thread_.join();
        }
    }

    std::thread thread_;
    std::atomic<int> startResult_{1};
    std::atomic<bool> ended_{false};
    std::atomic<bool> abandon_{false};
    std::chrono::steady_clock::time_point endSeen_;
    std::string mesTextAtEnd_;
    std::int32_t flagAtEnd_ = 0;
};

} // namespace telq::test
