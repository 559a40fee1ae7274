#pragma once
// A stereo test call: a tone on the receive side (left), noise on the send side (right), so that a
// swapped, shifted or resampled capture cannot match by chance.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace telq::audio::test {

inline std::vector<std::uint8_t> makeCallSamples(std::uint32_t frames, std::uint32_t seed = 1) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(frames * 4);
    std::uint32_t state = seed;
    auto put = [&](std::int16_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    };
    for (std::uint32_t i = 0; i < frames; ++i) {
        double t = i / 8000.0;
        put(static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * 440 * t) + 50));
        state = state * 1664525u + 1013904223u;
        put(static_cast<std::int16_t>(static_cast<std::int32_t>(state >> 16) % 12000 - 6000));
    }
    return bytes;
}

// 8 kHz stereo 16-bit PCM WAV.
inline void writeWav(const std::string& path, const std::vector<std::uint8_t>& samples) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](std::uint16_t v) {
        f.put(static_cast<char>(v & 0xFF));
        f.put(static_cast<char>(v >> 8));
    };
    auto size = static_cast<std::uint32_t>(samples.size());
    f.write("RIFF", 4);
    u32(36 + size);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(8000);
    u32(32000);
    u16(4);
    u16(16);
    f.write("data", 4);
    u32(size);
    f.write(reinterpret_cast<const char*>(samples.data()), size);
}

// Where `needle` starts in `haystack`, or -1.
inline long findExact(const std::vector<std::uint8_t>& haystack,
                      const std::vector<std::uint8_t>& needle) {
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    return it == haystack.end() ? -1 : static_cast<long>(it - haystack.begin());
}

// True when the audio server resamples the line: PipeWire runs its graph at its own rate (48 kHz
// unless told otherwise) and converts the line's 8 kHz on the way in and out, so a played call
// arrives close to, but not bit for bit as, what was played. PulseAudio's null sink and remap
// source pass the samples unchanged.
inline bool serverResamples() {
    static const bool resamples = [] {
        const char* server = std::getenv("PULSE_SERVER");
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!server && !runtime)
            return false;
        // An explicit server: pactl never starts one behind our back.
        const std::string address =
            server ? std::string(server) : "unix:" + std::string(runtime) + "/pulse/native";
        FILE* pipe = popen(("timeout 5 pactl -s '" + address + "' info 2>/dev/null").c_str(), "r");
        if (!pipe)
            return false;
        std::string out;
        std::array<char, 512> buffer{};
        while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
            out.append(buffer.data(), n);
        pclose(pipe);
        return out.find("on PipeWire") != std::string::npos;
    }();
    return resamples;
}

inline double sampleAt(const std::vector<std::uint8_t>& bytes, std::size_t frame, int channel) {
    const std::size_t i = frame * 4 + static_cast<std::size_t>(channel) * 2;
    return static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8);
}

// Where `needle` was heard in `haystack` (8 kHz stereo 16-bit), or -1. Where the server keeps the
// samples, only an exact copy counts. Where it resamples, the call counts as heard when a person
// would hear it there: found by correlation, at one frame for both sides (nothing shifted or
// swapped), each side's waveform alike and its level within 1.5 dB. "Alike" is a correlation of
// at least 0.5: the resampler's filter takes the top of the band (about 1 dB of white noise) and
// leaves the line up to half a sample late, which costs broadband noise up to a third of its
// correlation; a call that is not there correlates near 0.
inline long findPlayed(const std::vector<std::uint8_t>& haystack,
                       const std::vector<std::uint8_t>& needle) {
    if (!serverResamples())
        return findExact(haystack, needle);
    const std::size_t frames = needle.size() / 4, hayFrames = haystack.size() / 4;
    if (frames == 0 || hayFrames < frames)
        return -1;
    // Located on the send side's noise, which unlike the tone has one place only. Sums of 16-bit
    // products are exact in a double, so the window's energy can slide.
    const std::size_t probe = std::min<std::size_t>(frames, 1024);
    auto correlation = [&](std::size_t at, int channel, std::size_t count) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t f = 0; f < count; ++f) {
            const double x = sampleAt(needle, f, channel), y = sampleAt(haystack, at + f, channel);
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
    };
    std::vector<double> x(probe), y(hayFrames);
    for (std::size_t f = 0; f < probe; ++f)
        x[f] = sampleAt(needle, f, 1);
    for (std::size_t f = 0; f < hayFrames; ++f)
        y[f] = sampleAt(haystack, f, 1);
    const double* xs = x.data();
    const double* ys = y.data();
    double xx = 0, yy = 0;
    for (std::size_t f = 0; f < probe; ++f) {
        xx += xs[f] * xs[f];
        yy += ys[f] * ys[f];
    }
    std::size_t best = 0;
    double bestScore = -1;
    for (std::size_t at = 0; at + frames <= hayFrames; ++at) {
        if (at > 0)
            yy += ys[at + probe - 1] * ys[at + probe - 1] - ys[at - 1] * ys[at - 1];
        double xy = 0;
        const double* w = ys + at;
        for (std::size_t f = 0; f < probe; ++f)
            xy += xs[f] * w[f];
        if (const double c = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0; c > bestScore) {
            bestScore = c;
            best = at;
        }
    }
    for (int channel = 0; channel < 2; ++channel) {
        if (correlation(best, channel, frames) < 0.5)
            return -1;
        double heard = 0, played = 0;
        for (std::size_t f = 0; f < frames; ++f) {
            heard += sampleAt(haystack, best + f, channel) * sampleAt(haystack, best + f, channel);
            played += sampleAt(needle, f, channel) * sampleAt(needle, f, channel);
        }
        if (played > 0 && std::abs(10 * std::log10(heard / played)) > 1.5)
            return -1;
    }
    return static_cast<long>(best * 4);
}

// True when bytes [from, to) are silence: all zeros where the server keeps the samples; where it
// resamples, below -50 dBFS (the resampler's filter rings for a moment after the sound ends).
inline bool silentAsHeard(const std::vector<std::uint8_t>& bytes, std::size_t from,
                          std::size_t to) {
    if (!serverResamples())
        return std::all_of(bytes.begin() + static_cast<long>(from),
                           bytes.begin() + static_cast<long>(to),
                           [](std::uint8_t b) { return b == 0; });
    double energy = 0;
    std::size_t count = 0;
    for (std::size_t i = from; i + 1 < to; i += 2, ++count) {
        const double v = static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8);
        energy += v * v;
    }
    return count == 0 || 10 * std::log10(energy / count / (32768.0 * 32768.0) + 1e-12) < -50;
}

// For a failure message: where the first and last 100 ms of `needle` were found (as findPlayed
// finds them), if at all.
inline std::string whereParts(const std::vector<std::uint8_t>& haystack,
                              const std::vector<std::uint8_t>& needle) {
    const std::size_t part = std::min<std::size_t>(3200, needle.size() / 4 * 4);
    std::vector<std::uint8_t> head(needle.begin(), needle.begin() + static_cast<long>(part));
    std::vector<std::uint8_t> tail(needle.begin() + static_cast<long>(needle.size() / 4 * 4 - part),
                                   needle.begin() + static_cast<long>(needle.size() / 4 * 4));
    long h = findPlayed(haystack, head), t = findPlayed(haystack, tail);
    return "captured " + std::to_string(haystack.size()) + " bytes; start found at " +
           std::to_string(h) + ", end at " + std::to_string(t) + " (expected " +
           (h < 0 ? std::string("?") : std::to_string(h + needle.size() / 4 * 4 - part)) + ")";
}

} // namespace telq::audio::test
