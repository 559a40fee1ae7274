// The exchange's tones as a user of a voice-activated recorder meets them: each Japanese tone is
// told by its cadence within its time, loud or at -30 dBm over line noise; tones the table does
// not hold, and speech of several voices, are never a tone; on the voice detector's line a tone
// alone is never voice, speech over it still is, and a call ending in busy tone falls silent one
// hang-over after its last word.
#include "telqlib/LineSignals.h"
#include "telqlib/ToneDetector.h"
#include "telqlib/VoiceDetector.h"

#include <gtest/gtest.h>

namespace telq::telqlib {
namespace {

using test::ExchangeTone;
using test::Track;

constexpr double kLoudDbfs = -20.0;
constexpr double kMinus30DbmDbfs = -36.0; // -30 dBm at the adapter's nominal gain
constexpr double kLineNoiseDbfs = -55.0;

ToneDetectorSettings tonesOn() {
    ToneDetectorSettings settings;
    settings.enabled = true;
    return settings;
}

std::vector<ToneDetector::Change> detect(const Track& track) {
    const ToneDetectorSettings settings = tonesOn();
    ToneDetector detector(settings);
    std::vector<ToneDetector::Change> changes;
    detector.feed(track, changes);
    return changes;
}

Track withNoise(Track track, double noiseDbfs, unsigned seed) {
    test::mixInto(track, 0,
                  test::noise(static_cast<double>(track.size()) / test::kRate, noiseDbfs, seed));
    return track;
}

struct ToneCase {
    const char* name;
    ExchangeTone tone;
    double dbfs;
    bool noisy;
    LineTone expected;
    double withinSeconds;
};

TEST(ToneDetector, EachJapaneseToneIsToldByItsCadenceWithinItsTime) {
    const ToneCase cases[] = {
        {"dial, loud", ExchangeTone::Dial, kLoudDbfs, false, LineTone::Dial, 1.0},
        {"dial, -30 dBm over noise", ExchangeTone::Dial, kMinus30DbmDbfs, true, LineTone::Dial,
         1.0},
        {"ringback, loud", ExchangeTone::Ringback, kLoudDbfs, false, LineTone::Ringback, 3.5},
        {"ringback, -30 dBm over noise", ExchangeTone::Ringback, kMinus30DbmDbfs, true,
         LineTone::Ringback, 3.5},
        {"busy, loud", ExchangeTone::Busy, kLoudDbfs, false, LineTone::Busy, 1.5},
        {"busy, -30 dBm over noise", ExchangeTone::Busy, kMinus30DbmDbfs, true, LineTone::Busy,
         1.5},
    };
    for (const ToneCase& c : cases) {
        SCOPED_TRACE(c.name);
        Track track = test::exchangeTone(c.tone, 12.0, c.dbfs);
        // A moment of the line before the tone: the time counts from its first burst.
        track.insert(track.begin(), test::samplesFor(0.5), 0);
        if (c.noisy)
            track = withNoise(track, kLineNoiseDbfs, 7);
        const auto changes = detect(track);
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes[0].tone, c.expected);
        const double seconds =
            static_cast<double>(changes[0].position) / test::kRate - 0.5; // from the first burst
        EXPECT_LE(seconds, c.withinSeconds);
        // Held as long as it sounds: no other tone and no gap.
        EXPECT_EQ(changes.size(), 1u);
    }
}

TEST(ToneDetector, AToneThatStopsIsNoLongerOnTheLineWithinASecond) {
    for (ExchangeTone tone : {ExchangeTone::Dial, ExchangeTone::Busy}) {
        Track track = test::exchangeTone(tone, 5.0, kLoudDbfs);
        track.resize(test::samplesFor(8.0), 0);
        track = withNoise(track, kLineNoiseDbfs, 3);
        const auto changes = detect(track);
        ASSERT_EQ(changes.size(), 2u);
        EXPECT_EQ(changes[1].tone, LineTone::None);
        EXPECT_LE(static_cast<double>(changes[1].position) / test::kRate, 6.0);
    }
}

TEST(ToneDetector, TonesTheTableDoesNotHoldAndQuietOnesAreNone) {
    struct Case {
        const char* name;
        ExchangeTone tone;
        double dbfs;
        double shiftHz;
    } cases[] = {
        {"440 Hz continuous", ExchangeTone::Dial, kLoudDbfs, 40.0},
        {"425 Hz busy cadence", ExchangeTone::Busy, kLoudDbfs, 25.0},
        {"a G4 note (392 Hz)", ExchangeTone::Dial, kLoudDbfs, -8.0},
        {"350 Hz ringback", ExchangeTone::Ringback, kLoudDbfs, -50.0},
        {"busy far below the line's levels", ExchangeTone::Busy, -60.0, 0.0},
        // Above 2 kHz: what folds onto the tones' band must be filtered away first.
        {"a 3.6 kHz whistle", ExchangeTone::Dial, kLoudDbfs, 3200.0},
        {"3.6 kHz in busy cadence", ExchangeTone::Busy, kLoudDbfs, 3200.0},
        {"3584 + 3616 Hz in ringback cadence", ExchangeTone::Ringback, kLoudDbfs, 3200.0},
        {"a 3.2 kHz whistle", ExchangeTone::Dial, kLoudDbfs, 2800.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(detect(test::exchangeTone(c.tone, 10.0, c.dbfs, c.shiftHz)).empty());
    }
}

TEST(ToneDetector, SpeechOfSeveralVoicesIsNeverATone) {
    const struct {
        const char* text;
        const char* voice;
    } talks[] = {
        {"Hello, I am calling about the order we placed last week. Could you tell me when it "
         "ships? Yes, yes, that is right.",
         "en"},
        {"Good afternoon. Oh, oh, oh, really? Hmm, hmm. No, no, no, I did not know that at all.",
         "en+f3"},
        {"もしもし、お世話になっております。はい、はい、そうです。少々お待ちください。", "ja"},
        {"La la la, mmm, ooo, ahh. One, two, three, four, five, six.", "en+f4"},
    };
    for (const auto& t : talks) {
        SCOPED_TRACE(t.voice);
        const Track speech = test::speak(t.text, t.voice, -26.0);
        ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed";
        EXPECT_TRUE(detect(withNoise(speech, -70.0, 5)).empty());
    }
}

TEST(ToneDetector, TableRowsReadAsWrittenAndBadRowsAreRefused) {
    for (const ToneSpec& spec : japaneseTones()) {
        SCOPED_TRACE(formatToneSpec(spec));
        EXPECT_EQ(parseToneSpec(formatToneSpec(spec)), spec);
    }
    const auto us = parseToneSpec(" busy | 480+620 | 10 | 500/500 | 3 ");
    ASSERT_TRUE(us);
    EXPECT_EQ(us->kind, LineTone::Busy);
    EXPECT_EQ(us->frequencies, (std::vector<double>{480.0, 620.0}));
    EXPECT_EQ(us->cadenceMs, (std::vector<int>{500, 500}));
    EXPECT_EQ(us->minCycles, 3);
    for (const char* bad :
         {"", "busy|400|4|500/500", "hum|400|4|500/500|2", "busy|x|4|500|1",
          "busy|400|4|500/500/500|2", "busy|400|4|500/500|0", "busy|400+450+500|4|500/500|2",
          "busy|20|4|500/500|2", "busy|400|101|500/500|2", "busy|2100|4|500/500|2"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseToneSpec(bad));
    }
}

TEST(ToneDetector, ARowWiderThanTheCapIsReadAtTheCapAndStillFindsItsTone) {
    const struct {
        const char* row;
        double tolerance;
        ExchangeTone tone;
        LineTone expected;
    } cases[] = {
        {"dial|400|100|800|1", ToneSpec::kMaxToleranceHz, ExchangeTone::Dial, LineTone::Dial},
        // The carrier alone: the cap still takes in the 16 Hz sidebands.
        {"ringback|400|50|1000/2000|2", ToneSpec::kMaxToleranceHz, ExchangeTone::Ringback,
         LineTone::Ringback},
        {"ringback|384+416|30|1000/2000|2", ToneSpec::kMaxToleranceHz, ExchangeTone::Ringback,
         LineTone::Ringback},
        {"busy|400|20.5|500/500|2", ToneSpec::kMaxToleranceHz, ExchangeTone::Busy, LineTone::Busy},
        {"busy|400|12|500/500|2", 12.0, ExchangeTone::Busy, LineTone::Busy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const auto spec = parseToneSpec(c.row);
        ASSERT_TRUE(spec);
        EXPECT_EQ(spec->toleranceHz, c.tolerance);
        ToneDetectorSettings settings = tonesOn();
        settings.tones = {*spec};
        ToneDetector detector(settings);
        std::vector<ToneDetector::Change> changes;
        detector.feed(
            withNoise(test::exchangeTone(c.tone, 10.0, kMinus30DbmDbfs), kLineNoiseDbfs, 9),
            changes);
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes[0].tone, c.expected);
    }
}

// The voice detector's line with tones on.
struct Line {
    std::vector<VoiceDetector::Change> changes;
    LineTone receiveTone = LineTone::None;
    std::int64_t lastVoiceEnd = -1;
};

Line onTheLine(const Track& receive, const Track& send,
               const ToneDetectorSettings& tones = tonesOn()) {
    VoiceDetectorSettings settings;
    settings.tones = tones;
    VoiceDetector detector(settings);
    Line line;
    detector.feed(test::toBytes(test::interleave(receive, send)), line.changes);
    line.receiveTone = detector.tone(0);
    line.lastVoiceEnd = detector.lastVoiceEnd();
    return line;
}

TEST(ToneDetector, OnTheLineAToneAloneIsNeverVoice) {
    for (ExchangeTone tone : {ExchangeTone::Dial, ExchangeTone::Ringback, ExchangeTone::Busy}) {
        for (double dbfs : {kLoudDbfs, kMinus30DbmDbfs}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(tone) << " at " << dbfs);
            Track receive = test::noise(1.0, kLineNoiseDbfs, 1);
            test::mixInto(receive, receive.size(), test::exchangeTone(tone, 12.0, dbfs));
            receive = withNoise(receive, kLineNoiseDbfs, 2);
            const Line line = onTheLine(receive, test::noise(13.0, -70.0, 3));
            EXPECT_TRUE(line.changes.empty());
            EXPECT_NE(line.receiveTone, LineTone::None);
        }
    }
}

TEST(ToneDetector, SpeechOverAToneIsVoiceAndACallEndingInBusyToneFallsSilentAfterItsLastWord) {
    const Track words =
        test::speak("Thank you for calling, we will send it today. Goodbye.", "en+f3", -26.0);
    ASSERT_FALSE(words.empty());
    const double wordsSeconds = static_cast<double>(words.size()) / test::kRate;

    // The near party talks while the dial tone is still in the receiver.
    {
        Track receive = test::exchangeTone(ExchangeTone::Dial, 2.0 + wordsSeconds, -30.0);
        test::mixInto(receive, test::samplesFor(2.0), words);
        const Line line = onTheLine(withNoise(receive, kLineNoiseDbfs, 4), {});
        ASSERT_FALSE(line.changes.empty());
        EXPECT_TRUE(line.changes[0].voice);
        EXPECT_NEAR(static_cast<double>(line.changes[0].onset) / test::kRate, 2.0, 0.3);
    }
    // The far party says goodbye and hangs up: 0.5 s later the exchange sends busy tone.
    {
        Track receive = test::noise(1.0, kLineNoiseDbfs, 5);
        test::mixInto(receive, receive.size(), words);
        const std::size_t lastWord = receive.size();
        test::mixInto(receive, lastWord + test::samplesFor(0.5),
                      test::exchangeTone(ExchangeTone::Busy, 10.0, kMinus30DbmDbfs));
        const Line line = onTheLine(withNoise(receive, kLineNoiseDbfs, 6), {});
        ASSERT_EQ(line.changes.size(), 2u);
        EXPECT_TRUE(line.changes[0].voice);
        EXPECT_FALSE(line.changes[1].voice);
        // Silent one hang-over (1 s) after the last word, not when the tone stops.
        EXPECT_NEAR(static_cast<double>(line.changes[1].position) / test::kRate,
                    static_cast<double>(lastWord) / test::kRate + 1.0, 0.3);
        EXPECT_LE(line.lastVoiceEnd, static_cast<std::int64_t>(lastWord + test::samplesFor(0.1)));
        EXPECT_EQ(line.receiveTone, LineTone::Busy);
    }
}

// Mains hum and a whistle under a call: with the Japanese table and with a user's table of
// wide rows, the words are voice from the first to the last, one run, and no tone is found.
TEST(ToneDetector, AHumOrAWhistleUnderTalkLeavesTheCallWhole) {
    const Track words = test::speak(
        "Hello, this is the sales office. Yes, the order left on Monday, twelve boxes of paper. "
        "It should reach you tomorrow morning.",
        "en", -26.0);
    ASSERT_FALSE(words.empty());
    ToneDetectorSettings wide = tonesOn();
    wide.tones.clear();
    for (const char* row : {"dial|400|100|800|1", "busy|400|100|500/500|2"})
        wide.tones.push_back(*parseToneSpec(row));
    const struct {
        const char* name;
        double shiftHz; // from 400 Hz
        double dbfs;
    } unders[] = {
        {"350 Hz hum", -50.0, -36.0},
        {"450 Hz hum", 50.0, -36.0},
        {"3.6 kHz whistle", 3200.0, -40.0},
    };
    for (const auto& under : unders)
        for (const bool userTable : {false, true}) {
            SCOPED_TRACE(testing::Message() << under.name << (userTable ? ", wide rows" : ""));
            // The hum was there before the call: the line's floor has learnt it.
            const double talkAt = 4.0;
            const double seconds = talkAt + static_cast<double>(words.size()) / test::kRate + 3.0;
            Track receive =
                test::exchangeTone(ExchangeTone::Dial, seconds, under.dbfs, under.shiftHz);
            test::mixInto(receive, test::samplesFor(talkAt), words);
            const std::size_t lastWord = test::samplesFor(talkAt) + words.size();
            Line line =
                onTheLine(withNoise(receive, kLineNoiseDbfs, 8), {}, userTable ? wide : tonesOn());
            // What the line made of the call's start is the floor's business; from a second
            // before the first word it is one run of voice.
            std::erase_if(line.changes, [&](const VoiceDetector::Change& c) {
                return c.position < static_cast<std::int64_t>(test::samplesFor(talkAt - 1.0));
            });
            ASSERT_EQ(line.changes.size(), 2u);
            EXPECT_TRUE(line.changes[0].voice);
            EXPECT_NEAR(static_cast<double>(line.changes[0].onset) / test::kRate, talkAt, 0.3);
            EXPECT_FALSE(line.changes[1].voice);
            EXPECT_NEAR(static_cast<double>(line.changes[1].position) / test::kRate,
                        static_cast<double>(lastWord) / test::kRate + 1.0, 0.4);
            EXPECT_EQ(line.receiveTone, LineTone::None);
        }
}

} // namespace
} // namespace telq::telqlib
