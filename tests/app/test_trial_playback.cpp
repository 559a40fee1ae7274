// Trying the recorder on the virtual line, as a new user does: the real recorder listens on the
// line while the calls window plays one of its calls on the desktop's speakers. The line's audio
// server has no sound card; what the desktop plays must reach its speakers, never the line, or
// the recorder records it again as a new call.
#include "calls/CallsWindow.h"
#include "core/SharedBlock.h"
#include "mock/ScriptedMessageBox.h"
#include "platform/RuntimeDir.h"
#include "platform/audio/AudioDevices.h"
#include "platform/audio/PulseConnection.h"
#include "support/MonitorRecording.h"
#include "support/QtPump.h"
#include "support/RealRecorder.h"
#include "support/TempDir.h"

#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace telq;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kLine = "telq_line"; // the adapter's playback side (scripts/virtual-line)

std::string defaultSink(audio::PulseConnection& c) {
    audio::PulseConnection::Lock lock(c);
    std::string name;
    c.waitOperation(pa_context_get_server_info(
        c.context(),
        [](pa_context*, const pa_server_info* i, void* p) {
            if (i && i->default_sink_name)
                *static_cast<std::string*>(p) = i->default_sink_name;
        },
        &name));
    return name;
}

bool hasSink(audio::PulseConnection& c, const std::string& sink) {
    audio::PulseConnection::Lock lock(c);
    bool found = false;
    c.waitOperation(pa_context_get_sink_info_by_name(
        c.context(), sink.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* p) {
            if (!eol && i)
                *static_cast<bool*>(p) = true;
        },
        &found));
    return found;
}

std::vector<fs::path> wavsIn(const std::string& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.is_regular_file() && e.path().extension() == ".wav")
            out.push_back(e.path());
    return out;
}

} // namespace

TEST(TrialPlayback, ACallPlayedInTheCallsWindowReachesTheSpeakersNotTheLineAndIsNotRecordedAgain) {
    // This process finds the line's server as the recorder does.
    if (!std::getenv("PULSE_SERVER"))
        if (auto rt = platform::runtimeDir())
            ::setenv("PULSE_SERVER", ("unix:" + *rt + "/pulse/native").c_str(), 1);
    std::unique_ptr<audio::PulseConnection> c;
    if (audio::PulseConnection::open(c) != audio::kNoError)
        GTEST_SKIP() << "no PulseAudio server (run the test through scripts/test)";
    if (!hasSink(*c, kLine))
        GTEST_SKIP() << "no virtual line (scripts/virtual-line start)";
    const std::string speakers = defaultSink(*c);
    ASSERT_FALSE(speakers.empty()) << "the server has no default output";
    ASSERT_NE(speakers, kLine) << "the line is the default output: what the desktop plays on its "
                                  "speakers goes into the telephone line";

    // The recorder as a new user starts it, every call of a second or more kept.
    test::TempDir dir;
    const std::string exe = test::installRecorder(dir, "telq-recorder", TELQ_RECORDER_BIN);
    fs::create_directories(dir / "cache");
    test::writeFile(dir / "bin/telq-recorder.ini",
                    "[DevInfoRecCond]\r\nRecMode=0\r\nRecTimesMin=1\r\nRecStopInterval=2\r\n");
    test::Process recorder(exe, test::recorderEnvironment(dir), dir / "recorder.err");
    auto recState = [] {
        auto b = test::recorderBlock();
        return SharedBlock(b.data()).get(shm::RecState);
    };
    // The block is read once the recorder has started: at its start it takes a block another
    // process holds open, as this one does while it reads, for another recorder's.
    ASSERT_TRUE(test::pumpUntil([&] { return fs::exists(dir / "run/telq-recorder.sock"); }, 30s))
        << test::readFile(dir / "recorder.err");
    ASSERT_TRUE(test::pumpUntil([] { return test::monitorsTheLine(test::recorderBlock()); }, 30s))
        << test::readFile(dir / "recorder.err");

    // A call on the line, recorded and saved.
    const std::string speech = dir / "speech.wav", call = dir / "call.wav";
    ASSERT_EQ(std::system(("espeak-ng -v en -s 140 -w " + speech +
                           " 'Good morning, this is a recorded call about the order.'")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("sox " + speech + " -r 8000 -c 2 -b 16 " + call + " pad 1 4").c_str()),
              0);
    const std::string save = dir / "home/TELQ";
    {
        test::MonitorRecording onLine(*c, kLine);
        ASSERT_TRUE(onLine.ready());
        ASSERT_EQ(
            std::system(
                (std::string(TELQ_SOURCE_DIR) + "/scripts/virtual-line play " + call).c_str()),
            0);
        EXPECT_GT(onLine.secondsAbove(2000), 1.0) << "the line's monitor hears nothing";
    }
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            auto b = test::recorderBlock();
            const SharedBlock view(b.data());
            return view.get(shm::RecState) == 0 && !view.text(shm::SavedFilePath).empty();
        },
        60s))
        << test::readFile(dir / "recorder.err");
    const auto before = wavsIn(save);
    ASSERT_EQ(before.size(), 1u);
    const std::string recorded = before.front().filename();

    // The calls window over the recorder's save folder plays that call.
    ScriptedMessageBox boxes;
    calls::CallsWindowEnv wenv;
    wenv.saveLocation = save;
    wenv.iniPath = dir / "bin/telq-recorder.ini";
    wenv.indexPath = dir / "cache/calls.sqlite";
    wenv.messageBox = &boxes;
    wenv.runningCall = [] { return std::optional<calls::RunningCall>(); };
    wenv.canUsePlayer = [] { return true; };
    wenv.playOnTelephone = [](const std::string&) {};
    calls::CallsWindow window(std::move(wenv));
    window.show();
    ASSERT_TRUE(test::pumpUntil([&] { return window.settled(); }, 10s));
    int row = -1;
    for (int r = 0; r < window.model().rowCount(); ++r)
        if (const auto* listed = window.model().callAt(r); listed && listed->name == recorded)
            row = r;
    ASSERT_GE(row, 0) << recorded << " is not listed";
    auto* table = window.findChild<QTableView*>(QStringLiteral("通話"));
    ASSERT_NE(table, nullptr);
    QTest::mouseClick(
        table->viewport(), Qt::LeftButton, {},
        table->visualRect(table->model()->index(row, calls::CallsModel::Date)).center());
    auto* play = window.findChild<QPushButton*>(QStringLiteral("再生"));
    ASSERT_NE(play, nullptr);
    ASSERT_TRUE(test::pumpUntil([&] { return play->isEnabled(); }, 5s));

    test::MonitorRecording onSpeakers(*c, speakers), onLine(*c, kLine);
    ASSERT_TRUE(onSpeakers.ready());
    ASSERT_TRUE(onLine.ready());
    bool recordedAgain = false;
    auto watching = [&](const std::function<bool()>& done) {
        return [&, done] {
            recordedAgain |= recState() != 0;
            return done();
        };
    };
    play->click();
    ASSERT_TRUE(test::pumpUntil(watching([&] { return window.player().playing(); }), 5s));
    const std::int64_t durationMs = window.player().durationMs();
    ASSERT_GT(durationMs, 3000);
    ASSERT_TRUE(test::pumpUntil(watching([&] { return !window.player().playing(); }),
                                std::chrono::milliseconds(durationMs) + 15s))
        << "the call never ended playing";
    EXPECT_GE(window.player().positionMs(), durationMs - 100) << "the playing stopped early";
    // Long enough for a call heard on the line to have started and, after the 2 s of silence,
    // been saved.
    const auto until = std::chrono::steady_clock::now() + 4s;
    test::pumpUntil(watching([&] { return std::chrono::steady_clock::now() >= until; }), 5s);

    EXPECT_GT(onSpeakers.secondsAbove(2000), 1.0) << "nothing reached the speakers " << speakers;
    EXPECT_LT(onLine.loudest(), 200) << "the call went into the telephone line";
    EXPECT_FALSE(recordedAgain) << "the recorder started recording while the call played";
    EXPECT_EQ(wavsIn(save).size(), 1u) << "the call played on the desktop was saved again";
}
