#pragma once
// A control object over a private shared block, played as an owner plays it: a playback thread
// that starts the engine, waits for its end event and tears the device down. Plus WAV files
// built byte by byte.
#include "control/TELQcontrol.h"
#include "platform/audio/WaveOut.h"
#include "support/TempDir.h"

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
using Bytes = std::vector<std::uint8_t>;

inline void put(Bytes& b, std::string_view text) {
    b.insert(b.end(), text.begin(), text.end());
}
inline void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void set32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct WavSpec {
    std::uint16_t tag = 1, channels = 2;
    std::uint32_t rate = 8000;
    std::uint16_t bits = 16;
    std::uint32_t fmtSize = 18; // the recorder's own files carry 18
    Bytes between{};            // chunks between "fmt " and "data"
    std::string_view riff = "RIFF", wave = "WAVE", fmt = "fmt ", data = "data";
};

// A WAV file of `samples`, with the RIFF size matching the file.
inline Bytes wavBytes(const Bytes& samples, const WavSpec& s = {}) {
    Bytes b;
    put(b, s.riff);
    put32(b, 0);
    put(b, s.wave);
    put(b, s.fmt);
    put32(b, s.fmtSize);
    const std::uint16_t align = static_cast<std::uint16_t>(s.channels * (s.bits / 8));
    Bytes fmt;
    put16(fmt, s.tag);
    put16(fmt, s.channels);
    put32(fmt, s.rate);
    put32(fmt, s.rate * align);
    put16(fmt, align);
    put16(fmt, s.bits);
    fmt.resize(s.fmtSize, 0);
    b.insert(b.end(), fmt.begin(), fmt.end());
    b.insert(b.end(), s.between.begin(), s.between.end());
    put(b, s.data);
    put32(b, static_cast<std::uint32_t>(samples.size()));
    b.insert(b.end(), samples.begin(), samples.end());
    set32(b, 4, static_cast<std::uint32_t>(b.size() - 8));
    return b;
}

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
