// The device page's test recording and test playback on the virtual line adapter (a real audio
// server), with the device library's fake for the volumes, the receive line and removal.
#include "platform/RuntimeDir.h"
#include "platform/audio/PulseDevices.h"
#include "tests/settings/SettingsFixture.h"

#include <QTest>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

using namespace telq;
using namespace telq::test;
using Page = CTELQPropSetDevInfo;

extern char** environ;

namespace {

// Runs `step`; one that has not returned after `limit` hangs for good, and the test program
// ends with the failure instead of waiting forever.
void returnsWithin(std::chrono::seconds limit, const char* what,
                   const std::function<void()>& step) {
    std::atomic<bool> returned{false};
    std::thread watchdog([&] {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!returned && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        if (!returned) {
            std::fprintf(stderr, "Failure: %s never returned\n", what);
            std::_Exit(1);
        }
    });
    step();
    returned = true;
    watchdog.join();
}

// The recordings in `folder` (not the test recording's mark beside them).
std::vector<fs::path> wavsIn(const std::string& folder) {
    std::vector<fs::path> out;
    for (const fs::path& p : filesIn(folder))
        if (p.extension() == ".wav")
            out.push_back(p);
    std::sort(out.begin(), out.end());
    return out;
}

std::string todaysLogName() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char name[64];
    std::snprintf(name, sizeof name, "TELQ-%d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return name;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class LineSettingsTest : public SettingsTest {
protected:
    std::unique_ptr<audio::PulseDeviceList> devices;
    audio::DeviceList& deviceList() override { return *devices; }

    void SetUp() override {
        // The audio server stays the one the adapter runs on.
        if (!std::getenv("PULSE_SERVER"))
            if (auto rt = platform::runtimeDir())
                ::setenv("PULSE_SERVER", ("unix:" + *rt + "/pulse/native").c_str(), 1);
        SettingsTest::SetUp();
        devices = std::make_unique<audio::PulseDeviceList>();
        if (devices->numDevices(audio::DeviceKind::Capture) == 0)
            GTEST_SKIP() << "no PulseAudio server with the virtual line adapter";
    }

    QPushButton* button(int id) { return item<QPushButton>(id); }
    bool sheetButtonsEnabled() {
        return sheet->button(CTELQPropSheetSetting::IDOK)->isEnabled() &&
               sheet->button(CTELQPropSheetSetting::IDCANCEL)->isEnabled();
    }
    std::vector<fs::path> files(const std::string& folder) { return test::filesIn(folder); }

    // Starts a test recording and checks the page's state while it runs.
    void startTestRecording() {
        button(Page::IDC_TESTREC)->click();
        // The capture writer reports the recording state a moment after the capture started.
        ASSERT_TRUE(pumpUntil([&] { return block().get(shm::RecState) == 2; }))
            << (boxes.shown().empty() ? "" : boxes.shown().back());
        EXPECT_EQ(block().get(shm::RecMode), 2);
        EXPECT_EQ(text(Page::IDC_TESTREC), "停止");
        EXPECT_FALSE(button(Page::IDC_TESTREC)->isEnabled()); // the first 3 s
        EXPECT_FALSE(button(Page::IDC_TESTPLAY)->isEnabled());
        EXPECT_FALSE(sheet->button(CTELQPropSheetSetting::IDOK)->isEnabled());
        EXPECT_FALSE(sheet->button(CTELQPropSheetSetting::IDCANCEL)->isEnabled());
        EXPECT_FALSE(sheet->button(CTELQPropSheetSetting::ID_APPLY_NOW)->isEnabled());
    }
    // Waits for the stop button and stops the test recording; the test file's path.
    std::string stopTestRecording() {
        EXPECT_TRUE(pumpUntil([&] { return button(Page::IDC_TESTREC)->isEnabled(); }));
        EXPECT_EQ(block().get(shm::RecMode), 2);
        button(Page::IDC_TESTREC)->click();
        EXPECT_EQ(block().get(shm::RecState), 0);
        return page().m_strTestFile;
    }
};

TEST_F(LineSettingsTest, AHostStartDuringATestRecordingIsRefusedAndAStopLeavesItRunning) {
    start("[DevInfoRecCond]\r\nRecMode=2\r\nRecTimesMin=1\r\n");
    openSheet();
    startTestRecording();
    auto& messages = window->messages();
    // One capture per control object: a second one would destroy the running one.
    EXPECT_EQ(messages.send(msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_RecStartCMD), 0);
    EXPECT_EQ(block().text(shm::StatusMessage), "録音中のため、録音開始要求を無視しました。 ");
    EXPECT_EQ(messages.send(msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_RecStopCMD), 0);
    pumpFor(300ms);
    EXPECT_EQ(block().get(shm::RecState), 2);
    EXPECT_EQ(control().m_bRecording, 1);
    const std::string file = stopTestRecording();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_GT(fs::file_size(file), 46u);
}

TEST_F(LineSettingsTest, ATestRecordingStaysInTheWorkFolderAndTheNextOneReplacesIt) {
    start("[DevInfoRecCond]\r\nRecMode=0\r\n");
    openSheet();
    const auto saved = files(save());
    startTestRecording();
    const std::string first = stopTestRecording();

    ASSERT_TRUE(fs::exists(first));
    EXPECT_EQ(fs::path(first).parent_path(), work());
    const std::string name = fs::path(first).filename();
    ASSERT_NE(name.find("__STEREO_.wav"), std::string::npos) << name;
    EXPECT_EQ(block().text(shm::targetFileName),
              name.substr(0, name.find("__STEREO_.wav")) + "__STEREO.wav");
    EXPECT_EQ(block().text(shm::StatusMessage), " 音声ファイル(" + first + ")を保存しました。 ");
    EXPECT_EQ(block().get(shm::RecMode), 0); // back after the test
    EXPECT_EQ(block().get(shm::VoiceDetState), -1);
    EXPECT_EQ(files(save()), saved);
    // About three seconds of line, nothing cut from its end (no trim outside mode 0).
    EXPECT_GE(fs::file_size(first), 46u + 2 * 32000);
    EXPECT_EQ(text(Page::IDC_TESTREC), "試聴録音");
    EXPECT_TRUE(button(Page::IDC_TESTREC)->isEnabled());
    EXPECT_TRUE(button(Page::IDC_TESTPLAY)->isEnabled());
    EXPECT_TRUE(sheetButtonsEnabled());
    EXPECT_TRUE(logged("試聴録音停止"));

    startTestRecording();
    EXPECT_FALSE(fs::exists(first)); // deleted before the next one starts
    const std::string second = stopTestRecording();
    EXPECT_TRUE(fs::exists(second));
    EXPECT_NE(second, first);

    // Closing the sheet deletes the last test file.
    clickCancel();
    EXPECT_FALSE(sheet->isVisible());
    sheet.reset();
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(files(work()).empty());
}

// The recorder hears of each test recording as it ends, when it began and how long it is: its
// ledger notes it as no call.
TEST_F(LineSettingsTest, EachTestRecordingThatEndsIsToldToTheRecorderWithItsStartAndLength) {
    start("[DevInfoRecCond]\r\nRecMode=0\r\n");
    std::vector<std::pair<std::time_t, std::uint32_t>> told;
    control().testRecordingEnded = [&](std::time_t began, std::uint32_t seconds) {
        told.emplace_back(began, seconds);
    };
    openSheet();
    for (int i = 0; i < 2; ++i) {
        const std::time_t before = std::time(nullptr);
        startTestRecording();
        const std::string file = stopTestRecording();
        const std::time_t after = std::time(nullptr);
        ASSERT_EQ(told.size(), static_cast<std::size_t>(i + 1));
        EXPECT_GE(told.back().first, before);
        EXPECT_LE(told.back().first, after);
        // The seconds the file holds (its first three at least: the stop waits for them).
        EXPECT_GE(told.back().second, 3u);
        EXPECT_EQ(told.back().second, (fs::file_size(file) - 46) / 32000);
    }
    clickCancel();
    sheet.reset();
    EXPECT_EQ(told.size(), 2u);
}

TEST_F(LineSettingsTest, ATestRecordingIsMarkedBeforeItsFirstByteAndTheMarkGoesWithTheSheet) {
    start("[DevInfoRecCond]\r\nRecMode=0\r\n");
    openSheet();
    const std::string marker = work() + "/.test-recording";
    startTestRecording();
    // While it records, the mark names the file being written.
    const auto recording = wavsIn(work());
    ASSERT_EQ(recording.size(), 1u);
    EXPECT_EQ(readFile(marker), recording.front().filename().string());
    const std::string file = stopTestRecording();
    EXPECT_EQ(readFile(marker), fs::path(file).filename().string());
    EXPECT_TRUE(control().m_strRecNameMarker.empty()); // the recorder's own recordings are calls
    clickCancel();
    sheet.reset();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(file));

    // A test recording an earlier run left behind (killed while the sheet was open) goes with
    // the next test recording, instead of losing its mark and becoming a call.
    const std::string left = work() + "/00000-20261214090000_20261214090000_0_0__STEREO_.wav";
    writeFile(left, std::string(46 + 64000, '\0'));
    writeFile(marker, fs::path(left).filename().string());
    openSheet();
    startTestRecording();
    EXPECT_FALSE(fs::exists(left));
    stopTestRecording();
}

namespace {

// The test recording of TheRecorderNeverDeliversATestRecordingCutOffByAKill, run in a process of
// its own so that it can be killed: its folder goes to the file named by the variable.
constexpr const char* kKilledChildVariable = "TELQ_TEST_KILLED_CHILD";

} // namespace

TEST_F(LineSettingsTest, KilledChildRecordsATest) {
    const char* report = std::getenv(kKilledChildVariable);
    if (!report)
        GTEST_SKIP() << "the killed process of TheRecorderNeverDeliversATestRecordingCutOffByAKill";
    start("[DevInfoRecCond]\r\nRecMode=2\r\nRecTimesMin=1\r\n");
    openSheet();
    startTestRecording();
    pumpFor(2500ms); // more than the minimum length: a call this long would be saved
    writeFile(std::string(report) + ".partial", dir.path().string());
    fs::rename(std::string(report) + ".partial", report);
    pumpFor(60s);
    FAIL() << "never killed";
}

TEST_F(LineSettingsTest, TheRecorderNeverDeliversATestRecordingCutOffByAKill) {
    const std::string report = dir / "child-dir";
    ::setenv(kKilledChildVariable, report.c_str(), 1);
    std::string exe = fs::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=LineSettingsTest.KilledChildRecordsATest";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    ::unsetenv(kKilledChildVariable);
    const bool ready = pumpUntil([&] { return fs::exists(report); }, 60s);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::shm_unlink(("/telq-settings-test-" + std::to_string(child)).c_str());
    ASSERT_TRUE(ready) << "the child never recorded";
    const fs::path childDir = readFile(report);
    const std::string childWork = childDir / "home/TELQ/rectmp";
    const auto cutOff = wavsIn(childWork);
    ASSERT_EQ(cutOff.size(), 1u);
    ASSERT_GE(fs::file_size(cutOff.front()), 46u + 32000);

    // The real recorder starts with that home, as after a logout or a crash.
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "rec-run");
    fs::permissions(dir / "rec-run", fs::perms::owner_all, fs::perm_options::replace);
    const std::string recorder = dir / "bin/telq-recorder";
    fs::copy_file(TELQ_RECORDER_BIN, recorder);
    writeFile(dir / "bin/telq-recorder.ini", "[DevInfoRecCond]\r\nRecMode=2\r\nRecTimesMin=1\r\n");
    std::vector<std::string> env = {"HOME=" + (childDir / "home").string(),
                                    "QT_QPA_PLATFORM=offscreen",
                                    "XDG_RUNTIME_DIR=" + (dir / "rec-run")};
    for (const char* keep : {"PATH", "PULSE_SERVER", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG"})
        if (const char* v = std::getenv(keep))
            env.push_back(std::string(keep) + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char* recArgv[] = {const_cast<char*>(recorder.c_str()), nullptr};
    ::shm_unlink("/CasaLumina");
    pid_t rec = -1;
    ASSERT_EQ(::posix_spawn(&rec, recorder.c_str(), nullptr, nullptr, recArgv, envp.data()), 0);
    // Its host channel opens once its start-up, the delivery of what it found included, is done.
    const bool up = pumpUntil([&] { return fs::exists(dir / "rec-run/telq-recorder.sock"); }, 60s);
    ::kill(rec, SIGTERM);
    ::waitpid(rec, nullptr, 0);
    EXPECT_TRUE(up);
    // No call delivered: the save folder holds no recording, the test recording stays marked.
    EXPECT_TRUE(wavsIn(childDir / "home/TELQ").empty());
    EXPECT_EQ(wavsIn(childWork), cutOff);
    const std::string log = enc::fromCp932(readFile(dir / "bin/log/" + todaysLogName()));
    EXPECT_EQ(log.find("前回終了時に作業フォルダに残った録音"), std::string::npos) << log;
    fs::remove_all(childDir);
}

class RemovalTest : public LineSettingsTest,
                    public ::testing::WithParamInterface<std::chrono::milliseconds> {};

// Also with the removal's box left up long enough for the capture to end under it: the page's
// look at the capture thread must not finish the recording there as a failed start.
INSTANTIATE_TEST_SUITE_P(BoxUpFor, RemovalTest, ::testing::Values(0ms, 1500ms));

TEST_P(RemovalTest, RemovingTheDeviceDuringATestRecordingFinishesItAndClosesTheSheet) {
    start();
    openSheet();
    startTestRecording();
    pumpFor(500ms);
    boxes.readFor = GetParam();
    ASSERT_TRUE(fake->injectRemoval());
    ASSERT_TRUE(pumpUntil([&] { return !sheet->isVisible(); }));
    EXPECT_TRUE(page().m_bDeviceRemoved);
    EXPECT_EQ(sheet->result(), QDialog::Rejected);
    EXPECT_EQ(boxes.shown(), std::vector<std::string>{
                                 "TELQデバイスが取り外されました。接続後再度起動してください。"});
    EXPECT_EQ(block().get(shm::RecState), 0);
    const std::string file = page().m_strTestFile;
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(logged("試聴録音停止"));
    EXPECT_TRUE(logged("試聴録音終了処理。"));
    sheet.reset();
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(LineSettingsTest, ACaptureThatCannotStartReturnsThePageToRest) {
    start("[DevInfoRecCond]\r\nRecMode=1\r\n");
    openSheet();
    fs::remove_all(work()); // the work file cannot be created
    button(Page::IDC_TESTREC)->click();
    EXPECT_EQ(boxes.shown().back(), "試聴録音を開始できませんでした。");
    EXPECT_EQ(block().get(shm::RecState), 0);
    EXPECT_EQ(block().get(shm::RecMode), 1);
    EXPECT_EQ(control().m_bRecording, 0);
    EXPECT_EQ(text(Page::IDC_TESTREC), "試聴録音");
    EXPECT_TRUE(button(Page::IDC_TESTREC)->isEnabled());
    EXPECT_FALSE(button(Page::IDC_TESTPLAY)->isEnabled());
    EXPECT_TRUE(sheetButtonsEnabled());
}

TEST_F(LineSettingsTest, StopClickedWhileAnEndedPlaybackNotifiesThePageStartsNothing) {
    start();
    openSheet();
    startTestRecording();
    stopTestRecording();
    button(Page::IDC_TESTPLAY)->click();
    // Nothing is pumped: the playback ends by itself, its thread lowers the flag and then waits
    // for the page to take its finished notice, with "停止" still on the button.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (log().find("試聴再生終了メッセージ送信") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(log().find("試聴再生終了メッセージ送信"), std::string::npos);
    EXPECT_EQ(control().PlayingFlag, 0);
    ASSERT_EQ(text(Page::IDC_TESTPLAY), "停止");
    ASSERT_TRUE(button(Page::IDC_TESTPLAY)->isEnabled());

    returnsWithin(20s, "the click on 停止", [&] { button(Page::IDC_TESTPLAY)->click(); });
    ASSERT_TRUE(pumpUntil([&] { return logged("Exit 試聴再生スレッド"); }));
    ASSERT_TRUE(pumpUntil([&] {
        return text(Page::IDC_TESTPLAY) == "試聴再生" && button(Page::IDC_TESTPLAY)->isEnabled();
    }));
    pumpFor(300ms);
    EXPECT_TRUE(logged("試聴再生停止"));
    EXPECT_EQ(count(log(), "Mes = start 試聴再生スレッド No ="), 1u);
    EXPECT_EQ(count(log(), "Mes = Exit 試聴再生スレッド No ="), 1u);
    EXPECT_EQ(control().PlayingFlag, 0);
    EXPECT_EQ(fake->recvLine(), 0);
    EXPECT_TRUE(sheetButtonsEnabled());
}

TEST_F(LineSettingsTest, ATestPlaybackSwitchesTheLineAndRestoresThePageAtItsEndOrStop) {
    start();
    openSheet();
    startTestRecording();
    const std::string file = stopTestRecording();
    auto atRest = [&] {
        return text(Page::IDC_TESTPLAY) == "試聴再生" && button(Page::IDC_TESTPLAY)->isEnabled();
    };

    // Played to its end.
    button(Page::IDC_TESTPLAY)->click();
    EXPECT_EQ(fake->recvLine(), 1);
    EXPECT_EQ(control().PlayingFlag, 1);
    EXPECT_EQ(text(Page::IDC_TESTPLAY), "停止");
    EXPECT_TRUE(button(Page::IDC_TESTPLAY)->isEnabled());
    EXPECT_FALSE(button(Page::IDC_TESTREC)->isEnabled());
    EXPECT_FALSE(sheet->button(CTELQPropSheetSetting::IDOK)->isEnabled());
    ASSERT_TRUE(pumpUntil(atRest));
    EXPECT_EQ(fake->recvLine(), 0);
    EXPECT_EQ(control().PlayingFlag, 0);
    EXPECT_TRUE(control().PlayFilePath.empty());
    EXPECT_TRUE(button(Page::IDC_TESTREC)->isEnabled());
    EXPECT_TRUE(sheetButtonsEnabled());
    EXPECT_TRUE(logged("試聴再生終了"));

    // Stopped halfway: the engine ends at the next block, the thread's notice restores the page.
    button(Page::IDC_TESTPLAY)->click();
    pumpFor(300ms);
    button(Page::IDC_TESTPLAY)->click();
    EXPECT_NE(control().PlayingFlag, 1);
    EXPECT_FALSE(button(Page::IDC_TESTPLAY)->isEnabled()); // stopping
    EXPECT_EQ(fake->recvLine(), 0);
    ASSERT_TRUE(pumpUntil(atRest));
    EXPECT_TRUE(sheetButtonsEnabled());
    EXPECT_TRUE(logged("試聴再生停止処理開始"));
    EXPECT_TRUE(fs::exists(file));

    // Removed while playing: the sheet closes and the playback ends with it.
    button(Page::IDC_TESTPLAY)->click();
    pumpFor(300ms);
    ASSERT_TRUE(fake->injectRemoval());
    ASSERT_TRUE(pumpUntil([&] { return !sheet->isVisible(); }));
    EXPECT_EQ(fake->recvLine(), 0);
    sheet.reset();
    EXPECT_EQ(control().PlayingFlag, 0);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(logged("Exit 試聴再生スレッド"));
    auto shown = boxes.shown();
    EXPECT_EQ(shown.size(), 1u) << shown.back(); // the removal's only
}

} // namespace
