// Real recordings through the capture writer on the virtual TEL-Q adapter.
#include "CaptureRig.h"
#include "audio/LineFixture.h"
#include "audio/TestSignal.h"
#include "core/WavReader.h"
#include "telqlib/LineSignals.h"
#include "telqlib/PulseTelqLib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>

using namespace telq;
using namespace telq::test;
using audio::test::LineTest;

extern char** environ;

namespace {

constexpr std::uint32_t kSecond = 32000; // 8 kHz, stereo, 16-bit

class CaptureLine : public LineTest {
protected:
    audio::PulseDeviceList devices;
    std::unique_ptr<CaptureRig> rig;

    void SetUp() override {
        LineTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        rig = std::make_unique<CaptureRig>(nullptr, &devices);
    }
    void TearDown() override {
        rig.reset();
        LineTest::TearDown();
    }
    WavSnapshot file() { return snapshot(rig->control.RecFilePath); }
    // Waits until the work file holds at least `bytes` of data.
    bool waitForData(std::uint32_t bytes, std::chrono::seconds limit = 15s) {
        return CaptureRig::waitFor(
            [&] {
                WavSnapshot s = file();
                return s.complete && s.dataSize >= bytes;
            },
            limit, 50ms);
    }
};

// The header never claims more than the file holds, and always a whole number of frames.
void expectValidWhileGrowing(const WavSnapshot& s) {
    ASSERT_TRUE(s.complete);
    EXPECT_EQ(s.riffSize, 38 + s.dataSize);
    EXPECT_GE(s.fileLength, 46u + s.dataSize);
    EXPECT_EQ(s.dataSize % 4, 0u);
}

} // namespace

TEST_F(CaptureLine, PlayedCallArrivesByteForByteInTheWorkFile) {
    ASSERT_TRUE(rig->start());
    EXPECT_TRUE(CaptureRig::waitFor([&] { return rig->block().get(shm::RecState) == 2; }, 5s));

    const auto call = audio::test::makeCallSamples(12000); // 1.5 s
    const std::string wav = rig->dir / "call.wav";
    audio::test::writeWav(wav, call);
    ASSERT_EQ(audio::test::runLineScript("play " + wav), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(rig->stop());

    EXPECT_EQ(rig->result, 0);
    const WavSnapshot f = file();
    EXPECT_TRUE(f.exact());
    EXPECT_EQ(rig->control.m_stckData.cksize, f.dataSize);
    EXPECT_EQ(rig->control.m_nRecDroppedBytes, 0u);
    const Bytes data = f.data();
    // Byte for byte on PulseAudio; as heard where the server resamples (PipeWire).
    const long at = audio::test::findPlayed(data, call);
    EXPECT_GE(at, 0) << "the played call is not in the " << data.size() << " bytes recorded";
    EXPECT_EQ(at % 4, 0);
    EXPECT_TRUE(std::filesystem::path(rig->control.RecFilePath).filename() ==
                rig->control.orgFileName);
}

TEST_F(CaptureLine, ModeZeroCutsTheLastIntervalAndTheFileIsValidWhileItGrows) {
    rig->setMode(0, 1);
    ASSERT_TRUE(rig->start());
    std::uint32_t seen = 0;
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < until) {
        WavSnapshot s = file();
        expectValidWhileGrowing(s);
        seen = std::max(seen, s.dataSize);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(seen, kSecond) << "the header was not brought up to date while recording";
    ASSERT_TRUE(rig->stop());

    const std::uint32_t d = rig->control.m_stckData.cksize;
    ASSERT_GT(d, kSecond);
    const WavSnapshot f = file();
    EXPECT_TRUE(f.exact());
    EXPECT_EQ(f.dataSize, d - kSecond);
    EXPECT_EQ(rig->block().text(shm::StatusMessage),
              "in thread:mmioClose() WAVE ファイルをクローズしました。len=" +
                  std::to_string(46 + d - kSecond) + "  NonVoiceLen=32000");
    EXPECT_TRUE(rig->boxes().empty());
}

TEST_F(CaptureLine, StoppingMidBufferKeepsThePartialBuffer) {
    ASSERT_TRUE(rig->start());
    // The first buffer is in the file; the stop comes while the second is being filled.
    ASSERT_TRUE(waitForData(kSecond));
    ASSERT_TRUE(rig->stop());

    const std::uint32_t d = rig->control.m_stckData.cksize;
    // The recording thread looks at the flag 0.1 s and 0.6 s into a buffer: far from its end.
    EXPECT_GT(d, kSecond);
    EXPECT_NE(d % kSecond, 0u) << "only whole buffers were written";
    EXPECT_EQ(d % 4, 0u);
    EXPECT_TRUE(file().exact());
}

TEST_F(CaptureLine, AFullDiskIsToldOnceWhileRecordingAndTheRecordingGoesOn) {
    std::atomic<bool> full{false};
    rig->control.m_recFileIo = fillableDisk(full);
    ASSERT_TRUE(rig->start());
    ASSERT_TRUE(waitForData(kSecond));
    const std::uint32_t before = file().dataSize;

    full = true;
    ASSERT_TRUE(CaptureRig::waitFor([&] { return !rig->boxes().empty(); }, 10s));
    EXPECT_TRUE(rig->control.m_bRecording) << "the box belongs to the running recording";
    std::this_thread::sleep_for(2s); // more buffers fail, without more boxes
    EXPECT_EQ(file().dataSize, before);
    expectValidWhileGrowing(file());
    full = false;
    EXPECT_TRUE(waitForData(before + kSecond)) << "the recording did not go on";
    ASSERT_TRUE(rig->stop());

    EXPECT_EQ(rig->result, 0);
    EXPECT_EQ(rig->boxes(),
              std::vector<std::string>{"録音ファイル作成エラー：mmioWrite, m_stWFEX"});
    EXPECT_TRUE(file().exact());
}

TEST_F(CaptureLine, RemovingTheAdapterMidRecordingEndsCleanly) {
    struct Reattach {
        ~Reattach() { audio::test::runLineScript("attach >/dev/null 2>&1"); }
    } reattach;
    ASSERT_TRUE(rig->start());
    ASSERT_TRUE(waitForData(kSecond));
    ASSERT_EQ(audio::test::runLineScript("remove"), 0);
    ASSERT_TRUE(CaptureRig::waitFor(
        [&] { return rig->logText().find("が録音中に失われました。") != std::string::npos; }, 10s));
    const std::uint32_t atRemoval = file().dataSize;
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(file().dataSize, atRemoval);

    ASSERT_TRUE(rig->stop(30s)) << "the recording did not end after the device went";
    EXPECT_EQ(rig->result, 0);
    const WavSnapshot f = file();
    EXPECT_TRUE(f.exact());
    EXPECT_GE(f.dataSize, kSecond);
    EXPECT_EQ(rig->control.m_stckData.cksize, f.dataSize);
    EXPECT_FALSE(rig->control.m_hWaveIn);
}

TEST_F(CaptureLine, AMissingWorkFolderFailsTheStartAndReleasesTheDevice) {
    rig->block().setText(shm::WorkFolder, rig->dir / "no-such-folder");
    EXPECT_FALSE(rig->start());
    EXPECT_TRUE(CaptureRig::waitFor([&] { return rig->ended(); }, 10s));
    EXPECT_EQ(rig->result, -1);
    EXPECT_FALSE(rig->control.m_bRecording); // the window's start wait must give up on its own
    EXPECT_FALSE(rig->control.m_hWaveIn);
    EXPECT_TRUE(rig->boxes().empty());
    EXPECT_NE(rig->block().get(shm::RecState), 2);
}

TEST_F(CaptureLine, AKilledRecorderLeavesAPlayableWorkFile) {
    const std::string folder = rig->dir / "killed";
    std::vector<std::string> args = {TELQ_RECORD_ONCE, "60",    "--folder",
                                     folder,           "--log", rig->dir / "killed-log"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

    std::string path;
    const bool recorded = CaptureRig::waitFor(
        [&] {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(folder, ec))
                if (e.path().extension() == ".wav")
                    path = e.path().string();
            if (path.empty())
                return false;
            WavSnapshot s = snapshot(path);
            return s.complete && s.dataSize >= 2 * kSecond;
        },
        20s, 100ms);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(recorded) << "no work file with two seconds of data";

    // A kill between a buffer's data and its sizes leaves that buffer beyond the data chunk.
    const WavSnapshot s = snapshot(path);
    expectValidWhileGrowing(s);
    const WavHeaderCheck check = checkWavHeader(s.bytes);
    EXPECT_EQ(check.result, 0);
    EXPECT_EQ(check.header.dataLength, s.dataSize);
}

// ---------------------------------------------------------------------------------------------
// Recordings on the device library's tap: the library hears the line once, and a recording takes
// its samples from there.

namespace {

class Posts : public NotificationSink {
public:
    void post(std::uint32_t, std::intptr_t, std::intptr_t code) override {
        std::lock_guard lock(m_);
        codes_.push_back(code);
        cv_.notify_all();
    }
    bool waitFor(std::intptr_t code, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] {
            return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
        });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::intptr_t> codes_;
};

// A spoken call: `lead` seconds of line noise, speech on the far side, `tail` seconds of noise.
Bytes spokenCall(double lead, double tail) {
    const telq::test::Track speech =
        telq::test::speak("good morning, this is a call about your order", "en", -24.0);
    if (speech.empty())
        return {};
    const double seconds = lead + static_cast<double>(speech.size()) / 8000.0 + tail;
    telq::test::Track left = telq::test::noise(seconds, -66.0, 1);
    const telq::test::Track right = telq::test::noise(seconds, -68.0, 2);
    const std::size_t at = telq::test::samplesFor(lead);
    for (std::size_t i = 0; i < speech.size(); ++i)
        left[at + i] =
            static_cast<std::int16_t>(std::clamp(left[at + i] + speech[i], -32768, 32767));
    const auto interleaved = telq::test::interleave(left, right);
    Bytes b(interleaved.size() * 2);
    std::memcpy(b.data(), interleaved.data(), b.size());
    return b;
}

class TapLine : public CaptureLine {
protected:
    void SetUp() override {
        CaptureLine::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (audio::test::serverResamples())
            GTEST_SKIP() << "sample-exact only where the server does not resample";
        openLibrary(telqlib::PulseTelqLibOptions{}.tapLength);
    }
    // The device library hearing the line, its tap holding `ring` of it.
    void openLibrary(std::chrono::milliseconds ring) {
        telqlib::PulseTelqLibOptions options;
        options.tapLength = ring;
        telqlib::setBackend(nullptr);
        telqlib::setBackend(std::make_unique<telqlib::PulseTelqLib>(options));
        ASSERT_EQ(TELQ_Init(&posts, 1, 0x8001, "TEL-Q Audio", "00000"), telqlib::kOk);
        ASSERT_EQ(TELQ_VoiceDetect(0), telqlib::kOk);
        std::this_thread::sleep_for(300ms); // the tap holds some line before the call
    }
    void TearDown() override {
        CaptureLine::TearDown();
        telqlib::setBackend(nullptr);
    }
    // Plays the call; once the library posts voice, starts the recording as the automatic start
    // does. The call's data, or empty.
    Bytes playAndStartOnVoice(const Bytes& call) {
        const std::string wav = rig->dir / "call.wav";
        audio::test::writeWav(wav, call);
        std::thread player([wav] { audio::test::runLineScript("play " + wav); });
        const bool voice = posts.waitFor(telqlib::kNotifyVoice, 10s);
        if (voice) {
            rig->control.m_bVoiceStart = 1;
            EXPECT_TRUE(rig->start());
        }
        player.join();
        return voice ? call : Bytes{};
    }
    Posts posts;
};

} // namespace

// Where a voice start begins against the first word (at `lead` seconds into the call), by
// pre-roll.
struct PreRollCase {
    const char* name;
    std::int32_t preRollMsec;
    double lead;
    int earliestMs; // from the first word; the line before the call counts as negative
    int latestMs;
};

const PreRollCase kPreRollCases[] = {
    {"TheDefault", 300, 1.0, -600, -1},
    {"NoneStartsAtTheFirstVoicedFrame", 0, 1.0, -20, 300},
    // The line has been open for about 1.3 s: the recording takes what there is.
    {"LongerThanTheLineHasBeenOpen", 4000, 1.0, -5000, -1001},
    // More than the three buffers hold at the start: the writer catches up from the ring.
    {"FourSecondsPutTheFirstWordFourSecondsIn", 4000, 4.5, -4020, -3700},
};

class TapPreRoll : public TapLine, public ::testing::WithParamInterface<PreRollCase> {};

TEST_P(TapPreRoll, AVoiceStartRecordsTheLineSampleForSampleFromItsStart) {
    const PreRollCase& c = GetParam();
    const Bytes call = spokenCall(c.lead, 1.0);
    ASSERT_FALSE(call.empty()) << "espeak-ng and sox are needed to make the speech";
    rig->setMode(1, 1);
    rig->control.m_stDevInfo.PreRollMsec = c.preRollMsec;
    ASSERT_FALSE(playAndStartOnVoice(call).empty()) << "no voice reported";
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(rig->stop());
    EXPECT_EQ(rig->result, 0);

    const Bytes data = file().data();
    ASSERT_GE(data.size(), 4096u);
    // Align the file with the call: its head inside the call, or the call's head inside it.
    long start = 0;
    const auto at = std::search(call.begin(), call.end(), data.begin(), data.begin() + 4096);
    if (at != call.end()) {
        start = at - call.begin();
    } else {
        const auto in = std::search(data.begin(), data.end(), call.begin(), call.begin() + 4096);
        ASSERT_NE(in, data.end()) << "the call is not in the recording";
        start = -(in - data.begin());
    }
    const long speechAt = static_cast<long>(telq::test::samplesFor(c.lead)) * 4;
    EXPECT_GE(start, speechAt + c.earliestMs * 32L);
    EXPECT_LE(start, speechAt + c.latestMs * 32L);
    // From the later of the two starts to the end of the call, one run of the same samples.
    const auto from = static_cast<std::size_t>(std::max(0L, start));
    const auto skip = static_cast<std::size_t>(std::max(0L, -start));
    ASSERT_GE(data.size(), skip + call.size() - from);
    EXPECT_TRUE(std::equal(call.begin() + static_cast<long>(from), call.end(),
                           data.begin() + static_cast<long>(skip)))
        << "the recording differs from the call";
    EXPECT_EQ(rig->control.m_nRecDroppedBytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TapPreRoll, ::testing::ValuesIn(kPreRollCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A mode-0 stop: the cut takes the trailing silence there is, at most the interval.
struct StopCase {
    const char* name;
    double silenceBeforeStop; // seconds of line after the speech, before the stop
    bool wholeInterval;       // the cut is the whole interval, as after the silence timer
};

const StopCase kStopCases[] = {
    {"DuringSpeechKeepsTheSpeech", 0.2, false},
    {"AfterTheSilenceTimerCutsTheWholeInterval", 2.8, true},
};

class TapStop : public TapLine, public ::testing::WithParamInterface<StopCase> {};

TEST_P(TapStop, InModeZero) {
    const StopCase& c = GetParam();
    const Bytes call = spokenCall(0.5, 0.0);
    ASSERT_FALSE(call.empty()) << "espeak-ng and sox are needed to make the speech";
    rig->setMode(0, 1);
    rig->control.m_stDevInfo.PreRollMsec = 0;
    ASSERT_FALSE(playAndStartOnVoice(call).empty()) << "no voice reported";
    std::this_thread::sleep_for(
        std::chrono::milliseconds(static_cast<int>(c.silenceBeforeStop * 1000)));
    ASSERT_TRUE(rig->stop());

    const WavSnapshot f = file();
    EXPECT_TRUE(f.exact());
    const std::uint32_t captured = rig->control.m_stckData.cksize;
    if (c.wholeInterval) {
        EXPECT_EQ(f.dataSize, captured - kSecond);
    } else {
        EXPECT_LT(f.dataSize, captured) << "the trailing silence stays";
        EXPECT_GT(f.dataSize, captured - kSecond) << "speech was cut";
    }
    // The speech's last 100 ms may fade below the detector's ear; what comes before stays.
    const Bytes data = f.data();
    const Bytes lastWord(call.end() - 4096 - 3200, call.end() - 3200);
    EXPECT_NE(std::search(data.begin(), data.end(), lastWord.begin(), lastWord.end()), data.end())
        << "the last word is gone";
}

INSTANTIATE_TEST_SUITE_P(Cases, TapStop, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TapLine, RemovalDuringThePreRollEndsTheRecordingWithWhatWasHeard) {
    struct Reattach {
        ~Reattach() { audio::test::runLineScript("attach >/dev/null 2>&1"); }
    } reattach;
    const Bytes call = spokenCall(1.0, 0.0);
    ASSERT_FALSE(call.empty()) << "espeak-ng and sox are needed to make the speech";
    const std::string wav = rig->dir / "call.wav";
    audio::test::writeWav(wav, call);
    std::jthread player([wav] { audio::test::runLineScript("play " + wav + " >/dev/null 2>&1"); });
    ASSERT_TRUE(posts.waitFor(telqlib::kNotifyVoice, 10s));
    rig->control.m_bVoiceStart = 1;
    ASSERT_TRUE(rig->start());
    ASSERT_EQ(audio::test::runLineScript("remove"), 0);
    player.join();
    ASSERT_TRUE(CaptureRig::waitFor(
        [&] { return rig->logText().find("が録音中に失われました。") != std::string::npos; }, 10s));
    ASSERT_TRUE(rig->stop());
    EXPECT_EQ(rig->result, 0);
    const WavSnapshot f = file();
    EXPECT_TRUE(f.exact());
    EXPECT_GE(f.dataSize, 2400u * 4) << "the pre-roll heard before the removal stays";
    EXPECT_FALSE(rig->control.m_hWaveIn);
}

// ---------------------------------------------------------------------------------------------
// A disk writer that stalls while a call is on the line.

namespace {

// File calls whose next write, once `stallFor` is set, takes that long.
RiffFileIo stallingDisk(std::atomic<int>& stallMs, std::atomic<bool>& stalled) {
    RiffFileIo io = RiffFileIo::posix();
    auto write = io.pwrite;
    io.pwrite = [&stallMs, &stalled, write](int fd, const void* d, std::size_t n,
                                            off_t o) -> ssize_t {
        if (const int ms = stallMs.exchange(0); ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            stalled = true;
        }
        return write(fd, d, n, o);
    };
    return io;
}

// The gaps the log reports: (data byte where the line jumps, bytes it jumps by).
std::vector<std::pair<long, long>> loggedGaps(const std::string& log) {
    std::vector<std::pair<long, long>> gaps;
    const std::string mark = "録音データが欠落しました。";
    for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        long where = -1, length = -1;
        const auto w = line.find("（データ "), l = line.find("秒（", line.find("長さ"));
        if (w != std::string::npos)
            where = std::atol(line.c_str() + w + std::strlen("（データ "));
        if (l != std::string::npos)
            length = std::atol(line.c_str() + l + std::strlen("秒（"));
        gaps.emplace_back(where, length);
    }
    return gaps;
}

} // namespace

// Records a known call (from now, not from a voice) while the writer stalls once for `stall`.
// The data recorded, or empty when the recording did not run.
class TapStall : public TapLine {
protected:
    Bytes recordCallWithStall(const Bytes& call, std::chrono::milliseconds stall) {
        rig->control.m_recFileIo = stallingDisk(stallMs, stalled);
        if (!rig->start())
            return {};
        const std::string wav = rig->dir / "call.wav";
        audio::test::writeWav(wav, call);
        stallMs = static_cast<int>(stall.count()); // the next buffer's write
        EXPECT_EQ(audio::test::runLineScript("play " + wav), 0);
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(rig->stop());
        EXPECT_EQ(rig->result, 0);
        EXPECT_TRUE(stalled) << "the writer never stalled";
        const WavSnapshot f = file();
        EXPECT_TRUE(f.exact());
        return f.data();
    }
    std::atomic<int> stallMs{0};
    std::atomic<bool> stalled{false};
};

TEST_F(TapStall, AStallShorterThanTheRingLosesNothing) {
    // 4 s: past the two buffers still queued, inside the 5 s ring.
    const Bytes call = audio::test::makeCallSamples(8 * 8000);
    const Bytes data = recordCallWithStall(call, 4000ms);
    EXPECT_GE(audio::test::findExact(data, call), 0)
        << "the call is not whole in the recording: " << audio::test::whereParts(data, call);
    EXPECT_EQ(rig->control.m_nRecDroppedBytes, 0u);
    EXPECT_TRUE(loggedGaps(rig->logText()).empty());
}

TEST_F(TapStall, AStallLongerThanTheRingLogsWhatWasLostAndWhere) {
    openLibrary(2000ms);
    // 7 s against a 2 s ring and two queued seconds: about 3 s go.
    const Bytes call = audio::test::makeCallSamples(12 * 8000);
    const Bytes data = recordCallWithStall(call, 7000ms);
    const auto gaps = loggedGaps(rig->logText());
    ASSERT_EQ(gaps.size(), 1u) << rig->logText();
    const auto [where, length] = gaps.front();
    EXPECT_GT(length, 2 * 32000L);
    EXPECT_EQ(rig->control.m_nRecDroppedBytes, static_cast<std::uint64_t>(length));
    // The file holds the call up to the logged place, then the call from `length` bytes on.
    const long callAt = audio::test::findExact(data, Bytes(call.begin(), call.begin() + 4096));
    ASSERT_GE(callAt, 0) << "the call's start is not in the recording";
    const long before = where - callAt;
    ASSERT_GT(before, 0);
    ASSERT_LT(before + length, static_cast<long>(call.size())) << "the gap is not in the call";
    ASSERT_GE(static_cast<long>(data.size()), callAt + static_cast<long>(call.size()) - length);
    EXPECT_TRUE(std::equal(call.begin(), call.begin() + before, data.begin() + callAt));
    EXPECT_TRUE(std::equal(call.begin() + before + length, call.end(), data.begin() + where))
        << "the line does not go on where the log says";
}

// At start-up, once the library hears the line: a pre-roll the ring cannot hold is cut to fit.
struct FitCase {
    const char* name;
    std::int32_t preRollMsec;
    std::int32_t used;
    bool logged;
};

const FitCase kFitCases[] = {
    {"LongerThanTheRingIsCut", 9000, 4000, true},
    {"TheRingLessTheStartIsKept", 4000, 4000, false},
};

class PreRollFit : public CaptureLine, public ::testing::WithParamInterface<FitCase> {};

TEST_P(PreRollFit, AtDeviceStartUp) {
    const FitCase& c = GetParam();
    Posts posts;
    struct Library {
        ~Library() { telqlib::setBackend(nullptr); }
    } library;
    rig = std::make_unique<CaptureRig>(nullptr, &devices, &Clock::system(), &posts);
    telqlib::setBackend(std::make_unique<telqlib::PulseTelqLib>());
    ASSERT_EQ(rig->control.FindAudioDevices(), 0);
    rig->control.m_stDevInfo.PreRollMsec = c.preRollMsec;
    ASSERT_EQ(rig->control.ChDeviceOpen(), 0);
    EXPECT_EQ(rig->control.m_stDevInfo.PreRollMsec, c.used);
    const bool logged =
        rig->logText().find(
            "PreRollMsec=" + std::to_string(c.preRollMsec) +
            " は回線の保持時間（5000 ミリ秒）に収まらないため 4000 ミリ秒にします。") !=
        std::string::npos;
    EXPECT_EQ(logged, c.logged) << rig->logText();
}

INSTANTIATE_TEST_SUITE_P(Cases, PreRollFit, ::testing::ValuesIn(kFitCases),
                         [](const auto& info) { return std::string(info.param.name); });
