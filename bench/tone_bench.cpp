// What the exchange-tone detection does and costs: time from a tone's first burst to its
// detection for each Japanese tone, detection against the tone's level over line noise, false
// detections per hour of speech (espeak-ng, several voices, both channels) and of music on hold
// (synthesised), the voice the tone gate takes from that speech, and the CPU added per channel
// against the voice detector's own.
#include "telqlib/ToneDetector.h"
#include "telqlib/VoiceDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace telq;
using namespace telq::telqlib;
using Track = std::vector<std::int16_t>;

// Samples per second of each track here. Sample counts and detector positions are divided by it to
// get seconds, so tracks and detectors must agree on it.
constexpr int kRate = 8000;
constexpr double kPi = 3.14159265358979323846;

// CPU time of the whole process, not wall time, so waiting and other programs' work stay out of
// the figures. A single reading means little; callers take the difference of two.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Clamps before converting, because a value outside 16 bits would wrap instead of saturating:
// 40000 becomes 32767 here, but would turn into -25536 without the clamp.
std::int16_t clip(double v) {
    return static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

// Peak of a sine whose RMS is the given level. The square root of two is the ratio of a sine's
// peak to its RMS: -20 dBFS gives 32768 * 0.1 * 1.414, about 4634. Full scale is an RMS of 32768,
// so a sine at 0 dBFS would already be clipped.
double amplitudeOf(double rmsDbfs) {
    return 32768.0 * std::pow(10.0, rmsDbfs / 20.0) * std::sqrt(2.0);
}

enum class Kind { Dial, Ringback, Busy };

// Makes 400 Hz in the cadence of the kind: dial is continuous, busy is 0.5 s on and 0.5 s off,
// ringback is 1 s on and 2 s off, modulated at 16 Hz. The level is that of the bursts, not an
// average over the pauses. The product of two sines has half the power of one sine, so ringback is
// scaled by the square root of two to bring its bursts to the same RMS as the others.
Track tone(Kind kind, double seconds, double dbfs) {
    Track out(static_cast<std::size_t>(seconds * kRate));
    const double a = amplitudeOf(dbfs);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        double s = 0.0;
        if (kind == Kind::Dial)
            s = std::sin(2 * kPi * 400 * t);
        else if (kind == Kind::Busy)
            s = std::fmod(t, 1.0) < 0.5 ? std::sin(2 * kPi * 400 * t) : 0.0;
        else
            s = std::fmod(t, 3.0) < 1.0
                    ? std::sin(2 * kPi * 400 * t) * std::sin(2 * kPi * 16 * t) * std::sqrt(2.0)
                    : 0.0;
        out[i] = clip(a * s);
    }
    return out;
}

// The level is the noise's RMS, which for Gaussian noise is its standard deviation, so the sine's
// factor from amplitudeOf has no place here: -60 dBFS gives about 33. A fixed seed repeats the
// same noise in each run, which keeps results comparable.
void addNoise(Track& track, double dbfs, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 32768.0 * std::pow(10.0, dbfs / 20.0));
    for (auto& s : track)
        s = clip(s + noise(random));
}

// Seconds from the first burst (at 0.5 s) to the first detection; < 0 when none.
double detectionSeconds(const Track& track, LineTone& which) {
    // A fresh detector for each track, so nothing learned from one row of the table carries over
    // to the next.
    ToneDetectorSettings settings;
    settings.enabled = true;
    ToneDetector detector(settings);
    std::vector<ToneDetector::Change> changes;
    detector.feed(track, changes);
    if (changes.empty())
        return -1.0;
    // The first change is taken whatever tone it names, so a tone mistaken for another is timed
    // too and shows up by its name in the output. The caller's value stays untouched when nothing
    // was detected.
    which = changes[0].tone;
    // The 0.5 s must match the lead that withLead puts in front: a change at sample 12000 is 1.5 s
    // into the track, so 1.0 s after the first burst.
    return static_cast<double>(changes[0].position) / kRate - 0.5;
}

// Puts 4000 zero samples before the tone. Noise is added after this step, so the lead carries it
// too and the detector hears the line before the burst starts.
Track withLead(Track t) {
    t.insert(t.begin(), static_cast<std::size_t>(0.5 * kRate), 0);
    return t;
}

// espeak-ng at 8 kHz through sox; empty when either is missing.
Track speak(const std::string& voice, int speed, const std::string& text) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/telq-tones-XXXXXX";
    if (!mkdtemp(folder))
        return {};
    const std::string wav = std::string(folder) + "/s.wav", raw = std::string(folder) + "/s.raw";
    // The && runs sox just when espeak-ng succeeded, and a failure of either gives a non-zero
    // result, so the track stays empty. Voice and text are pasted into a shell command inside
    // quotes, so the phrases in the tables must stay free of quotes, dollar signs and backticks.
    const std::string cmd = "espeak-ng -v '" + voice + "' -s " + std::to_string(speed) + " -w " +
                            wav + " \"" + text + "\" 2>/dev/null && sox " + wav +
                            " -t raw -r 8000 -e signed -b 16 -c 1 " + raw + " 2>/dev/null";
    Track out;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(raw, std::ios::binary);
        // Reads headerless samples, low byte first: bytes 34 12 in hex become 1234. The casts to
        // unsigned keep a low byte of 80 or above from spreading its sign over the high byte. A
        // lone last byte ends the loop unused.
        for (char b[2]; in.read(b, 2);)
            out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(b[0]) |
                                                    static_cast<std::uint8_t>(b[1]) << 8));
    }
    // Runs after a failure as well, when one or both files may not exist. The files go first
    // because rmdir removes an empty folder and no other.
    std::remove(wav.c_str());
    std::remove(raw.c_str());
    rmdir(folder);
    return out;
}

const char* kEnglish[] = {
    "Hello, this is the sales office. How can I help you today?",
    "I am calling about the order we placed on Monday, number four five seven.",
    "Oh, oh, really? Hmm, hmm. No, no, no, I did not know that at all.",
    "Could you spell that for me? Yes, B as in bravo, O as in oscar, O, O, M.",
    "Mmm, well, I think we could do Tuesday, or maybe Wednesday morning, around ten.",
    "La la la, ooh, ahh, one, two, three, four, five, six, seven, eight, nine, ten.",
    "Thank you so much for your patience. Please hold the line while I transfer you.",
    "The quick brown fox jumps over the lazy dog, and the dog does not seem to mind.",
};
const char* kJapanese[] = {
    "もしもし、お世話になっております。営業部の田中でございます。",
    "はい、はい、そうです。少々お待ちください。ただいまお調べいたします。",
    "ええと、来週の火曜日か水曜日の午前中はいかがでしょうか。",
    "ありがとうございました。それでは失礼いたします。",
};

// Music on hold: a melody of notes 0.5 s long with 0.5 s rests (busy's own rhythm) in pure
// sines near 400 Hz (G4, G#4, A4 among them), then the same tune with harmonics over a pad.
Track musicOnHold(double seconds) {
    const double notes[] = {392.0, 415.3, 440.0, 392.0, 349.2, 329.6, 392.0, 523.3, 466.2, 400.0};
    Track out(static_cast<std::size_t>(seconds * kRate));
    const double a = amplitudeOf(-24.0);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        // Number of the half-second slot. Two slots share a note, so the ten notes repeat every 10
        // s. At 2.7 s the slot is 5 and the note is number 2, 440 Hz; the slot is odd, so in a
        // pure stretch it is a rest.
        const int n = static_cast<int>(t / 0.5);
        const double f = notes[n / 2 % std::size(notes)];
        // The two styles alternate every 30 s, starting with pure sines.
        const bool pure = static_cast<int>(t / 30.0) % 2 == 0;
        double s = 0.0;
        // In the stretches with harmonics the odd slots sound as well, so there are no rests and
        // each note lasts a full second. The five parts add up to at most 1.6 times the amplitude,
        // about 4700 at -24 dBFS, far from clipping.
        if (n % 2 == 0 || !pure) {
            s = std::sin(2 * kPi * f * t);
            if (!pure)
                s = 0.6 * s + 0.3 * std::sin(4 * kPi * f * t) + 0.2 * std::sin(6 * kPi * f * t) +
                    0.3 * std::sin(2 * kPi * 196.0 * t) + 0.2 * std::sin(2 * kPi * 293.7 * t);
        }
        out[i] = clip(a * s);
    }
    return out;
}

// Left samples go to even places and right ones to odd. The shorter side is filled up with zeros:
// 1 2 3 and 9 give 1 9 2 0 3 0. Noise added to a side beforehand does not reach that filling,
// which is digital silence.
std::vector<std::int16_t> interleave(const Track& l, const Track& r) {
    std::vector<std::int16_t> out(2 * std::max(l.size(), r.size()), 0);
    for (std::size_t i = 0; i < l.size(); ++i)
        out[2 * i] = l[i];
    for (std::size_t i = 0; i < r.size(); ++i)
        out[2 * i + 1] = r[i];
    return out;
}

struct LineCount {
    int toneDetections = 0;
    double voicedSeconds = 0.0;
};

// The line through the voice detector, with or without tones; counts tone detections on either
// channel and the seconds the line had voice.
LineCount runLine(const std::vector<std::int16_t>& line, bool tones) {
    VoiceDetectorSettings settings;
    settings.tones.enabled = tones;
    VoiceDetector detector(settings);
    std::vector<VoiceDetector::Change> changes;
    LineCount count;
    LineTone before[2] = {LineTone::None, LineTone::None};
    // 20 ms of both channels: 320 values, 160 for each. The number must stay even, or a piece
    // would start with the right channel and swap the sides.
    const std::size_t piece = 2 * kRate / 50;
    for (std::size_t at = 0; at < line.size(); at += piece) {
        detector.feed(std::span(line).subspan(at, std::min(piece, line.size() - at)), changes);
        for (int c = 0; c < 2; ++c) {
            // Compares the state after each piece with the one before, so a tone held over many
            // pieces counts once, its end does not count, and a switch straight from one tone to
            // another counts as a new detection.
            if (detector.tone(c) != before[c] && detector.tone(c) != LineTone::None)
                ++count.toneDetections;
            before[c] = detector.tone(c);
        }
    }
    // Start of the open voice segment in samples per channel, -1 when none is open. On at 8000 and
    // off at 20000 adds 1.5 s. The changes are read after the last piece, which relies on feed
    // adding to the vector across calls.
    std::int64_t onAt = -1;
    for (const auto& ch : changes) {
        if (ch.voice)
            onAt = ch.position;
        else if (onAt >= 0) {
            count.voicedSeconds += static_cast<double>(ch.position - onAt) / kRate;
            onAt = -1;
        }
    }
    // Voice still on when the line ends has no closing change, so the segment is closed at the
    // detector's last position.
    if (onAt >= 0)
        count.voicedSeconds += static_cast<double>(detector.position() - onAt) / kRate;
    return count;
}

} // namespace

// Runs three parts in turn: detection times, false detections, CPU. With --cpu the first two are
// skipped by tests on the flag, and the tracks they would need are not made.
int main(int argc, char** argv) {
    // --cpu: the CPU figures alone.
    const bool all = !(argc > 1 && std::string(argv[1]) == "--cpu");
    if (all)
        std::printf("== Time from the first burst to detection (table: Japan) ==\n");
    const struct {
        const char* name;
        Kind kind;
        double aim;
    } tones[] = {{"dial tone", Kind::Dial, 1.0},
                 {"ringback", Kind::Ringback, 3.5},
                 {"busy tone", Kind::Busy, 1.5}};
    const struct {
        const char* name;
        double dbfs;
        double noiseDbfs; // 0: none
    } levels[] = {
        {"-20 dBFS, clean", -20.0, 0.0},
        {"-36 dBFS (-30 dBm), line noise -60 dBFS", -36.0, -60.0},
        {"-36 dBFS (-30 dBm), line noise -50 dBFS", -36.0, -50.0},
        {"-42 dBFS (-36 dBm), line noise -60 dBFS", -42.0, -60.0},
        {"-48 dBFS (-42 dBm), line noise -60 dBFS", -48.0, -60.0},
        {"-54 dBFS (-48 dBm), line noise -70 dBFS", -54.0, -70.0},
    };
    for (const auto& t : tones) {
        for (const auto& l : levels) {
            // Leaves just the inner loop, but each pass of the outer one ends here again, so with
            // --cpu no track is made.
            if (!all)
                break;
            // Twelve seconds hold four full ringback cadences of 3 s, leaving time well beyond the
            // longest aim to show a late detection.
            Track track = withLead(tone(t.kind, 12.0, l.dbfs));
            if (l.noiseDbfs != 0.0)
                addNoise(track, l.noiseDbfs, 1);
            LineTone which = LineTone::None;
            const double s = detectionSeconds(track, which);
            if (s < 0)
                std::printf("  %-10s %-42s not detected\n", t.name, l.name);
            else
                std::printf("  %-10s %-42s %.2f s as %s (aim <= %.1f s)\n", t.name, l.name, s,
                            lineToneName(which), t.aim);
        }
    }

    if (all)
        std::printf(
            "\n== False detections: speech (espeak-ng) and music on hold, both channels ==\n");
    Track sides[2];
    int utterances = 0;
    const char* voices[] = {"en", "en+f3", "en+m3", "en+f4", "en-us+m7", "en+f2"};
    for (int round = 0; all && round < 2; ++round) {
        for (std::size_t v = 0; v < std::size(voices); ++v)
            for (const char* text : kEnglish) {
                Track words = speak(voices[v], 130 + 30 * round, text);
                if (words.empty())
                    continue;
                // Utterances that were really made go to the two sides in turn. Both sides start
                // at zero, so they talk over each other instead of taking turns. With all voices
                // present there are 2 * (6 * 8 + 3 * 4) = 120, or 60 a side, each followed by a
                // third of a second of silence.
                const int side = utterances++ % 2;
                sides[side].insert(sides[side].end(), words.begin(), words.end());
                sides[side].insert(sides[side].end(), kRate / 3, 0);
            }
        for (const char* voice : {"ja", "ja+f3", "ja+m3"})
            for (const char* text : kJapanese) {
                Track words = speak(voice, 140 + 30 * round, text);
                if (words.empty())
                    continue;
                const int side = utterances++ % 2;
                sides[side].insert(sides[side].end(), words.begin(), words.end());
                sides[side].insert(sides[side].end(), kRate / 3, 0);
            }
    }
    if (!all) {
    } else if (utterances == 0) {
        std::printf("  espeak-ng or sox missing: no speech material\n");
    } else {
        for (auto& s : sides)
            addNoise(s, -65.0, 2);
        // Both sides added together, pauses included, since each channel is searched for tones.
        // Sides of 100 s and 90 s give 190 s of material but 100 s of line, and the hourly rate is
        // taken over the 190.
        const double speechSeconds = static_cast<double>(sides[0].size() + sides[1].size()) / kRate;
        const auto line = interleave(sides[0], sides[1]);
        // The same line twice, differing just in the tone setting, so the difference in voiced
        // time is what the tone gate removed.
        const LineCount on = runLine(line, true), off = runLine(line, false);
        std::printf("  speech: %d utterances, %.0f s of speech material (%.1f min of line), "
                    "voices en, en+f3, en+m3, en+f4, en-us+m7, en+f2, ja, ja+f3, ja+m3\n",
                    utterances, speechSeconds, static_cast<double>(line.size() / 2) / kRate / 60.0);
        std::printf("  tone detections in speech: %d (%.1f per hour of speech)\n",
                    on.toneDetections, on.toneDetections * 3600.0 / speechSeconds);
        std::printf("  voiced line time: %.1f s with tones on, %.1f s with tones off (the gate "
                    "took %.2f s)\n",
                    on.voicedSeconds, off.voicedSeconds, off.voicedSeconds - on.voicedSeconds);
    }
    if (all) {
        const Track music = musicOnHold(600.0);
        Track quiet(music.size(), 0);
        addNoise(quiet, -65.0, 3);
        const LineCount moh = runLine(interleave(music, quiet), true);
        const LineCount mohOff = runLine(interleave(music, quiet), false);
        std::printf("  music on hold (10 min: pure-sine notes near 400 Hz in busy's 0.5/0.5 s "
                    "rhythm, then with harmonics over a pad): %d tone detections; voiced %.0f s "
                    "with tones on, %.0f s off\n",
                    moh.toneDetections, moh.voicedSeconds, mohOff.voicedSeconds);
    }

    std::printf("\n== CPU per channel, one hour of line audio ==\n");
    Track hour(3600u * kRate);
    {
        std::mt19937 random(4);
        std::normal_distribution<double> noise(0.0, 30.0);
        double phase = 0.0;
        for (std::size_t i = 0; i < hour.size(); ++i) {
            const double t = static_cast<double>(i) / kRate;
            // The pitch glides between 100 and 180 Hz, so the phase is summed sample by sample;
            // multiplying the current pitch by the time would make the waveform jump.
            phase += 2 * kPi * (140.0 + 40.0 * std::sin(2 * kPi * 0.7 * t)) / kRate;
            // Three seconds of talk in every six, cut into bursts of 1/8 s, four a second, by
            // keeping the positive halves of a sine.
            const double talking =
                std::fmod(t, 6.0) < 3.0 ? std::max(0.0, std::sin(8 * kPi * t)) : 0.0;
            double v = 0.0;
            for (int h = 1; h <= 8; ++h)
                v += std::sin(h * phase) / h;
            hour[i] = clip(3000.0 * talking * v + noise(random));
        }
    }
    // Times the voice detector on a stereo line without and with tones, then the tone detector by
    // itself on one channel. Both channels carry the same track, so half the line's time is the
    // cost of one.
    auto measure = [](const char* what, const Track& mono) {
        const auto line = interleave(mono, mono);
        auto timeLine = [&](bool tones) {
            VoiceDetectorSettings settings;
            settings.tones.enabled = tones;
            VoiceDetector detector(settings);
            std::vector<VoiceDetector::Change> changes;
            const std::size_t piece = 2 * kRate / 50;
            // Read after the line and the detector are made, so their cost stays out of the
            // measurement.
            const double start = cpuSeconds();
            for (std::size_t at = 0; at < line.size(); at += piece)
                detector.feed(std::span(line).subspan(at, std::min(piece, line.size() - at)),
                              changes);
            return cpuSeconds() - start;
        };
        const double voiceOnly = timeLine(false);
        const double withTones = timeLine(true);
        ToneDetectorSettings settings;
        settings.enabled = true;
        ToneDetector detector(settings);
        const double start = cpuSeconds();
        // Steps by whole frames; a remainder shorter than a frame is left out, so feedFrame is not
        // handed a pointer with too few samples behind it.
        for (std::size_t at = 0; at + ToneDetector::kFrameSamples <= mono.size();
             at += ToneDetector::kFrameSamples)
            detector.feedFrame(mono.data() + at);
        const double toneOnly = cpuSeconds() - start;
        // With 4.0 s for voice alone, a channel costs 2.0 s; a tone detector at 0.1 s is then 5.0
        // % of it, and a line with tones at 4.2 s shows +5.0 %.
        std::printf("  %s: voice detector %.2f s per channel, tone detector %.3f s = %.1f %% of "
                    "the voice detector's (aim <= 5 %%); the whole line with tones %+.1f %% "
                    "(%.2f s against %.2f s)\n",
                    what, voiceOnly / 2, toneOnly, 100.0 * toneOnly / (voiceOnly / 2),
                    100.0 * (withTones - voiceOnly) / voiceOnly, withTones, voiceOnly);
    };
    measure("talk half the time (synthetic voiced bursts, -61 dBFS noise)", hour);
    // Noise without speech, to show the cost when there is nothing to detect.
    Track rest(hour.size());
    {
        std::mt19937 random(5);
        std::normal_distribution<double> noise(0.0, 32768.0 * std::pow(10.0, -65.0 / 20.0));
        for (auto& s : rest)
            s = clip(noise(random));
    }
    measure("line at rest (-65 dBFS noise)", rest);
    return 0;
}
