#pragma once
// Recorded human speech, not synthesized, from Debian's packages (installed by scripts/deps
// --test, never committed): codec2-examples' speakers (8 kHz) and the voice of alsa-utils' channel
// names (48 kHz), read at 8 kHz through sox; and two-lane calls made of them, each party on its
// own lane over its own line noise and carrying the other's echo, as a line adapter records.
#include "support/CallSounds.h"
#include "telqlib/LineSignals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace telq::test {

struct Speaker {
    std::string name;
    Track speech; // 8 kHz, the quiet at its start and end cut
};

// A sound file as 8 kHz mono 16-bit samples through sox; empty when it cannot be read.
inline Track readAt8k(const std::string& path) {
    const std::string command =
        "sox -q '" + path + "' -t raw -r 8000 -e signed -b 16 -c 1 - 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    Track track;
    unsigned char b[2];
    while (std::fread(b, 1, 2, pipe) == 2)
        track.push_back(static_cast<std::int16_t>(b[0] | b[1] << 8));
    if (::pclose(pipe) != 0)
        return {};
    auto loud = [](std::int16_t s) { return std::abs(s) > 300; };
    const auto first = std::find_if(track.begin(), track.end(), loud);
    const auto last = std::find_if(track.rbegin(), track.rend(), loud).base();
    return first < last ? Track(first, last) : Track{};
}

// Where codec2-examples and alsa-utils put their recordings.
inline const char* const kCodec2Sounds = "/usr/share/codec2/wav";
inline const char* const kAlsaSounds = "/usr/share/sounds/alsa";

// The speakers whose recordings are installed, in a fixed order: codec2-examples' recordings of
// speech (clean, in room noise, and two over a radio link; not its codec outputs, nor the two
// that hold no voiced speech), and alsa-utils' channel names as one.
inline const std::vector<Speaker>& recordedSpeakers() {
    static const std::vector<Speaker> speakers = [] {
        std::vector<Speaker> out;
        for (const char* name :
             {"hts1a", "hts2a", "mmt1", "morig", "forig", "big_dog", "cross", "ve9qrp", "vk5qi"}) {
            Track t = readAt8k(std::string(kCodec2Sounds) + "/" + name + ".wav");
            if (!t.empty())
                out.push_back({name, std::move(t)});
        }
        Track alsa;
        for (const char* name : {"Front_Center", "Front_Left", "Front_Right", "Rear_Center",
                                 "Rear_Left", "Rear_Right", "Side_Left", "Side_Right"}) {
            const Track t = readAt8k(std::string(kAlsaSounds) + "/" + name + ".wav");
            alsa.insert(alsa.end(), t.begin(), t.end());
            alsa.insert(alsa.end(), samplesFor(0.4), 0);
        }
        if (!alsa.empty())
            out.push_back({"alsa", std::move(alsa)});
        return out;
    }();
    return speakers;
}

// `seconds` of a call between `far` and `near`: turns of 2 to 6 s of each one's speech in order
// (from the start again when it runs out), with pauses of 0.2 to 1 s, each party `gainDb` louder
// or quieter than recorded; interleaved far, near. The same seed makes the same call.
inline std::vector<std::int16_t> recordedCall(const Speaker& far, const Speaker& near,
                                              double seconds, unsigned seed, double farGainDb = 0,
                                              double nearGainDb = 0) {
    std::mt19937 random(seed);
    const std::size_t length = samplesFor(seconds);
    Track lanes[2] = {noise(seconds, -62, seed * 2 + 1), noise(seconds, -64, seed * 2 + 2)};
    const Speaker* parties[2] = {&far, &near};
    const double gains[2] = {std::pow(10.0, farGainDb / 20), std::pow(10.0, nearGainDb / 20)};
    std::size_t from[2] = {0, 0};
    std::size_t at = samplesFor(0.3);
    for (int turn = 0; at < length; turn ^= 1) {
        const Track& speech = parties[turn]->speech;
        const std::size_t want = samplesFor(std::uniform_real_distribution<>(2.0, 6.0)(random));
        Track piece;
        while (piece.size() < want) {
            if (from[turn] >= speech.size())
                from[turn] = 0;
            const std::size_t n = std::min(want - piece.size(), speech.size() - from[turn]);
            piece.insert(piece.end(), speech.begin() + static_cast<std::ptrdiff_t>(from[turn]),
                         speech.begin() + static_cast<std::ptrdiff_t>(from[turn] + n));
            from[turn] += n;
        }
        for (std::int16_t& s : piece)
            s = static_cast<std::int16_t>(
                std::clamp(std::lround(s * gains[turn]), -32768L, 32767L));
        mixInto(lanes[turn], at, piece);
        at += piece.size() + samplesFor(std::uniform_real_distribution<>(0.2, 1.0)(random));
    }
    lanes[0].resize(length);
    lanes[1].resize(length);
    const Track dryFar = lanes[0];
    addEcho(lanes[0], lanes[1], 24, -30);
    addEcho(lanes[1], dryFar, 16, -24);
    return interleave(lanes[0], lanes[1]);
}

} // namespace telq::test
