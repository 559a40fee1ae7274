/*
 * Makes 8 kHz 16-bit test tracks and turns them into the forms a test needs: one interleaved
 * buffer, raw bytes or a WAV file. Speech comes from two outside programs by way of temporary
 * files, while noise, silence and exchange tones are computed here. Levels are RMS relative to a
 * full scale of 32768, and rmsDbfs is the shared measure that speech and scaledTo take their gain
 * from. Scaling, noise, tones and mixing clamp to the 16-bit range, so loud input clips instead of
 * wrapping round.
 */
#include "telqlib/LineSignals.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace telq::test {

namespace {

// Starts the program directly without a shell, so spoken text with quotes or spaces arrives as one
// argument. True only for a normal exit with status 0; a program that cannot be started ends as
// 127 and so gives false.
bool run(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp failed. _exit keeps the child from running the test program's
        // exit handlers and flushing its copied output buffers.
        _exit(127);
    }
    int status = 0;
    // A wait interrupted by a signal returns -1 and is tried again.
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Lowest byte first, whatever the host's byte order: 8000 (0x1F40) in 4 bytes becomes 40 1F 00 00.
void putLe(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.put(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

} // namespace

Track speak(const std::string& text, const std::string& voice, double targetDbfs) {
    TempDir dir;
    const auto wav = (dir.path() / "speech.wav").string();
    const auto raw = (dir.path() / "speech.raw").string();
    if (dir.path().empty() || !run({"espeak-ng", "-v", voice, "-w", wav, text}) ||
        !run({"sox", wav, "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1", raw})) {
        return {};
    }
    std::ifstream in(raw, std::ios::binary);
    Track track;
    for (char b[2]; in.read(b, 2);) {
        // The casts to unsigned stop a negative char from spreading its sign over the other byte:
        // FE FF gives 0xFFFE, which is -2.
        track.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(b[0]) |
                                                  static_cast<std::uint8_t>(b[1]) << 8));
    }
    auto loud = [](std::int16_t s) { return std::abs(s) > 300; };
    const auto first = std::find_if(track.begin(), track.end(), loud);
    // base() of the reverse iterator points one past the last loud sample, so the range keeps that
    // sample. With no loud sample, first is the end and last the beginning, which the next check
    // catches.
    const auto last = std::find_if(track.rbegin(), track.rend(), loud).base();
    if (first >= last) {
        return {};
    }
    track = Track(first, last);
    // Measured after the cut, so the quiet ends do not pull the level down. From -20 to a target
    // of -26 the gain is 10^(-0.3), about 0.5.
    const double gain = std::pow(10.0, (targetDbfs - rmsDbfs(track)) / 20.0);
    for (auto& s : track) {
        s = static_cast<std::int16_t>(std::clamp(std::lround(s * gain), -32768L, 32767L));
    }
    return track;
}

Track noise(double seconds, double dbfs, unsigned seed) {
    std::mt19937 random(seed);
    // With a mean of zero the standard deviation is the RMS value: -70 dBFS gives about 10.4
    // sample steps.
    std::normal_distribution<double> normal(0.0, 32768.0 * std::pow(10.0, dbfs / 20.0));
    Track track(samplesFor(seconds));
    for (auto& s : track) {
        s = static_cast<std::int16_t>(std::clamp(std::lround(normal(random)), -32768L, 32767L));
    }
    return track;
}

Track zeros(double seconds) {
    return Track(samplesFor(seconds), 0);
}

double rmsDbfs(const Track& track) {
    double energy = 0.0;
    for (auto s : track) {
        energy += static_cast<double>(s) * s;
    }
    const double mean = track.empty() ? 0.0 : energy / track.size() / (32768.0 * 32768.0);
    // Mean is a power, hence the factor 10 and not 20. Empty and all-zero tracks get -200, since
    // the logarithm of 0 is not finite.
    return mean > 0.0 ? 10.0 * std::log10(mean) : -200.0;
}

std::vector<std::int16_t> interleave(const Track& left, const Track& right) {
    const std::size_t n = std::max(left.size(), right.size());
    std::vector<std::int16_t> out(2 * n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = i < left.size() ? left[i] : 0;
        out[2 * i + 1] = i < right.size() ? right[i] : 0;
    }
    return out;
}

std::vector<std::uint8_t> toBytes(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(samples.size() * 2);
    for (auto s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
}

bool writeWav(const std::filesystem::path& path, const std::vector<std::int16_t>& interleaved,
              int channels) {
    std::ofstream out(path, std::ios::binary);
    // The vector's size already counts the samples of all channels, so only the 2 bytes per sample
    // are multiplied in.
    const auto dataBytes = static_cast<std::uint32_t>(interleaved.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data chunk's header make 36.
    putLe(out, 36 + dataBytes, 4);
    out.write("WAVEfmt ", 8);
    putLe(out, 16, 4);
    putLe(out, 1, 2);
    putLe(out, static_cast<std::uint32_t>(channels), 2);
    putLe(out, kRate, 4);
    putLe(out, static_cast<std::uint32_t>(kRate * channels * 2), 4);
    putLe(out, static_cast<std::uint32_t>(channels * 2), 2);
    putLe(out, 16, 2);
    out.write("data", 4);
    putLe(out, dataBytes, 4);
    const auto bytes = toBytes(interleaved);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

Track exchangeTone(ExchangeTone tone, double seconds, double level, double shiftHz) {
    const double pi = 3.14159265358979323846;
    // A sine's peak is the square root of 2 above its RMS, so -20 dBFS needs a peak of about 4634.
    // The level holds while the tone sounds; pauses lower the RMS of the whole track.
    const double amplitude = 32768.0 * std::pow(10.0, level / 20.0) * std::sqrt(2.0);
    Track track(samplesFor(seconds));
    for (std::size_t i = 0; i < track.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        double s = 0.0;
        switch (tone) {
        case ExchangeTone::Dial:
            s = std::sin(2 * pi * (400.0 + shiftHz) * t);
            break;
        // The product of two sines has an RMS of one half; the factor at the end brings it to that
        // of a single sine, so ringback is as loud as the other tones.
        case ExchangeTone::Ringback:
            // Suppressed carrier: the two sidebands, each half the power.
            if (std::fmod(t, 3.0) < 1.0)
                s = std::sin(2 * pi * (400.0 + shiftHz) * t) * std::sin(2 * pi * 16.0 * t) *
                    std::sqrt(2.0);
            break;
        case ExchangeTone::Busy:
            if (std::fmod(t, 1.0) < 0.5)
                s = std::sin(2 * pi * (400.0 + shiftHz) * t);
            break;
        }
        track[i] =
            static_cast<std::int16_t>(std::lround(std::clamp(amplitude * s, -32768.0, 32767.0)));
    }
    return track;
}

// The sum is formed as int before clamping, so 30000 + 10000 becomes 32767. A start beyond the end
// of the track leaves zeros in the gap.
void mixInto(Track& a, std::size_t at, const Track& b) {
    if (a.size() < at + b.size())
        a.resize(at + b.size(), 0);
    for (std::size_t i = 0; i < b.size(); ++i)
        a[at + i] = static_cast<std::int16_t>(std::clamp(a[at + i] + b[i], -32768, 32767));
}

Track scaledTo(const Track& track, double level) {
    // A silent track measures -200 and gets a huge gain, but its zeros stay zeros.
    const double gain = std::pow(10.0, (level - rmsDbfs(track)) / 20.0);
    Track out(track.size());
    for (std::size_t i = 0; i < track.size(); ++i)
        out[i] =
            static_cast<std::int16_t>(std::clamp(std::lround(track[i] * gain), -32768L, 32767L));
    return out;
}

} // namespace telq::test
