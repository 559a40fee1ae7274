// The player window with real widgets (offscreen), real playback on the virtual line adapter and
// the device library's fake, which holds the receive line and the volumes.
#include "PlayRig.h"
#include "core/Encoding.h"
#include "core/RecorderMessages.h"
#include "mainwindow/QVRTELQRecorderDlg.h"
#include "mock/FakeTelqLib.h"
#include "mock/ScriptedMessageBox.h"
#include "platform/RuntimeDir.h"
#include "platform/audio/PulseDevices.h"
#include "player/PlayerFileDialog.h"
#include "player/PlayerLauncher.h"
#include "player/TELQPlayerDlg.h"
#include "support/QtPump.h"

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <sys/file.h>
#include <sys/mman.h>

using namespace telq;
using namespace telq::test;
using telqlib::FakeTelqLib;
namespace fs = std::filesystem;

namespace {

// Answers with a path, or stays open (a nested loop, as a modal dialog) until cancelled.
class ScriptedFileDialog : public PlayerFileDialog {
public:
    // No value stands for a dialog the user cancelled.
    std::optional<QString> answer;
    bool stayOpen = false;
    bool open = false, cancelled = false;
    // What the window passed in last, kept for the tests to compare.
    QString folder, filter;
    std::optional<QString> choose(QWidget*, const QString& f, const QString& fl) override {
        folder = f;
        filter = fl;
        if (!stayOpen)
            return answer;
        open = true;
        // The nested loop keeps handling events, so timers and device notices still arrive while
        // choose() has not returned. Only cancel() ends it, and the result is then the same as for
        // a cancelled dialog.
        QEventLoop loop;
        loop_ = &loop;
        loop.exec();
        loop_ = nullptr;
        open = false;
        return std::nullopt;
    }
    // The call is recorded even when no dialog is open; loop_ is set only while choose() is
    // waiting, so quit() never reaches a loop that is gone.
    void cancel() override {
        cancelled = true;
        if (loop_)
            loop_->quit();
    }

private:
    QEventLoop* loop_ = nullptr;
};

// The line lock of the audio tests: playback must not mix with another test's sound.
class LineLock {
public:
    // Blocks until any other holder of the lock file lets go. Without a runtime folder, or if the
    // lock file cannot be opened, the test goes on without the lock.
    LineLock() {
        if (auto dir = platform::runtimeDir()) {
            std::string lockDir = *dir + "/telq-virtual-line";
            ::mkdir(lockDir.c_str(), 0700);
            fd_ = ::open((lockDir + "/line.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd_ >= 0)
                ::flock(fd_, LOCK_EX);
        }
    }
    // Closing the only descriptor also releases the lock.
    ~LineLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    int fd_ = -1;
};

// Runs the window on a real playback control, with the fake library in the place of the device and
// scripted answers in the place of the file dialog. Each test calls open() itself, so it can
// change the settings first.
class PlayerWindowTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the line stays locked until the other members are
    // gone.
    LineLock line;
    audio::PulseDeviceList devices;
    std::unique_ptr<PlayRig> rig;
    // Not owned here. It points into the backend handed to telqlib and must not be used after
    // TearDown replaces that backend.
    FakeTelqLib* fake = nullptr;
    ScriptedFileDialog files;
    std::unique_ptr<CTELQPlayerDlg> window;

    void SetUp() override {
        // A skip here leaves rig and window empty; TearDown still runs and resetting empty
        // pointers does no harm.
        if (devices.numDevices(audio::DeviceKind::Playback) == 0)
            GTEST_SKIP() << "no PulseAudio server with the virtual line adapter";
        auto backend = std::make_unique<FakeTelqLib>();
        fake = backend.get();
        telqlib::setBackend(std::move(backend));
        // Device notices go to the application's own queue, the way by which an injected removal
        // reaches the window.
        ASSERT_EQ(TELQ_Init(&ui::DeviceNotificationQueue::instance(), 0, msg::WM_DEVICE_NOTIFY,
                            "TEL-Q Audio", "S1"),
                  0);
        ASSERT_EQ(TELQ_DevRemDetect(0), 0);
        rig = std::make_unique<PlayRig>(&devices);
        // Receive and send get different levels, 40 and 60, so a mix-up of the two sliders shows.
        // ExchangeDevInfo with 1 puts the settings into the control.
        DevInfo info = defaultDevInfo();
        info.RecFileSaveLocation = rig->dir / "save";
        info.PlayVolDevRecv = 40;
        info.PlayVolDevSend = 60;
        fs::create_directories(info.RecFileSaveLocation);
        rig->control.ExchangeDevInfo(1, info);
    }
    // The window holds a pointer to the rig's control, so it goes first, then the rig, and the
    // library backend last.
    void TearDown() override {
        window.reset();
        rig.reset();
        telqlib::setBackend(nullptr);
    }
    std::string ini() const { return rig->dir / "rec.ini"; }

    // The control and the settings must be in place before OnInitDialog, which fills the window
    // from them. The settings are copied here, so a test that changes them has to do it before
    // this call.
    void open() {
        window = std::make_unique<CTELQPlayerDlg>(nullptr, ini(), files);
        window->m_pControl = &rig->control;
        window->m_DevInfo = rig->control.m_stDevInfo;
        window->OnInitDialog();
        window->show();
    }
    QWidget* item(int id) { return window->control(id); }
    bool enabled(int id) { return item(id)->isEnabled(); }
    // The id must be that of a push button, as the cast is unchecked. Clicking a disabled button
    // does nothing in Qt, so a wrong button state shows up as a missing effect.
    void click(int id) { static_cast<QPushButton*>(item(id))->click(); }
    // Writes a file of the given length at 32000 bytes a second, so 0.5 makes 16000 bytes, and
    // picks it through the window's own button. The answer stays set for later clicks.
    std::string chooseFile(double seconds) {
        const std::string path = rig->dir / "save/call.wav";
        writeBytes(path, wavBytes(Bytes(static_cast<std::size_t>(32000 * seconds), 0x11)));
        files.answer = QString::fromStdString(path);
        click(CTELQPlayerDlg::IDC_SELECT_FILE);
        return path;
    }
    // The log is CP932 and is converted before the search. The text around the line makes the
    // match cover the whole message, not just a part of it. The log belongs to the rig, so it
    // spans several windows in one test.
    bool logged(const std::string& line) {
        return enc::fromCp932(readFile(rig->control.log().path()))
                   .find("Mes = " + line + " No = ") != std::string::npos;
    }
    // Buttons Play, Stop, "...", "戻る".
    std::array<bool, 4> buttons() {
        return {enabled(CTELQPlayerDlg::IDC_PLAY), enabled(CTELQPlayerDlg::IDC_STOP),
                enabled(CTELQPlayerDlg::IDC_SELECT_FILE), enabled(CTELQPlayerDlg::IDOK)};
    }
};

using Buttons = std::array<bool, 4>;

TEST_F(PlayerWindowTest, OpensWithItsControlsAndTheSaveFolder) {
    open();
    EXPECT_EQ(window->windowTitle(), "再生画面");
    // Stop, and also Play, are off: a folder without ".wav" in its name is no file to play.
    EXPECT_EQ(buttons(), (Buttons{false, false, true, true}));
    EXPECT_EQ(static_cast<QLineEdit*>(item(CTELQPlayerDlg::IDC_PLAY_FILE))->text().toStdString(),
              rig->dir / "save");
    EXPECT_FALSE(enabled(CTELQPlayerDlg::IDC_PLAY_FILE));
    EXPECT_EQ(static_cast<QLabel*>(item(CTELQPlayerDlg::IDC_VOL_RECV_TEXT))->text(), "40");
    EXPECT_EQ(static_cast<QLabel*>(item(CTELQPlayerDlg::IDC_VOL_SEND_TEXT))->text(), "60");
    EXPECT_EQ(item(CTELQPlayerDlg::IDC_PLAY)->accessibleName(), "再生");
    EXPECT_EQ(item(CTELQPlayerDlg::IDC_STOP)->accessibleName(), "停止");
    EXPECT_EQ(item(CTELQPlayerDlg::IDC_VOL_RECV)->accessibleName(), "受話");
    EXPECT_EQ(item(CTELQPlayerDlg::IDC_VOL_SEND)->accessibleName(), "送話");
    EXPECT_FALSE(item(CTELQPlayerDlg::IDC_PLAY_STATUS)->isVisible());
    // Opening sets no volume on the device.
    EXPECT_TRUE(fake->calls().size() == 2u); // TELQ_Init, TELQ_DevRemDetect

    // Only a name with ".wav" (lower case) can be played.
    files.answer = QString::fromStdString(rig->dir / "save/CALL.WAV");
    click(CTELQPlayerDlg::IDC_SELECT_FILE);
    EXPECT_EQ(files.folder.toStdString(), rig->dir / "save");
    EXPECT_EQ(files.filter, "Audio Files (*.wav)");
    EXPECT_FALSE(enabled(CTELQPlayerDlg::IDC_PLAY));
    chooseFile(0.5);
    EXPECT_TRUE(enabled(CTELQPlayerDlg::IDC_PLAY));
    // An upper-case name chosen after a playable one disables Play again.
    files.answer = QString::fromStdString(rig->dir / "save/CALL.WAV");
    click(CTELQPlayerDlg::IDC_SELECT_FILE);
    EXPECT_FALSE(enabled(CTELQPlayerDlg::IDC_PLAY));
    // TELQ_SCREENSHOT_DIR=<folder> keeps a picture of the window (for the documentation).
    if (const char* shots = std::getenv("TELQ_SCREENSHOT_DIR"))
        window->grab().save(QString::fromUtf8(shots) + "/player.png");
}

TEST_F(PlayerWindowTest, PlaysWithTheLineOnThePlaybackSideAndRestoresIt) {
    open();
    chooseFile(1.5);
    click(CTELQPlayerDlg::IDC_PLAY);
    // 1 is the playback side of the receive line and 0 the telephone side, as the log texts below
    // show.
    EXPECT_EQ(fake->recvLine(), 1);
    // Checked without pumping events, so the click itself must switch the line and the buttons.
    EXPECT_EQ(buttons(), (Buttons{false, true, false, false}));
    EXPECT_EQ(rig->control.PlayingFlag, 1);
    // Play coming back on is the sign that the window has handled the end message; the checks
    // after it rely on that.
    ASSERT_TRUE(pumpUntil([&] { return enabled(CTELQPlayerDlg::IDC_PLAY); }));
    EXPECT_EQ(buttons(), (Buttons{true, false, true, true}));
    EXPECT_EQ(fake->recvLine(), 0);
    EXPECT_EQ(rig->control.PlayingFlag, 0);
    EXPECT_TRUE(rig->control.PlayFilePath.empty());
    EXPECT_EQ(rig->mesText(), " ::再生スレッド終了しました。");
    EXPECT_TRUE(logged("受話ライン切替 PLAY側"));
    EXPECT_TRUE(logged("再生終了メッセージ受信"));
    EXPECT_TRUE(logged("受話ライン切替 TEL側"));
    // The thread may still be finishing after its end message has been handled, so this is waited
    // for separately.
    EXPECT_TRUE(pumpUntil([&] { return !window->playbackRunning(); }));
}

TEST_F(PlayerWindowTest, StopSwitchesTheLineBackAtOnceAndTheWindowReturnsToIdle) {
    open();
    // With ten seconds of sound, a return to idle within five can only come from the stop.
    chooseFile(10);
    click(CTELQPlayerDlg::IDC_PLAY);
    // Lets the playback get under way, with buffers queued, before the stop.
    pumpFor(1500ms);
    click(CTELQPlayerDlg::IDC_STOP);
    // No events are pumped after the click: the line goes back at once, while Play waits for the
    // playback to end.
    EXPECT_EQ(fake->recvLine(), 0);
    EXPECT_FALSE(enabled(CTELQPlayerDlg::IDC_STOP));
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil([&] { return enabled(CTELQPlayerDlg::IDC_PLAY); }));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    EXPECT_EQ(buttons(), (Buttons{true, false, true, true}));
}

TEST_F(PlayerWindowTest, AFileCutWhileItPlaysEndsThePlaybackAndTheWindowReturnsToIdle) {
    open();
    const std::string path = chooseFile(8);
    click(CTELQPlayerDlg::IDC_PLAY);
    pumpFor(300ms);
    // 100 bytes leave the 46-byte header and 54 bytes of data, far short of the next block. The
    // same file is cut in place while the playback has it open.
    ASSERT_EQ(::truncate(path.c_str(), 100), 0); // another program shortens the file
    ASSERT_TRUE(pumpUntil([&] { return enabled(CTELQPlayerDlg::IDC_PLAY); }));
    EXPECT_EQ(buttons(), (Buttons{true, false, true, true}));
    EXPECT_EQ(fake->recvLine(), 0);
    EXPECT_EQ(rig->control.PlayingFlag, 0);
    EXPECT_TRUE(logged("::WAVE ファイルの読み込みに失敗しました。 (" + path + ")"));
    EXPECT_TRUE(logged("再生終了メッセージ受信"));
}

TEST_F(PlayerWindowTest, ASaveFolderOnAShareOpensTheFileDialogInTheOutboxOrTheWorkFolder) {
    const std::string work = rig->dir / "TELQ/rectmp";
    const std::string outbox = rig->dir / "TELQ/outbox";
    // Both folders exist from the start, so it is a waiting file and not the mere presence of the
    // outbox that decides the folder.
    fs::create_directories(work);
    fs::create_directories(outbox);
    rig->control.m_pShareMem.setText(shm::WorkFolder, work, SharedBlock::Write::ClearFirst);
    DevInfo info = rig->control.m_stDevInfo;
    // Unescaped this reads \\server\calls\office, a network path that is no local folder here.
    info.RecFileSaveLocation = "\\\\server\\calls\\office";
    rig->control.ExchangeDevInfo(1, info);
    open();
    // The order matters: the file written in the second round stays. First the outbox is empty and
    // the work folder is offered, then it holds a recording and is offered itself.
    for (bool waiting : {false, true}) {
        if (waiting)
            writeBytes(outbox + "/call.wav", wavBytes(Bytes(3200, 0x11)));
        // No answer, as if cancelled; only the folder passed to the dialog is of interest.
        files.answer.reset();
        click(CTELQPlayerDlg::IDC_SELECT_FILE);
        EXPECT_EQ(files.folder.toStdString(), waiting ? outbox : work);
    }
}

TEST_F(PlayerWindowTest, AFolderNamedLikeAWavFileCannotBePlayed) {
    const std::string folder = rig->dir / "save/box.wav";
    fs::create_directories(folder);
    DevInfo info = rig->control.m_stDevInfo;
    // The save folder is the window's first path, and this one ends in ".wav", so Play is enabled
    // without a file having been chosen.
    info.RecFileSaveLocation = folder;
    rig->control.ExchangeDevInfo(1, info);
    open();
    EXPECT_TRUE(enabled(CTELQPlayerDlg::IDC_PLAY));
    click(CTELQPlayerDlg::IDC_PLAY);
    ASSERT_TRUE(pumpUntil([&] { return enabled(CTELQPlayerDlg::IDC_PLAY); }));
    // The name passed the button's test but the open fails, so the user gets a box and the line
    // ends on the telephone side.
    EXPECT_EQ(rig->boxes.shown().back(), "再生ファイルが開けませんでした。");
    EXPECT_EQ(fake->recvLine(), 0);
}

TEST_F(PlayerWindowTest, SlidersActOnTheDeviceAndOnlyBackSavesThem) {
    open();
    // Drops the calls made while setting up and opening, so the first one left is the slider's.
    fake->clearCalls();
    static_cast<QSlider*>(item(CTELQPlayerDlg::IDC_VOL_RECV))->setValue(70);
    ASSERT_FALSE(fake->calls().empty());
    const auto set = fake->calls().front();
    EXPECT_EQ(set.function, FakeTelqLib::Function::SetDevPlayVolume);
    // The new receive level 70 goes out together with the send level, which stays at 60.
    EXPECT_EQ(set.args, (std::vector<std::int64_t>{1, 0, 70, 60, 0}));
    EXPECT_EQ(fake->devPlayVolume().recv, 70);
    EXPECT_EQ(static_cast<QLabel*>(item(CTELQPlayerDlg::IDC_VOL_RECV_TEXT))->text(), "70");

    // Esc: the device keeps the level, the settings do not.
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());
    // The ini file is written only on a save, so its absence proves that none took place.
    EXPECT_FALSE(fs::exists(ini()));
    EXPECT_EQ(rig->control.m_stDevInfo.PlayVolDevRecv, 40);

    // A new window on the same control starts from the settings, 40 and 60, and not from the 70
    // the device still has.
    open();
    static_cast<QSlider*>(item(CTELQPlayerDlg::IDC_VOL_SEND))->setValue(25);
    click(CTELQPlayerDlg::IDOK);
    EXPECT_FALSE(window->isVisible());
    DevInfo saved;
    ReadWriteDevInfo(0, saved, ini());
    // 40 shows that the level from the abandoned window did not slip into this save; only the send
    // slider was moved here.
    EXPECT_EQ(saved.PlayVolDevRecv, 40);
    EXPECT_EQ(saved.PlayVolDevSend, 25);
    EXPECT_EQ(saved.PlayVolDevMaster, 40);
    // The running control has to get the new levels too, not just the ini file, or the next window
    // would open with the old ones.
    EXPECT_EQ(rig->control.m_stDevInfo.PlayVolDevSend, 25);
    EXPECT_EQ(rig->control.m_stDevInfo.PlayVolDevMaster, 40);
}

TEST_F(PlayerWindowTest, EscDuringAPlaybackStopsItFirst) {
    open();
    chooseFile(10);
    click(CTELQPlayerDlg::IDC_PLAY);
    pumpFor(800ms);
    const auto pressed = std::chrono::steady_clock::now();
    // The key is handled before this returns and nothing is pumped afterwards, so closing the
    // window must itself stop the playback and wait for it. About nine seconds of sound were left,
    // so the limit of five rules out a natural end.
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->playbackRunning());
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 5s);
    EXPECT_EQ(rig->control.PlayingFlag, 0);
    EXPECT_EQ(rig->control.hWO, nullptr);
    EXPECT_EQ(fake->recvLine(), 0);
    EXPECT_FALSE(fs::exists(ini()));
}

TEST_F(PlayerWindowTest, DeviceRemovalClosesTheWindowAlsoFromTheFileDialogOrAPlayback) {
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant == 0 ? "file dialog open" : "playing");
        open();
        if (variant == 0) {
            files.stayOpen = true;
            // The timer is set before the click because the click does not return while the dialog
            // is open. It fires inside the dialog's nested loop.
            QTimer::singleShot(200ms, [&] { fake->injectRemoval(); });
            // Returns only once the window has cancelled the dialog; without that the test would
            // hang here.
            click(CTELQPlayerDlg::IDC_SELECT_FILE);
            EXPECT_TRUE(files.cancelled);
            // The next round needs the dialog to answer at once again, for chooseFile.
            files.stayOpen = false;
        } else {
            chooseFile(10);
            click(CTELQPlayerDlg::IDC_PLAY);
            pumpFor(800ms);
            ASSERT_TRUE(fake->injectRemoval());
        }
        ASSERT_TRUE(pumpUntil([&] { return !window->isVisible(); }));
        // The flag tells a removal from an ordinary close, which can also end with Rejected.
        EXPECT_EQ(window->m_bDeviceRemoved, 1);
        EXPECT_EQ(window->result(), QDialog::Rejected);
        EXPECT_FALSE(window->playbackRunning());
        EXPECT_EQ(rig->boxes.shown().back(),
                  "TELQデバイスが取り外されました。接続後再度起動してください。");
        EXPECT_TRUE(logged("再生画面閉じる：OnOK。"));
        EXPECT_FALSE(fs::exists(ini()));
        EXPECT_EQ(fake->recvLine(), 0);
        // The old window is gone before the next round builds its own.
        window.reset();
    }
    // Looked for once after both rounds, in the log they share.
    EXPECT_TRUE(logged("再生終了処理。"));
}

// The opener: the player runs modally over the main window; a removal while it is open makes
// runPlayerWindow return true and the main window end the application.
TEST(PlayerLauncher, DeviceRemovalWhileThePlayerIsOpenReturnsTrue) {
    // Taken before XDG_RUNTIME_DIR is changed below: the lock file lives in the real runtime
    // folder, where the other tests look for it. The server address is worked out before the
    // change for the same reason.
    LineLock line;
    test::TempDir dir;
    if (!std::getenv("PULSE_SERVER"))
        if (auto rt = platform::runtimeDir())
            ::setenv("PULSE_SERVER", ("unix:" + *rt + "/pulse/native").c_str(), 1);
    audio::PulseDeviceList devices;
    if (devices.numDevices(audio::DeviceKind::Capture) == 0)
        GTEST_SKIP() << "no PulseAudio server with the virtual line adapter";
    fs::create_directories(dir / "run");
    // A runtime folder has to be accessible to its owner only.
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    fs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    auto backend = std::make_unique<FakeTelqLib>();
    FakeTelqLib* fake = backend.get();
    telqlib::setBackend(std::move(backend));

    ScriptedMessageBox boxes;
    RecorderEnv env;
    env.messageBox = &boxes;
    env.iniPath = dir / "rec.ini";
    env.logFolder = dir / "log";
    env.workRoot = dir / "home/TELQ";
    env.workFolder = dir / "home/TELQ/rectmp";
    // The process id keeps test runs at the same time from sharing one block.
    env.shmName = "/telq-player-test-" + std::to_string(::getpid());
    env.devices = &devices;
    env.notifySink = &ui::DeviceNotificationQueue::instance();
    // Ending the application must not end the test process; a call to this fails the test instead.
    env.exitProcess = [](int) { FAIL() << "the process would end"; };
    {
        // The inner scope destroys the main window while the fake backend is still set and before
        // the shared memory name is removed.
        CQVRTELQRecorderDlg main(std::move(env));
        ASSERT_TRUE(main.OnInitDialog());
        main.show();
        // From the calls window: the player opens with the call's file chosen.
        const std::string call = dir / "home/TELQ/CALL__STEREO_.wav";
        QString shownFile;
        bool playable = false;
        // runPlayerWindow blocks in a modal loop, so the checks are queued first and run from
        // within it. reject() then closes the player and lets the call return.
        main.openPlayer = [&](CQVRTELQRecorderDlg& owner) {
            QTimer::singleShot(300ms, [&] {
                auto* player = dynamic_cast<CTELQPlayerDlg*>(QApplication::activeModalWidget());
                ASSERT_NE(player, nullptr);
                shownFile =
                    static_cast<QLineEdit*>(player->control(CTELQPlayerDlg::IDC_PLAY_FILE))->text();
                playable = player->control(CTELQPlayerDlg::IDC_PLAY)->isEnabled();
                player->reject();
            });
            return runPlayerWindow(owner);
        };
        main.openPlayerWith(call);
        EXPECT_EQ(shownFile.toStdString(), call);
        EXPECT_TRUE(playable);
        // The chosen file counts for one opening only; a later one must not start with it.
        EXPECT_TRUE(main.fileToPlay().empty());

        bool removed = false;
        main.openPlayer = [&](CQVRTELQRecorderDlg& owner) {
            QTimer::singleShot(300ms, [&] {
                EXPECT_NE(dynamic_cast<CTELQPlayerDlg*>(QApplication::activeModalWidget()),
                          nullptr);
                // Automatic recording is off while the player is open.
                EXPECT_EQ(main.pControl()->m_bAutoRecEnable, 0);
                fake->injectRemoval();
            });
            removed = runPlayerWindow(owner);
            return removed;
        };
        // The click blocks until the player has closed and the main window has acted on the
        // result, so both can be checked right after it.
        static_cast<QPushButton*>(main.control(CQVRTELQRecorderDlg::IDC_PLAY))->click();
        EXPECT_TRUE(removed);
        EXPECT_EQ(main.pControl(), nullptr); // the application has ended
    }
    telqlib::setBackend(nullptr);
    ::shm_unlink(("/telq-player-test-" + std::to_string(::getpid())).c_str());
}

} // namespace
