// telq-record-once: one recording through the capture writer, without the main window.
//
//   telq-record-once SECONDS [--folder DIR] [--mode N] [--interval S] [--max-time-over]
//                    [--log DIR]
//
// Starts the recording thread, waits until capture runs, waits SECONDS, stops as the window
// does (clears m_bRecording and waits for the thread), then prints the work file, D, RecSec and
// the figures. The work folder defaults to $HOME/TELQ/rectmp, the mode to 2 (never cut).
// A private shared block is used, so a running recorder is not disturbed. The work file is
// locked while it is written, as every recording's is: a recorder that starts meanwhile leaves it
// alone, and its next start after the tool has finished delivers it like any left recording.
#include "control/TELQcontrol.h"
#include "core/Paths.h"
#include "platform/audio/PulseDevices.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace telq;
using namespace std::chrono_literals;

namespace {

// Boxes go to the terminal and are answered at once: nobody sits in front of this tool.
class ConsoleMessageBox : public MessageBoxService {
public:
    MbResult show(const std::string& text, MbButtons buttons, MbIcon) override {
        std::fprintf(stderr, "message box: %s\n", text.c_str());
        return buttons == MbButtons::YesNo ? MbResult::Yes : MbResult::Ok;
    }
};

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

int usage() {
    std::fprintf(stderr, "usage: telq-record-once SECONDS [--folder DIR] [--mode N] "
                         "[--interval S] [--max-time-over] [--log DIR]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    char* end = nullptr;
    const double seconds = std::strtod(argv[1], &end);
    if (end == argv[1] || *end || seconds < 0)
        return usage();

    std::string folder = paths::workFolder();
    std::string logFolder;
    int mode = 2;
    int interval = 10;
    bool maxTimeOver = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--max-time-over")
            maxTimeOver = true;
        else if ((arg == "--folder" || arg == "--mode" || arg == "--interval" || arg == "--log") &&
                 (v = value())) {
            if (arg == "--folder")
                folder = v;
            else if (arg == "--log")
                logFolder = v;
            else if (arg == "--mode")
                mode = std::atoi(v);
            else
                interval = std::atoi(v);
        } else {
            return usage();
        }
    }
    if (logFolder.empty()) {
        auto exe = paths::executablePath();
        logFolder = exe ? paths::logFolderFor(*exe) : folder + "/log";
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);

    std::vector<std::uint8_t> block(shm::kBlockSize, 0);
    ConsoleMessageBox boxes;
    audio::PulseDeviceList devices;
    CTELQcontrol control(nullptr, ControlEnv{&boxes, &Clock::system(), logFolder,
                                             [](int code) { std::exit(code); }, &devices, nullptr});
    control.m_pShareMem = SharedBlock(block.data());
    DevInfo info = defaultDevInfo();
    info.RecMode = mode;
    info.RecStopInterval = interval;
    control.ExchangeDevInfo(1, info);
    control.m_pShareMem.setText(shm::WorkFolder, folder);
    control.m_bMaxTimeOver = maxTimeOver ? 1 : 0;

    int result = 0;
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::atomic<bool> ended{false};
    std::thread recorder([&] {
        result = control.RecordingStart();
        ended = true;
    });

    // As the window: wait for capture to run, or for the thread to give up. Looked at often, to
    // measure how long the capture takes to start (audio before that is not recorded).
    while (!control.m_bRecording && !ended)
        std::this_thread::sleep_for(1ms);
    const auto captureStart = std::chrono::steady_clock::now();
    const double startMs =
        std::chrono::duration<double, std::milli>(captureStart - wallBefore).count();
    if (control.m_bRecording) {
        std::this_thread::sleep_until(captureStart + std::chrono::duration<double>(seconds));
        control.m_pShareMem.set(shm::RecState, 3);
        control.m_bRecording = 0;
    }
    recorder.join();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = cpuSeconds() - cpuBefore;

    const std::uint32_t avg = control.m_stWFEX.nAvgBytesPerSec;
    const std::uint32_t d = control.m_stckData.cksize;
    struct stat st {};
    const bool exists =
        !control.RecFilePath.empty() && ::stat(control.RecFilePath.c_str(), &st) == 0;
    std::printf("result: %d\n", result);
    std::printf("file: %s\n", control.RecFilePath.c_str());
    std::printf("D: %u\n", d);
    std::printf("RecSec: %u\n", avg ? d / avg : 0);
    std::printf("file length: %lld\n", exists ? static_cast<long long>(st.st_size) : -1LL);
    std::printf("dropped bytes: %llu\n",
                static_cast<unsigned long long>(control.m_nRecDroppedBytes));
    std::printf("status: %s\n", control.m_pShareMem.text(shm::StatusMessage).c_str());
    std::printf("capture start: %.1f ms after RecordingStart was called\n", startMs);
    std::printf("wall: %.3f s, cpu: %.3f s (%.2f %% of one core)\n", wall, cpu,
                wall > 0 ? 100.0 * cpu / wall : 0.0);
    return result == 0 ? 0 : 1;
}
