// The main window with real widgets (offscreen), real capture from the virtual line adapter, and
// the device library's fake, which lets a test say when there is voice on the line.
#include "archive/CallEdit.h"
#include "archive/CallRecord.h"
#include "calls/CallsLauncher.h"
#include "calls/CallsWindow.h"
#include "core/Encoding.h"
#include "core/RecorderMessages.h"
#include "mainwindow/QVRTELQRecorderDlg.h"
#include "mock/FakeTelqLib.h"
#include "mock/ScriptedMessageBox.h"
#include "platform/HostChannel.h"
#include "platform/RuntimeDir.h"
#include "platform/audio/PulseDevices.h"
#include "support/QtPump.h"
#include "support/RecorderSetup.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"
#include "ui/MessageLayer.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QSysInfo>
#include <QTableView>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <thread>

using namespace telq;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using telqlib::FakeTelqLib;

namespace {

using test::pumpFor;
using test::pumpUntil;

// The sizes a WAV header claims beside the size the file really has, so a test can tell whether
// the header was brought up to date after the sound was written or cut.
struct WavInfo {
    std::uint32_t riffSize = 0, dataSize = 0;
    std::uintmax_t fileSize = 0;
};

// Expects a 46-byte header: the RIFF size at offset 4, and the data size at offset 42 because the
// format chunk is 18 bytes long. For 64,000 bytes of sound the file has 64,046 bytes and the RIFF
// size is 64,038. A shorter file leaves both header sizes at zero.
WavInfo readWav(const std::string& path) {
    std::string bytes = test::readFile(path);
    WavInfo info;
    info.fileSize = bytes.size();
    if (bytes.size() >= 46) {
        std::memcpy(&info.riffSize, bytes.data() + 4, 4);
        std::memcpy(&info.dataSize, bytes.data() + 42, 4);
    }
    return info;
}

// Runs one recorder window per test in its own temporary home, with scripted message boxes and a
// fake device library. Tests act through clicks, messages and injected voice, then look at the
// shared block, the log and the files. Without an audio server offering the virtual line they are
// skipped.
class MainWindowTest : public ::testing::Test {
protected:
    test::TempDir dir;
    ScriptedMessageBox boxes;
    audio::PulseDeviceList devices;
    // Does not own the fake: freshDevice() takes this pointer and then hands the object over to
    // telqlib, so it must not be used once another backend is set.
    FakeTelqLib* fake = nullptr;
    // The process id keeps test programs running at the same time from sharing one memory block.
    std::string shmName = "/telq-window-test-" + std::to_string(::getpid());
    // Declared last, so that it would be destroyed before the members above that it was started
    // with.
    std::unique_ptr<CQVRTELQRecorderDlg> window;

    std::string save() const { return dir / "home/TELQ"; }
    // Lies inside the default save folder, so by default both are on one file system.
    std::string work() const { return dir / "home/TELQ/rectmp"; }

    // The audio server's address is fixed before XDG_RUNTIME_DIR is redirected. Later tests in the
    // same process find PULSE_SERVER already set and keep it, although the runtime folder then
    // points into an earlier test's temporary directory.
    void SetUp() override {
        // A private runtime folder for the window's host socket; the audio server stays the
        // one the adapter runs on.
        if (!std::getenv("PULSE_SERVER"))
            if (auto rt = platform::runtimeDir())
                ::setenv("PULSE_SERVER", ("unix:" + *rt + "/pulse/native").c_str(), 1);
        fs::create_directories(dir / "run");
        // A runtime directory has to be accessible to its owner alone, so whatever the umask gave
        // is replaced.
        fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        // Skipping here leaves out the test body, but TearDown() still runs, so it has to cope
        // with a window that was never created.
        if (devices.numDevices(audio::DeviceKind::Capture) == 0)
            GTEST_SKIP() << "no PulseAudio server with the virtual line adapter";
        // HOME decides where the default folders go; with this value they are the ones save() and
        // work() name.
        fs::create_directories(dir / "home");
        ::setenv("HOME", (dir / "home").c_str(), 1);
        freshDevice();
    }
    // A device library that has not been started.
    void freshDevice() {
        // The pointer is taken before the move, as the unique_ptr is empty afterwards.
        auto backend = std::make_unique<FakeTelqLib>();
        fake = backend.get();
        telqlib::setBackend(std::move(backend));
    }
    // The window goes first, while the device library it was started on is still in place. The
    // shared memory name is removed last, so the next test begins with a new block.
    void TearDown() override {
        window.reset();
        telqlib::setBackend(nullptr);
        ::shm_unlink(shmName.c_str());
    }

    // Starts the window with these [DevInfoRecCond] settings and any further INI lines.
    void start(int mode, int stopInterval = 1, int timesMin = 1, int timesMax = 3600,
               const std::string& moreIni = "") {
        // Settings are read from this file, so it is written before the window exists. Further
        // lines go at the end and may open a section of their own.
        test::writeFile(dir / "rec.ini",
                        test::recCondIni(mode, stopInterval, timesMin, timesMax) + moreIni);
        RecorderEnv env = test::recorderEnv(dir, boxes, save(), shmName, devices,
                                            ui::DeviceNotificationQueue::instance());
        window = std::make_unique<CQVRTELQRecorderDlg>(std::move(env));
        // If initialisation fails, the last box shown is printed, since its text is the likeliest
        // clue to the cause.
        ASSERT_TRUE(window->OnInitDialog()) << (boxes.shown().empty() ? "" : boxes.shown().back());
        window->show();
    }

    // Must not be called once the control object is gone, as after a device removal or a confirmed
    // close: pControl() is null then. Tests that go that far fetch the log path or the block
    // beforehand.
    CTELQcontrol& control() { return *window->pControl(); }
    // The reference lives as long as the control object. A copy of the block still shows the live
    // state, which the removal tests and the one with a second thread rely on.
    const SharedBlock& block() { return control().m_pShareMem; }
    // The tests meet 0 at rest, 2 while recording and 3 while a stop is still being carried out.
    int recState() { return block().get(shm::RecState); }
    QWidget* item(int id) { return window->control(id); }
    QString status() {
        return static_cast<QLineEdit*>(item(CQVRTELQRecorderDlg::IDC_STATUS))->text();
    }
    // The log is written in code page 932 and is converted, so that it can be compared with the
    // UTF-8 literals here.
    std::string log() { return enc::fromCp932(test::readFile(control().log().path())); }
    // Matches the whole message, since it must be followed directly by the number field. A line
    // that merely begins with the same words does not count.
    bool logged(const std::string& line) {
        return log().find("Mes = " + line + " No = ") != std::string::npos;
    }
    // Runs the button's handler before returning. As with a user's click, a disabled button does
    // nothing.
    void click(int id) { static_cast<QPushButton*>(item(id))->click(); }
    std::vector<fs::path> files(const std::string& folder) { return test::filesIn(folder); }
};

} // namespace

// The automatic modes 0 and 1 lock the record button at rest, as voice starts the recording. A
// mode outside the known ones, here 7, is named in the label and treated as manual, so recording
// stays possible.
TEST_F(MainWindowTest, StartsAtRestShowingTheModeWithTheRecordButtonAsTheModeWants) {
    struct Case {
        int mode;
        const char* label;
        bool recordButton;
    } cases[] = {{0, "自動録音開始-自動録音停止", false},
                 {1, "自動録音開始-手動録音停止", false},
                 {2, "手動録音開始-手動録音停止", true},
                 {7, "録音モード設定値不正(7)：手動録音", true}};
    for (const auto& c : cases) {
        start(c.mode);
        EXPECT_EQ(window->windowTitle(), "MORVA_B001  Ver：01-02");
        EXPECT_EQ(static_cast<QLabel*>(item(CQVRTELQRecorderDlg::IDC_RECMODE))->text(), c.label);
        EXPECT_EQ(item(CQVRTELQRecorderDlg::IDC_RECBUTTON)->isEnabled(), c.recordButton);
        EXPECT_EQ(status(), "初期化処理完了");
        // Memo and entry wait for a recording that can take a memo; right after the start there is
        // none.
        EXPECT_FALSE(item(CQVRTELQRecorderDlg::IDC_MEMO)->isEnabled());
        EXPECT_FALSE(item(CQVRTELQRecorderDlg::IDC_ENTRY)->isEnabled());
        EXPECT_TRUE(item(CQVRTELQRecorderDlg::IDC_PLAY)->isEnabled());
        EXPECT_EQ(recState(), 0);
        // No tray here: the recorder runs on without one, and minimising does not hide it.
        EXPECT_TRUE(boxes.shown().empty());
        EXPECT_FALSE(window->trayIconShown());
        EXPECT_TRUE(logged("通知領域がないため、タスクトレイアイコンなしで動作します。"));
        window->showMinimized();
        QApplication::processEvents();
        EXPECT_TRUE(window->isVisible());
        // Escape and Return would end an ordinary dialog. A recorder must not vanish through a
        // stray key.
        QTest::keyClick(window.get(), Qt::Key_Escape);
        QTest::keyClick(window.get(), Qt::Key_Return);
        EXPECT_TRUE(window->isVisible());
        // Each mode needs a full restart: the old window goes, then its shared memory, then a
        // device library that has not been started takes the place of the used one.
        window.reset();
        ::shm_unlink(shmName.c_str());
        freshDevice();
    }
}

// The full automatic path: voice starts the recording, silence lets the timer run out, and the
// recorder posts itself the stop command. The saved file then has to agree with the shared block,
// the log and its own header.
TEST_F(MainWindowTest, Mode0RecordsOnVoiceAndStopsOnSilenceCuttingIt) {
    start(0, /*stopInterval*/ 1, /*timesMin*/ 1);
    ASSERT_TRUE(fake->injectVoice());
    ASSERT_TRUE(pumpUntil([&] { return recState() == 2; })) << recState();
    EXPECT_EQ(block().get(shm::VoiceDetState), 2);
    // The settings stay locked while a recording depends on them.
    EXPECT_FALSE(item(CQVRTELQRecorderDlg::IDC_SETTING)->isEnabled());
    // Long enough that the call still exceeds the one-second minimum after the closing silence is
    // cut off.
    pumpFor(2500ms);
    ASSERT_TRUE(fake->injectSilence());
    // State 0 alone is not enough to go on, as the checks below read the path of the saved file;
    // both are awaited.
    ASSERT_TRUE(
        pumpUntil([&] { return recState() == 0 && !block().text(shm::SavedFilePath).empty(); }));

    const std::string saved = block().text(shm::SavedFilePath);
    EXPECT_EQ(fs::path(saved).parent_path(), save());
    EXPECT_EQ(fs::path(saved).filename(), block().text(shm::targetFileName));
    EXPECT_NE(saved.find("__STEREO_.wav"), std::string::npos);
    EXPECT_EQ(block().text(shm::StatusMessage), " 音声ファイル(" + saved + ")を保存しました。 ");
    // Nothing may be left behind in the work folder once the call has been saved.
    EXPECT_TRUE(files(work()).empty());
    // The silence that ended the call is cut: one second less than was captured.
    WavInfo wav = readWav(saved);
    // The size of everything captured, before the cut. One second is 32,000 bytes, so with a stop
    // interval of 1 a capture of 128,000 bytes is saved with 96,000, and both header sizes must
    // follow.
    const std::uint32_t captured = control().m_stckData.cksize;
    EXPECT_EQ(wav.dataSize, captured - 32000);
    EXPECT_EQ(wav.fileSize, 46u + wav.dataSize);
    EXPECT_EQ(wav.riffSize, 38u + wav.dataSize);
    // Memos are only for recordings the record button ended.
    EXPECT_FALSE(item(CQVRTELQRecorderDlg::IDC_MEMO)->isEnabled());
    EXPECT_TRUE(item(CQVRTELQRecorderDlg::IDC_SETTING)->isEnabled());
    EXPECT_TRUE(logged("自動録音停止メッセージ送信：PostMessage CMD_TELQ_RecStopCMD"));
    EXPECT_TRUE(logged("録音停止要求メッセージ受信処理終了：CMD_TELQ_RecStopCMD"));
    EXPECT_EQ(control().m_bAutoRecEnable, 1);
}

TEST_F(MainWindowTest, VoiceReturningBeforeTheSilenceRunsOutKeepsRecording) {
    start(0, /*stopInterval*/ 2, /*timesMin*/ 1);
    ASSERT_TRUE(fake->injectVoice());
    ASSERT_TRUE(pumpUntil([&] { return recState() == 2; }));
    // Starts the silence timer, which runs half a second longer than the interval of 2 set above.
    fake->injectSilence();
    pumpFor(1000ms);
    fake->injectVoice(); // within the 2.5 s of the silence timer
    // Goes on until 3.5 seconds after the silence began. The timer would have run out at 2.5, so a
    // recording that still runs shows that the voice cancelled it.
    pumpFor(2500ms);
    EXPECT_EQ(recState(), 2);
    // A new silence must still end the call, so the cancelled timer can be started again.
    fake->injectSilence();
    ASSERT_TRUE(pumpUntil([&] { return recState() == 0; }));
}

TEST_F(MainWindowTest, ManualRecordingIsSavedAndTakesAMemo) {
    start(2, 1, /*timesMin*/ 1);
    fake->injectVoice(); // voice never starts a recording in mode 2
    pumpFor(300ms);
    EXPECT_EQ(recState(), 0);

    click(CQVRTELQRecorderDlg::IDC_RECBUTTON); // returns once the capture runs
    ASSERT_TRUE(pumpUntil([&] { return recState() == 2; }));
    EXPECT_EQ(status(), "録音中");
    EXPECT_EQ(item(CQVRTELQRecorderDlg::IDC_RECBUTTON)->accessibleName(), "停止");
    // Clearly above the one-second minimum; a shorter recording would be discarded and could take
    // no memo.
    pumpFor(1500ms);
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    // Checked without pumping events: the click that stops a recording returns only when the
    // recording has ended and been saved.
    EXPECT_EQ(recState(), 0);
    const std::string saved = block().text(shm::SavedFilePath);
    ASSERT_TRUE(fs::exists(saved)) << saved;
    WavInfo wav = readWav(saved);
    EXPECT_EQ(wav.dataSize, control().m_stckData.cksize); // not cut in mode 2
    EXPECT_EQ(item(CQVRTELQRecorderDlg::IDC_RECBUTTON)->accessibleName(), "開始");
    EXPECT_TRUE(logged("録音ボタン処理：手動録音停止処理終了：OnBnClickedRecbutton"));

    auto* memo = static_cast<QLineEdit*>(item(CQVRTELQRecorderDlg::IDC_MEMO));
    ASSERT_TRUE(memo->isEnabled());
    // insert() passes through the field's limit, as typing does, and each character takes two
    // bytes in code page 932. The last eight of the forty are turned away. setText() is not held
    // back this way.
    for (int i = 0; i < 40; ++i) // 64 bytes: 32 of them fit
        memo->insert(QStringLiteral("あ"));
    EXPECT_EQ(memo->text(), QString(32, QChar(u'あ')));
    memo->setText(QStringLiteral("お客様A"));
    click(CQVRTELQRecorderDlg::IDC_ENTRY);
    // The memo goes between the name and its extension: the four characters of ".wav" are taken
    // off, then memo and extension are added.
    std::string renamed = saved.substr(0, saved.size() - 4) + "お客様A.wav";
    EXPECT_TRUE(fs::exists(renamed));
    EXPECT_FALSE(fs::exists(saved));
    // One memo for each recording: once it has been entered, both the field and its button are
    // locked again.
    EXPECT_FALSE(memo->isEnabled());
    EXPECT_FALSE(item(CQVRTELQRecorderDlg::IDC_ENTRY)->isEnabled());
}

TEST_F(MainWindowTest, TheStatusShowsALongSavedPathFromItsStartWithTheWholeTextInItsTooltip) {
    // A path long enough to overflow the status field, which is what this test needs.
    const std::string folder =
        dir / "home/office-tokyo-headquarters/sales-department/recorded-calls/this-year";
    fs::create_directories(folder);
    start(2, 1, 1, 3600, "[RecFileInfo]\r\nRecFileSaveLocation=" + folder + "\r\n");
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    ASSERT_TRUE(pumpUntil([&] { return recState() == 2; }));
    pumpFor(1200ms);
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    const std::string saved = block().text(shm::SavedFilePath);
    ASSERT_EQ(fs::path(saved).parent_path(), folder);

    auto* field = static_cast<QLineEdit*>(item(CQVRTELQRecorderDlg::IDC_STATUS));
    const QString text = QString::fromStdString(" 音声ファイル(" + saved + ")を保存しました。 ");
    ASSERT_EQ(field->text(), text);
    // Checks the precondition first. If the text fitted, the checks on its visible part would pass
    // without proving anything.
    ASSERT_GT(field->fontMetrics().horizontalAdvance(text), field->contentsRect().width())
        << "the text fits: nothing to show";
    // Shown from its start: what happened, then the path, its end cut off.
    EXPECT_EQ(field->cursorPosition(), 0);
    // The cursor stands at position 0, so its drawn place near the left edge shows that the field
    // has not scrolled the start of the text out of view.
    EXPECT_LT(field->inputMethodQuery(Qt::ImCursorRectangle).toRect().left(),
              field->fontMetrics().averageCharWidth() * 2);
    // The message carries a space at both ends; the field keeps them and the tooltip drops them.
    EXPECT_EQ(field->toolTip(), text.trimmed());
    // A text to read, not a control that looks switched off.
    EXPECT_TRUE(field->isEnabled());
    EXPECT_TRUE(field->isReadOnly());
    // What a screen reader is told: the field can be read and is not switched off, and it gives
    // the whole text even where the window shows only part of it.
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(field);
    ASSERT_NE(node, nullptr);
    EXPECT_FALSE(node->state().disabled);
    EXPECT_TRUE(node->state().readOnly);
    EXPECT_EQ(node->text(QAccessible::Value), text);

    // The next text replaces both.
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    ASSERT_TRUE(pumpUntil([&] { return recState() == 2; }));
    EXPECT_EQ(field->text(), "録音中");
    EXPECT_EQ(field->toolTip(), "録音中");
    // A short text must not inherit a scrolled position from the long one before it.
    EXPECT_EQ(field->cursorPosition(), 0);
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
}

// "見積\50000", as the ¥ key of a Japanese keyboard types it, into a local save folder: taken,
// and the call's record is still read, so 保護 can be set and the call keeps its PC.
TEST_F(MainWindowTest, AMemoWithABackslashKeepsTheCallsRecordReadable) {
    // Follows one call from recording through memo to protection. The call's record lies beside
    // the sound file and must be renamed along with it and still parse.
    start(2, 1, 1);
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    pumpFor(1200ms);
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    const std::string saved = block().text(shm::SavedFilePath);
    ASSERT_TRUE(fs::exists(archive::recordNameFor(saved)));
    auto* memo = static_cast<QLineEdit*>(item(CQVRTELQRecorderDlg::IDC_MEMO));
    // The doubled backslash is C++ spelling; the memo contains a single one.
    memo->setText(QStringLiteral("見積\\50000"));
    click(CQVRTELQRecorderDlg::IDC_ENTRY);
    const std::string renamed = saved.substr(0, saved.size() - 4) + "見積\\50000.wav";
    ASSERT_TRUE(fs::exists(renamed)) << (boxes.shown().empty() ? "" : boxes.shown().back());
    const std::string name = fs::path(renamed).filename().string();
    // The parser is given the recording's new name as well as the text, so a record that no longer
    // goes with its file shows up here.
    const auto parsed =
        archive::parseCallRecord(test::readFile(archive::recordNameFor(renamed)), name);
    ASSERT_TRUE(parsed.record) << parsed.error;
    EXPECT_EQ(parsed.record->memo, "見積\\50000");
    EXPECT_EQ(parsed.record->pc, QSysInfo::machineHostName().toStdString());
    // The change goes through the same archive code that works on saved calls, and an empty error
    // text means success. The record is then read from disk again, to see that the flag was really
    // written.
    archive::LocalFolder folder(save());
    ASSERT_EQ(archive::setCallProtected(folder, name, true).error, "");
    EXPECT_TRUE(archive::parseCallRecord(test::readFile(archive::recordNameFor(renamed)), name)
                    .record->isProtected);
}

TEST_F(MainWindowTest, AMemoThatIsNoSafeFileNamePartIsRefusedAndNothingRenamed) {
    start(2, 1, 1);
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    pumpFor(1200ms);
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    const std::string saved = block().text(shm::SavedFilePath);
    auto* memo = static_cast<QLineEdit*>(item(CQVRTELQRecorderDlg::IDC_MEMO));
    // A path that climbs out of the folder, a control character, the two dot names, and 33
    // characters, which are 66 bytes where 64 are allowed. They are set with setText(), which does
    // not apply the typing limit, so the entry button has to refuse them.
    const QString unsafe[] = {QStringLiteral("/../../x"), QStringLiteral("a\x01b"),
                              QStringLiteral("."), QStringLiteral(".."), QString(33, QChar(u'あ'))};
    for (const QString& text : unsafe) {
        memo->setText(text);
        click(CQVRTELQRecorderDlg::IDC_ENTRY);
        EXPECT_NE(boxes.shown().back().find("付加情報に"), std::string::npos) << text.toStdString();
        EXPECT_TRUE(fs::exists(saved));
        // The folder still holds just the one recording, so a refused memo has left no second copy
        // or renamed file.
        EXPECT_EQ(test::recordingsIn(save()).size(), 1u);
        EXPECT_TRUE(memo->isEnabled()); // the user may correct it
    }
    // A name too long for a path is refused too, and says so.
    control().m_pShareMem.setText(shm::SavedFilePath, saved, SharedBlock::Write::ClearFirst);
    // Exactly at the 64-byte limit, so the memo itself is acceptable and only the length of the
    // path can be the reason for refusing.
    memo->setText(QString(32, QChar(u'あ')));
    const std::string longFolder = save() + "/" + std::string(190, 'd');
    fs::create_directories(longFolder);
    const std::string deep = longFolder + "/" + fs::path(saved).filename().string();
    // Moves the recording into the long folder behind the recorder's back. The shared block is
    // then pointed at it, because the entry button takes the file to rename from there.
    fs::rename(saved, deep);
    control().m_pShareMem.setText(shm::SavedFilePath, deep, SharedBlock::Write::ClearFirst);
    click(CQVRTELQRecorderDlg::IDC_ENTRY);
    EXPECT_NE(boxes.shown().back().find("の名前を変更できませんでした。"), std::string::npos);
    EXPECT_TRUE(fs::exists(deep));
}

// About one second is recorded against a minimum of thirty. The work file has to go, nothing may
// reach the save folder, and the status tells the user what was thrown away.
TEST_F(MainWindowTest, TooShortRecordingsAreDiscarded) {
    start(2, 1, /*timesMin*/ 30);
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    pumpFor(1200ms);
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    EXPECT_EQ(recState(), 0);
    const std::string work = control().RecFilePath;
    // Whole seconds, rounded down as in the message: 38,400 captured bytes are 1.2 seconds and are
    // reported as 1.
    const std::uint32_t seconds = control().m_stckData.cksize / 32000;
    EXPECT_EQ(block().text(shm::StatusMessage), " 過小録音(" + std::to_string(seconds) + "秒）(" +
                                                    work + ")ファイルを破棄しました。 ");
    EXPECT_EQ(status().toStdString(), block().text(shm::StatusMessage));
    EXPECT_FALSE(fs::exists(work));
    EXPECT_TRUE(files(save()).empty());
    EXPECT_FALSE(item(CQVRTELQRecorderDlg::IDC_MEMO)->isEnabled());
}

TEST_F(MainWindowTest, AFailedSaveKeepsTheWorkFileAndReturnsToRest) {
    start(2, 1, 1);
    // Changed in the running recorder's settings, after its start, to a folder that does not
    // exist. The recording itself therefore works and only the copy to the save folder fails.
    control().m_stDevInfo.RecFileSaveLocation = dir / "gone";
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    pumpFor(1200ms);
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    EXPECT_EQ(recState(), 0);
    EXPECT_EQ(boxes.shown().back(),
              "音声ファイルの保存に失敗しました\r\n保存先フォルダを確認してください");
    EXPECT_NE(block().text(shm::StatusMessage).find(" 音声ファイルの保存に失敗しました。"),
              std::string::npos);
    // The work file is the only copy of the call at this point, so a failed save must not delete
    // it.
    EXPECT_EQ(files(work()).size(), 1u);
    // After the failure the user can start the next recording without restarting the program.
    EXPECT_TRUE(item(CQVRTELQRecorderDlg::IDC_RECBUTTON)->isEnabled());
    EXPECT_TRUE(logged(block().text(shm::StatusMessage)));
}

TEST_F(MainWindowTest, HostCommandsStartAndStopAndHarmlessOnesStayHarmless) {
    start(2, 1, 1);
    auto& messages = window->messages();
    // Through the host channel, as another program sends it.
    const std::string socket = dir / "run/telq-recorder.sock";
    // The call waits for the window's answer, and the window answers only while this thread
    // handles events. Made from here directly, it would block the loop it depends on, so it runs
    // on a second thread while this one pumps.
    auto sent = std::async(std::launch::async, [&] {
        return platform::hostCall(socket, true, msg::WM_RECORDER_COMMAND, 0,
                                  msg::CMD_TELQ_RecStopCMD, 10s);
    });
    ASSERT_TRUE(pumpUntil([&] { return sent.wait_for(0s) == std::future_status::ready; }));
    auto reply = sent.get();
    EXPECT_EQ(reply.status, platform::HostCallResult::Status::Ok);
    EXPECT_EQ(reply.result, 0);
    // Only recorder commands come in from outside.
    auto refused = platform::hostCall(socket, false, msg::WM_DEVICE_EVENT, 0, 1, 10s);
    EXPECT_EQ(refused.status, platform::HostCallResult::Status::Refused);
    // A stop with nothing to stop.
    EXPECT_EQ(recState(), 0);
    EXPECT_NE(block().text(shm::StatusMessage).find("録音停止受信しました"), std::string::npos);

    // Returns once the command has been handled. The recording itself comes up a little later,
    // hence the wait that follows.
    EXPECT_EQ(messages.send(msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_RecStartCMD), 0);
    ASSERT_TRUE(pumpUntil([&] { return recState() == 2; }));
    EXPECT_EQ(status(), "録音中");
    // A second start while recording: ignored, and said so.
    EXPECT_EQ(messages.send(msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_RecStartCMD), 0);
    EXPECT_EQ(block().text(shm::StatusMessage), "録音中のため、録音開始要求を無視しました。 ");
    EXPECT_EQ(recState(), 2);
    // An unknown code leaves the recording alone.
    messages.post(msg::WM_RECORDER_COMMAND, 0, 12345);
    // Gives the unknown code time to be handled and also carries the recording past its one-second
    // minimum, so that the stop below saves it.
    pumpFor(1200ms);
    EXPECT_EQ(recState(), 2);

    messages.post(msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_RecStopCMD);
    ASSERT_TRUE(pumpUntil([&] { return recState() == 0; }));
    EXPECT_TRUE(fs::exists(block().text(shm::SavedFilePath)));
    // The host ended this recording and not the button, so no memo is offered although the file
    // was saved.
    EXPECT_FALSE(item(CQVRTELQRecorderDlg::IDC_MEMO)->isEnabled());
    EXPECT_TRUE(logged("録音停止要求メッセージ受信処理開始：CMD_TELQ_RecStopCMD"));
}

// Nobody stops this recording; the two-second limit has to. In manual mode it goes through the
// record button's own handler, which is why a memo is offered afterwards.
TEST_F(MainWindowTest, TheMaximumLengthEndsAManualRecording) {
    start(2, 1, 1, /*timesMax*/ 2);
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    ASSERT_TRUE(
        pumpUntil([&] { return recState() == 0 && !block().text(shm::SavedFilePath).empty(); }));
    EXPECT_TRUE(logged("最大録音時間経過。"));
    EXPECT_TRUE(logged("最大録音時間用タイマー処理（手動停止メッセージ）：OnBnClickedRecbutton"));
    WavInfo wav = readWav(block().text(shm::SavedFilePath));
    // Two seconds are 64,000 bytes. A quarter of a second, 8,000 bytes, is allowed for the capture
    // starting later than the timer.
    EXPECT_GE(wav.dataSize, 2u * 32000 - 8000);
    EXPECT_TRUE(item(CQVRTELQRecorderDlg::IDC_MEMO)->isEnabled());
}

// Losing the device in the middle of a call must not lose the call: it is saved, the user is told,
// and the recorder shuts down and leaves a block that other programs can read.
TEST_F(MainWindowTest, RemovingTheDeviceDuringARecordingSavesItAndEnds) {
    start(0, 1, 1);
    fake->injectVoice();
    ASSERT_TRUE(pumpUntil([&] { return recState() == 2; }));
    pumpFor(1200ms);
    // Copied now because the control object is gone by the time of the checks, and block() would
    // then reach through a null pointer.
    const SharedBlock b = block();
    // The removal box runs a modal loop long enough for the recording-thread watch to fire.
    boxes.setNestedLoop([](const std::string&) { pumpFor(1200ms); });
    ASSERT_TRUE(fake->injectRemoval());
    ASSERT_TRUE(pumpUntil([&] { return window->pControl() == nullptr; }));
    EXPECT_FALSE(window->isVisible());
    auto shown = boxes.shown();
    // Searched for among all boxes, as its place in the sequence is not what matters here.
    EXPECT_NE(std::find(shown.begin(), shown.end(),
                        "TELQデバイスが取り外されました。接続後再度起動してください。"),
              shown.end());
    // The recorder was started in mode 0, and the removal leaves 2 in the block.
    EXPECT_EQ(b.get(shm::RecMode), 2);
    // The ended recorder leaves a block that shows no recording.
    EXPECT_EQ(b.get(shm::RecState), 0);
    EXPECT_EQ(b.text(shm::StatusMessage), "TELQデバイスが取り外されました。");
    EXPECT_TRUE(fs::exists(b.text(shm::SavedFilePath)));
    // The control object can no longer name its log, so the file is taken from the log folder of
    // this test's own directory.
    std::string text = enc::fromCp932(test::readFile(
        (dir / "log/") + fs::directory_iterator(dir / "log")->path().filename().string()));
    EXPECT_NE(text.find("TELQデバイスが取り外されました。 No = -1"), std::string::npos);
    EXPECT_NE(text.find("アプリ終了 No = 0"), std::string::npos);
}

// Closing meets three cases in turn: refused outright during a recording, cancelled by the answer
// No, and carried out after Yes.
TEST_F(MainWindowTest, ClosingAsksFirstAndIsRefusedWhileRecording) {
    start(2, 1, 1);
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    window->close();
    EXPECT_EQ(boxes.shown().back(), "録音中です。\r\n録音停止してから終了ボタン押下してください");
    EXPECT_TRUE(window->isVisible());
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);

    boxes.setNextAnswer(MbResult::No);
    window->close();
    EXPECT_EQ(boxes.shown().back(), "アプリケーションを終了します。宜しいですか？");
    EXPECT_TRUE(window->isVisible());
    ASSERT_NE(window->pControl(), nullptr);
    // Fetched while the control object still exists; after the confirmed close there is nothing
    // left to ask.
    const std::string logPath = control().log().path();

    boxes.setNextAnswer(MbResult::Yes);
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->pControl(), nullptr);
    // The closing line is in the file already, so the log was written out before the object went.
    EXPECT_NE(enc::fromCp932(test::readFile(logPath)).find("Mes = アプリ終了 No = 0"),
              std::string::npos);
}

// The host's stop command ends the recorder without the question that closing the window asks, and
// leaves no recording behind.
TEST_F(MainWindowTest, TheHostsStopCommandEndsTheRecorder) {
    start(2, 1, 1);
    window->messages().post(msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_StopCMD);
    ASSERT_TRUE(pumpUntil([&] { return !window->isVisible(); }));
    // Still readable through block(), since this way of ending keeps the control object, as
    // checked below.
    EXPECT_EQ(block().text(shm::StatusMessage), "プロセス終了しました。");
    EXPECT_FALSE(fake->initialised());
    EXPECT_FALSE(window->abandonedRecording());
    EXPECT_NE(window->pControl(), nullptr); // the host's stop leaves the control object
    EXPECT_FALSE(fs::exists(dir / "run/telq-recorder.sock"));
}

// Mode 1 is automatic only at the start. The record button is therefore unlocked by the recording
// itself, to let the user stop it, and locked again at rest.
TEST_F(MainWindowTest, Mode1StartsOnVoiceButOnlyTheButtonOrTheMaximumStops) {
    start(1, /*stopInterval*/ 1, /*timesMin*/ 1);
    ASSERT_TRUE(fake->injectVoice());
    ASSERT_TRUE(pumpUntil([&] { return recState() == 2; }));
    auto* rec = item(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    EXPECT_TRUE(rec->isEnabled());
    EXPECT_EQ(rec->accessibleName(), "停止");
    fake->injectSilence();
    pumpFor(2500ms); // the silence timer (1.5 s) runs out without effect
    EXPECT_EQ(recState(), 2);
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    EXPECT_EQ(recState(), 0);
    EXPECT_TRUE(fs::exists(block().text(shm::SavedFilePath)));
    EXPECT_TRUE(item(CQVRTELQRecorderDlg::IDC_MEMO)->isEnabled());
    EXPECT_FALSE(rec->isEnabled()); // back at rest in an automatic mode
}

// In mode 0 the limit posts the host's stop command instead of using the button's handler. No memo
// is offered, and since no silence ended the call there is none to cut off.
TEST_F(MainWindowTest, Mode0MaximumLengthStopsThroughTheHostVariantAndKeepsTheWholeFile) {
    start(0, /*stopInterval*/ 1, /*timesMin*/ 1, /*timesMax*/ 2);
    ASSERT_TRUE(fake->injectVoice());
    ASSERT_TRUE(
        pumpUntil([&] { return recState() == 0 && !block().text(shm::SavedFilePath).empty(); }));
    EXPECT_TRUE(logged(
        "最大録音時間用タイマー処理（自動停止メッセージ）：PostMessage CMD_TELQ_RecStopCMD"));
    // Ended by the maximum length: nothing is cut.
    EXPECT_EQ(readWav(block().text(shm::SavedFilePath)).dataSize, control().m_stckData.cksize);
    EXPECT_FALSE(item(CQVRTELQRecorderDlg::IDC_MEMO)->isEnabled());
}

// Stopping by the button blocks the handler until the recording thread has ended. A host command
// that arrives meanwhile must wait its turn and must not start a recording inside the unfinished
// stop.
TEST_F(MainWindowTest, ACommandSentDuringABlockingStopRunsAfterIt) {
    start(2, 1, 1);
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    ASSERT_EQ(recState(), 2);
    pumpFor(1000ms);
    // The second thread reads this copy, so it never touches the window or its control object,
    // which belong to this thread.
    const SharedBlock b = block();
    const std::string socket = dir / "run/telq-recorder.sock";
    auto host = std::async(std::launch::async, [&] {
        // Waits for state 3, so the start command is sent while the click below is still busy
        // stopping.
        while (b.get(shm::RecState) != 3)
            std::this_thread::sleep_for(2ms);
        return platform::hostCall(socket, true, msg::WM_RECORDER_COMMAND, 0,
                                  msg::CMD_TELQ_RecStartCMD, 20s);
    });
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON); // blocks until the recording thread has ended
    EXPECT_EQ(recState(), 0);
    ASSERT_TRUE(pumpUntil([&] { return host.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(host.get().status, platform::HostCallResult::Status::Ok);
    // The start ran after the stop had finished, so it started a new recording.
    ASSERT_TRUE(pumpUntil([&] { return recState() == 2; }));
    std::string text = log();
    // The log shows the order: the stop's closing entry comes before the first entry of the start.
    EXPECT_LT(text.find("録音ボタン処理：手動録音停止処理終了"),
              text.find("録音開始要求メッセージ受信処理開始：CMD_TELQ_RecStartCMD"));
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    EXPECT_EQ(recState(), 0);
}

TEST_F(MainWindowTest, AStopArrivingWhileTheRecordingStillStartsEndsIt) {
    start(2, 1, /*timesMin*/ 1);
    auto& messages = window->messages();
    // Both are queued before any event is handled, so the stop follows straight after the start,
    // before a capture can have gathered anything worth keeping.
    messages.post(msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_RecStartCMD);
    messages.post(msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_RecStopCMD);
    // Waits for the log entry and not for state 0, which already holds before either command has
    // run and would end the wait at once.
    ASSERT_TRUE(pumpUntil(
        [&] { return logged("録音停止要求メッセージ受信処理終了：CMD_TELQ_RecStopCMD"); }));
    EXPECT_EQ(recState(), 0);
    EXPECT_EQ(control().m_bRecording, 0);
    // With a one-second minimum the result is discarded as too short, so the stop took the
    // ordinary path and left no work file.
    EXPECT_NE(block().text(shm::StatusMessage).find("過小録音"), std::string::npos);
    EXPECT_TRUE(files(work()).empty());
}

// The recorder's folders (work folder, outbox, the default save folder) on a small file system:
// a warning first, then the recording is stopped and saved while its next seconds still fit, a
// start without room is refused, and once files go the recorder records again. No box at all.
TEST_F(MainWindowTest, ASmallDiskWarnsStopsAndSavesInTimeAndRecordsAgainOnceFilesGo) {
    // Local to the test body, so it goes before TearDown() runs. That is why the window is
    // destroyed by hand at the end.
    test::SmallDisk disk;
    // Mounted before the recorder starts, so its folders are created on the small disk. Where
    // mounting is not possible the test is skipped with the reason.
    if (std::string why; !disk.mount(save(), "48m", why))
        GTEST_SKIP() << why;
    // Asks as a host program would, through the recorder's command message, and gets whole
    // minutes.
    auto freeMinutes = [&] {
        return window->OnMessage(msg::WM_RECORDER_COMMAND, 0, msg::CMD_TELQ_FreeSpaceCMD);
    };
    // Each recorded second takes 32,000 bytes twice here: written, then copied to the save folder.
    constexpr std::uint64_t kHeadroom = diskguard::kHeadroomBytes;
    // 64,000 bytes for each second of a call, as the work file and its saved copy are on the same
    // file system.
    constexpr std::uint64_t kSecond = 2 * diskguard::kBytesPerSecond;
    constexpr std::uint64_t kAhead = diskguard::kAheadSeconds * kSecond;

    start(2, /*stopInterval*/ 1, /*timesMin*/ 1);
    EXPECT_EQ(status(), "初期化処理完了");
    EXPECT_GE(freeMinutes(), 10);

    // The guard's next look, without waiting for its timer.
    auto look = [&] { window->OnMessage(msg::WM_TIMER, msg::ID_TIMER_DISKSPACE, 0); };

    // Room for the seconds ahead and one and a half more: a start is allowed (the minimum is one
    // second), and the recording is stopped after about two.
    disk.fill("filler-1", kHeadroom + kAhead + kSecond + kSecond / 2);
    look();
    EXPECT_EQ(status().toStdString(),
              "作業フォルダ（" + work() +
                  "）の空き容量が少なくなりました。録音できるのはあと約0分です。"
                  "不要なファイルを削除して空き容量を増やしてください。");
    // What is left beyond the headroom is less than one whole minute. The level is low but not yet
    // full, so the start that follows is still allowed.
    EXPECT_EQ(freeMinutes(), 0);

    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    ASSERT_EQ(recState(), 2);
    // look() is not called here. While the events are pumped, the recorder has to notice by itself
    // that the space is running out, within ten seconds.
    ASSERT_TRUE(pumpUntil(
        [&] { return recState() == 0 && status().contains("録音を停止して保存しました"); }, 10s))
        << status().toStdString();
    EXPECT_TRUE(boxes.shown().empty()) << boxes.shown().front();
    const std::string saved = block().text(shm::SavedFilePath);
    EXPECT_EQ(fs::path(saved).parent_path(), save());
    const WavInfo wav = readWav(saved);
    EXPECT_GE(wav.dataSize, 32000u);                      // stopped after seconds, not at once
    EXPECT_EQ(wav.dataSize, control().m_stckData.cksize); // all that was captured
    EXPECT_EQ(wav.fileSize, 46u + wav.dataSize);
    EXPECT_EQ(wav.riffSize, 38u + wav.dataSize);
    EXPECT_TRUE(files(work()).empty());
    // The work file is gone and only the saved copy takes space, so more than 3 seconds' worth,
    // 192,000 bytes, remains beyond the headroom. The stop did not run the disk down to its last
    // bytes.
    EXPECT_GT(disk.freeBytes(), kHeadroom + 3 * kSecond);
    const std::string stopped =
        "作業フォルダ（" + work() +
        "）の空き容量が不足したため、録音を停止して保存しました。不要なファイルを削除して空き容量"
        "を増やしてください。空き容量が戻ると再び録音します。";
    EXPECT_EQ(block().text(shm::StatusMessage), stopped);
    const std::string text = log();
    ASSERT_NE(text.find("Mes = " + stopped), std::string::npos);
    // The user was warned before the recording was stopped.
    EXPECT_LT(text.find("の空き容量が少なくなりました。"), text.find("Mes = " + stopped));
    EXPECT_TRUE(logged(" 音声ファイル(" + saved + ")を保存しました。 "));

    // Less than a recording worth keeping: the start is refused in the status text.
    disk.fill("filler-2", kHeadroom + kAhead / 2);
    // At rest the guard asks for the seconds ahead plus the minimum length. Half of the seconds
    // ahead is too little, so the click must create no work file and show no box.
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    EXPECT_EQ(recState(), 0);
    EXPECT_TRUE(status().contains("の空き容量が不足しているため、録音を開始できません。"))
        << status().toStdString();
    EXPECT_TRUE(files(work()).empty());
    EXPECT_TRUE(boxes.shown().empty());

    // Both fillers have to go. The next look then reports the change from full to enough, and the
    // following start is accepted.
    disk.remove("filler-1");
    disk.remove("filler-2");
    look();
    EXPECT_TRUE(status().startsWith("空き容量が戻りました。")) << status().toStdString();
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    ASSERT_EQ(recState(), 2);
    pumpFor(1200ms);
    click(CQVRTELQRecorderDlg::IDC_RECBUTTON);
    EXPECT_EQ(recState(), 0);
    // A new path shows that this is a second recording and not the first one reported again.
    EXPECT_NE(block().text(shm::SavedFilePath), saved);
    EXPECT_TRUE(fs::exists(block().text(shm::SavedFilePath)));
    EXPECT_TRUE(boxes.shown().empty());
    window.reset(); // before its folders go
}

// Checks that the calls window is only a visitor: opened from the button or the tray action, it
// follows recordings as they start, run and are saved, and it neither delays one nor stands in the
// way of the shutdown after a removal.
TEST_F(MainWindowTest, TheCallsWindowOpensFromItsButtonAndTheTrayAndNeverHoldsUpARecording) {
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    start(0, /*stopInterval*/ 1, /*timesMin*/ 1);
    // The recorder opens the calls window and the player through hooks, which have to be filled in
    // before they are used.
    window->openCalls = [](CQVRTELQRecorderDlg& owner) { calls::showCallsWindow(owner); };
    std::vector<std::string> handed;
    // Stands in for the player: it notes which file would be played and opens nothing.
    window->openPlayer = [&](CQVRTELQRecorderDlg& owner) {
        handed.push_back(owner.fileToPlay());
        return false;
    };
    // The button sits beside 再生 and 設定 inside the window's fixed size, over no other control.
    QWidget* button = item(CQVRTELQRecorderDlg::IDC_CALLS);
    EXPECT_EQ(button->accessibleName(), "通話一覧");
    EXPECT_TRUE(window->rect().contains(button->geometry()));
    // Hidden controls may share the place; only those visible beside the button have to keep clear
    // of it.
    for (auto* other : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (other != button && other->isVisible()) {
            EXPECT_FALSE(other->geometry().intersects(button->geometry()))
                << other->accessibleName().toStdString();
        }
    }
    // Looked up afresh each time, because a closed calls window is deleted and a kept pointer
    // would dangle. A null result means that none is open.
    auto callsWindow = [&] {
        return window->findChild<calls::CallsWindow*>(QString(), Qt::FindDirectChildrenOnly);
    };
    click(CQVRTELQRecorderDlg::IDC_CALLS);
    ASSERT_NE(callsWindow(), nullptr);
    EXPECT_TRUE(callsWindow()->isVisible());
    EXPECT_EQ(callsWindow()->windowTitle(), "通話一覧");
    callsWindow()->close();
    // Closing only leads to the deletion; it takes place once events are handled, so it is waited
    // for.
    ASSERT_TRUE(pumpUntil([&] { return callsWindow() == nullptr; }, 5s));
    EXPECT_EQ(window->callsAction()->text(), "通話一覧");
    // The tray entry must open a new window after the first one was closed and deleted.
    window->callsAction()->trigger();
    calls::CallsWindow* calls = callsWindow();
    ASSERT_NE(calls, nullptr);
    EXPECT_TRUE(calls->isVisible());

    // Voice starts a recording with the window open, which shows it as its top row.
    ASSERT_TRUE(fake->injectVoice());
    ASSERT_TRUE(pumpUntil([&] { return recState() == 2; }, 5s)) << recState();
    ASSERT_TRUE(pumpUntil([&] { return calls->model().isRunningRow(0); }, 3s));
    EXPECT_EQ(calls->model().index(0, calls::CallsModel::Memo).data().toString(), "（録音中）");
    // Kept for later: the time shown during the recording must equal the one taken from the saved
    // file's name.
    const QString whileRecording =
        calls->model().index(0, calls::CallsModel::Date).data().toString();
    pumpFor(1500ms);
    ASSERT_TRUE(fake->injectSilence());
    ASSERT_TRUE(
        pumpUntil([&] { return recState() == 0 && !block().text(shm::SavedFilePath).empty(); }));
    const std::string saved = block().text(shm::SavedFilePath);
    // The saved call takes the top row's place.
    ASSERT_TRUE(pumpUntil(
        [&] {
            // Null while the top row is not a saved call, so the pointer is checked before the
            // name is compared.
            const auto* top = calls->model().callAt(0);
            return top && top->name == fs::path(saved).filename().string();
        },
        5s));
    EXPECT_FALSE(calls->model().isRunningRow(0));
    // One time for the call: its name's, shown while it was recorded and once it is saved.
    const std::string stamp = fs::path(saved).filename().string().substr(6, 14);
    // Rebuilds the shown form from the fourteen digits in the name: four for the year, then two
    // each for month, day, hour, minute and second.
    const QString named = QString::fromStdString(
        stamp.substr(0, 4) + "/" + stamp.substr(4, 2) + "/" + stamp.substr(6, 2) + " " +
        stamp.substr(8, 2) + ":" + stamp.substr(10, 2) + ":" + stamp.substr(12, 2));
    EXPECT_EQ(whileRecording, named);
    EXPECT_EQ(calls->model().index(0, calls::CallsModel::Date).data().toString(), named);

    // Heard on the telephone: the player window opens with the call's file.
    calls->findChild<QTableView*>(QStringLiteral("通話"))->selectRow(0);
    auto* telephone = calls->findChild<QPushButton*>(QStringLiteral("電話で聞く"));
    // The button follows the selection, and a click on it while disabled would do nothing, so the
    // test waits for it first.
    ASSERT_TRUE(pumpUntil([&] { return telephone->isEnabled(); }, 3s));
    telephone->click();
    // Compares the whole list, so the file must have been handed over exactly once.
    EXPECT_EQ(handed, std::vector<std::string>{saved});

    // A removal during the next recording saves it and ends the recorder, window and all.
    ASSERT_TRUE(fake->injectVoice());
    // The calls window is still open, so this shutdown also has to deal with a child window that
    // is watching the recording.
    ASSERT_TRUE(pumpUntil([&] { return recState() == 2; }, 5s));
    pumpFor(1200ms);
    const SharedBlock b = block();
    boxes.setNestedLoop([](const std::string&) { pumpFor(1200ms); });
    ASSERT_TRUE(fake->injectRemoval());
    ASSERT_TRUE(pumpUntil([&] { return window->pControl() == nullptr; }));
    // A path other than the first call's proves that the interrupted recording was saved as well.
    EXPECT_NE(b.text(shm::SavedFilePath), saved);
    EXPECT_TRUE(fs::exists(b.text(shm::SavedFilePath)));
}
