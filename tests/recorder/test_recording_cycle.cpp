// The recording cycle without a window and without an audio line: a view that records what it is
// told, a message port whose timers fire when the test says so, the fake device library, and a
// recording routine that writes a work file of the length the test chooses.
#include "archive/CallRecord.h"
#include "archive/Ledger.h"
#include "archive/RecorderStatus.h"
#include "archive/RecordingName.h"
#include "archive/Retention.h"
#include "core/Encoding.h"
#include "core/RecFileName.h"
#include "core/RecorderMessages.h"
#include "core/RiffWriter.h"
#include "mock/FakeTelqLib.h"
#include "mock/ScriptedMessageBox.h"
#include "recorder/RecordingCycle.h"
#include "support/FileModes.h"
#include "support/RecorderSetup.h"
#include "support/ReturnsWithin.h"
#include "support/SambaServer.h"
#include "support/SmallDisk.h"
#include "support/TableDeviceList.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"

#include <atomic>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>

using namespace telq;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct FakeView : RecorderView {
    std::string status, recButtonText = "開始", modeText, memo;
    bool recIcon = false, recButtonEnabled = true, launchersEnabled = true, memoEnabled = false;
    std::array<std::string, 4> debug;
    std::vector<std::string> notices;
    int windowsEnded = 0;
    int launchersClosed = 0;
    bool iconRemoved = false;
    // What a launcher does while it is open; returns "device removed".
    std::function<bool(Launcher)> launcher = [](Launcher) { return false; };

    void setStatusText(const std::string& text) override { status = text; }
    void setRecIcon(bool recording) override { recIcon = recording; }
    void setRecButtonText(const std::string& text) override { recButtonText = text; }
    void enableRecButton(bool enable) override { recButtonEnabled = enable; }
    void enableLaunchers(bool enable) override { launchersEnabled = enable; }
    void enableMemo(bool enable) override { memoEnabled = enable; }
    void clearMemo() override { memo.clear(); }
    std::string memoText() const override { return memo; }
    void setRecModeText(const std::string& text) override { modeText = text; }
    void setDebug(int index, const std::string& text) override { debug[index] = text; }
    void showTrayNotice(const std::string& text) override { notices.push_back(text); }
    bool runLauncher(Launcher which) override { return launcher(which); }
    void closeLauncher() override { ++launchersClosed; }
    void endWindow(bool removeIcon) override {
        ++windowsEnded;
        iconRemoved = removeIcon;
    }
};

// The window's message layer, stepped by hand.
class FakePort : public MessagePort {
public:
    RecordingCycle* cycle = nullptr;

    int setTimer(int id, std::chrono::milliseconds interval) override {
        timers_[id] = interval;
        return id;
    }
    void killTimer(int id) override { timers_.erase(id); }
    bool timerRunning(int id) const { return timers_.count(id) != 0; }
    std::chrono::milliseconds interval(int id) const {
        const auto it = timers_.find(id);
        return it == timers_.end() ? std::chrono::milliseconds(-1) : it->second;
    }
    void post(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam) override {
        callLater([this, message, wParam, lParam] { cycle->OnMessage(message, wParam, lParam); });
    }
    void waitUntil(const std::function<bool()>& done, std::chrono::milliseconds) override {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "a blocking wait never ended";
            std::this_thread::sleep_for(2ms);
        }
    }
    void callLater(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }

    // Handles what is queued, as the event loop would, until nothing is left.
    void pump() {
        for (int i = 0; i < 1000; ++i) {
            std::function<void()> next;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty())
                    return;
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            next();
        }
        FAIL() << "messages keep coming";
    }
    // The timer's expiry when it runs (false when it does not); then whatever that posted.
    bool fire(int id) {
        if (!timerRunning(id))
            return false;
        expire(id);
        return true;
    }
    // An expiry delivered whether the timer runs or not (one already queued when it was killed).
    void expire(int id) {
        cycle->OnMessage(msg::WM_TIMER, id, 0);
        pump();
    }

private:
    std::map<int, std::chrono::milliseconds> timers_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

// The device library's notifications, as the hook owner receives them.
struct DeviceEvents : NotificationSink {
    FakePort* port = nullptr;
    void post(std::uint32_t, std::intptr_t, std::intptr_t code) override {
        port->post(msg::WM_DEVICE_EVENT, 0, code);
    }
};

// Stands in for the capture writer: a work file named as the real one, holding what the test
// says was captured, finished when the cycle clears the recording flag.
struct FakeCapture {
    std::atomic<std::uint32_t> seconds{5};
    std::atomic<bool> failStart{false};
    std::atomic<int> runs{0};
    std::atomic<bool> fromVoice{false}; // the last start, as the capture writer takes it

    int operator()(CTELQcontrol& c) {
        ++runs;
        fromVoice = c.m_bVoiceStart.exchange(0) != 0;
        if (failStart)
            return -1; // as a capture that could not open: no file, no flag
        c.MakeRecFileName(c.RecFilePath);
        c.m_stWFEX.wFormatTag = 1;
        c.m_stWFEX.nChannels = 2;
        c.m_stWFEX.nSamplesPerSec = 8000;
        c.m_stWFEX.nAvgBytesPerSec = 32000;
        c.m_stWFEX.nBlockAlign = 4;
        c.m_stWFEX.wBitsPerSample = 16;
        RiffWriter file; // the work file as the capture writer makes it
        if (file.create(c.RecFilePath, c.m_stWFEX) != RiffWriter::CreateResult::Ok)
            return -1;
        c.m_bRecording = 1;
        c.m_pShareMem.set(shm::RecState, 2);
        while (c.m_bRecording)
            std::this_thread::sleep_for(2ms);
        const auto data = test::samples(seconds * 32000u);
        if (file.append(data.data(), data.size()) != RiffWriter::AppendResult::Ok ||
            file.finish() != RiffWriter::FinishResult::Ok)
            return -1;
        c.m_stckData.cksize = seconds * 32000u;
        return 0;
    }
};

class RecordingCycleTest : public ::testing::Test {
protected:
    test::TempDir dir;
    ScriptedMessageBox boxes;
    test::TableDeviceList devices;
    FakeView view;
    FakePort port;
    DeviceEvents events;
    FakeCapture capture;
    telqlib::FakeTelqLib* fake = nullptr;
    std::string shmName = "/telq-cycle-test-" + std::to_string(::getpid());
    std::unique_ptr<RecordingCycle> cycle;

    std::string home = dir.path().string();
    std::string save() const { return home + "/TELQ"; }
    std::string work() const { return home + "/TELQ/rectmp"; }

    void SetUp() override {
        ::setenv("HOME", home.c_str(), 1);
        devices.capture = {{"Microphone (TEL-Q Audio)"}};
        devices.playback = {{"Speakers (TEL-Q Audio)"}};
        freshDevice();
        events.port = &port;
    }
    // Ends this cycle without an ending of its own, for a next start().
    void restart() {
        cycle.reset();
        ::shm_unlink(shmName.c_str());
        view = FakeView{};
        freshDevice();
    }
    // A device library that has not been started.
    void freshDevice() {
        auto backend = std::make_unique<telqlib::FakeTelqLib>();
        fake = backend.get();
        telqlib::setBackend(std::move(backend));
    }
    void TearDown() override {
        cycle.reset();
        telqlib::setBackend(nullptr);
        ::shm_unlink(shmName.c_str());
    }

    // Starts the cycle with these [DevInfoRecCond] settings.
    void start(int mode, int stopInterval = 1, int timesMin = 1, int timesMax = 3600) {
        test::writeFile(dir / "rec.ini", test::recCondIni(mode, stopInterval, timesMin, timesMax));
        startWithIni();
    }
    // Starts the cycle with the INI file as the test wrote it.
    void startWithIni() {
        RecorderEnv env = test::recorderEnv(dir, boxes, save(), shmName, devices, events);
        env.recordingRoutine = [this](CTELQcontrol& c) { return capture(c); };
        cycle = std::make_unique<RecordingCycle>(std::move(env), view, port);
        port.cycle = cycle.get();
        ASSERT_TRUE(cycle->OnInitDialog()) << (boxes.shown().empty() ? "" : boxes.shown().back());
        block = SharedBlock(cycle->pControl()->m_pShareMem);
    }

    CTELQcontrol& control() { return *cycle->pControl(); }
    // The block as hosts see it; it outlives the control object.
    SharedBlock block{nullptr};
    int recState() { return block.get(shm::RecState); }
    void command(std::intptr_t code) {
        cycle->OnMessage(msg::WM_RECORDER_COMMAND, 0, code);
        port.pump();
    }
    void voice() {
        ASSERT_TRUE(fake->injectVoice());
        port.pump();
    }
    void silence() {
        ASSERT_TRUE(fake->injectSilence());
        port.pump();
    }
    // Voice on the line in an automatic mode: the start timer, then the host start it posts.
    void voiceStartsARecording() {
        voice();
        ASSERT_EQ(recState(), 1);
        ASSERT_TRUE(port.fire(msg::ID_TIMER_AUTOSTART));
        waitForCapture();
    }
    void aCallArrivesWhileTheQuitConfirmationIsUp() {
        boxes.setNestedLoop([&](const std::string& text) {
            if (text != "アプリケーションを終了します。宜しいですか？")
                return;
            voice();
            ASSERT_TRUE(port.fire(msg::ID_TIMER_AUTOSTART));
            waitForCapture();
        });
    }
    void waitForCapture() {
        port.waitUntil([&] { return recState() == 2; }, 2ms);
    }
    std::string log() { return enc::fromCp932(test::readFile(control().log().path())); }
    bool logged(const std::string& line) {
        return log().find("Mes = " + line + " No = ") != std::string::npos;
    }
    std::vector<fs::path> files(const std::string& folder) { return test::filesIn(folder); }
    // The status record of this PC in a save folder.
    std::string statusPath(const std::string& folder) const {
        return folder + "/.telq/recorders/" + archive::statusFileName(archive::thisPcName());
    }
    std::string statusPath() const { return statusPath(save()); }
    // The status record once `ok` holds for it: it is written on a thread of its own. Events that
    // thread posts are handled meanwhile, as the event loop would.
    archive::RecorderStatus
    statusWhen(const std::function<bool(const archive::RecorderStatus&)>& ok,
               std::string path = {}) {
        if (path.empty())
            path = statusPath();
        std::optional<archive::RecorderStatus> last;
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < limit) {
            if (cycle && !cycle->ended())
                port.pump();
            const auto parsed = archive::parseRecorderStatus(test::readFile(path),
                                                             fs::path(path).filename().string());
            if (parsed.status) {
                last = parsed.status;
                if (ok(*last))
                    return *last;
            }
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "no such status record in " << path << ": "
                      << (last ? archive::toJson(*last) : "none");
        return last.value_or(archive::RecorderStatus{});
    }
    std::int32_t hostAsks(std::intptr_t command) {
        return cycle->OnMessage(msg::WM_RECORDER_COMMAND, 0, command);
    }
    // The log's lines that hold `text`.
    std::size_t loggedTimes(const std::string& text) {
        std::size_t n = 0;
        const std::string all = log();
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    // The call record beside a saved WAV, checked against the WAV it describes.
    archive::CallRecord recordOf(const std::string& wav) {
        const std::string name = fs::path(wav).filename().string();
        const std::string json = fs::path(wav).replace_extension(".json").string();
        archive::ParsedRecord parsed = archive::parseCallRecord(test::readFile(json), name);
        EXPECT_TRUE(parsed.record) << json << ": " << parsed.error;
        if (!parsed.record)
            return {};
        const auto digest = archive::digestFile(wav);
        EXPECT_EQ(parsed.record->bytes, digest->bytes);
        EXPECT_EQ(parsed.record->sha256, digest->sha256);
        EXPECT_EQ(parsed.record->durationMs, static_cast<std::int64_t>(digest->bytes - 46) / 32);
        EXPECT_FALSE(parsed.record->isProtected);
        return *parsed.record;
    }
};

} // namespace

TEST_F(RecordingCycleTest, VoiceStartsARecordingAndTheSilenceTimerEndsAndSavesIt) {
    start(0, /*stopInterval*/ 10, /*timesMin*/ 1);
    voiceStartsARecording();
    EXPECT_EQ(block.get(shm::VoiceDetState), 2);
    EXPECT_TRUE(port.timerRunning(msg::ID_TIMER_MAXTIME));
    EXPECT_FALSE(view.launchersEnabled);
    EXPECT_EQ(view.status, "録音中");

    silence();
    ASSERT_TRUE(port.timerRunning(msg::ID_TIMER_SILENCE));
    ASSERT_TRUE(port.fire(msg::ID_TIMER_SILENCE)); // posts the host variant of the stop
    EXPECT_EQ(recState(), 0);
    const std::string saved = block.text(shm::SavedFilePath);
    EXPECT_EQ(fs::path(saved).parent_path(), save());
    EXPECT_EQ(fs::path(saved).filename(), block.text(shm::targetFileName));
    EXPECT_EQ(test::readFile(saved).size(), 46u + 5 * 32000);
    EXPECT_TRUE(files(work()).empty());
    EXPECT_EQ(block.text(shm::StatusMessage), " 音声ファイル(" + saved + ")を保存しました。 ");
    EXPECT_EQ(view.status, block.text(shm::StatusMessage));
    EXPECT_FALSE(view.memoEnabled); // memos are for recordings the record button ended
    EXPECT_TRUE(view.launchersEnabled);
    EXPECT_EQ(control().m_bAutoRecEnable, 1);
    EXPECT_TRUE(logged("自動録音停止メッセージ送信：PostMessage CMD_TELQ_RecStopCMD"));
    EXPECT_TRUE(logged("録音停止要求メッセージ受信処理終了：CMD_TELQ_RecStopCMD"));
    const archive::CallRecord record = recordOf(saved);
    EXPECT_EQ(record.startedBy, "voice");
    EXPECT_EQ(record.endedBy, "silence");
    EXPECT_EQ(record.mode, 0);
}

// A recording that an exchange tone ended says so: its end reason names the tone, and the log has
// a line for it; other endings keep theirs. A host asks which tones are on the line.
TEST_F(RecordingCycleTest, ARecordingAToneEndedSaysWhichAndHostsSeeTheToneOnTheLine) {
    struct Case {
        const char* name;
        LineTone receive, send;
        const char* reason;
    } cases[] = {
        {"silence", LineTone::None, LineTone::None, "silence"},
        {"busy tone from the far party", LineTone::Busy, LineTone::None, "busy_tone"},
        {"dial tone on the near side", LineTone::None, LineTone::Dial, "dial_tone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(0, 10, 1);
        voiceStartsARecording();
        fake->setLineTone(0, c.receive);
        fake->setLineTone(1, c.send);
        EXPECT_EQ(cycle->OnMessage(msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_LineToneCMD),
                  packLineTones(c.receive, c.send));
        silence();
        ASSERT_TRUE(port.fire(msg::ID_TIMER_SILENCE));
        ASSERT_EQ(recState(), 0);
        EXPECT_TRUE(fs::exists(block.text(shm::SavedFilePath)));
        EXPECT_EQ(cycle->lastEndReason(), c.reason);
        const LineTone tone = c.receive != LineTone::None ? c.receive : c.send;
        EXPECT_EQ(logged(std::string("トーン検知により録音停止：") + lineToneName(tone)),
                  tone != LineTone::None);
        restart();
    }
    start(2, 1, 1);
    command(msg::CMD_TELQ_RecStartCMD);
    waitForCapture();
    fake->setLineTone(0, LineTone::Busy); // a host's stop is the host's, whatever the line
    command(msg::CMD_TELQ_RecStopCMD);
    EXPECT_EQ(cycle->lastEndReason(), "host_stop");
}

// Only the automatic start asks the capture for the line from before the voice.
struct StartKindCase {
    const char* name;
    int mode;
    void (*start)(RecordingCycleTest&);
    bool fromVoice;
};

class StartKind : public RecordingCycleTest, public ::testing::WithParamInterface<StartKindCase> {
public:
    static void byVoice(RecordingCycleTest& t) {
        static_cast<StartKind&>(t).voiceStartsARecording();
    }
    static void byButton(RecordingCycleTest& t) {
        static_cast<StartKind&>(t).cycle->OnBnClickedRecbutton();
    }
    static void byHost(RecordingCycleTest& t) {
        auto& self = static_cast<StartKind&>(t);
        self.command(msg::CMD_TELQ_RecStartCMD);
        self.waitForCapture();
    }
};

const StartKindCase kStartKindCases[] = {
    {"VoiceInModeZero", 0, &StartKind::byVoice, true},
    {"VoiceInModeOne", 1, &StartKind::byVoice, true},
    {"ButtonInModeOne", 1, &StartKind::byButton, false},
    {"HostInModeTwo", 2, &StartKind::byHost, false},
};

TEST_P(StartKind, TellsTheCaptureWhetherVoiceStartedIt) {
    start(GetParam().mode, 10, 1);
    GetParam().start(*this);
    ASSERT_EQ(recState(), 2);
    EXPECT_EQ(capture.fromVoice, GetParam().fromVoice);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartKind, ::testing::ValuesIn(kStartKindCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordingCycleTest, VoiceReturningBeforeTheSilenceRunsOutKeepsRecording) {
    start(0, 10, 1);
    voiceStartsARecording();
    silence();
    ASSERT_TRUE(port.timerRunning(msg::ID_TIMER_SILENCE));
    voice();
    EXPECT_FALSE(port.timerRunning(msg::ID_TIMER_SILENCE));
    EXPECT_EQ(recState(), 2);
}

TEST_F(RecordingCycleTest, TheRecordButtonRecordsAndSavesAndTheMemoRenamesTheFile) {
    start(2, 1, 1);
    voice(); // voice never starts a recording in mode 2
    EXPECT_EQ(recState(), 0);
    cycle->OnBnClickedRecbutton();
    EXPECT_EQ(recState(), 2);
    EXPECT_EQ(view.recButtonText, "停止");
    EXPECT_TRUE(view.recIcon);
    cycle->OnBnClickedRecbutton();
    EXPECT_EQ(recState(), 0);
    const std::string saved = block.text(shm::SavedFilePath);
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_EQ(view.recButtonText, "開始");
    EXPECT_FALSE(view.recIcon);
    ASSERT_TRUE(view.memoEnabled);

    archive::CallRecord record = recordOf(saved);
    EXPECT_EQ(record.startedBy, "button");
    EXPECT_EQ(record.endedBy, "button");
    EXPECT_EQ(record.mode, 2);
    EXPECT_EQ(record.memo, "");

    view.memo = "お客様A";
    cycle->OnBnClickedEntry();
    const std::string renamed = saved.substr(0, saved.size() - 4) + "お客様A.wav";
    EXPECT_TRUE(fs::exists(renamed));
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_FALSE(view.memoEnabled);
    // The record follows its WAV, with the memo.
    EXPECT_FALSE(fs::exists(saved.substr(0, saved.size() - 4) + ".json"));
    record = recordOf(renamed);
    EXPECT_EQ(record.memo, "お客様A");
    EXPECT_EQ(record.startedBy, "button");

    // The ledger follows the call to its new name, with the digest of the record as it now is.
    cycle->OnOk();
    archive::LocalFolder lines(
        archive::ledgerPlacesForIni(dir / "rec.ini", archive::thisPcName()).linesDir());
    std::vector<archive::LedgerDay> days;
    std::string error;
    ASSERT_TRUE(archive::readLedger(lines, days, error)) << error;
    ASSERT_FALSE(days.empty());
    ASSERT_FALSE(days.back().lines.empty());
    const archive::LedgerLine& last = days.back().lines.back();
    const std::string name = fs::path(renamed).filename().string();
    EXPECT_EQ(last.event, "renamed");
    EXPECT_EQ(last.fields.value("from", ""), fs::path(saved).filename().string());
    EXPECT_EQ(last.fields.value("to", ""), name);
    EXPECT_EQ(last.fields.value("record", ""), name.substr(0, name.size() - 4) + ".json");
    const auto digest = archive::digestFile(renamed.substr(0, renamed.size() - 4) + ".json");
    ASSERT_TRUE(digest);
    EXPECT_EQ(last.fields.value("record_sha256", ""), digest->sha256);
    EXPECT_EQ(last.fields.value("by", ""), "memo");
}

TEST_F(RecordingCycleTest, RecordingsShorterThanTheMinimumAreDiscarded) {
    start(2, 1, /*timesMin*/ 10);
    capture.seconds = 9;
    cycle->OnBnClickedRecbutton();
    const std::string workFile = control().RecFilePath;
    cycle->OnBnClickedRecbutton();
    EXPECT_EQ(block.text(shm::StatusMessage),
              " 過小録音(9秒）(" + workFile + ")ファイルを破棄しました。 ");
    EXPECT_FALSE(fs::exists(workFile));
    EXPECT_TRUE(files(save()).empty());
    EXPECT_FALSE(view.memoEnabled);
}

TEST_F(RecordingCycleTest, HostCommandsStartAndStopAndASecondStartIsRefused) {
    start(2, 1, 1);
    command(msg::CMD_TELQ_RecStopCMD);
    EXPECT_EQ(block.text(shm::StatusMessage), " 録音停止受信しました。録音中ではありません。 ");

    command(msg::CMD_TELQ_RecStartCMD);
    waitForCapture();
    command(msg::CMD_TELQ_RecStartCMD);
    EXPECT_EQ(block.text(shm::StatusMessage), "録音中のため、録音開始要求を無視しました。 ");
    EXPECT_EQ(capture.runs, 1);

    command(msg::CMD_TELQ_RecStopCMD);
    EXPECT_EQ(recState(), 0);
    EXPECT_TRUE(fs::exists(block.text(shm::SavedFilePath)));
    const archive::CallRecord record = recordOf(block.text(shm::SavedFilePath));
    EXPECT_EQ(record.startedBy, "host");
    EXPECT_EQ(record.endedBy, "host");
}

TEST_F(RecordingCycleTest, TheMaximumLengthEndsARecordingInEachMode) {
    for (int mode : {0, 1, 2}) {
        start(mode, 1, 1, /*timesMax*/ 60);
        if (mode == 2)
            cycle->OnBnClickedRecbutton();
        else
            voiceStartsARecording();
        silence(); // else the voice still on the line starts the next recording at once
        ASSERT_TRUE(port.fire(msg::ID_TIMER_MAXTIME)) << mode;
        EXPECT_EQ(recState(), 0) << mode;
        EXPECT_TRUE(fs::exists(block.text(shm::SavedFilePath))) << mode;
        EXPECT_TRUE(logged("最大録音時間経過。"));
        if (mode == 0) {
            EXPECT_EQ(cycle->lastEndReason(), "max_length");
        }
        // Only a recording the record button ended takes a memo.
        EXPECT_EQ(view.memoEnabled, mode != 0) << mode;
        restart();
    }
}

// Automatic recording on a small disk holding the work and save folders: the guard's look stops a
// recording as the maximum length does, a call without room is refused and goes back to rest, and
// the voice still on the line is recorded once space returns. The tray says the two that matter.
TEST_F(RecordingCycleTest, AutomaticRecordingStopsForSpaceRefusesWithoutItAndResumesWhenItReturns) {
    test::SmallDisk disk;
    if (std::string why; !disk.mount(save(), "4m", why))
        GTEST_SKIP() << why;
    // Each recorded second is written, then copied on the same disk.
    constexpr std::uint64_t kSecond = 2 * diskguard::kBytesPerSecond;
    capture.seconds = 2;
    start(0, 10, 1);
    // Four megabytes are about a minute here: the warning comes at once.
    ASSERT_EQ(view.notices.size(), 1u);
    EXPECT_EQ(view.status, view.notices[0]);
    EXPECT_NE(view.status.find("作業フォルダ（" + work() + "）の空き容量が少なくなりました。"),
              std::string::npos)
        << view.status;
    EXPECT_EQ(cycle->OnMessage(msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_FreeSpaceCMD), 1);
    // The status record says each level as the guard finds it.
    archive::RecorderStatus status = statusWhen([](const auto& r) { return r.diskLevel == "low"; });
    EXPECT_EQ(status.minutesLeft, 1);
    EXPECT_GT(status.workFreeBytes, 0);
    EXPECT_LE(status.workFreeBytes, 4 << 20);
    EXPECT_EQ(status.saveFreeBytes, status.workFreeBytes); // one disk

    voiceStartsARecording();
    // The seconds the guard looks ahead no longer fit.
    disk.fill("filler", diskguard::kHeadroomBytes + diskguard::kAheadSeconds * kSecond - kSecond);
    ASSERT_TRUE(port.fire(msg::ID_TIMER_DISKSPACE));
    const std::string saved = block.text(shm::SavedFilePath);
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_EQ(test::readFile(saved).size(), 46u + 2 * 32000);
    EXPECT_EQ(cycle->lastEndReason(), "max_length");
    EXPECT_TRUE(boxes.shown().empty());
    ASSERT_EQ(view.notices.size(), 2u);
    EXPECT_NE(view.notices[1].find("の空き容量が不足したため、録音を停止して保存しました。"),
              std::string::npos);
    EXPECT_TRUE(logged(view.notices[1]));
    status = statusWhen([](const auto& r) { return r.diskLevel == "full"; });
    EXPECT_EQ(status.minutesLeft, 0);

    // The voice still on the line asks for the next recording: no room, so back to rest.
    ASSERT_EQ(recState(), 1);
    ASSERT_TRUE(port.fire(msg::ID_TIMER_AUTOSTART));
    EXPECT_EQ(recState(), 0);
    EXPECT_EQ(capture.runs, 1);
    EXPECT_FALSE(port.timerRunning(msg::ID_TIMER_MAXTIME));
    EXPECT_NE(view.status.find("の空き容量が不足しているため、録音を開始できません。"),
              std::string::npos)
        << view.status;
    EXPECT_EQ(block.text(shm::StatusMessage), view.status);
    EXPECT_TRUE(boxes.shown().empty());

    disk.remove("filler");
    ASSERT_TRUE(port.fire(msg::ID_TIMER_DISKSPACE));
    EXPECT_EQ(view.status.rfind("空き容量が戻りました。録音できます", 0), 0u) << view.status;
    EXPECT_EQ(statusWhen([](const auto& r) { return r.diskLevel != "full"; }).diskLevel, "low");
    ASSERT_EQ(recState(), 1);
    ASSERT_TRUE(port.fire(msg::ID_TIMER_AUTOSTART));
    waitForCapture();
    EXPECT_EQ(capture.runs, 2);
    EXPECT_EQ(view.notices.size(), 2u);
}

// A recording a failed save left in the work folder is not the one being made: counted as it,
// it made the recording look longer than its maximum, and the guard never found the disk full.
TEST_F(RecordingCycleTest, ARecordingAFailedSaveLeftDoesNotKeepTheGuardFromStoppingForSpace) {
    test::SmallDisk disk;
    if (std::string why; !disk.mount(save(), "4m", why))
        GTEST_SKIP() << why;
    constexpr std::uint64_t kSecond = 2 * diskguard::kBytesPerSecond; // written, then copied
    start(2, 1, 1, /*timesMax*/ 60);
    control().m_stDevInfo.RecFileSaveLocation = dir / "gone";
    capture.seconds = 70; // more than the maximum length, as an hour's are of an hour's maximum
    cycle->OnBnClickedRecbutton();
    cycle->OnBnClickedRecbutton();
    ASSERT_EQ(files(work()).size(), 1u);
    // Left an hour ago, under that hour's name.
    const fs::path left = work() + "/00000-20261214090000_20261214090000_0_0__STEREO_.wav";
    fs::rename(files(work())[0], left);

    control().m_stDevInfo.RecFileSaveLocation = save();
    capture.seconds = 2;
    cycle->OnBnClickedRecbutton();
    ASSERT_EQ(recState(), 2) << view.status;
    disk.fill("filler", diskguard::kHeadroomBytes + diskguard::kAheadSeconds * kSecond - kSecond);
    ASSERT_TRUE(port.fire(msg::ID_TIMER_DISKSPACE));
    EXPECT_EQ(recState(), 0);
    const std::string saved = block.text(shm::SavedFilePath);
    ASSERT_EQ(fs::path(saved).parent_path(), save());
    EXPECT_EQ(test::readFile(saved).size(), 46u + 2 * 32000);
    ASSERT_FALSE(view.notices.empty());
    EXPECT_NE(view.notices.back().find("の空き容量が不足したため、録音を停止して保存しました。"),
              std::string::npos)
        << view.notices.back();
    EXPECT_EQ(files(work()), std::vector<fs::path>{left}); // still there for the next start
    // And no new recording starts on the full disk.
    EXPECT_EQ(cycle->OnMessage(msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_FreeSpaceCMD), 0);
    cycle->OnBnClickedRecbutton();
    EXPECT_EQ(recState(), 0);
    EXPECT_NE(view.status.find("の空き容量が不足しているため、録音を開始できません。"),
              std::string::npos)
        << view.status;
}

// The record's size and digest are those of the bytes the copy wrote, taken as it wrote them: the
// save folder, which may be a USB disk or a network mount, is never read back.
TEST_F(RecordingCycleTest, TheRecordsDigestComesFromTheCopyWithoutReadingTheSavedFileBack) {
    fs::create_directories(work());
    const std::string left = "00000-20261214090000_20261214090000_0_0__STEREO_.wav";
    const auto leftBytes = test::wavBytes(test::samples(3 * 32000u));
    test::writeFile(work() + "/" + left, std::string(leftBytes.begin(), leftBytes.end()));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, save().c_str(), IN_ACCESS | IN_CLOSE_NOWRITE), 0);
    // The WAVs of the save folder that were read or opened for reading.
    auto wavsRead = [&] {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
            for (char* p = buffer; p < buffer + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                const std::string name = e->len ? e->name : "";
                if (name.size() > 4 && name.substr(name.size() - 4) == ".wav")
                    names.push_back(name);
                p += sizeof(inotify_event) + e->len;
            }
        return names;
    };

    start(2, 1, 1); // the left recording is saved at start-up
    cycle->OnBnClickedRecbutton();
    cycle->OnBnClickedRecbutton();
    const std::string saved = block.text(shm::SavedFilePath);
    ASSERT_EQ(fs::path(saved).parent_path(), save());
    const std::vector<std::string> read = wavsRead();
    EXPECT_TRUE(read.empty()) << read.front();
    // The watch does see a read of a saved WAV.
    ASSERT_TRUE(archive::digestFile(saved));
    EXPECT_FALSE(wavsRead().empty());
    ::close(watch);

    // Both records hold the WAV's real size and SHA-256 (recordOf reads the WAV to check).
    EXPECT_EQ(recordOf(saved).bytes, 46u + 5 * 32000);
    EXPECT_EQ(recordOf(save() + "/" + left).bytes, leftBytes.size());
    archive::Sha256 expected;
    expected.update(leftBytes.data(), leftBytes.size());
    EXPECT_EQ(recordOf(save() + "/" + left).sha256, expected.finish()->sha256);
}

TEST_F(RecordingCycleTest, AFailedSaveKeepsTheWorkFileAndReturnsToRest) {
    start(2, 1, 1);
    control().m_stDevInfo.RecFileSaveLocation = dir / "gone";
    cycle->OnBnClickedRecbutton();
    cycle->OnBnClickedRecbutton();
    EXPECT_EQ(recState(), 0);
    EXPECT_EQ(boxes.shown().back(),
              "音声ファイルの保存に失敗しました\r\n保存先フォルダを確認してください");
    EXPECT_EQ(files(work()).size(), 1u);
    EXPECT_TRUE(view.recButtonEnabled);
    EXPECT_EQ(view.recButtonText, "開始");
}

TEST_F(RecordingCycleTest, ARecordingThatNeverStartsReturnsToRest) {
    start(0, 1, 1);
    capture.failStart = true;
    voice();
    ASSERT_TRUE(port.fire(msg::ID_TIMER_AUTOSTART));
    port.waitUntil([&] { return capture.runs == 1; }, 2ms);
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(port.fire(50010)); // the look at the recording thread
    EXPECT_EQ(recState(), 0);
    EXPECT_EQ(view.status, "録音を開始できませんでした。");
    EXPECT_TRUE(logged("録音スレッドが録音せずに終了しました。"));
    EXPECT_FALSE(port.timerRunning(msg::ID_TIMER_MAXTIME));
    EXPECT_TRUE(view.launchersEnabled);
}

TEST_F(RecordingCycleTest, TheHostsStopCommandEndsTheRecorder) {
    start(2, 1, 1);
    command(msg::CMD_TELQ_StopCMD);
    EXPECT_EQ(view.windowsEnded, 1);
    EXPECT_EQ(block.text(shm::StatusMessage), "プロセス終了しました。");
    EXPECT_FALSE(fake->initialised());
    EXPECT_FALSE(cycle->abandonedRecording());
}

TEST_F(RecordingCycleTest, EveryEndingLeavesABlockThatShowsNoRecording) {
    struct Case {
        const char* name;
        std::function<void()> end;
        std::string status;
    } cases[] = {
        {"host stop",
         [&] {
             command(msg::CMD_TELQ_StopCMD);
             EXPECT_TRUE(cycle->abandonedRecording());
             // The process would end here; the abandoned capture is ended for the next case.
             control().m_bRecording = 0;
             std::this_thread::sleep_for(100ms);
         },
         "プロセス終了しました。"},
        {"adapter removed",
         [&] {
             ASSERT_TRUE(fake->injectRemoval());
             port.pump();
         },
         "TELQデバイスが取り外されました。"},
        {"end button", [&] { cycle->OnOk(); }, "アプリ終了"},
    };
    for (const auto& c : cases) {
        start(2, 1, 1);
        command(msg::CMD_TELQ_RecStartCMD);
        waitForCapture();
        c.end();
        EXPECT_EQ(view.windowsEnded, 1) << c.name;
        EXPECT_EQ(recState(), 0) << c.name;
        EXPECT_EQ(block.get(shm::VoiceDetState), -1) << c.name;
        EXPECT_EQ(block.text(shm::StatusMessage), c.status) << c.name;
        restart();
    }
}

// Each episode on the line that becomes no call leaves its reason in the PC's ledger beside the
// INI file, and the ledger's copy in the save folder follows: a start whose capture cannot open
// the line, a recording shorter than the minimum, voice while the settings hold automatic
// recording (once however often it comes), and the settings sheet's test recording.
TEST_F(RecordingCycleTest, EpisodesThatBecomeNoCallLeaveTheirReasonsInTheLedger) {
    start(0, 1, /*timesMin*/ 3);
    capture.failStart = true;
    voice();
    ASSERT_TRUE(port.fire(msg::ID_TIMER_AUTOSTART));
    port.waitUntil([&] { return capture.runs == 1; }, 2ms);
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(port.fire(50010)); // the look at the recording thread
    ASSERT_EQ(recState(), 0);

    capture.failStart = false;
    capture.seconds = 1;
    silence();
    voiceStartsARecording();
    silence();
    ASSERT_TRUE(port.fire(msg::ID_TIMER_SILENCE));
    ASSERT_EQ(recState(), 0);
    ASSERT_TRUE(files(save()).empty());

    const std::time_t testBegan = std::time(nullptr) - 3;
    view.launcher = [&](Launcher) {
        for (int i = 0; i < 2; ++i) {
            voice();
            silence();
        }
        // As the device page tells it when its test recording ends.
        control().testRecordingEnded(testBegan, 3);
        return false;
    };
    cycle->OnLauncher(Launcher::Settings);
    EXPECT_EQ(capture.runs, 2);
    cycle->OnOk(); // its last lines and their copy

    const archive::LedgerPlaces places =
        archive::ledgerPlacesForIni(dir / "rec.ini", archive::thisPcName());
    auto linesIn = [](const std::string& folder) {
        archive::LocalFolder f(folder);
        std::vector<archive::LedgerDay> days;
        std::string error;
        EXPECT_TRUE(archive::readLedger(f, days, error)) << error;
        std::vector<archive::LedgerLine> lines;
        for (const archive::LedgerDay& d : days) {
            EXPECT_TRUE(d.bad.empty());
            lines.insert(lines.end(), d.lines.begin(), d.lines.end());
        }
        return lines;
    };
    const std::vector<archive::LedgerLine> lines = linesIn(places.linesDir());
    std::vector<std::string> events;
    for (const archive::LedgerLine& l : lines)
        events.push_back(l.event);
    ASSERT_EQ(events, (std::vector<std::string>{"key", "episode", "dropped", "episode", "dropped",
                                                "episode", "dropped", "episode", "dropped"}));
    const struct {
        const char* reason;
        double seconds;
    } reasons[] = {{"no_adapter", 0}, {"short", 1}, {"suspended", 0}, {"test", 3}};
    for (std::size_t i = 0; i < std::size(reasons); ++i) {
        const archive::LedgerLine& episode = lines[1 + 2 * i];
        const archive::LedgerLine& dropped = lines[2 + 2 * i];
        SCOPED_TRACE(dropped.text);
        EXPECT_EQ(dropped.fields.value("episode", std::uint64_t{0}), episode.seq);
        EXPECT_EQ(dropped.fields.value("reason", ""), reasons[i].reason);
        EXPECT_EQ(dropped.fields.value("seconds", -1.0), reasons[i].seconds);
    }
    EXPECT_EQ(lines[7].fields.value("episode", std::int64_t{0}), std::int64_t{testBegan} * 1000);
    // The save folder's copy holds the same lines.
    const std::vector<archive::LedgerLine> copy =
        linesIn(save() + "/.telq/ledger/" + archive::thisPcName());
    ASSERT_EQ(copy.size(), lines.size());
    for (std::size_t i = 0; i < copy.size(); ++i)
        EXPECT_EQ(copy[i].text, lines[i].text);
}

TEST_F(RecordingCycleTest, AHostStartDuringATestRecordingIsRefusedAndAStopLeavesItAlone) {
    start(0, 1, 1);
    view.launcher = [&](Launcher) {
        // The settings sheet's test recording runs on the same control object.
        control().m_bRecording = 1;
        block.set(shm::RecState, 2);
        command(msg::CMD_TELQ_RecStartCMD);
        EXPECT_EQ(block.text(shm::StatusMessage), "録音中のため、録音開始要求を無視しました。 ");
        EXPECT_EQ(capture.runs, 0);
        command(msg::CMD_TELQ_RecStopCMD);
        EXPECT_EQ(recState(), 2);
        EXPECT_EQ(control().m_bAutoRecEnable, 0); // voice must not start a second capture
        voice();
        EXPECT_EQ(capture.runs, 0);
        control().m_bRecording = 0;
        block.set(shm::RecState, 0);
        return false;
    };
    cycle->OnLauncher(Launcher::Settings);
    EXPECT_EQ(capture.runs, 0);
    EXPECT_EQ(control().m_bAutoRecEnable, 1);
}

TEST_F(RecordingCycleTest, AStopAfterAStartThatFailedTouchesNoEarlierRecording) {
    start(2, 1, 1);
    // An earlier recording whose save failed stays in the work folder.
    control().m_stDevInfo.RecFileSaveLocation = dir / "gone";
    cycle->OnBnClickedRecbutton();
    cycle->OnBnClickedRecbutton();
    ASSERT_EQ(files(work()).size(), 1u);
    const std::string earlier = files(work()).front();
    control().m_stDevInfo.RecFileSaveLocation = save();
    const auto boxesBefore = boxes.shown().size();

    // The next start fails before it creates a file; the stop comes before the thread watch.
    capture.failStart = true;
    command(msg::CMD_TELQ_RecStartCMD);
    port.waitUntil([&] { return capture.runs == 2; }, 2ms);
    command(msg::CMD_TELQ_RecStopCMD);
    EXPECT_EQ(recState(), 0);
    EXPECT_TRUE(fs::exists(earlier));
    EXPECT_TRUE(files(save()).empty());
    EXPECT_EQ(boxes.shown().size(), boxesBefore); // no save failure reported
    EXPECT_EQ(view.status, "録音を開始できませんでした。");
    EXPECT_EQ(block.text(shm::StatusMessage).find("保存"), std::string::npos);
}

TEST_F(RecordingCycleTest, TheWindowsOwnBoxesHoldBackNoEventAndAKilledTimerStaysDead) {
    start(0, 10, 1);
    // A call arrives while the quit confirmation is up; the user answers No.
    aCallArrivesWhileTheQuitConfirmationIsUp();
    boxes.setNextAnswer(MbResult::No);
    cycle->OnClose();
    boxes.setNestedLoop(nullptr);
    EXPECT_EQ(recState(), 2);
    EXPECT_EQ(view.windowsEnded, 0);

    // Voice returns before the silence runs out: the silence timer is killed. An expiry already
    // on its way must not stop the call.
    silence();
    ASSERT_TRUE(port.timerRunning(msg::ID_TIMER_SILENCE));
    voice();
    port.expire(msg::ID_TIMER_SILENCE);
    EXPECT_EQ(recState(), 2);

    // Silence, then Yes while recording is refused; a stop by the host, then Yes ends it.
    silence();
    cycle->OnClose();
    EXPECT_EQ(boxes.shown().back(), "録音中です。\r\n録音停止してから終了ボタン押下してください");
    command(msg::CMD_TELQ_RecStopCMD);
    EXPECT_EQ(recState(), 0);
    EXPECT_TRUE(fs::exists(block.text(shm::SavedFilePath)));
}

TEST_F(RecordingCycleTest, AQuitConfirmedWhileACallBeganMeanwhileSavesTheCallFirst) {
    start(0, 10, 1);
    aCallArrivesWhileTheQuitConfirmationIsUp();
    boxes.setNextAnswer(MbResult::Yes);
    cycle->OnClose();
    EXPECT_EQ(view.windowsEnded, 1);
    const std::string saved = block.text(shm::SavedFilePath);
    ASSERT_FALSE(saved.empty());
    EXPECT_TRUE(fs::exists(saved));
    EXPECT_TRUE(files(work()).empty());
}

// The quit is confirmed while a call began meanwhile; its save fails, and while the failure's box
// is up the session ends or the adapter is removed. The ending waits for the quit to finish.
class QuitWithAFailedSave : public RecordingCycleTest,
                            public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(UnderTheBox, QuitWithAFailedSave,
                         ::testing::Values("session end", "removal"));

TEST_P(QuitWithAFailedSave, EndsOnceAndKeepsTheRecording) {
    // Credentials others can read: the save into the share's outbox is refused.
    test::writeFile(dir / "rec.credentials", "username=rec\npassword=hunter2\n");
    ::chmod((dir / "rec.credentials").c_str(), 0644);
    start(0, 10, 1);
    control().m_stDevInfo.RecFileSaveLocation = "//127.0.0.1/calls/office";
    const std::string failed =
        "音声ファイルの保存に失敗しました\r\n保存先フォルダを確認してください";
    boxes.setNestedLoop([&](const std::string& text) {
        if (text == "アプリケーションを終了します。宜しいですか？") {
            voice();
            ASSERT_TRUE(port.fire(msg::ID_TIMER_AUTOSTART));
            waitForCapture();
        } else if (text == failed) {
            if (std::string(GetParam()) == "session end")
                cycle->OnSessionEnd();
            else
                ASSERT_TRUE(fake->injectRemoval());
            port.pump();
        }
    });
    boxes.setNextAnswer(MbResult::Yes);
    cycle->OnClose();
    port.pump();
    boxes.setNestedLoop(nullptr);
    EXPECT_EQ(view.windowsEnded, 1);
    EXPECT_EQ(cycle->pControl(), nullptr);
    const auto shown = boxes.shown();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), failed), 1);
    // The call stays in the work folder, whole, for the next start.
    const auto left = files(work());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(test::readFile(left.front()).size(), 46u + 5 * 32000);
    EXPECT_EQ(recState(), 0);
}

TEST_F(RecordingCycleTest, RemovingTheAdapterDuringARecordingSavesItBeforeTheEnd) {
    start(0, 1, 1);
    voiceStartsARecording();
    // While the removal box is up its modal loop runs: the recording thread has ended (the
    // device is gone) and the thread watch fires.
    boxes.setNestedLoop([&](const std::string& text) {
        if (text != "TELQデバイスが取り外されました。接続後再度起動してください。")
            return;
        port.waitUntil([&] { return control().m_bRecording == 0; }, 2ms);
        std::this_thread::sleep_for(20ms);
        port.fire(50010);
    });
    ASSERT_TRUE(fake->injectRemoval());
    port.pump();
    EXPECT_EQ(view.windowsEnded, 1);
    EXPECT_TRUE(view.iconRemoved);
    EXPECT_EQ(cycle->pControl(), nullptr);
    const std::string saved = block.text(shm::SavedFilePath);
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(test::readFile(saved).size(), 46u + 5 * 32000);
    EXPECT_EQ(block.get(shm::RecMode), 2);
    EXPECT_EQ(recState(), 0);
    const archive::CallRecord record = recordOf(saved);
    EXPECT_EQ(record.endedBy, "removal");
    EXPECT_EQ(record.mode, 0); // as it was recorded
}

// The display goes away and the process ends as soon as the cycle returns: the recording is
// saved there and then, with no event loop turn, also while the player is open (whose window
// still uses the control object, which therefore stays).
TEST_F(RecordingCycleTest, TheDisplayGoingAwaySavesTheRecordingAtOnce) {
    for (bool playerOpen : {false, true}) {
        SCOPED_TRACE(playerOpen ? "player open" : "main window");
        start(2, 1, 1);
        const std::string logPath = control().log().path(); // the control object may go
        auto displayGoes = [&] {
            command(msg::CMD_TELQ_RecStartCMD);
            waitForCapture();
            std::this_thread::sleep_for(1100ms);
            cycle->OnSessionEnd(RecordingCycle::SessionEnd::DisplayLost);
            const std::string saved = block.text(shm::SavedFilePath);
            ASSERT_FALSE(saved.empty());
            EXPECT_GE(test::readFile(saved).size(), 46u + 32000);
            EXPECT_EQ(recordOf(saved).endedBy, "session_end");
            EXPECT_TRUE(files(work()).empty());
            EXPECT_EQ(recState(), 0);
            EXPECT_EQ(block.text(shm::StatusMessage), "アプリ終了");
            const std::string log = enc::fromCp932(test::readFile(logPath));
            for (const char* line :
                 {"ディスプレイとの接続が切れました。録音を終えて終了します。", "アプリ終了"})
                EXPECT_NE(log.find(std::string("Mes = ") + line + " No = 0"), std::string::npos);
            EXPECT_TRUE(cycle->ended());
            EXPECT_EQ(view.launchersClosed, 0);
        };
        if (playerOpen) {
            view.launcher = [&](Launcher) {
                displayGoes();
                EXPECT_NE(cycle->pControl(), nullptr);
                return false;
            };
            cycle->OnLauncher(Launcher::Player);
            EXPECT_EQ(view.windowsEnded, 0);
        } else {
            displayGoes();
            EXPECT_EQ(view.windowsEnded, 1);
            EXPECT_EQ(cycle->pControl(), nullptr);
        }
        restart();
    }
}

TEST_F(RecordingCycleTest, RecordingsLeftInTheWorkFolderAreRepairedAndDeliveredAtStartUp) {
    fs::create_directories(work());
    auto wav = [](std::uint32_t seconds, std::uint32_t claimedData) {
        auto bytes = test::wavBytes(test::samples(seconds * 32000u));
        test::set32(bytes, 4, 38);           // the header of a writer that was killed early
        test::set32(bytes, 42, claimedData); // claims less than the file holds
        return std::string(bytes.begin(), bytes.end());
    };
    const std::string call = "00000-20261214090000_20261214090000_0_0__STEREO_.wav";
    const std::string shortCall = "00000-20261214090100_20261214090100_0_0__STEREO_.wav";
    const std::string testRec = "00000-20261214090200_20261214090200_0_0__STEREO_.wav";
    test::writeFile(work() + "/" + call, wav(3, 0));
    test::writeFile(work() + "/" + shortCall, wav(1, 32000));
    test::writeFile(work() + "/" + testRec, wav(2, 64000));
    test::writeFile(work() + "/.test-recording", testRec);
    test::writeFile(work() + "/empty.wav", "");
    test::writeFile(work() + "/garbage.wav", "RIFF\x10\0\0\0WAVEjunkjunkjunkjunk");
    test::writeFile(work() + "/notes.txt", "not ours");
    fs::create_directories(work() + "/folder.wav");

    start(2, 1, /*timesMin*/ 2);
    // The call: repaired, saved under its own name, gone from the work folder.
    const std::string saved = save() + "/" + call;
    const std::string bytes = test::readFile(saved);
    ASSERT_EQ(bytes.size(), 46u + 3 * 32000);
    EXPECT_EQ(test::get32(test::Bytes(bytes.begin(), bytes.end()), 4), bytes.size() - 8);
    EXPECT_EQ(test::get32(test::Bytes(bytes.begin(), bytes.end()), 42), 3u * 32000);
    EXPECT_EQ(block.text(shm::SavedFilePath), saved);
    EXPECT_TRUE(logged(" 音声ファイル(" + saved + ")を保存しました。 "));
    // Its record says it was recovered, with its start from its name.
    const archive::CallRecord record = recordOf(saved);
    EXPECT_EQ(record.endedBy, "recovered");
    EXPECT_EQ(record.start.substr(0, 23), "2026-12-14T09:00:00.000");
    EXPECT_EQ(record.end.substr(0, 23), "2026-12-14T09:00:03.000");
    EXPECT_TRUE(record.far.empty() && record.near.empty());
    // Too short: discarded as a stopped recording would be.
    EXPECT_FALSE(fs::exists(work() + "/" + shortCall));
    EXPECT_FALSE(fs::exists(save() + "/" + shortCall));
    EXPECT_TRUE(
        logged(" 過小録音(1秒）(" + work() + "/" + shortCall + ")ファイルを破棄しました。 "));
    // The test recording, what is no WAV file, and a folder stay where they are.
    for (const char* kept : {"empty.wav", "garbage.wav", "notes.txt", "folder.wav"})
        EXPECT_TRUE(fs::exists(work() + "/" + kept)) << kept;
    EXPECT_TRUE(fs::exists(work() + "/" + testRec));
    EXPECT_FALSE(fs::exists(save() + "/" + testRec));
    EXPECT_EQ(log().find("garbage.wav"), log().rfind("garbage.wav")); // logged once
    EXPECT_NE(log().find("garbage.wav"), std::string::npos);
}

TEST_F(RecordingCycleTest, AMissingSaveFolderLeavesALeftRecordingForTheNextStart) {
    fs::create_directories(work());
    const auto bytes = test::wavBytes(test::samples(3 * 32000u));
    const std::string call = work() + "/00000-20261214090000_20261214090000_0_0__STEREO_.wav";
    test::writeFile(call, std::string(bytes.begin(), bytes.end()));
    test::writeFile(dir / "rec.ini", "[RecFileInfo]\r\nRecFileSaveLocation=" + (dir / "gone") +
                                         "\r\n[DevInfoRecCond]\r\nRecTimesMin=1\r\n");
    startWithIni();
    EXPECT_TRUE(fs::exists(call));
    EXPECT_NE(log().find("保存先フォルダがないため"), std::string::npos);
}

TEST_F(RecordingCycleTest, ASaveFolderInTheWorkFoldersIsReplacedByTheDefaultAndNothingIsLost) {
    fs::create_directories(work() + "/sub");
    fs::create_directories(save() + "/outbox");
    fs::create_directories(dir / "calls");
    fs::create_directory_symlink(work(), dir / "calls/link");
    for (const std::string& folder : {work(), work() + "/sub", save() + "/outbox",
                                      save() + "/rectmp/../rectmp", dir / "calls/link"}) {
        test::writeFile(dir / "rec.ini", "[RecFileInfo]\r\nRecFileSaveLocation=" + folder + "\r\n" +
                                             test::recCondIni(2, 1, 1, 3600));
        startWithIni();
        const std::string text = "保存先フォルダ（" + folder +
                                 "）はワークフォルダまたは送信待ちフォルダのため使用できません。"
                                 "保存先を " +
                                 save() + " にしました。";
        EXPECT_EQ(view.status, text) << folder;
        EXPECT_NE(log().find("Mes = " + text + " No = -1"), std::string::npos) << folder;
        EXPECT_EQ(block.text(shm::RecFileSaveLocation), save()) << folder;
        DevInfo stored;
        ReadWriteDevInfo(0, stored, dir / "rec.ini");
        EXPECT_EQ(stored.RecFileSaveLocation, save()) << folder;

        cycle->OnBnClickedRecbutton();
        cycle->OnBnClickedRecbutton();
        const std::string saved = block.text(shm::SavedFilePath);
        EXPECT_EQ(fs::path(saved).parent_path(), save()) << folder;
        EXPECT_EQ(test::readFile(saved).size(), 46u + 5 * 32000) << folder;
        EXPECT_TRUE(files(work()).empty()) << folder;
        fs::remove(saved);
        restart();
    }
    // A folder beside them is kept.
    test::writeFile(dir / "rec.ini", "[RecFileInfo]\r\nRecFileSaveLocation=" + (dir / "calls") +
                                         "\r\n" + test::recCondIni(2, 1, 1, 3600));
    startWithIni();
    EXPECT_EQ(block.text(shm::RecFileSaveLocation), dir / "calls");

    // Should the save folder become the work folder while the recorder runs, the save fails and
    // the recording stays; it is not copied onto itself and then removed.
    control().m_stDevInfo.RecFileSaveLocation = dir / "calls/link";
    cycle->OnBnClickedRecbutton();
    cycle->OnBnClickedRecbutton();
    const auto left = files(work());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(test::readFile(left.front()).size(), 46u + 5 * 32000);
    EXPECT_EQ(boxes.shown().back(),
              "音声ファイルの保存に失敗しました\r\n保存先フォルダを確認してください");
}

TEST_F(RecordingCycleTest, RecordingsWaitingForAShareGoIntoALocalSaveFolderAtStartUp) {
    const std::string outbox = save() + "/outbox";
    fs::create_directories(outbox);
    const auto bytes = test::wavBytes(test::samples(2 * 32000u));
    const std::string wav(bytes.begin(), bytes.end());
    const std::string first = "00000-20261214090000_20261214090000_0_0__STEREO_.wav";
    const std::string second = "00000-20261214090000_20261214090000_0_0__STEREO_(2).wav";
    test::writeFile(outbox + "/" + first, wav);
    test::writeFile(outbox + "/" + second, wav + "x");
    fs::last_write_time(outbox + "/" + second,
                        fs::last_write_time(outbox + "/" + first) + std::chrono::seconds(1));
    fs::create_directories(dir / "calls");
    test::writeFile(dir / "calls/" + first, "an older file of that name");

    // No save folder yet: they stay in the outbox.
    const std::string ini = "[RecFileInfo]\r\nRecFileSaveLocation=" + (dir / "calls") + "\r\n" +
                            test::recCondIni(2, 1, 1, 3600);
    fs::rename(dir / "calls", dir / "away");
    test::writeFile(dir / "rec.ini", ini);
    startWithIni();
    EXPECT_EQ(files(outbox).size(), 2u);
    EXPECT_NE(log().find("送信待ちの録音 2 件を送信待ちフォルダに残します"), std::string::npos);
    restart();

    fs::rename(dir / "away", dir / "calls");
    test::writeFile(dir / "rec.ini", ini);
    // The first one's call record waited beside it.
    archive::CallRecord waited;
    waited.file = first;
    waited.startedBy = "voice";
    const std::string firstRecord = archive::recordNameFor(first);
    test::writeFile(outbox + "/" + firstRecord, archive::toJson(waited));
    startWithIni();
    EXPECT_TRUE(files(outbox).empty());
    // Its record went with it, with the size and digest the copy took; the other got one that
    // says it was recovered.
    archive::CallRecord carried = waited;
    carried.bytes = wav.size();
    carried.sha256 = archive::digestFile(dir / "calls/" + first)->sha256;
    EXPECT_EQ(archive::parseCallRecord(test::readFile(dir / "calls/" + firstRecord), first).record,
              carried);
    EXPECT_EQ(recordOf(dir / "calls/" + second).endedBy, "recovered");
    // Saved under the names they waited with; a file of the same name is replaced, as a save does.
    EXPECT_EQ(test::readFile(dir / "calls/" + first), wav);
    EXPECT_EQ(test::readFile(dir / "calls/" + second), wav + "x");
    for (const std::string& name : {first, second}) {
        EXPECT_TRUE(logged("共有フォルダへの送信待ちだった録音を保存先フォルダに保存しました：" +
                           outbox + "/" + name))
            << name;
        EXPECT_TRUE(logged(" 音声ファイル(" + (dir / "calls/") + name + ")を保存しました。 "));
    }
    EXPECT_EQ(block.text(shm::SavedFilePath), dir / "calls/" + second); // the newer one last
    EXPECT_EQ(view.status, " 音声ファイル(" + (dir / "calls/") + second + ")を保存しました。 ");
}

TEST_F(RecordingCycleTest, ARecordingAnotherProcessIsStillWritingIsLeftAsItIs) {
    fs::create_directories(work());
    // Both as a writer leaves them mid-recording: the header still claims no data.
    auto growing = [] {
        auto bytes = test::wavBytes(test::samples(2 * 32000u));
        test::set32(bytes, 4, 38);
        test::set32(bytes, 42, 0);
        return std::string(bytes.begin(), bytes.end());
    };
    const std::string busy = work() + "/00000-20261214090000_20261214090000_0_0__STEREO_.wav";
    const std::string left = "00000-20261214090100_20261214090100_0_0__STEREO_.wav";
    test::writeFile(busy, growing());
    test::writeFile(work() + "/" + left, growing());
    // The writer's lock, as the capture writer holds it on its open work file.
    const int writer = ::open(busy.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);

    start(2, 1, 1);
    EXPECT_EQ(test::readFile(busy), growing()) << "the file being written was touched";
    EXPECT_FALSE(fs::exists(save() + "/" + fs::path(busy).filename().string()));
    EXPECT_TRUE(logged("作業フォルダの録音は書き込み中のため、そのまま残します：" + busy));
    // The one nobody holds is delivered as before.
    EXPECT_TRUE(fs::exists(save() + "/" + left));
    EXPECT_FALSE(fs::exists(work() + "/" + left));
    ::close(writer);
}

// What the recorder creates holds calls: the owner's alone, or the group's to read with
// [RecFileInfo] FileMode=0640; never what the umask or an older file had. A share gives its own.
TEST_F(RecordingCycleTest, EverythingTheRecorderCreatesHasTheModeTheSettingsGive) {
    struct Case {
        const char* name;
        const char* setting;
        mode_t umask;
        int mode;
    } cases[] = {
        {"no setting, the usual umask", "", 022, 0600},
        {"the group reads, under a umask that would forbid it", "FileMode=0640\r\n", 077, 0640},
        {"owner only, no umask", "FileMode=0600\r\n", 0, 0600},
    };
    const std::string left = "00000-20261214090000_20261214090000_0_0__STEREO_.wav";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FileModes modes(filemode::kOwnerOnly, c.umask); // the start-up sets its own
        fs::remove_all(save());
        fs::remove_all(dir / "log");
        fs::create_directories(work());
        const auto stranded = test::wavBytes(test::samples(3 * 32000u));
        test::writeFile(work() + "/" + left, std::string(stranded.begin(), stranded.end()));
        ::chmod((work() + "/" + left).c_str(), 0644);
        test::writeFile(dir / "rec.ini",
                        test::recCondIni(2, 1, 1, 3600) + "[RecFileInfo]\r\n" + c.setting);
        startWithIni();
        std::map<std::string, std::string> created = {
            {"the log", control().log().path()},
            {"a stranded recording's copy", save() + "/" + left},
            {"a stranded recording's record",
             save() + "/" + left.substr(0, left.size() - 4) + ".json"},
        };
        cycle->OnBnClickedRecbutton();
        cycle->OnBnClickedRecbutton();
        const std::string saved = block.text(shm::SavedFilePath);
        ASSERT_EQ(fs::path(saved).parent_path(), save());
        created["a saved recording"] = saved;
        created["a saved recording's record"] = fs::path(saved).replace_extension(".json").string();

        // A share that does not answer: the recording and its record wait in the outbox.
        test::writeFile(dir / "rec.credentials", "username=rec\npassword=secret\n");
        ::chmod((dir / "rec.credentials").c_str(), 0600);
        control().m_stDevInfo.RecFileSaveLocation = "smb://127.0.0.1:1/calls/office";
        cycle->OnBnClickedRecbutton();
        cycle->OnBnClickedRecbutton();
        const std::string queued = save() + "/outbox/" + block.text(shm::targetFileName);
        created["a recording in the outbox"] = queued;
        created["its record in the outbox"] = fs::path(queued).replace_extension(".json").string();

        // The status record, in folders whoever may keep calls in the save folder may use.
        created["the status record"] = statusPath();
        statusWhen([](const auto& r) { return r.seq >= 1; });
        const int saveMode = test::modeOf(save());
        for (const char* folder : {"/.telq", "/.telq/recorders"})
            EXPECT_EQ(test::modeOf(save() + folder), saveMode | 0700) << folder;

        for (const auto& [what, path] : created)
            EXPECT_EQ(test::modeOf(path), c.mode) << what << ": " << path;
        restart();
    }
}

class HomeFolderTest : public RecordingCycleTest,
                       public ::testing::WithParamInterface<const char*> {};

TEST_P(HomeFolderTest, AHomeShiftJisCannotShowStillRecordsAndSaves) {
    home = dir / GetParam();
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    start(2, 1, 1);
    cycle->OnBnClickedRecbutton();
    cycle->OnBnClickedRecbutton();
    auto saved = test::recordingsIn(save());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(test::readFile(saved.front()).size(), 46u + 5 * 32000);
    EXPECT_TRUE(files(work()).empty());
    // The block shows the path as Shift-JIS can.
    EXPECT_EQ(block.text(shm::StatusMessage),
              enc::fromCp932(
                  enc::toCp932(" 音声ファイル(" + saved.front().string() + ")を保存しました。 ")));
    // The next start finds the same save folder in the INI.
    DevInfo again;
    ReadWriteDevInfo(0, again, dir / "rec.ini");
    EXPECT_EQ(again.RecFileSaveLocation, save());
}

INSTANTIATE_TEST_SUITE_P(Names, HomeFolderTest, ::testing::Values("josé", "録音〜2024", "tanaka"));

TEST_F(RecordingCycleTest, ClosingAsksFirstAndIsRefusedWhileRecording) {
    start(2, 1, 1);
    cycle->OnBnClickedRecbutton();
    cycle->OnClose();
    EXPECT_EQ(boxes.shown().back(), "録音中です。\r\n録音停止してから終了ボタン押下してください");
    EXPECT_EQ(view.windowsEnded, 0);
    cycle->OnBnClickedRecbutton();

    boxes.setNextAnswer(MbResult::No);
    cycle->OnClose();
    EXPECT_EQ(boxes.shown().back(), "アプリケーションを終了します。宜しいですか？");
    EXPECT_EQ(view.windowsEnded, 0);
    const std::string logPath = control().log().path();

    boxes.setNextAnswer(MbResult::Yes);
    cycle->OnClose();
    EXPECT_EQ(view.windowsEnded, 1);
    EXPECT_TRUE(view.iconRemoved);
    EXPECT_EQ(cycle->pControl(), nullptr);
    EXPECT_NE(enc::fromCp932(test::readFile(logPath)).find("Mes = アプリ終了 No = 0"),
              std::string::npos);
}

// libsmbclient keeps a few talloc blocks for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libtalloc.so\n";
}

TEST_F(RecordingCycleTest, ASaveFolderOnAShareGoesThroughTheOutboxAndTheMemoFollowsItThere) {
    if (std::string why = test::SambaServer::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    test::SambaServer server;
    test::writeFile(dir / "rec.credentials",
                    "username=" + server.user() + "\npassword=" + test::SambaServer::kPassword);
    ::chmod((dir / "rec.credentials").c_str(), 0600);
    const std::string share = server.url("calls/office");
    start(2, 1, 1);
    control().m_stDevInfo.RecFileSaveLocation = share;
    auto pumpUntil = [&](const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < limit) {
            port.pump();
            std::this_thread::sleep_for(5ms);
        }
        return done();
    };

    cycle->OnBnClickedRecbutton();
    cycle->OnBnClickedRecbutton();
    EXPECT_EQ(recState(), 0);
    const std::string name = block.text(shm::targetFileName);
    const std::string url = share + "/" + name;
    EXPECT_EQ(block.text(shm::SavedFilePath), url);
    EXPECT_EQ(block.text(shm::StatusMessage),
              " 音声ファイル(" + url + ")を送信します。（送信待ち 1 件） ");
    EXPECT_TRUE(files(work()).empty());
    EXPECT_TRUE(view.memoEnabled);
    EXPECT_TRUE(boxes.shown().empty());

    ASSERT_TRUE(pumpUntil([&] { return view.status.find("を保存しました") != std::string::npos; }))
        << view.status;
    EXPECT_EQ(view.status, " 音声ファイル(" + url + ")を保存しました。 ");
    EXPECT_EQ(test::readFile(server.sharePath("office/" + name)).size(), 46u + 5 * 32000);
    EXPECT_TRUE(logged(view.status));
    // Its record follows it to the share; nothing stays in the outbox.
    const std::string stem = name.substr(0, name.size() - 4);
    ASSERT_TRUE(pumpUntil([&] { return fs::is_empty(save() + "/outbox"); }));
    EXPECT_EQ(recordOf(server.sharePath("office/" + name)).startedBy, "button");

    // What a file server cannot hold is refused before anything is renamed.
    for (const char* memo : {"要確認?", "a:b", "x*", "<y>", "p|q", "back\\slash", "\"q\""}) {
        SCOPED_TRACE(memo);
        const std::size_t shown = boxes.shown().size();
        view.memo = memo;
        cycle->OnBnClickedEntry();
        ASSERT_EQ(boxes.shown().size(), shown + 1);
        EXPECT_NE(boxes.shown().back().find("付加情報に「/」「\\」「:」「*」「?」"),
                  std::string::npos);
        EXPECT_TRUE(view.memoEnabled);
    }
    EXPECT_EQ(block.text(shm::SavedFilePath), url);

    // "%" and "#" are parts of the name, not of the address.
    view.memo = "お客様A #1 100%";
    cycle->OnBnClickedEntry();
    EXPECT_FALSE(view.memoEnabled);
    const std::string renamed = name.substr(0, name.size() - 4) + "お客様A #1 100%.wav";
    // The new name is taken (empty) before the rename: the old one going is the sign.
    ASSERT_TRUE(pumpUntil([&] { return !fs::exists(server.sharePath("office/" + name)); }));
    EXPECT_EQ(test::readFile(server.sharePath("office/" + renamed)).size(), 46u + 5 * 32000);
    ASSERT_TRUE(
        pumpUntil([&] { return view.status.find("名前を変更しました") != std::string::npos; }));
    ASSERT_TRUE(pumpUntil(
        [&] { return fs::exists(server.sharePath("office/" + stem + "お客様A #1 100%.json")); }));
    EXPECT_FALSE(fs::exists(server.sharePath("office/" + stem + ".json")));
    EXPECT_EQ(recordOf(server.sharePath("office/" + renamed)).memo, "お客様A #1 100%");

    // The share's copy of the ledger follows the call from its saved name to the memo's, with
    // the digest of the record the share now holds.
    const std::string newRecord = stem + "お客様A #1 100%.json";
    auto lastLine = [&]() -> std::optional<archive::LedgerLine> {
        archive::LocalFolder copy(server.sharePath("office/.telq/ledger/" + archive::thisPcName()));
        std::vector<archive::LedgerDay> days;
        std::string error;
        if (!archive::readLedger(copy, days, error) || days.empty() || days.back().lines.empty())
            return std::nullopt;
        return days.back().lines.back();
    };
    ASSERT_TRUE(pumpUntil([&] {
        const auto l = lastLine();
        return l && l->event == "renamed";
    }));
    const archive::LedgerLine last = *lastLine();
    EXPECT_EQ(last.fields.value("from", ""), name);
    EXPECT_EQ(last.fields.value("to", ""), renamed);
    EXPECT_EQ(last.fields.value("record", ""), newRecord);
    const auto digest = archive::digestFile(server.sharePath("office/" + newRecord));
    ASSERT_TRUE(digest);
    EXPECT_EQ(last.fields.value("record_sha256", ""), digest->sha256);
}

// A file server that stops answering keeps its connections open: each network call would wait
// out its whole timeout.
TEST_F(RecordingCycleTest, ASwitchOfShareAndTheEndComeBackAtOnceWhileTheServerDoesNotAnswer) {
    if (std::string why = test::SambaServer::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    test::SambaServer server;
    test::writeFile(dir / "rec.credentials",
                    "username=" + server.user() + "\npassword=" + test::SambaServer::kPassword);
    ::chmod((dir / "rec.credentials").c_str(), 0600);
    start(2, 1, 1);
    control().m_stDevInfo.RecFileSaveLocation = server.url("calls/office");
    // Watched from aside, with a bound well under one network timeout.
    auto returns = [](const std::function<void()>& work) { return test::returnsWithin(work, 5s); };
    server.freeze();
    cycle->OnBnClickedRecbutton();
    cycle->OnBnClickedRecbutton(); // its delivery now waits for the server
    std::this_thread::sleep_for(300ms);
    control().m_stDevInfo.RecFileSaveLocation = server.url("calls/other");
    EXPECT_TRUE(returns([&] {
        cycle->OnBnClickedRecbutton();
        cycle->OnBnClickedRecbutton();
    }));
    EXPECT_EQ(recState(), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(returns([&] { cycle->OnOk(); }));
    EXPECT_EQ(view.windowsEnded, 1);
    // What is still to go, each with its call record.
    EXPECT_EQ(test::recordingsIn(save() + "/outbox").size(), 2u);
    EXPECT_EQ(files(save() + "/outbox").size(), 4u);

    // The next start takes both to the folder now chosen, once each.
    server.thaw();
    restart();
    test::writeFile(dir / "rec.ini", test::recCondIni(2, 1, 1, 3600) +
                                         "[RecFileInfo]\r\nRecFileSaveLocation=" +
                                         server.url("calls/other") + "\r\n");
    startWithIni();
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!files(save() + "/outbox").empty() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(files(save() + "/outbox").empty());
    EXPECT_EQ(test::recordingsIn(server.sharePath("other")).size(), 2u);
    for (const fs::path& wav : test::recordingsIn(server.sharePath("other")))
        EXPECT_EQ(recordOf(wav).startedBy, "button");
    EXPECT_FALSE(fs::exists(server.sharePath("office")) &&
                 !files(server.sharePath("office")).empty());
}

TEST_F(RecordingCycleTest, AShareAddressWithAPasswordIsRefusedAndThePasswordShownNowhere) {
    test::writeFile(
        dir / "rec.ini",
        test::recCondIni(2, 1, 1, 3600) +
            "[RecFileInfo]\r\nRecFileSaveLocation=smb://rec:hunter2@127.0.0.1/calls\r\n");
    startWithIni();
    ASSERT_EQ(control().m_stDevInfo.RecFileSaveLocation, "smb://rec:hunter2@127.0.0.1/calls");
    cycle->OnBnClickedRecbutton();
    const std::string workFile = control().RecFilePath;
    cycle->OnBnClickedRecbutton();
    EXPECT_EQ(recState(), 0);
    EXPECT_TRUE(fs::exists(workFile)); // not saved, not lost
    EXPECT_NE(log().find("smb://rec:***@127.0.0.1/calls"), std::string::npos);
    EXPECT_EQ(log().find("hunter2"), std::string::npos);
    EXPECT_EQ(view.status.find("hunter2"), std::string::npos);
    const std::string wholeBlock = test::readFile("/dev/shm" + shmName);
    EXPECT_EQ(wholeBlock.find("hunter2"), std::string::npos);
    for (const std::string& box : boxes.shown())
        EXPECT_EQ(box.find("hunter2"), std::string::npos);
}

TEST_F(RecordingCycleTest, CredentialsOthersCanReadAreRefusedAndTheRecordingStays) {
    test::writeFile(dir / "rec.credentials", "username=rec\npassword=hunter2\n");
    ::chmod((dir / "rec.credentials").c_str(), 0644);
    start(2, 1, 1);
    control().m_stDevInfo.RecFileSaveLocation = "//127.0.0.1/calls/office";
    cycle->OnBnClickedRecbutton();
    const std::string workFile = control().RecFilePath;
    cycle->OnBnClickedRecbutton();
    EXPECT_EQ(recState(), 0);
    EXPECT_TRUE(fs::exists(workFile));
    ASSERT_FALSE(boxes.shown().empty());
    EXPECT_NE(boxes.shown().back().find("保存に失敗しました"), std::string::npos);
    EXPECT_NE(log().find("rec.credentials は他のユーザーから読めるため使用しません。"),
              std::string::npos);
    EXPECT_EQ(log().find("hunter2"), std::string::npos);
    EXPECT_EQ(block.text(shm::StatusMessage).find("hunter2"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The status record in the save folder

namespace {

std::time_t isoSeconds(const std::string& text) {
    const auto t = archive::parseIsoTime(text);
    EXPECT_TRUE(t) << "no time: " << text;
    return t.value_or(0);
}

std::string todayText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char out[16];
    std::strftime(out, sizeof out, "%Y-%m-%d", &local);
    return out;
}

} // namespace

// The record says what the recorder knows: at start, at each beat, and at once when something
// that matters changes (a recording begins, is saved); nothing is written while nothing changed
// between beats. Hosts ask when it was last written and whether it could be.
TEST_F(RecordingCycleTest, TheStatusRecordSaysWhatTheRecorderKnowsAtStartEachBeatAndEachChange) {
    test::writeFile(dir / "rec.ini",
                    test::recCondIni(0, 10, 1, 3600) + "[Status]\r\nHeartbeatSec=7\r\n");
    const std::time_t before = std::time(nullptr);
    startWithIni();
    EXPECT_EQ(port.interval(msg::ID_TIMER_STATUS), 7s);
    archive::RecorderStatus s = statusWhen([](const auto& r) { return r.seq >= 1; });
    EXPECT_EQ(s.seq, 1u);
    EXPECT_EQ(s.pc, archive::thisPcName());
    EXPECT_EQ(s.serial, recSerialText(block.text(shm::DeviceName), block.text(shm::SerialNumber)));
    EXPECT_EQ(s.extension, "00000");
    EXPECT_EQ(s.device, block.text(shm::DeviceName));
    EXPECT_FALSE(s.device.empty());
    EXPECT_EQ(s.version, TELQ_VERSION);
    EXPECT_GE(isoSeconds(s.started), before);
    EXPECT_LE(isoSeconds(s.started), isoSeconds(s.time));
    EXPECT_LE(isoSeconds(s.time), std::time(nullptr));
    EXPECT_EQ(s.heartbeatSec, 7);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.recState, 0);
    EXPECT_EQ(s.mode, 0);
    EXPECT_TRUE(s.adapter);
    EXPECT_EQ(s.soundServer, "FakeAudio");
    EXPECT_EQ(s.lastVoiceFar, "");
    EXPECT_EQ(s.lastVoiceNear, "");
    EXPECT_EQ(s.today, todayText());
    EXPECT_EQ(s.callsToday, 0);
    EXPECT_EQ(s.lastCall, "");
    EXPECT_EQ(s.outboxCount, 0);
    EXPECT_GT(s.workFreeBytes, 0);
    EXPECT_GT(s.saveFreeBytes, 0);
    EXPECT_EQ(s.diskLevel, "enough");
    EXPECT_GT(s.minutesLeft, 0);
    EXPECT_FALSE(s.lastSaveFailed);
    EXPECT_EQ(s.lastError, "");
    EXPECT_GE(hostAsks(msg::CMD_TELQ_StatusWrittenCMD), 0);
    EXPECT_LE(hostAsks(msg::CMD_TELQ_StatusWrittenCMD), 1);
    EXPECT_EQ(hostAsks(msg::CMD_TELQ_StatusErrorCMD), 0);

    // Nothing changed: nothing written until the beat, which brings the voice heard meanwhile.
    cycle->OnMessage(msg::WM_TIMER, 12345, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(statusWhen([](const auto&) { return true; }).seq, 1u);
    const std::int64_t heard = (std::time(nullptr) - 3) * 1000 + 250;
    fake->setLastVoice(1, heard);
    ASSERT_TRUE(port.fire(msg::ID_TIMER_STATUS));
    s = statusWhen([](const auto& r) { return r.seq == 2; });
    EXPECT_EQ(s.lastVoiceFar, "");
    EXPECT_EQ(s.lastVoiceNear, archive::isoLocalTime(heard / 1000, 250));
    EXPECT_EQ(s.started, statusWhen([](const auto&) { return true; }).started);

    // A call: each step at once, without a beat.
    voice();
    s = statusWhen([](const auto& r) { return r.recState == 1; });
    EXPECT_EQ(s.seq, 3u);
    ASSERT_TRUE(port.fire(msg::ID_TIMER_AUTOSTART));
    waitForCapture();
    ASSERT_TRUE(port.fire(50010)); // the look at the recording thread
    statusWhen([](const auto& r) { return r.recState == 2; });
    silence();
    ASSERT_TRUE(port.fire(msg::ID_TIMER_SILENCE));
    const std::string saved = fs::path(block.text(shm::SavedFilePath)).filename();
    ASSERT_FALSE(saved.empty());
    s = statusWhen([&](const auto& r) { return r.lastCall == saved && r.recState == 0; });
    EXPECT_EQ(s.callsToday, 1);
    EXPECT_GE(isoSeconds(s.lastCallTime), before);
    EXPECT_FALSE(s.lastSaveFailed);
    EXPECT_EQ(s.heartbeatSec, 7);
    EXPECT_EQ(hostAsks(msg::CMD_TELQ_StatusErrorCMD), 0);
}

// Each way of ending writes a last record that says the recorder is not running; a removed
// adapter is said at once, while its box is still up, and in the last record.
TEST_F(RecordingCycleTest, EveryEndingWritesALastStatusRecordThatSaysSo) {
    struct Case {
        const char* name;
        std::function<void()> end;
        bool adapter;
    } cases[] = {
        {"end button", [&] { cycle->OnOk(); }, true},
        {"host stop", [&] { command(msg::CMD_TELQ_StopCMD); }, true},
        {"session end", [&] { cycle->OnSessionEnd(); }, true},
        {"adapter removed",
         [&] {
             bool saidAtOnce = false;
             boxes.setNestedLoop([&](const std::string& text) {
                 if (text.find("TELQデバイスが取り外されました") == std::string::npos)
                     return;
                 const auto s = statusWhen([](const auto& r) { return !r.adapter; });
                 saidAtOnce = s.running && s.device.empty();
             });
             ASSERT_TRUE(fake->injectRemoval());
             port.pump();
             EXPECT_TRUE(saidAtOnce);
             boxes.setNestedLoop({});
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(statusPath()); // the last run's
        start(2, 1, 1);
        const std::uint64_t first = statusWhen([](const auto& r) { return r.seq >= 1; }).seq;
        c.end();
        ASSERT_TRUE(cycle->ended());
        const auto s = statusWhen([](const auto& r) { return !r.running; });
        EXPECT_GT(s.seq, first);
        EXPECT_EQ(s.recState, 0);
        EXPECT_EQ(s.adapter, c.adapter);
        restart();
        EXPECT_FALSE(statusWhen([](const auto&) { return true; }).running) << "it stays";
    }
}

// A save that fails is in the record at once (while its box still waits for the user), with the
// log's text as the last error; the next save that works clears the failure, not the error.
TEST_F(RecordingCycleTest, AFailedSaveIsInTheStatusRecordAtOnceWithTheLogsText) {
    start(2, 1, 1);
    cycle->OnBnClickedRecbutton();
    ASSERT_EQ(recState(), 2);
    // The recording's name taken by a folder: its copy cannot be put there.
    fs::create_directories(save() + "/" + fs::path(control().RecFilePath).filename().string());
    bool saidAtOnce = false;
    boxes.setNestedLoop([&](const std::string& text) {
        if (text.find("音声ファイルの保存に失敗しました") == 0)
            saidAtOnce = statusWhen([](const auto& r) { return r.lastSaveFailed; }).recState == 0;
    });
    cycle->OnBnClickedRecbutton();
    EXPECT_TRUE(saidAtOnce);
    archive::RecorderStatus s = statusWhen([](const auto& r) { return r.lastSaveFailed; });
    EXPECT_EQ(s.lastError.rfind(" 音声ファイルの保存に失敗しました。", 0), 0u) << s.lastError;
    EXPECT_TRUE(logged(s.lastError));
    EXPECT_EQ(s.lastCall, "");
    EXPECT_EQ(s.callsToday, 0);

    boxes.setNestedLoop({});
    std::this_thread::sleep_for(1100ms); // the next recording's name is a second later
    cycle->OnBnClickedRecbutton();
    cycle->OnBnClickedRecbutton();
    const std::string saved = fs::path(block.text(shm::SavedFilePath)).filename();
    s = statusWhen([&](const auto& r) { return r.lastCall == saved; });
    EXPECT_FALSE(s.lastSaveFailed);
    EXPECT_EQ(s.lastError.rfind(" 音声ファイルの保存に失敗しました。", 0), 0u);
    EXPECT_EQ(s.callsToday, 1);
}

// Today's calls are counted from the records saved today by this PC, in the save folder and in
// the outbox, once each, also those of an earlier run; another PC's, yesterday's and another
// serial's are not. A memo's rename leaves the count as it is.
TEST_F(RecordingCycleTest, TodaysCallsInTheStatusRecordAreThisPcsSavedRecordsOfToday) {
    start(2, 1, 1);
    const std::string serial =
        recSerialText(block.text(shm::DeviceName), block.text(shm::SerialNumber));
    restart();
    const std::time_t now = std::time(nullptr);
    std::tm midnight{};
    ::localtime_r(&now, &midnight);
    midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
    const std::time_t today = std::mktime(&midnight);
    int second = 0;
    auto call = [&](const std::string& folder, const std::string& callSerial, std::time_t day,
                    const std::string& pc, std::int64_t far, std::int64_t near,
                    const std::string& recordName = {}) {
        const std::time_t start = day + ++second;
        std::tm t{};
        ::localtime_r(&start, &t);
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &t);
        const std::string name = callSerial + "-" + stamp + "_" + stamp + "_0_0__STEREO_.wav";
        fs::create_directories(folder);
        test::writeFile(folder + "/" + name, "RIFF");
        archive::CallRecord r;
        r.file = name;
        r.pc = pc;
        r.far = {{0, far}};
        r.near = {{0, near}};
        r.talkFarMs = far;
        r.talkNearMs = near;
        EXPECT_EQ(
            archive::writeCallRecord(
                folder + "/" + (recordName.empty() ? archive::recordNameFor(name) : recordName), r),
            0);
        return name;
    };
    const std::string me = archive::thisPcName();
    call(save(), serial, today, me, 1000, 2000);
    call(save(), serial, today, "another-pc", 50000, 50000);
    call(save(), serial, today - 86400, me, 70000, 70000);
    call(save(), serial == "12345" ? "54321" : "12345", today, me, 90000, 90000);
    // Saved into the save folder at the start: once it is a local folder again.
    const std::string waited = call(save() + "/outbox", serial, today, me, 300, 400);
    // Staged for the share: only its record waits.
    const std::string staged = call(dir / "elsewhere", serial, today, me, 5, 6, "staged.json");
    fs::rename(dir / "elsewhere/staged.json",
               save() + "/outbox/." + archive::recordNameFor(staged));

    start(2, 1, 1);
    archive::RecorderStatus s = statusWhen([](const auto& r) { return r.callsToday >= 3; });
    EXPECT_EQ(s.callsToday, 3);
    EXPECT_EQ(s.talkFarMsToday, 1000 + 300 + 5);
    EXPECT_EQ(s.talkNearMsToday, 2000 + 400 + 6);
    EXPECT_EQ(s.outboxCount, 0);
    EXPECT_EQ(s.outboxOldest, "");
    EXPECT_EQ(s.lastCall, waited);

    cycle->OnBnClickedRecbutton();
    cycle->OnBnClickedRecbutton();
    s = statusWhen([](const auto& r) { return r.callsToday == 4; });
    EXPECT_EQ(s.talkFarMsToday, 1305);
    view.memo = "田中様";
    cycle->OnBnClickedEntry();
    ASSERT_FALSE(view.memoEnabled);
    ASSERT_TRUE(port.fire(msg::ID_TIMER_STATUS));
    const std::uint64_t seq = s.seq;
    s = statusWhen([&](const auto& r) { return r.seq > seq; });
    EXPECT_EQ(s.callsToday, 4);
    EXPECT_NE(s.lastCall.find("田中様"), std::string::npos) << s.lastCall;
    EXPECT_TRUE(fs::exists(save() + "/" + s.lastCall)) << s.lastCall;
}

// A record that cannot be written is said in the log once, however many beats fail, and once
// again when it can be written again; the hosts are told why meanwhile.
TEST_F(RecordingCycleTest, AStatusRecordThatCannotBeWrittenIsLoggedOnceAndAgainWhenItCanBe) {
    start(2, 1, 1);
    statusWhen([](const auto& r) { return r.seq >= 1; });
    const std::string recorders = save() + "/.telq/recorders";
    fs::remove_all(recorders);
    test::writeFile(recorders, "not a folder");
    const std::string failed = "状態ファイルを保存先に書き込めません。";
    for (int beat = 0; beat < 3; ++beat) {
        ASSERT_TRUE(port.fire(msg::ID_TIMER_STATUS));
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (hostAsks(msg::CMD_TELQ_StatusErrorCMD) != ENOTDIR &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(hostAsks(msg::CMD_TELQ_StatusErrorCMD), ENOTDIR);
        port.pump();
    }
    std::this_thread::sleep_for(200ms);
    port.pump();
    EXPECT_EQ(loggedTimes(failed), 1u) << log();
    EXPECT_GE(hostAsks(msg::CMD_TELQ_StatusWrittenCMD), 0); // the first one's age

    fs::remove(recorders);
    ASSERT_TRUE(port.fire(msg::ID_TIMER_STATUS));
    const auto s = statusWhen([](const auto& r) { return r.lastError.find("状態ファイル") == 0; });
    EXPECT_EQ(s.lastError.rfind(failed + "次の間隔で再び書き込みます：" + recorders + "/", 0), 0u)
        << s.lastError;
    EXPECT_EQ(hostAsks(msg::CMD_TELQ_StatusErrorCMD), 0);
    EXPECT_EQ(hostAsks(msg::CMD_TELQ_StatusWrittenCMD), 0);
    for (int beat = 0; beat < 2; ++beat) {
        ASSERT_TRUE(port.fire(msg::ID_TIMER_STATUS));
        std::this_thread::sleep_for(100ms);
        port.pump();
    }
    EXPECT_EQ(loggedTimes("状態ファイルを保存先に書き込めるようになりました：" + statusPath()), 1u)
        << log();
    EXPECT_EQ(loggedTimes(failed), 1u);
}

// A heartbeat outside what a reader takes is said in the log and replaced.
TEST_F(RecordingCycleTest, AHeartbeatOutsideASecondToADayIsLoggedAndReplaced) {
    const struct {
        const char* value;
        int used;
    } cases[] = {{"0", 60}, {"-5", 60}, {"100000", 86400}, {"86400", 86400}, {"1", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        test::writeFile(dir / "rec.ini", test::recCondIni(2, 1, 1, 3600) +
                                             "[Status]\r\nHeartbeatSec=" + c.value + "\r\n");
        fs::remove(statusPath()); // the last run's
        startWithIni();
        EXPECT_EQ(port.interval(msg::ID_TIMER_STATUS), std::chrono::seconds(c.used));
        EXPECT_EQ(statusWhen([](const auto& r) { return r.seq >= 1; }).heartbeatSec, c.used);
        EXPECT_EQ(logged("状態ファイルの間隔の設定値(HeartbeatSec=" + std::string(c.value) +
                         ")が不正です。" + std::to_string(c.used) + " 秒ごとに書き込みます。"),
                  std::to_string(c.used) != c.value);
        restart();
    }
}

// A start-up without the adapter still says so in a record (while its box is up), and that the
// recorder did not stay.
TEST_F(RecordingCycleTest, AStartWithoutTheAdapterIsInTheStatusRecord) {
    devices.capture.clear();
    test::writeFile(dir / "rec.ini", test::recCondIni(0, 1, 1, 3600));
    RecorderEnv env = test::recorderEnv(dir, boxes, save(), shmName, devices, events);
    cycle = std::make_unique<RecordingCycle>(std::move(env), view, port);
    port.cycle = cycle.get();
    fs::create_directories(save());
    bool saidAtOnce = false;
    boxes.setNestedLoop([&](const std::string& text) {
        if (text.find("TELQデバイスが接続されていません") == 0)
            saidAtOnce = statusWhen([](const auto& r) { return r.seq >= 1; }).running;
    });
    EXPECT_FALSE(cycle->OnInitDialog());
    EXPECT_TRUE(saidAtOnce);
    const auto s = statusWhen([](const auto& r) { return !r.running; });
    EXPECT_FALSE(s.adapter);
    EXPECT_EQ(s.device, "");
    EXPECT_EQ(s.lastError, "TELQデバイスが接続されていません。\r\n接続後再度起動してください。");
}

// On a share the record goes through the delivery's client into folders it makes there; a share
// that stops answering holds up neither a beat nor a recording, is logged once, and the record
// follows when it answers again.
TEST_F(RecordingCycleTest, AStatusRecordOnAShareThatStopsAnsweringHoldsUpNothing) {
    if (std::string why = test::SambaServer::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    test::SambaServer server;
    test::writeFile(dir / "rec.credentials",
                    "username=" + server.user() + "\npassword=" + test::SambaServer::kPassword);
    ::chmod((dir / "rec.credentials").c_str(), 0600);
    test::writeFile(dir / "rec.ini", test::recCondIni(2, 1, 1, 3600) +
                                         "[RecFileInfo]\r\nRecFileSaveLocation=" +
                                         server.url("calls/office") + "\r\n");
    startWithIni();
    const std::string onShare = statusPath(server.sharePath("office"));
    archive::RecorderStatus s = statusWhen([](const auto& r) { return r.seq >= 1; }, onShare);
    EXPECT_EQ(s.saveFreeBytes, -1);
    EXPECT_GT(s.workFreeBytes, 0);

    server.freeze();
    auto returns = [](const std::function<void()>& work) { return test::returnsWithin(work, 2s); };
    EXPECT_TRUE(returns([&] { port.fire(msg::ID_TIMER_STATUS); }));
    EXPECT_TRUE(returns([&] {
        cycle->OnBnClickedRecbutton();
        cycle->OnBnClickedRecbutton();
    }));
    EXPECT_EQ(recState(), 0);
    ASSERT_EQ(test::recordingsIn(save() + "/outbox").size(), 1u);
    const fs::path waiting = test::recordingsIn(save() + "/outbox")[0];
    const std::uint64_t waitingBytes = fs::file_size(waiting);
    EXPECT_TRUE(returns([&] { port.fire(msg::ID_TIMER_STATUS); }));
    const std::string failed = "状態ファイルを保存先に書き込めません。";
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (loggedTimes(failed) == 0 && std::chrono::steady_clock::now() < limit) {
        port.pump();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(loggedTimes(failed), 1u);
    EXPECT_NE(hostAsks(msg::CMD_TELQ_StatusErrorCMD), 0);

    server.thaw();
    // The first record the share takes may still show the call waiting.
    s = statusWhen([](const auto& r) { return r.seq > 1; }, onShare);
    if (s.outboxCount == 1) {
        EXPECT_EQ(s.outboxBytes, waitingBytes);
        EXPECT_EQ(isoSeconds(s.outboxOldest),
                  archive::startTime(*archive::parseRecordingName(waiting.filename().string())));
    }
    port.fire(msg::ID_TIMER_STATUS);
    s = statusWhen([](const auto& r) { return r.outboxCount == 0 && !r.lastCall.empty(); },
                   onShare);
    EXPECT_FALSE(s.lastSaveFailed);
    EXPECT_EQ(loggedTimes(failed), 1u);
    EXPECT_EQ(loggedTimes("状態ファイルを保存先に書き込めるようになりました：" +
                          server.url("calls/office/.telq/recorders/") +
                          archive::statusFileName(archive::thisPcName())),
              1u)
        << log();
}
