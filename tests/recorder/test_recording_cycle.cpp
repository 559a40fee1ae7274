// The recording cycle without a window and without an audio line: a view that records what it is
// told, a message port whose timers fire when the test says so, the fake device library, and a
// recording routine that writes a work file of the length the test chooses.
#include "core/Encoding.h"
#include "core/RecorderMessages.h"
#include "mock/FakeTelqLib.h"
#include "mock/ScriptedMessageBox.h"
#include "recorder/RecordingCycle.h"
#include "support/SambaServer.h"
#include "support/TableDeviceList.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"

#include <atomic>
#include <deque>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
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
    int windowsEnded = 0;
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
    bool runLauncher(Launcher which) override { return launcher(which); }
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

    void operator()(CTELQcontrol& c) {
        ++runs;
        if (failStart)
            return; // as a capture that could not open: no file, no flag
        c.MakeRecFileName(c.RecFilePath);
        c.m_stWFEX.wFormatTag = 1;
        c.m_stWFEX.nChannels = 2;
        c.m_stWFEX.nSamplesPerSec = 8000;
        c.m_stWFEX.nAvgBytesPerSec = 32000;
        c.m_stWFEX.nBlockAlign = 4;
        c.m_stWFEX.wBitsPerSample = 16;
        test::writeFile(c.RecFilePath, std::string(46, '\0'));
        c.m_bRecording = 1;
        c.m_pShareMem.set(shm::RecState, 2);
        while (c.m_bRecording)
            std::this_thread::sleep_for(2ms);
        const auto data = test::wavBytes(test::samples(seconds * 32000u));
        test::writeFile(c.RecFilePath, std::string(data.begin(), data.end()));
        c.m_stckData.cksize = seconds * 32000u;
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

    std::string save() const { return dir / "TELQ"; }
    std::string work() const { return dir / "TELQ/rectmp"; }

    void SetUp() override {
        ::setenv("HOME", dir.path().c_str(), 1);
        devices.capture = {{"Microphone (TEL-Q Audio)"}};
        devices.playback = {{"Speakers (TEL-Q Audio)"}};
        freshDevice();
        events.port = &port;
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
        test::writeFile(dir / "rec.ini", "[DevInfoRecCond]\r\nRecMode=" + std::to_string(mode) +
                                             "\r\nRecTimesMin=" + std::to_string(timesMin) +
                                             "\r\nRecTimesMax=" + std::to_string(timesMax) +
                                             "\r\nRecStopInterval=" + std::to_string(stopInterval) +
                                             "\r\n");
        RecorderEnv env;
        env.messageBox = &boxes;
        env.iniPath = dir / "rec.ini";
        env.logFolder = dir / "log";
        env.workRoot = save();
        env.workFolder = work();
        env.shmName = shmName;
        env.devices = &devices;
        env.notifySink = &events;
        env.exitProcess = [](int) { FAIL() << "the process would end"; };
        env.recordingRoutine = [this](CTELQcontrol& c) { capture(c); };
        cycle = std::make_unique<RecordingCycle>(std::move(env), view, port);
        port.cycle = cycle.get();
        ASSERT_TRUE(cycle->OnInitDialog()) << (boxes.shown().empty() ? "" : boxes.shown().back());
    }

    CTELQcontrol& control() { return *cycle->pControl(); }
    const SharedBlock& block() { return control().m_pShareMem; }
    int recState() { return block().get(shm::RecState); }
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
    void waitForCapture() {
        port.waitUntil([&] { return recState() == 2; }, 2ms);
    }
    std::string log() { return enc::fromCp932(test::readFile(control().log().path())); }
    bool logged(const std::string& line) {
        return log().find("Mes = " + line + " No = ") != std::string::npos;
    }
    std::vector<fs::path> files(const std::string& folder) {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(folder))
            if (e.is_regular_file())
                out.push_back(e.path());
        return out;
    }
};

} // namespace

TEST_F(RecordingCycleTest, VoiceStartsARecordingAndTheSilenceTimerEndsAndSavesIt) {
    start(0, /*stopInterval*/ 10, /*timesMin*/ 1);
    voiceStartsARecording();
    EXPECT_EQ(block().get(shm::VoiceDetState), 2);
    EXPECT_TRUE(port.timerRunning(msg::ID_TIMER_MAXTIME));
    EXPECT_FALSE(view.launchersEnabled);
    EXPECT_EQ(view.status, "録音中");

    silence();
    ASSERT_TRUE(port.timerRunning(msg::ID_TIMER_SILENCE));
    ASSERT_TRUE(port.fire(msg::ID_TIMER_SILENCE)); // posts the host variant of the stop
    EXPECT_EQ(recState(), 0);
    const std::string saved = block().text(shm::SavedFilePath);
    EXPECT_EQ(fs::path(saved).parent_path(), save());
    EXPECT_EQ(fs::path(saved).filename(), block().text(shm::targetFileName));
    EXPECT_EQ(test::readFile(saved).size(), 46u + 5 * 32000);
    EXPECT_TRUE(files(work()).empty());
    EXPECT_EQ(block().text(shm::StatusMessage), " 音声ファイル(" + saved + ")を保存しました。 ");
    EXPECT_EQ(view.status, block().text(shm::StatusMessage));
    EXPECT_FALSE(view.memoEnabled); // memos are for recordings the record button ended
    EXPECT_TRUE(view.launchersEnabled);
    EXPECT_EQ(control().m_bAutoRecEnable, 1);
    EXPECT_TRUE(logged("自動録音停止メッセージ送信：PostMessage CMD_TELQ_RecStopCMD"));
    EXPECT_TRUE(logged("録音停止要求メッセージ受信処理終了：CMD_TELQ_RecStopCMD"));
}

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
    const std::string saved = block().text(shm::SavedFilePath);
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_EQ(view.recButtonText, "開始");
    EXPECT_FALSE(view.recIcon);
    ASSERT_TRUE(view.memoEnabled);

    view.memo = "お客様A";
    cycle->OnBnClickedEntry();
    EXPECT_TRUE(fs::exists(saved.substr(0, saved.size() - 4) + "お客様A.wav"));
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_FALSE(view.memoEnabled);
}

TEST_F(RecordingCycleTest, RecordingsShorterThanTheMinimumAreDiscarded) {
    start(2, 1, /*timesMin*/ 10);
    capture.seconds = 9;
    cycle->OnBnClickedRecbutton();
    const std::string workFile = control().RecFilePath;
    cycle->OnBnClickedRecbutton();
    EXPECT_EQ(block().text(shm::StatusMessage),
              " 過小録音(9秒）(" + workFile + ")ファイルを破棄しました。 ");
    EXPECT_FALSE(fs::exists(workFile));
    EXPECT_TRUE(files(save()).empty());
    EXPECT_FALSE(view.memoEnabled);
}

TEST_F(RecordingCycleTest, HostCommandsStartAndStopAndASecondStartIsRefused) {
    start(2, 1, 1);
    command(msg::CMD_TELQ_RecStopCMD);
    EXPECT_EQ(block().text(shm::StatusMessage), " 録音停止受信しました。録音中ではありません。 ");

    command(msg::CMD_TELQ_RecStartCMD);
    waitForCapture();
    command(msg::CMD_TELQ_RecStartCMD);
    EXPECT_EQ(block().text(shm::StatusMessage), "録音中のため、録音開始要求を無視しました。 ");
    EXPECT_EQ(capture.runs, 1);

    command(msg::CMD_TELQ_RecStopCMD);
    EXPECT_EQ(recState(), 0);
    EXPECT_TRUE(fs::exists(block().text(shm::SavedFilePath)));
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
        EXPECT_TRUE(fs::exists(block().text(shm::SavedFilePath))) << mode;
        EXPECT_TRUE(logged("最大録音時間経過。"));
        // Only a recording the record button ended takes a memo.
        EXPECT_EQ(view.memoEnabled, mode != 0) << mode;
        cycle.reset();
        ::shm_unlink(shmName.c_str());
        view = FakeView{};
        freshDevice();
    }
}

TEST_F(RecordingCycleTest, AFailedSaveKeepsTheWorkFileAndReturnsToRest) {
    start(2, 1, 1);
    block().setText(shm::RecFileSaveLocation, dir / "gone", SharedBlock::Write::ClearFirst);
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
    EXPECT_EQ(block().text(shm::StatusMessage), "プロセス終了しました。");
    EXPECT_FALSE(fake->initialised());
    EXPECT_FALSE(cycle->abandonedRecording());
}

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
    block().setText(shm::RecFileSaveLocation, share, SharedBlock::Write::ClearFirst);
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
    const std::string name = block().text(shm::targetFileName);
    const std::string url = share + "/" + name;
    EXPECT_EQ(block().text(shm::SavedFilePath), url);
    EXPECT_EQ(block().text(shm::StatusMessage),
              " 音声ファイル(" + url + ")を送信します。（送信待ち 1 件） ");
    EXPECT_TRUE(files(work()).empty());
    EXPECT_TRUE(view.memoEnabled);
    EXPECT_TRUE(boxes.shown().empty());

    ASSERT_TRUE(pumpUntil([&] { return view.status.find("を保存しました") != std::string::npos; }))
        << view.status;
    EXPECT_EQ(view.status, " 音声ファイル(" + url + ")を保存しました。 ");
    EXPECT_EQ(test::readFile(server.sharePath("office/" + name)).size(), 46u + 5 * 32000);
    EXPECT_TRUE(files(save() + "/outbox").empty());
    EXPECT_TRUE(logged(view.status));

    view.memo = "お客様A";
    cycle->OnBnClickedEntry();
    EXPECT_FALSE(view.memoEnabled);
    const std::string renamed = name.substr(0, name.size() - 4) + "お客様A.wav";
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(server.sharePath("office/" + renamed)); }));
    EXPECT_FALSE(fs::exists(server.sharePath("office/" + name)));
    ASSERT_TRUE(
        pumpUntil([&] { return view.status.find("名前を変更しました") != std::string::npos; }));
}

TEST_F(RecordingCycleTest, CredentialsOthersCanReadAreRefusedAndTheRecordingStays) {
    test::writeFile(dir / "rec.credentials", "username=rec\npassword=hunter2\n");
    ::chmod((dir / "rec.credentials").c_str(), 0644);
    start(2, 1, 1);
    block().setText(shm::RecFileSaveLocation, "//127.0.0.1/calls/office",
                    SharedBlock::Write::ClearFirst);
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
    EXPECT_EQ(block().text(shm::StatusMessage).find("hunter2"), std::string::npos);
}
