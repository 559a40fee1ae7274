// The voice detector judged as a call recorder's user would: speech on either channel, loud or
// 20 dB quieter, over line noise or digital silence, must start voice within 300 ms, hold it
// through the pauses between words and end it one hang-over after the last word; noise alone
// must never count as voice.
#include "telqlib/LineSignals.h"
#include "telqlib/VoiceDetector.h"

#include <gtest/gtest.h>

#include <random>

namespace telq::telqlib {

// GoogleTest finds this by argument-dependent lookup, so it stays in the namespace that holds
// VoiceDetector; inside the unnamed namespace below it would not be found. The onset is not
// printed.
void PrintTo(const VoiceDetector::Change& c, std::ostream* out) {
    *out << (c.voice ? "voice@" : "silence@") << c.position;
}

namespace {

using test::Track;
using Change = VoiceDetector::Change;
using namespace std::chrono_literals;

// Levels in dBFS. Quiet speech at -46 still stands 24 dB above the line noise at -70.
constexpr double kLoudDbfs = -26.0;
constexpr double kQuietDbfs = -46.0; // the far party 20 dB down
constexpr double kLineNoiseDbfs = -70.0;
// 300 ms as a count of samples on one channel, the unit in which positions and onsets are compared
// below.
constexpr std::int64_t kOnsetLimit = 300 * test::kRate / 1000;

enum class Background { LineNoise, DigitalSilence };
// Unscoped on purpose: the values index the sides array and go to channelRun as channel numbers,
// so they must match the order interleave is given, receive first.
enum Side { Receive = 0, Send = 1 };

// Both phrases are synthesised once, on the first call, and shared by the tests after that. An
// empty track means the speech could not be made, so callers check before using it.
const Track& phrase(int which) {
    static const Track first = test::speak("hello, this is the far party", "en", 0.0);
    static const Track second = test::speak("can you hear me now", "en", 0.0);
    return which == 0 ? first : second;
}

// The gain comes from the level of the whole track, pauses included. A track measured at -20 dBFS
// and wanted at -46 gets 10^(-26/20), about 0.05, so a sample of 10000 becomes 501.
Track scaledTo(const Track& track, double dbfs) {
    const double gain = std::pow(10.0, (dbfs - test::rmsDbfs(track)) / 20.0);
    Track out(track.size());
    for (std::size_t i = 0; i < track.size(); ++i) {
        out[i] = static_cast<std::int16_t>(std::lround(track[i] * gain));
    }
    return out;
}

// The seed matters for noise only; callers give each channel its own so that the two are not the
// same signal.
Track background(Background kind, double seconds, unsigned seed) {
    return kind == Background::LineNoise ? test::noise(seconds, kLineNoiseDbfs, seed)
                                         : test::zeros(seconds);
}

// The sum is taken as int and clamped before narrowing: 30000 + 5000 becomes 32767 and does not
// wrap to a negative sample. Speech running past the end of the track is dropped; the track never
// grows.
void mixInto(Track& track, std::size_t at, const Track& speech) {
    for (std::size_t i = 0; i < speech.size() && at + i < track.size(); ++i) {
        track[at + i] =
            static_cast<std::int16_t>(std::clamp(track[at + i] + speech[i], -32768, 32767));
    }
}

std::vector<Change> detect(const std::vector<std::int16_t>& interleaved,
                           const VoiceDetectorSettings& settings = {}) {
    VoiceDetector detector(settings);
    std::vector<Change> changes;
    detector.feed(test::toBytes(interleaved), changes);
    return changes;
}

struct Utterance {
    Side side;
    double dbfs;
};

// One call: two utterances, each on its own side and level, with pauseSeconds between the end of
// the first and the start of the second.
struct SpeechCase {
    const char* name;
    Utterance first;
    Utterance second;
    Background background;
    double pauseSeconds;
    std::chrono::milliseconds hangover;
    bool pauseBridged; // one voice segment, or one per utterance
};

// pauseBridged has to agree with the two times before it: a 1.5 s pause is bridged by a 2 s
// hang-over, while a 1.2 s pause outlasts one of 400 ms and splits the voice in two.
const SpeechCase kSpeechCases[] = {
    {"FarPartyOnReceiveOnly",
     {Receive, kLoudDbfs},
     {Receive, kLoudDbfs},
     Background::LineNoise,
     0.6,
     1000ms,
     true},
    {"NearPartyOnSendOnly",
     {Send, kLoudDbfs},
     {Send, kLoudDbfs},
     Background::LineNoise,
     0.6,
     1000ms,
     true},
    {"QuietFarPartyAlone",
     {Receive, kQuietDbfs},
     {Receive, kQuietDbfs},
     Background::LineNoise,
     0.6,
     1000ms,
     true},
    {"QuietPartyOnSendAlone",
     {Send, kQuietDbfs},
     {Send, kQuietDbfs},
     Background::LineNoise,
     0.6,
     1000ms,
     true},
    {"QuietOverDigitalSilence",
     {Receive, kQuietDbfs},
     {Receive, kQuietDbfs},
     Background::DigitalSilence,
     0.6,
     1000ms,
     true},
    {"ConversationAcrossChannels",
     {Receive, kQuietDbfs},
     {Send, kLoudDbfs},
     Background::LineNoise,
     0.8,
     1000ms,
     true},
    {"LongerHangOverBridgesLongerPause",
     {Send, kLoudDbfs},
     {Send, kLoudDbfs},
     Background::LineNoise,
     1.5,
     2000ms,
     true},
    {"ShortHangOverSplitsAtPause",
     {Receive, kLoudDbfs},
     {Receive, kLoudDbfs},
     Background::LineNoise,
     1.2,
     400ms,
     false},
};

void PrintTo(const SpeechCase& c, std::ostream* out) {
    *out << c.name;
}

class SpeechOnTheLine : public ::testing::TestWithParam<SpeechCase> {};

TEST_P(SpeechOnTheLine, VoiceStartsPromptlyHoldsThroughPausesAndEndsAfterHangOver) {
    const SpeechCase& c = GetParam();
    const Track& a = phrase(0);
    const Track& b = phrase(1);
    if (a.empty() || b.empty()) {
        GTEST_FAIL() << "espeak-ng and sox are needed to make the speech";
    }
    // Two seconds of bare background come first, then phrase, pause and phrase. The 3 s tail
    // leaves room for the longest hang-over in the table, 2 s, plus the 0.5 s by which silence may
    // be late.
    const std::size_t onsetA = test::samplesFor(2.0);
    const std::size_t endA = onsetA + a.size();
    const std::size_t onsetB = endA + test::samplesFor(c.pauseSeconds);
    const std::size_t endB = onsetB + b.size();
    const double total = static_cast<double>(endB) / test::kRate + 3.0;

    Track sides[2] = {background(c.background, total, 1), background(c.background, total, 2)};
    mixInto(sides[c.first.side], onsetA, scaledTo(a, c.first.dbfs));
    mixInto(sides[c.second.side], onsetB, scaledTo(b, c.second.dbfs));

    VoiceDetectorSettings settings;
    settings.hangover = c.hangover;
    VoiceDetector detector(settings);
    std::vector<Change> changes;
    detector.feed(test::toBytes(test::interleave(sides[Receive], sides[Send])), changes);
    // Multiplied before dividing, so that whole-number division does not lose the fraction of a
    // second: 400 ms would otherwise become 0.
    const std::int64_t hangover = c.hangover.count() * test::kRate / 1000;

    // A bridged pause gives voice and silence; a split one gives that pair twice. This must be an
    // ASSERT, since the checks below index into the list.
    ASSERT_EQ(changes.size(), c.pauseBridged ? 2u : 4u) << ::testing::PrintToString(changes);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].voice, i % 2 == 0) << "changes alternate, starting with voice";
    }
    // position is where the decision fell, so it cannot precede the speech; onset is dated back to
    // the first voiced frame and may start up to one frame early.
    const auto onset = static_cast<std::int64_t>(onsetA);
    EXPECT_GE(changes[0].position, onset);
    EXPECT_LE(changes[0].position, onset + kOnsetLimit) << "voice late";
    // The first voiced frame lies in the speech, before the decision.
    EXPECT_GE(changes[0].onset, onset - VoiceDetector::kFrameSamples);
    EXPECT_LT(changes[0].onset, changes[0].position);
    // In the split case the first silence must be decided within the pause, and the second phrase
    // has the same 300 ms to be noticed.
    if (!c.pauseBridged) {
        EXPECT_LT(changes[1].position, static_cast<std::int64_t>(onsetB));
        EXPECT_GE(changes[2].position, static_cast<std::int64_t>(onsetB));
        EXPECT_LE(changes[2].position, static_cast<std::int64_t>(onsetB) + kOnsetLimit);
    }
    // With a 1000 ms hang-over the final silence may fall from 0.7 s to 1.5 s after the end of the
    // second phrase.
    const std::int64_t silence = changes.back().position;
    const auto end = static_cast<std::int64_t>(endB);
    EXPECT_GE(silence, end + hangover - 300 * test::kRate / 1000) << "silence before the hang-over";
    EXPECT_LE(silence, end + hangover + 500 * test::kRate / 1000) << "silence late";

    // Each party's latest run of speech is that party's own phrase (the hang-over not in it).
    auto runCovers = [&](Side side, std::size_t from, std::size_t to) {
        const auto [start, stop] = detector.channelRun(side);
        EXPECT_GE(start, static_cast<std::int64_t>(from) - VoiceDetector::kFrameSamples);
        EXPECT_LE(start, static_cast<std::int64_t>(from) + kOnsetLimit);
        EXPECT_GE(stop, static_cast<std::int64_t>(to) - 300 * test::kRate / 1000);
        EXPECT_LE(stop, static_cast<std::int64_t>(to) + VoiceDetector::kFrameSamples);
    };
    // On one side with the pause bridged, the latest run spans both phrases. If the pause splits
    // them, only the second phrase is in the latest run, so the first is checked separately only
    // when it was on the other side.
    const bool oneRun = c.first.side == c.second.side && c.pauseBridged;
    runCovers(c.second.side, oneRun ? onsetA : onsetB, endB);
    if (c.first.side != c.second.side)
        runCovers(c.first.side, onsetA, endA);
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SpeechOnTheLine, ::testing::ValuesIn(kSpeechCases),
                         [](const auto& info) { return std::string(info.param.name); });

// make is a plain function pointer, so the lambdas in the table cannot capture; the signal is
// built when its test runs, not when the table is initialised.
struct QuietLineCase {
    const char* name;
    Track (*make)();
};

Track concat(std::initializer_list<Track> parts) {
    Track out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The louder noise, at -50 dBFS, is only 4 dB below the quiet speech that must be detected, so a
// fixed level threshold would hardly tell them apart.
const QuietLineCase kQuietLineCases[] = {
    {"LineNoise", [] { return test::noise(20.0, kLineNoiseDbfs, 7); }},
    // Zeros must not pull the floor down so far that the noise after them passes for voice.
    {"LineNoiseAfterDigitalSilence",
     [] {
         return concat({test::zeros(3.0), test::noise(4.0, kLineNoiseDbfs, 8), test::zeros(5.0),
                        test::noise(6.0, kLineNoiseDbfs, 9)});
     }},
    {"NoiseInterruptedByZeros",
     [] {
         Track t = test::noise(15.0, kLineNoiseDbfs, 10);
         // Drops 800 samples to zero out of every 12000, starting at 4000; the loop condition
         // keeps the last gap inside the track.
         for (std::size_t at = 4000; at + 800 < t.size(); at += 12000) {
             std::fill_n(t.begin() + static_cast<std::ptrdiff_t>(at), 800, 0);
         }
         return t;
     }},
    {"LouderLineNoise", [] { return test::noise(20.0, -50.0, 11); }},
    {"LouderLineNoiseAfterDigitalSilence",
     [] {
         return concat({test::zeros(2.0), test::noise(6.0, -50.0, 12), test::zeros(3.0),
                        test::noise(6.0, -50.0, 13)});
     }},
    {"DigitalSilence", [] { return test::zeros(10.0); }},
};

void PrintTo(const QuietLineCase& c, std::ostream* out) {
    *out << c.name;
}

class QuietLine : public ::testing::TestWithParam<QuietLineCase> {};

// Each signal is tried on both channels against ordinary line noise of the same length, and the
// list of changes must stay empty.
TEST_P(QuietLine, IsNeverVoiceOnEitherChannel) {
    const Track line = GetParam().make();
    const Track other =
        test::noise(static_cast<double>(line.size()) / test::kRate, kLineNoiseDbfs, 99);
    EXPECT_EQ(detect(test::interleave(line, other)), std::vector<Change>{});
    EXPECT_EQ(detect(test::interleave(other, line)), std::vector<Change>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, QuietLine, ::testing::ValuesIn(kQuietLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same bytes are fed whole and in random pieces, and both must give equal changes.
TEST(VoiceDetectorFeeding, DecisionsDoNotDependOnHowTheStreamIsCut) {
    const Track& a = phrase(0);
    ASSERT_FALSE(a.empty());
    Track left = test::noise(6.0, kLineNoiseDbfs, 3);
    mixInto(left, test::samplesFor(1.0), scaledTo(a, kQuietDbfs));
    const auto bytes = test::toBytes(test::interleave(left, test::zeros(6.0)));
    const auto whole = detect(test::interleave(left, test::zeros(6.0)));
    // Makes sure there is a voice and a silence to compare; two empty lists would also be equal.
    ASSERT_EQ(whole.size(), 2u);

    VoiceDetector detector;
    std::vector<Change> changes;
    std::mt19937 random(5);
    // Sizes are in bytes, from 0 to 997, so pieces can be empty or end in the middle of a 16-bit
    // sample or between the two channels. The fixed seed above keeps the cuts repeatable.
    std::uniform_int_distribution<std::size_t> size(0, 997);
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min(size(random), bytes.size() - at);
        detector.feed(std::span(bytes).subspan(at, n), changes);
        at += n;
    }
    EXPECT_EQ(changes, whole);
    // The position counts samples per channel, not bytes or interleaved values, so it equals the
    // length of one side.
    EXPECT_EQ(detector.position(), static_cast<std::int64_t>(left.size()));
    EXPECT_FALSE(detector.voice());
}

} // namespace
} // namespace telq::telqlib
