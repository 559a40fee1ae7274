// The picture of a one-hour call (8 kHz stereo 16-bit, about 115 MB): the time from selecting it
// to its per-lane peaks, with the file in the page cache (it was just listed or played).
//   telq-bench-picture [COLUMNS] [WAV]   (default 1600 columns, a file made under /tmp, removed)
#include "archive/CallPicture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// An hour of a call: the parties take turns every few seconds, with a little noise beneath.
void writeHour(const std::string& path) {
    constexpr std::uint32_t rate = 8000, seconds = 3600, frames = rate * seconds;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](std::uint16_t v) {
        f.put(static_cast<char>(v & 0xFF));
        f.put(static_cast<char>(v >> 8));
    };
    const std::uint32_t bytes = frames * 4;
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    f.write("data", 4);
    u32(bytes);
    std::vector<std::int16_t> block(2 * rate);
    std::uint32_t noise = 1;
    for (std::uint32_t s = 0; s < seconds; ++s) {
        const bool farSpeaks = (s / 7) % 2 == 0;
        for (std::uint32_t i = 0; i < rate; ++i) {
            noise = noise * 1664525u + 1013904223u;
            const auto hiss =
                static_cast<std::int16_t>(static_cast<std::int32_t>(noise >> 24) - 128);
            const auto voice = static_cast<std::int16_t>(
                9000 * std::sin(2 * std::numbers::pi * 220 * i / rate) + hiss);
            block[2 * i] = farSpeaks ? voice : hiss;
            block[2 * i + 1] = farSpeaks ? hiss : voice;
        }
        f.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * sizeof block[0]));
    }
}

} // namespace

int main(int argc, char** argv) {
    const int columns = argc > 1 ? std::atoi(argv[1]) : 1600;
    const bool own = argc <= 2;
    const std::string path = own ? (std::filesystem::temp_directory_path() /
                                    ("telq-bench-picture-" + std::to_string(::getpid()) + ".wav"))
                                       .string()
                                 : argv[2];
    if (own) {
        std::printf("making a one-hour recording in %s\n", path.c_str());
        writeHour(path);
    }
    std::printf("%s: %.1f MB, %d columns\n", path.c_str(),
                static_cast<double>(std::filesystem::file_size(path)) / 1e6, columns);

    std::string error;
    if (!telq::archive::drawCall(path, columns, error)) { // and the page cache is warm
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::vector<double> times;
    for (int i = 0; i < 7; ++i) {
        const auto t = Clock::now();
        auto picture = telq::archive::drawCall(path, columns, error);
        times.push_back(std::chrono::duration<double>(Clock::now() - t).count());
        if (!picture || picture->far.size() != static_cast<std::size_t>(columns))
            return 1;
    }
    std::sort(times.begin(), times.end());
    std::printf("picture of the call: median %.3f s, best %.3f s, worst %.3f s (aim <= 0.3 s)\n",
                times[times.size() / 2], times.front(), times.back());
    if (own)
        std::filesystem::remove(path);
    return 0;
}
