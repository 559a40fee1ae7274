#pragma once
// Tests that use the virtual TEL-Q line adapter (scripts/virtual-line) on a real PulseAudio server.
// The line is one shared device: a test holds an exclusive lock on it for its whole run, so that
// parallel test processes do not play into each other's captures or unplug it under them.
#include "platform/RuntimeDir.h"
#include "platform/audio/PulseDevices.h"
#include "platform/audio/WaveIn.h"
#include "platform/audio/WaveOut.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace telq::audio::test {

using namespace std::chrono_literals;

inline const char* kVirtualMic = "Microphone (TEL-Q Audio)";
inline const char* kVirtualSpeakers = "Speakers (TEL-Q Audio)";

inline int runLineScript(const std::string& args) {
    std::string cmd = std::string(TELQ_SOURCE_DIR) + "/scripts/virtual-line " + args;
    return std::system(cmd.c_str());
}

// pactl on the line's server (never one it would start); its exit status.
inline int linePactl(const std::string& args) {
    std::string server;
    if (const char* s = std::getenv("PULSE_SERVER"))
        server = s;
    else if (auto dir = platform::runtimeDir())
        server = "unix:" + *dir + "/pulse/native";
    return std::system(("timeout 10 pactl -s '" + server + "' " + args + " >/dev/null").c_str());
}

// The device number of the first device of `kind` named `name`, or -1.
inline int findDevice(DeviceKind kind, const std::string& name) {
    PulseDeviceList list;
    int n = list.numDevices(kind);
    for (int i = 0; i < n; ++i) {
        DeviceCaps caps;
        if (list.deviceCaps(kind, i, caps) == kNoError && caps.productName == name)
            return i;
    }
    return -1;
}

inline WaveFormat pcmFormat(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    WaveFormat f;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = static_cast<std::uint16_t>(channels * (bits / 8));
    f.nAvgBytesPerSec = f.nBlockAlign * rate;
    return f;
}

inline const WaveFormat kLineFormat = pcmFormat(2, 8000, 16); // the recording format

class LineTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = platform::runtimeDir();
        ASSERT_TRUE(dir) << "no private runtime folder";
        std::string lockDir = *dir + "/telq-virtual-line";
        ::mkdir(lockDir.c_str(), 0700);
        lockFd_ = ::open((lockDir + "/line.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lockFd_, 0);
        ASSERT_EQ(::flock(lockFd_, LOCK_EX), 0);

        micId_ = findDevice(DeviceKind::Capture, kVirtualMic);
        speakersId_ = findDevice(DeviceKind::Playback, kVirtualSpeakers);
        if (micId_ < 0 || speakersId_ < 0) {
            // Not started by the test runner: start it here (it stays up for later tests).
            runLineScript("start >/dev/null 2>&1");
            micId_ = findDevice(DeviceKind::Capture, kVirtualMic);
            speakersId_ = findDevice(DeviceKind::Playback, kVirtualSpeakers);
        }
        if (micId_ < 0 || speakersId_ < 0) {
            std::unique_ptr<PulseConnection> c;
            if (PulseConnection::open(c) != kNoError)
                GTEST_SKIP()
                    << "no PulseAudio server could be started (scripts/virtual-line start)";
            FAIL() << "a PulseAudio server runs but the virtual TEL-Q adapter cannot be plugged in";
        }
    }
    void TearDown() override {
        if (lockFd_ >= 0)
            ::close(lockFd_); // releases the lock
    }

    int micId_ = -1;
    int speakersId_ = -1;

private:
    int lockFd_ = -1;
};

// Collects what a device's completion handler receives.
class Completions {
public:
    // For capture: keep the data of every returned buffer and queue it again while `requeue`.
    void attach(WaveIn* in) {
        std::lock_guard lock(m_);
        in_ = in;
    }
    WaveProc proc() {
        return [this](std::uint32_t msg, WaveHeader* h) { onMessage(msg, h); };
    }
    void setRequeue(bool on) {
        std::lock_guard lock(m_);
        requeue_ = on;
    }
    // Waits until pred() holds (checked under the lock); false after `timeout`.
    template <class Pred> bool waitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return pred(*this); });
    }

    // How much `data` holds now (the handler may be adding to it).
    std::size_t dataSize() {
        std::lock_guard lock(m_);
        return data.size();
    }

    std::vector<std::uint8_t> data;
    std::vector<std::uint32_t> messages;
    struct Returned {
        WaveHeader* header;
        std::uint32_t bytes;
        std::uint32_t flags;
    };
    std::vector<Returned> returned;
    int lost = 0;
    std::chrono::steady_clock::time_point lostAt;

private:
    void onMessage(std::uint32_t msg, WaveHeader* h) {
        std::lock_guard lock(m_);
        messages.push_back(msg);
        if (msg == WAVE_DEVICE_LOST) {
            ++lost;
            lostAt = std::chrono::steady_clock::now();
        } else if ((msg == WIM_DATA || msg == WOM_DONE) && h) {
            returned.push_back({h, h->dwBytesRecorded, h->dwFlags});
            if (msg == WIM_DATA) {
                data.insert(data.end(), h->lpData, h->lpData + h->dwBytesRecorded);
                if (requeue_ && in_)
                    in_->addBuffer(h);
            }
        }
        cv_.notify_all();
    }

    std::mutex m_;
    std::condition_variable cv_;
    WaveIn* in_ = nullptr;
    bool requeue_ = true;
};

// Caller-owned buffers with prepared headers.
struct Buffers {
    Buffers(std::size_t count, std::size_t bytes) : storage(count), headers(count) {
        for (std::size_t i = 0; i < count; ++i) {
            storage[i].assign(bytes, 0);
            headers[i].lpData = storage[i].data();
            headers[i].dwBufferLength = static_cast<std::uint32_t>(bytes);
            headers[i].dwUser = i;
        }
    }
    std::vector<std::vector<std::uint8_t>> storage;
    std::vector<WaveHeader> headers;
};

} // namespace telq::audio::test
