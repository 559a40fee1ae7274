// The settings sheet, its device page and its save-location page, with real widgets offscreen,
// the device library's fake and a device list from a table: nothing here touches audio.
#include "archive/CallRecord.h"
#include "archive/Retention.h"
#include "core/RecFileName.h"
#include "core/RecorderMessages.h"
#include "platform/WorkerThread.h"
#include "settings/SettingsLauncher.h"
#include "settings/TELQDirectoryDialog.h"
#include "support/TableDeviceList.h"
#include "tests/settings/SettingsFixture.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QListWidget>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

using namespace telq;
using namespace telq::test;
using Page = CTELQPropSetDevInfo;
using telqlib::FakeTelqLib;

namespace {

// Runs the settings sheet and its launcher on a main window with a fixed device table and a fake
// device library. A typical test calls start(), perhaps with its own INI text, opens the sheet
// directly or through runSettingsSheet(), works the widgets, and then looks where a setting can
// live: the INI file, the shared block, the control object's m_stDevInfo and the device. OK
// carries values to the first three, while a slider reaches the device at once. The last tests
// compare the recorder's retention runs with the page's dry run; both go on after the call that
// began them, so the tests wait before looking.
class SheetTest : public SettingsTest {
protected:
    TableDeviceList devices;
    audio::DeviceList& deviceList() override { return devices; }
    void SetUp() override {
        // The base class opens no window here, so the table can still be filled afterwards;
        // start() passes its address on.
        SettingsTest::SetUp();
        devices.capture = {{"Microphone (TEL-Q Audio)"}};
        devices.playback = {{"Speakers (TEL-Q Audio)"}};
    }
    // An INI file holding the defaults but for these lines of [DevInfoRecCond] and
    // [DevInfoVolume].
    static std::string iniWith(const std::string& recCond, const std::string& volume = "") {
        // Each argument must bring its own line ends. With "RecTimesMin=40\r\n" and no volume the
        // file is the two section headers followed by that one line, and the keys left out take
        // their defaults.
        return "[DevInfoVolume]\r\n" + volume + "[DevInfoRecCond]\r\n" + recCond;
    }
    // Selects by the visible text, since a list's index and the value it stands for can differ.
    // The assertion leaves only this helper: when the text is missing, the calling test goes on
    // with the old selection.
    void choose(int id, const QString& item) {
        QComboBox* box = list(id);
        int index = box->findText(item);
        ASSERT_GE(index, 0) << item.toStdString();
        box->setCurrentIndex(index);
    }
};

TEST_F(SheetTest, OpensWithTheStoredSettingsOnTwoTabsAndOnlyOkAndCancel) {
    start(); // no INI file: the defaults
    openSheet();
    EXPECT_EQ(sheet->windowTitle(), "設定画面");
    ASSERT_EQ(sheet->tabs()->count(), 2);
    EXPECT_EQ(sheet->tabs()->tabText(0), "録音デバイス設定");
    EXPECT_EQ(sheet->tabs()->tabText(1), "録音ファイル保存情報設定");
    EXPECT_EQ(sheet->tabs()->currentIndex(), 0);
    EXPECT_TRUE(sheet->button(CTELQPropSheetSetting::IDOK)->isVisible());
    EXPECT_TRUE(sheet->button(CTELQPropSheetSetting::IDCANCEL)->isVisible());
    EXPECT_FALSE(sheet->button(CTELQPropSheetSetting::ID_APPLY_NOW)->isVisible());
    EXPECT_FALSE(sheet->button(CTELQPropSheetSetting::IDHELP)->isVisible());
    EXPECT_FALSE(sheet->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(page().m_pRecorderWnd, window.get());

    EXPECT_EQ(text(Page::IDC_RECMODE), "自動録音開始－自動録音停止");
    EXPECT_EQ(list(Page::IDC_RECMODE)->count(), 3);
    EXPECT_EQ(text(Page::IDC_RECFORMAT), "8 kHz, stereo, 16-bit");
    EXPECT_EQ(text(Page::IDC_RECTIMESMIN), "10");
    EXPECT_EQ(list(Page::IDC_RECTIMESMIN)->count(), 26);
    EXPECT_EQ(text(Page::IDC_RECTIMESMAX), "3600");
    // One entry for each second from 0 to 3600, hence 3601; the 26 entries above run from 0 to 25
    // in the same way.
    EXPECT_EQ(list(Page::IDC_RECTIMESMAX)->count(), 3601);
    EXPECT_EQ(text(Page::IDC_RECSTOPINTERVAL), "10");
    // 58 entries fit the values 3 to 60: another test picks 60, and a stored 2 is found to be
    // outside the list. Index and value therefore differ here.
    EXPECT_EQ(list(Page::IDC_RECSTOPINTERVAL)->count(), 58);
    for (int id : {Page::IDC_VOL_MASTER, Page::IDC_VOL_RECV, Page::IDC_VOL_SEND}) {
        EXPECT_EQ(slider(id)->value(), 30);
        EXPECT_EQ(slider(id)->minimum(), 0);
        EXPECT_EQ(slider(id)->maximum(), 100);
    }
    for (int id : {Page::IDC_VOLTEXT_MASTER, Page::IDC_VOLTEXT_RECV, Page::IDC_VOLTEXT_SEND})
        EXPECT_EQ(text(id), "30");
    EXPECT_EQ(text(Page::IDC_EXTENSION), "00000");
    EXPECT_EQ(text(Page::IDC_DEVICENAME).toStdString(), control().m_stDevInfo.DeviceName);
    EXPECT_EQ(text(Page::IDC_SERIAL), "00000");
    EXPECT_TRUE(item<QLineEdit>(Page::IDC_DEVICENAME)->isReadOnly());
    EXPECT_EQ(text(Page::IDC_TESTREC), "試聴録音");
    EXPECT_TRUE(item(Page::IDC_TESTREC)->isEnabled());
    EXPECT_FALSE(item(Page::IDC_TESTPLAY)->isEnabled());
    // These controls exist and can be looked up by id, but must stay out of the user's sight. The
    // id is printed because the loop would otherwise not tell which one failed.
    for (int id : {Page::IDC_VOLSEL_MASTER, Page::IDC_VOLSEL_RECV, Page::IDC_VOLSEL_SEND,
                   Page::IDC_TESTSTATUS, Page::IDC_TESTCLOSE, Page::IDC_AUX1, Page::IDC_SPIN,
                   Page::IDC_AUX2})
        EXPECT_FALSE(item(id)->isVisible()) << id;
    // Names for screen readers: texts, or the label that captions the control.
    EXPECT_EQ(item(Page::IDC_VOL_RECV)->accessibleName(), "受話");
    EXPECT_EQ(item(Page::IDC_RECTIMESMIN)->accessibleName(), "最小録音時間（秒）");
    EXPECT_EQ(item(Page::IDC_EXTENSION)->accessibleName(), "内線番号");
    // The log shows the low 32 bits of the address of the page's message layer as eight hex
    // digits. An address of 0x7f00000ab340, for example, gives "000ab340": the mask cuts the upper
    // part and the padding restores the leading zeros.
    EXPECT_TRUE(logged(
        "設定画面 m_hWndDevInfo = " +
        QString::number(reinterpret_cast<std::uintptr_t>(&page().messages()) & 0xffffffffu, 16)
            .rightJustified(8, '0')
            .toStdString()));

    // TELQ_SCREENSHOT_DIR=<folder> keeps pictures of both pages (for the documentation).
    const char* shots = std::getenv("TELQ_SCREENSHOT_DIR");
    // A page is grabbed while its tab is the current one, so one picture is taken before the tab
    // change and the other after it.
    if (shots)
        sheet->grab().save(QString::fromUtf8(shots) + "/settings-device.png");
    sheet->tabs()->setCurrentIndex(1);
    if (shots)
        sheet->grab().save(QString::fromUtf8(shots) + "/settings-save-location.png");
    auto* folder = static_cast<QLineEdit*>(
        sheet->m_pageRecFileInfo.control(CTELQPropSetRecFileInfo::IDC_SAVEFOLDER));
    // Without an INI file the folder is the work root that start() hands to the main window.
    EXPECT_EQ(folder->text().toStdString(), save());
    EXPECT_TRUE(folder->isEnabled()); // a share path is typed here
}

TEST_F(SheetTest, EnterAndEscapeDoNothing) {
    start();
    openSheet();
    // QDialog by itself answers Enter by pressing the default button and Escape by rejecting. A
    // key that a child widget ignores goes on to its parent, so the keys are sent to the sheet and
    // also to an edit, a list and a button.
    for (QWidget* target : {static_cast<QWidget*>(sheet.get()), item(Page::IDC_EXTENSION),
                            item(Page::IDC_RECMODE), item(Page::IDC_TESTREC)}) {
        for (auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
            QTest::keyClick(target, key);
    }
    QApplication::processEvents();
    EXPECT_TRUE(sheet->isVisible());
    // A rejected dialog has the result 0 too, so this proves something only together with the
    // visibility check before it.
    EXPECT_EQ(sheet->result(), 0);
    EXPECT_EQ(block().get(shm::RecState), 0); // the focused test button was not pressed
    // Asking the window to close, as a window manager would, must be refused as well.
    sheet->close();
    EXPECT_TRUE(sheet->isVisible());
}

TEST_F(SheetTest, MovingASliderSetsTheDeviceAtOnceAndShowsWhatItReads) {
    start();
    openSheet();
    // start() and openSheet() may already have used the library; after clearing, calls[0] is the
    // slider's own first call.
    fake->clearCalls();
    QSlider* recv = slider(Page::IDC_VOL_RECV);
    // Press, move and release, as a drag does it. Further calls may follow on the release, so the
    // test asks for at least two and examines the first pair: set, then read back.
    recv->setSliderDown(true);
    recv->setSliderPosition(45);
    recv->setSliderDown(false);
    auto calls = fake->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, FakeTelqLib::Function::SetDevRecVolume);
    // The first number selects the volume, 1 for the receive side and 0 for the master below. The
    // other four are the whole block, so the volumes that did not move are sent again with their
    // present values.
    EXPECT_EQ(calls[0].args, (std::vector<std::int64_t>{1, 30, 45, 30, 0}));
    EXPECT_EQ(calls[1].function, FakeTelqLib::Function::GetDevRecVolume);
    EXPECT_EQ(fake->recVolume(), (telqlib::VolumeBlock{30, 45, 30, 0}));
    EXPECT_EQ(text(Page::IDC_VOLTEXT_RECV), "45");

    fake->clearCalls();
    slider(Page::IDC_VOL_MASTER)->setSliderPosition(60);
    // The 45 set before must go along: a block built from the values the sheet opened with would
    // put the receive volume back to 30.
    EXPECT_EQ(fake->calls().at(0).args, (std::vector<std::int64_t>{0, 60, 45, 30, 0}));

    // The device keeps its volume when it refuses one: the page shows what it reads back.
    fake->setResult(FakeTelqLib::Function::SetDevRecVolume, telqlib::kErrServer);
    slider(Page::IDC_VOL_SEND)->setSliderPosition(80);
    EXPECT_EQ(slider(Page::IDC_VOL_SEND)->value(), 30);
    EXPECT_EQ(text(Page::IDC_VOLTEXT_SEND), "30");
    // The slider falling back to 30 is the sole sign of the refusal; a box for each refused step
    // would interrupt the drag.
    EXPECT_TRUE(boxes.shown().empty());
}

TEST_F(SheetTest, PageStepsStopAtTheEndsOfTheRange) {
    start();
    openSheet();
    // One page step is 20, as the two rows from 50 show. From 10 a step down would reach -10 and
    // is held at 0; from 95 a step up would reach 115 and is held at 100.
    struct Case {
        int from;
        QAbstractSlider::SliderAction action;
        int expected;
    } cases[] = {{10, QAbstractSlider::SliderPageStepSub, 0},
                 {95, QAbstractSlider::SliderPageStepAdd, 100},
                 {50, QAbstractSlider::SliderPageStepSub, 30},
                 {50, QAbstractSlider::SliderPageStepAdd, 70}};
    for (const Case& c : cases) {
        QSlider* s = slider(Page::IDC_VOL_SEND);
        s->setSliderPosition(c.from);
        // Setting the position already goes through the device and back to the slider. Unless the
        // starting value has arrived, the step that follows would prove nothing.
        ASSERT_EQ(s->value(), c.from);
        s->triggerAction(c.action);
        EXPECT_EQ(s->value(), c.expected) << c.from;
        EXPECT_EQ(text(Page::IDC_VOLTEXT_SEND), QString::number(c.expected));
        // The limited value must reach the device too, not just the slider and its text.
        EXPECT_EQ(fake->recVolume().send, c.expected);
    }
}

// One OK has to bring the same values to the INI file, the shared block and the control object's
// copy. A setting missing from one of them would make the running recorder and its next start
// disagree.
TEST_F(SheetTest, OkStoresTheListsAndVolumesInTheFileAndTheBlock) {
    start();
    openSheet();
    choose(Page::IDC_RECTIMESMIN, "5");
    choose(Page::IDC_RECTIMESMAX, "0");
    // In a list of 58 entries the index can be 57 at most, so finding 60 in the file and the block
    // proves that the value is stored and not its position.
    choose(Page::IDC_RECSTOPINTERVAL, "60");
    choose(Page::IDC_RECMODE, "手動録音開始－手動録音停止");
    slider(Page::IDC_VOL_MASTER)->setSliderPosition(55);
    // The field opens with the five digits "00000" and takes no more than five, so typing without
    // clearing it first would have no effect.
    item<QLineEdit>(Page::IDC_EXTENSION)->clear();
    QTest::keyClicks(item(Page::IDC_EXTENSION), "1234");
    clickOk();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(sheet->result(), QDialog::Accepted);

    for (const char* line : {"RecTimesMin=5", "RecTimesMax=0", "RecStopInterval=60", "RecMode=2",
                             "RecVolMaster=55", "ExtensionNumber=1234"})
        EXPECT_TRUE(iniHas(line)) << line << "\n" << ini();
    EXPECT_EQ(block().get(shm::RecTimesMin), 5);
    EXPECT_EQ(block().get(shm::RecTimesMax), 0);
    EXPECT_EQ(block().get(shm::RecStopInterval), 60);
    EXPECT_EQ(block().get(shm::RecMode), 2);
    EXPECT_EQ(block().get(shm::RecVolMaster), 55);
    EXPECT_EQ(block().text(shm::ExtensionNumber), "1234");
    EXPECT_EQ(control().m_stDevInfo.RecTimesMin, 5);
    EXPECT_EQ(control().m_bAutoRecEnable, 0); // mode 2
}

// For the lists, the limits in the messages are positions, not values. A stored interval of 2 has
// no entry, so the list stands at index -1, which lies outside 0 to 57. The volume is checked by
// its own value instead, 150 against 0 to 100.
TEST_F(SheetTest, AValueOutsideItsListFailsItsCheckAndKeepsTheSheetOpen) {
    struct Case {
        std::string recCond, volume;
        int focus;
        const char* message;
    } cases[] = {
        {"RecTimesMin=40\r\n", "", Page::IDC_RECTIMESMIN,
         "0 から 25 までの整数を入力してください。"},
        {"RecTimesMax=4000\r\n", "", Page::IDC_RECTIMESMAX,
         "0 から 3600 までの整数を入力してください。"},
        {"RecStopInterval=2\r\n", "", Page::IDC_RECSTOPINTERVAL,
         "0 から 57 までの整数を入力してください。"},
        {"RecMode=5\r\n", "", Page::IDC_RECMODE, "0 から 2 までの整数を入力してください。"},
        {"", "RecVolRecv=150\r\n", Page::IDC_VOL_RECV, "0 から 100 までの整数を入力してください。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        start(iniWith(c.recCond, c.volume));
        // Read after start(), so that anything start-up itself writes does not count as a change
        // made by the sheet.
        const std::string before = readFile(iniPath());
        openSheet();
        // The volume row's control is a slider, and list() casts without checking; asking it for a
        // current index would treat the slider as a combo box.
        if (c.focus != Page::IDC_VOL_RECV) {
            EXPECT_EQ(list(c.focus)->currentIndex(), -1);
        }
        // Neither OK nor a change of tab gets past the check.
        for (int tab : {0, 1}) {
            // The first pass stays on the device page and the second tries to leave it. Both must
            // end on tab 0 with the focus on the offending control, so that the user is led to
            // what needs correcting.
            sheet->tabs()->setCurrentIndex(tab);
            clickOk();
            EXPECT_EQ(boxes.shown().back(), c.message);
            EXPECT_TRUE(sheet->isVisible());
            EXPECT_EQ(sheet->tabs()->currentIndex(), 0);
            EXPECT_EQ(sheet->focusWidget(), item(c.focus));
        }
        EXPECT_EQ(readFile(iniPath()), before);
        // The next row calls start() again in the same test, which needs the old window gone, its
        // shared memory removed and a device library that has not been started.
        stop();
    }
}

TEST_F(SheetTest, TheExtensionNumberTakesAtMostFiveDigits) {
    start();
    openSheet();
    auto* edit = item<QLineEdit>(Page::IDC_EXTENSION);
    edit->clear();
    // The letter is dropped and the digits 1 to 5 fill the field, so the 6 finds no room.
    QTest::keyClicks(edit, "12a3456");
    EXPECT_EQ(edit->text(), "12345");
    // A longer text that got past the edit is refused by the check.
    edit->setMaxLength(32);
    // setText() cuts a text to the edit's maximum length, which is why the limit is raised first:
    // all six digits must get through to the check at OK.
    edit->setText("123456");
    clickOk();
    EXPECT_EQ(boxes.shown().back(), "5 文字以内で入力してください。");
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->focusWidget(), edit);
    EXPECT_FALSE(iniHas("ExtensionNumber=123456"));
}

TEST_F(SheetTest, CancelWritesNothingButTheDeviceKeepsTheVolumeSet) {
    start();
    const std::string before = readFile(iniPath());
    const std::int32_t blockMode = block().get(shm::RecMode);
    openSheet();
    choose(Page::IDC_RECMODE, "自動録音開始－手動録音停止");
    slider(Page::IDC_VOL_RECV)->setSliderPosition(70);
    // The save-location page is shown and given another folder, so both pages hold changes that
    // Cancel has to drop.
    sheet->tabs()->setCurrentIndex(1);
    chooser.answer = QString::fromStdString(dir / "elsewhere");
    fs::create_directories(dir / "elsewhere");
    static_cast<QPushButton*>(sheet->m_pageRecFileInfo.control(CTELQPropSetRecFileInfo::IDC_BROWSE))
        ->click();
    clickCancel();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(readFile(iniPath()), before);
    EXPECT_EQ(block().get(shm::RecMode), blockMode);
    EXPECT_EQ(block().get(shm::RecVolRecv), 30);
    EXPECT_EQ(block().text(shm::RecFileSaveLocation), save());
    EXPECT_EQ(control().m_stDevInfo.RecVolRecv, 30);
    // The slider sent 70 to the device when it moved, and Cancel sends nothing to take it back.
    // The settings therefore say 30 while the device stays at 70 after the sheet has closed.
    EXPECT_EQ(fake->recVolume().recv, 70);
}

// openSheet() gives each page its own copy of the settings. If the save-location page stored its
// whole copy at OK, the mode, the minimum time and the volume just chosen on the device page would
// fall back to their old values. The test changes both pages and expects all of the changes to
// survive one OK.
TEST_F(SheetTest, BothPagesSavedKeepTheDevicePageFieldsAndTheChosenFolder) {
    start();
    const std::string elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    openSheet();
    choose(Page::IDC_RECMODE, "手動録音開始－手動録音停止");
    choose(Page::IDC_RECTIMESMIN, "20");
    slider(Page::IDC_VOL_SEND)->setSliderPosition(40);
    sheet->tabs()->setCurrentIndex(1);
    chooser.answer = QString::fromStdString(elsewhere);
    static_cast<QPushButton*>(sheet->m_pageRecFileInfo.control(CTELQPropSetRecFileInfo::IDC_BROWSE))
        ->click();
    clickOk();
    ASSERT_FALSE(sheet->isVisible());
    for (const std::string& line : std::vector<std::string>{
             "RecMode=2", "RecTimesMin=20", "RecVolSend=40", "RecFileSaveLocation=" + elsewhere})
        EXPECT_TRUE(iniHas(line)) << line << "\n" << ini();
    EXPECT_EQ(block().get(shm::RecMode), 2);
    EXPECT_EQ(block().get(shm::RecTimesMin), 20);
    EXPECT_EQ(block().get(shm::RecVolSend), 40);
    EXPECT_EQ(block().text(shm::RecFileSaveLocation), elsewhere);
    EXPECT_EQ(control().m_stDevInfo.RecFileSaveLocation, elsewhere);
    EXPECT_EQ(control().m_stDevInfo.RecMode, 2);
}

TEST_F(SheetTest, TheFolderBrowserSetsTheFolderWhichOnlyOkSaves) {
    start();
    const std::string elsewhere = dir / "else where";
    fs::create_directories(elsewhere);
    openSheet();
    auto& savePage = sheet->m_pageRecFileInfo;
    auto* edit = static_cast<QLineEdit*>(savePage.control(CTELQPropSetRecFileInfo::IDC_SAVEFOLDER));
    // The scripted chooser answers at once without a dialog, so the click returns with the page's
    // handler finished. An empty answer stands for a cancelled browser, which is how the chooser
    // begins.
    auto browse = [&] {
        static_cast<QPushButton*>(savePage.control(CTELQPropSetRecFileInfo::IDC_BROWSE))->click();
    };
    sheet->tabs()->setCurrentIndex(1);

    // Cancelled: nothing changes. The current folder exists: it is preselected.
    browse();
    EXPECT_EQ(chooser.title, "録音ファイル保存フォルダー選択");
    EXPECT_EQ(chooser.preselect.toStdString(), save());
    EXPECT_EQ(edit->text().toStdString(), save());

    // A name the settings file cannot hold is refused.
    chooser.answer = QString::fromStdString(dir / "folder😀");
    browse();
    EXPECT_NE(boxes.shown().back().find("使用できない文字"), std::string::npos);
    // So is one Shift-JIS holds only as another character ("〜" comes back as "～"): the next
    // start would save into a different folder.
    const std::size_t boxesBefore = boxes.shown().size();
    chooser.answer = QString::fromStdString(dir / "録音〜2024");
    browse();
    ASSERT_EQ(boxes.shown().size(), boxesBefore + 1);
    EXPECT_NE(boxes.shown().back().find("使用できない文字"), std::string::npos);
    EXPECT_EQ(edit->text().toStdString(), save());
    EXPECT_EQ(edit->text().toStdString(), save());

    chooser.answer = QString::fromStdString(elsewhere);
    browse();
    EXPECT_EQ(edit->text().toStdString(), elsewhere);
    EXPECT_FALSE(iniHas("RecFileSaveLocation=" + elsewhere)); // not before OK

    // The shown folder has gone meanwhile: nothing is preselected.
    fs::remove(elsewhere);
    // The answer is emptied because this call is about the preselection alone; the edit must keep
    // the chosen folder for the OK below.
    chooser.answer.reset();
    browse();
    EXPECT_EQ(chooser.preselect, "");
    // The five calls are the cancelled one, the two refused names, the accepted folder and the one
    // after that folder was removed. A refused name does not reopen the browser by itself.
    EXPECT_EQ(chooser.asked, 5);

    clickOk();
    // The folder was deleted above and is saved all the same: its existence is no condition for
    // storing it.
    EXPECT_TRUE(iniHas("RecFileSaveLocation=" + elsewhere)) << ini();
    EXPECT_EQ(block().text(shm::RecFileSaveLocation), elsewhere);
}

TEST_F(SheetTest, TheWorkFoldersAndFoldersInsideThemAreRefusedAsTheSaveFolder) {
    start();
    fs::create_directories(work() + "/sub");
    fs::create_directories(save() + "/outbox/sub");
    // The link has a path outside both work folders but leads into one, so comparing the texts of
    // the paths would let it through.
    fs::create_directory_symlink(work(), dir / "link");
    openSheet();
    auto& savePage = sheet->m_pageRecFileInfo;
    auto* edit = static_cast<QLineEdit*>(savePage.control(CTELQPropSetRecFileInfo::IDC_SAVEFOLDER));
    sheet->tabs()->setCurrentIndex(1);
    // The first four are the two folders and a folder inside each. The last two are other
    // spellings of the first: the link points to it, and going up from outbox and down into rectmp
    // ends there as well.
    const std::vector<std::string> refused = {work(),
                                              work() + "/sub",
                                              save() + "/outbox",
                                              save() + "/outbox/sub",
                                              dir / "link",
                                              save() + "/outbox/../rectmp"};
    for (const std::string& folder : refused) {
        const std::size_t before = boxes.shown().size();
        chooser.answer = QString::fromStdString(folder);
        static_cast<QPushButton*>(savePage.control(CTELQPropSetRecFileInfo::IDC_BROWSE))->click();
        // The count shows one box for each refusal, and the folder at the end of its text ties it
        // to this row.
        ASSERT_EQ(boxes.shown().size(), before + 1) << folder;
        EXPECT_EQ(
            boxes.shown().back(),
            "選択したフォルダーは録音の作業用フォルダー（ワークフォルダまたは送信待ちフォルダ）"
            "かその中のフォルダーのため、保存先に使用できません。\r\n"
            "別のフォルダーを選択してください。\r\n" +
                folder);
        EXPECT_EQ(edit->text().toStdString(), save()) << folder;
    }
    // Typed, it is refused at OK and the folder stays as it was.
    edit->setText(QString::fromStdString(dir / "link"));
    // A typed path does not pass through the browse button's check, so OK has to make its own. It
    // closes with the old folder kept in the file and the block instead of storing the refused
    // one.
    clickOk();
    EXPECT_EQ(boxes.shown().back(),
              "録音の作業用フォルダー（ワークフォルダまたは送信待ちフォルダ）とその中のフォルダーは"
              "保存先に使用できません。\r\n保存先は変更しません。\r\n" +
                  (dir / "link"));
    EXPECT_TRUE(iniHas("RecFileSaveLocation=" + save())) << ini();
    EXPECT_EQ(block().text(shm::RecFileSaveLocation), save());
}

TEST_F(SheetTest, MovingFromAShareToALocalFolderSaysHowManyRecordingsStillWait) {
    start();
    const std::string share = "//127.0.0.1/calls/office";
    // Set before openSheet(), which copies the control object's settings into both pages; the INI
    // file still names the local folder and no server is contacted for it.
    control().m_stDevInfo.RecFileSaveLocation = share;
    fs::create_directories(save() + "/outbox");
    // Two files with the ending of a recording lie in the outbox, and the message must count
    // exactly these.
    writeFile(save() + "/outbox/a__STEREO_.wav", "a");
    writeFile(save() + "/outbox/b__STEREO_.wav", "b");
    const std::string elsewhere = dir / "calls";
    fs::create_directories(elsewhere);
    openSheet();
    auto& savePage = sheet->m_pageRecFileInfo;
    sheet->tabs()->setCurrentIndex(1);
    chooser.answer = QString::fromStdString(elsewhere);
    static_cast<QPushButton*>(savePage.control(CTELQPropSetRecFileInfo::IDC_BROWSE))->click();
    clickOk();
    EXPECT_EQ(boxes.shown().back(),
              "共有フォルダー " + share +
                  " への送信待ちの録音ファイルが 2 件あります。\r\nこのまま共有フォルダーへの送信を"
                  "続け、次回の起動時に残っている録音ファイルは新しい保存先フォルダー " +
                  elsewhere + " に保存します。");
    EXPECT_TRUE(iniHas("RecFileSaveLocation=" + elsewhere)) << ini();

    // Nothing waiting, or no share before: nothing to say.
    for (const std::string& from : {share, std::string(dir / "old")}) {
        fs::remove_all(save() + "/outbox");
        if (from != share)
            writeFile(save() + "/outbox/c__STEREO_.wav", "c");
        // The previous OK left the new folder here, so the starting folder is put back before the
        // sheet copies it.
        control().m_stDevInfo.RecFileSaveLocation = from;
        const std::size_t before = boxes.shown().size();
        sheet.reset();
        openSheet();
        sheet->tabs()->setCurrentIndex(1);
        // The chooser still holds the answer from above, so both passes move to the same local
        // folder.
        static_cast<QPushButton*>(
            sheet->m_pageRecFileInfo.control(CTELQPropSetRecFileInfo::IDC_BROWSE))
            ->click();
        clickOk();
        EXPECT_EQ(boxes.shown().size(), before) << from;
    }
}

TEST_F(SheetTest, OkWithoutShowingTheSaveLocationPageWritesNoFolderFromIt) {
    start();
    openSheet();
    // Someone else changed the folder meanwhile: the page never shown does not put it back.
    control().m_stDevInfo.RecFileSaveLocation = dir / "other";
    // The device page stores its own copy at OK, folder included, so the outside change is made
    // there too. The save-location page's copy still holds the old folder, and the INI line shows
    // that it did not win.
    page().m_DevInfo.RecFileSaveLocation = dir / "other";
    clickOk();
    EXPECT_FALSE(sheet->recFileInfoShown());
    EXPECT_TRUE(iniHas("RecFileSaveLocation=" + (dir / "other")));
}

TEST_F(SheetTest, TheFileDialogOffersFoldersOnlyWithTheCurrentOneSelected) {
    const std::string parent = dir / "parent";
    fs::create_directories(parent + "/current");
    fs::create_directories(parent + "/chosen");
    QString title;
    bool foldersOnly = false;
    QStringList selected;
    // chooseFolder() does not return while its dialog is open. The timer is set beforehand and
    // fires inside the dialog's own event loop, where it notes what the dialog shows, picks a
    // folder and accepts.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        title = dialog->windowTitle();
        foldersOnly = dialog->fileMode() == QFileDialog::Directory &&
                      dialog->testOption(QFileDialog::ShowDirsOnly);
        // Read before selectFile() below, which replaces the preselected folder with the chosen
        // one.
        selected = dialog->selectedFiles();
        dialog->selectFile(QString::fromStdString(parent + "/chosen"));
        // accept() is a protected slot of QFileDialog, so it is called by its name.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    auto chosen = QtFolderChooser::instance().chooseFolder(
        nullptr, "録音ファイル保存フォルダー選択", QString::fromStdString(parent + "/current"));
    EXPECT_EQ(title, "録音ファイル保存フォルダー選択");
    EXPECT_TRUE(foldersOnly);
    EXPECT_EQ(selected, QStringList{QString::fromStdString(parent + "/current")});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->toStdString(), parent + "/chosen");
}

// Takes one sheet through a failed test recording, a missing test file and two failed playback
// starts. After each failure the next step needs a page that is back at rest, so a flag or a
// disabled button left behind would show up later in the test.
TEST_F(SheetTest, FailedStartsLeaveThePageUsable) {
    start();
    openSheet();
    auto* ok = sheet->button(CTELQPropSheetSetting::IDOK);
    auto* cancel = sheet->button(CTELQPropSheetSetting::IDCANCEL);

    // The test recording thread cannot be made.
    page().m_makeThread = [](auto) { return nullptr; };
    item<QPushButton>(Page::IDC_TESTREC)->click();
    EXPECT_EQ(boxes.shown().back(), "録音開始スレッド起動に失敗しました");
    EXPECT_TRUE(logged("試聴録音開始スレッド起動に失敗しました"));
    EXPECT_EQ(block().get(shm::RecState), 0);
    EXPECT_EQ(text(Page::IDC_TESTREC), "試聴録音");
    EXPECT_TRUE(item(Page::IDC_TESTREC)->isEnabled());
    EXPECT_FALSE(item(Page::IDC_TESTPLAY)->isEnabled());
    EXPECT_TRUE(ok->isEnabled());
    EXPECT_TRUE(cancel->isEnabled());

    // The test file has gone before "試聴再生".
    page().m_strTestFile = dir / "gone.wav";
    // No test recording was made, so the button is still disabled, and click() does nothing on a
    // disabled button.
    item(Page::IDC_TESTPLAY)->setEnabled(true);
    item<QPushButton>(Page::IDC_TESTPLAY)->click();
    EXPECT_EQ(boxes.shown().back(), "試聴録音済みの音声ファイルがありません。");
    EXPECT_EQ(control().PlayingFlag, 0);
    // Without a file there is nothing to play, so the button goes off again. In the playback cases
    // below the file exists and the button stays on for another try.
    EXPECT_FALSE(item(Page::IDC_TESTPLAY)->isEnabled());
    EXPECT_TRUE(ok->isEnabled());
    EXPECT_TRUE(item(Page::IDC_TESTREC)->isEnabled());

    // The test playback thread cannot be made, or is already running when the page resumes it
    // (and its finished notice comes while the page waits for it to end): one box for both, and
    // the line goes back to the telephone.
    using MakeThread = decltype(page().m_makeThread);
    // The two lambdas have different types, so the table stores them as the type of the page's own
    // thread maker. The log text is what tells the cases apart.
    struct PlayCase {
        const char* log;
        MakeThread make;
    } playCases[] = {
        {"再生開始ｽﾚｯﾄﾞの作成に失敗しました。", [](auto) { return nullptr; }},
        {"再生開始ｽﾚｯﾄﾞの起動に失敗しました。",
         [&](auto) {
             // The notice is sent from the worker thread, which waits until the page has taken it,
             // while the page waits for that thread to end. The page must go on taking messages
             // during its wait, or neither would ever finish.
             auto thread = std::make_unique<platform::WorkerThread>([&] {
                 page().messages().send(msg::WM_RECORDER_EVENT, 0, msg::CMD_PlayerFinishedCMD);
                 return 0u;
             });
             // Started here already, so the page's own attempt to resume the thread is the step
             // that fails.
             thread->resume();
             return thread;
         }},
    };
    // Four bytes are enough: the page just has to find the file, as neither case gets as far as
    // playing it.
    test::writeFile(dir / "test.wav", "RIFF");
    for (const PlayCase& c : playCases) {
        SCOPED_TRACE(c.log);
        page().m_makeThread = c.make;
        page().m_strTestFile = dir / "test.wav";
        item(Page::IDC_TESTPLAY)->setEnabled(true);
        item<QPushButton>(Page::IDC_TESTPLAY)->click();
        EXPECT_EQ(boxes.shown().back(),
                  "再生開始ｽﾚｯﾄﾞの作成に失敗しました。\r\nアプリケーションを再起動してください。");
        EXPECT_TRUE(logged(c.log));
        EXPECT_EQ(fake->recvLine(), 0);
        EXPECT_EQ(control().PlayingFlag, 0);
        EXPECT_EQ(text(Page::IDC_TESTPLAY), "試聴再生");
        EXPECT_TRUE(item(Page::IDC_TESTPLAY)->isEnabled());
        EXPECT_TRUE(ok->isEnabled());
        EXPECT_TRUE(cancel->isEnabled());
    }
    clickCancel();
    EXPECT_FALSE(sheet->isVisible());
}

TEST_F(SheetTest, RemovingTheDeviceClosesTheSheetAndTheLauncherSaysSo) {
    start();
    bool removed = false;
    bool sawSheet = false;
    // The timer is set before the command, because the launcher does not return until the sheet
    // closes; it fires in the sheet's modal loop.
    QTimer::singleShot(0, [&] {
        sawSheet = qobject_cast<CTELQPropSheetSetting*>(QApplication::activeModalWidget());
        fake->injectRemoval();
        fake->injectRemoval(); // reported twice: handled once
    });
    // The launcher as the main window's settings button runs it.
    window->openSettings = [&](CQVRTELQRecorderDlg& owner) {
        removed = runSettingsSheet(owner);
        return removed;
    };
    window->OnCommand(CQVRTELQRecorderDlg::IDC_SETTING);
    EXPECT_TRUE(sawSheet);
    EXPECT_TRUE(removed);
    auto shown = boxes.shown();
    // The removal concerns the page, the launcher and the main window, yet the user may read about
    // it just once, even though the device reports it twice.
    EXPECT_EQ(std::count(shown.begin(), shown.end(),
                         "TELQデバイスが取り外されました。接続後再度起動してください。"),
              1);
    // The main window ends the application.
    EXPECT_EQ(window->pControl(), nullptr);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(SheetTest, ARemovalDuringAHandlersBoxIsHandledAfterThatHandler) {
    start();
    openSheet();
    // The box for the failed start now runs an event loop of its own for 300 ms. That lets the
    // timer's removal arrive while the click handler is still waiting inside the box.
    boxes.readFor = 300ms;
    page().m_makeThread = [](auto) { return nullptr; };
    // The device goes while the failed start's box is up.
    QTimer::singleShot(0, [&] { fake->injectRemoval(); });
    item<QPushButton>(Page::IDC_TESTREC)->click();
    // The click returns with the removal put off, so events are pumped until the page has dealt
    // with it and closed the sheet.
    ASSERT_TRUE(pumpUntil([&] { return !sheet->isVisible(); }));
    EXPECT_TRUE(page().m_bDeviceRemoved);
    EXPECT_EQ(boxes.shown(), (std::vector<std::string>{
                                 "録音開始スレッド起動に失敗しました",
                                 "TELQデバイスが取り外されました。接続後再度起動してください。"}));
    // The start had finished (and put the page at rest) before the removal was handled.
    const auto failed = logAt("試聴録音開始スレッド起動に失敗しました");
    const auto removed = logAt("TELQデバイスが取り外されました。");
    // A text that is not found gives the largest possible position, and the comparison below would
    // then pass without a removal in the log. A missing failure text needs no such check, since it
    // makes the comparison fail.
    ASSERT_NE(removed, std::string::npos);
    EXPECT_LT(failed, removed);
    // This line is logged when a removal has to end a running test recording. Here none was
    // running any more, so its absence shows that the failed start had been cleared up first.
    EXPECT_FALSE(logged("試聴録音終了処理。"));
    EXPECT_EQ(block().get(shm::RecState), 0);
}

TEST_F(SheetTest, TestCloseSavesAndClosesTheSheetBeforeTheMainWindowEnds) {
    start();
    window->openSettings = [](CQVRTELQRecorderDlg& owner) { return runSettingsSheet(owner); };
    QTimer::singleShot(0, [&] {
        auto* modal = qobject_cast<CTELQPropSheetSetting*>(QApplication::activeModalWidget());
        ASSERT_NE(modal, nullptr);
        // Index 2 is the third mode and is stored as RecMode=2, which differs from the default, so
        // the file can show that the values were saved.
        static_cast<QComboBox*>(modal->m_pageDevInfo.control(Page::IDC_RECMODE))
            ->setCurrentIndex(2);
        // Called directly because the button behind it is hidden on the page.
        modal->m_pageDevInfo.OnBnClickedTestClose(); // as its command message would
    });
    window->OnCommand(CQVRTELQRecorderDlg::IDC_SETTING);
    // OK ran with the control object still there.
    EXPECT_TRUE(iniHas("RecMode=2"));
    // OK writes through the control object, so that object has to outlive the sheet. The main
    // window destroys it later, when the pumped events bring it the removal.
    ASSERT_NE(window->pControl(), nullptr);
    // Then the main window handles the removal and ends the application.
    ASSERT_TRUE(pumpUntil([&] { return window->pControl() == nullptr; }));
    auto shown = boxes.shown();
    EXPECT_EQ(std::count(shown.begin(), shown.end(),
                         "TELQデバイスが取り外されました。接続後再度起動してください。"),
              1);
}

// The sheet's page takes over as hook owner while it is open. If the owner were not put back when
// the sheet closes, it would still be the message layer of a page that is gone.
TEST_F(SheetTest, TheLauncherRunsTheSheetModallyAndTheMainWindowGetsItsHookBack) {
    start();
    QTimer::singleShot(0, [&] {
        auto* modal = qobject_cast<CTELQPropSheetSetting*>(QApplication::activeModalWidget());
        ASSERT_NE(modal, nullptr);
        EXPECT_EQ(ui::currentHookOwner(), &modal->m_pageDevInfo.messages());
        auto* mode =
            static_cast<QComboBox*>(modal->m_pageDevInfo.control(CTELQPropSetDevInfo::IDC_RECMODE));
        mode->setCurrentIndex(2);
        modal->button(CTELQPropSheetSetting::IDOK)->click();
    });
    // False means that the sheet closed without a device removal; the removal test gets true from
    // the same call.
    EXPECT_FALSE(runSettingsSheet(*window));
    EXPECT_EQ(ui::currentHookOwner(), &window->messages());
    EXPECT_EQ(control().m_stDevInfo.RecMode, 2);
    EXPECT_TRUE(iniHas("RecMode=2"));
}

// A recording of the recorder with `serial` (this one's by default) started `days` days ago, with
// a record (naming `pc`) when `protectedRecord` is set.
std::string addRecording(const std::string& folder, double days,
                         std::optional<bool> protectedRecord = std::nullopt,
                         const std::string& serial = "12345", const std::string& pc = "") {
    // The age may be negative for a recording from the future: -1 gives a start 86400 seconds
    // ahead. The system clock is used here, even in a test that gives the recorder another one.
    const std::time_t start = std::time(nullptr) - static_cast<std::time_t>(days * 86400);
    std::tm local{};
    ::localtime_r(&start, &local);
    // Fourteen digits and the terminating zero fit into the sixteen characters.
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    // Start and end carry the same stamp and the serial appears twice. The name is the sole source
    // of the age, since the file itself is written just now.
    const std::string name =
        serial + "-" + stamp + "_" + stamp + "_" + serial + "_201__STEREO_.wav";
    writeFile(folder + "/" + name, "RIFF");
    // Tests whether a value was given, not whether it is true: false still writes a record, one
    // without protection, and leaving the argument out writes none.
    if (protectedRecord) {
        archive::CallRecord r;
        r.file = name;
        r.pc = pc;
        r.isProtected = *protectedRecord;
        EXPECT_EQ(archive::writeCallRecord(folder + "/" + archive::recordNameFor(name), r), 0);
    }
    return name;
}

TEST_F(SheetTest, TheRetentionRuleRunsAtStartUpAndThePageShowsWhatADailyRunDeletes) {
    fs::create_directories(save());
    // With 30 days to keep, the first is due at 40 and the second is not at 10. The third is past
    // the limit at 35 but protected. They must exist before start(), as the first run belongs to
    // start-up.
    const std::string old = addRecording(save(), 40, false);
    const std::string young = addRecording(save(), 10);
    const std::string kept = addRecording(save(), 35, true);
    start("[DevInfoMain]\r\nSerialNumber=12345\r\n[Retention]\r\nKeepDays=30\r\n");
    // The recordings above carry 12345 in their names. If the recorder had another serial they
    // would not be its own, and the deletions expected below would not happen.
    ASSERT_EQ(recSerialText(block().text(shm::DeviceName), block().text(shm::SerialNumber)),
              "12345");
    // A run goes on after the call that began it, so the files, the log and the status field may
    // be checked only once it has ended; ten seconds is the limit for that.
    auto settle = [&] {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window->retentionRunning(); }, 10000));
        QApplication::processEvents();
    };
    settle();
    EXPECT_FALSE(fs::exists(save() + "/" + old));
    // The call record goes together with its recording, so none is left pointing to a file that no
    // longer exists.
    EXPECT_FALSE(fs::exists(save() + "/" + archive::recordNameFor(old)));
    for (const std::string& stays : {young, kept})
        EXPECT_TRUE(fs::exists(save() + "/" + stays)) << stays;
    auto* status = static_cast<QLineEdit*>(window->control(CQVRTELQRecorderDlg::IDC_STATUS));
    EXPECT_EQ(status->text().toStdString(),
              "保存先 " + save() + " の古い録音を 1 件削除しました（保存期間の設定）。");
    EXPECT_EQ(block().text(shm::StatusMessage), status->text().toStdString());
    EXPECT_NE(log().find("保存期間の規則により録音を削除しました：" + old +
                         "（経過 40 日、KeepDays=30）"),
              std::string::npos)
        << log();

    // The page shows the rule and what it would delete now; a shorter period lists more.
    const std::string month = addRecording(save(), 20);
    openSheet();
    auto& savePage = sheet->m_pageRecFileInfo;
    sheet->tabs()->setCurrentIndex(1);
    auto* days = static_cast<QSpinBox*>(savePage.control(CTELQPropSetRecFileInfo::IDC_KEEPDAYS));
    auto* listed = static_cast<QListWidget*>(savePage.control(CTELQPropSetRecFileInfo::IDC_DRYRUN));
    auto* state = static_cast<QLabel*>(savePage.control(CTELQPropSetRecFileInfo::IDC_DRYRUNSTATE));
    EXPECT_EQ(days->value(), 30);
    EXPECT_TRUE(static_cast<QCheckBox*>(savePage.control(CTELQPropSetRecFileInfo::IDC_OWNONLY))
                    ->isChecked());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !savePage.dryRunRunning(); }, 10000));
    QApplication::processEvents();
    EXPECT_EQ(state->text(), "今削除される録音はありません。");
    EXPECT_EQ(listed->count(), 0);
    // At 30 days the 20-day recording was not due; at 15 it is. The one of 10 days is still too
    // young and the protected one stays out, so the list must hold a single entry.
    days->setValue(15);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return listed->count() > 0 || !savePage.dryRunRunning(); }, 10000));
    // The wait above ends with the first entry; a little more time lets a wrong second one show
    // itself.
    QTest::qWait(50);
    ASSERT_EQ(listed->count(), 1) << state->text().toStdString();
    EXPECT_EQ(listed->item(0)->text().toStdString(), month + "　経過 20 日　保存期間");
    EXPECT_TRUE(fs::exists(save() + "/" + month)) << "a dry run deletes nothing";
    clickOk();
    // One search text over four lines also proves the section and the order of its keys, and that
    // the two values left alone are written with the changed one.
    EXPECT_TRUE(iniHas("[Retention]\r\nKeepDays=15\r\nKeepGB=0\r\nOwnOnly=1")) << ini();
    EXPECT_EQ(control().m_stDevInfo.KeepDays, 15);

    // The day's run deletes what the page listed.
    ASSERT_TRUE(window->RunRetention());
    settle();
    EXPECT_FALSE(fs::exists(save() + "/" + month));
    for (const std::string& stays : {young, kept})
        EXPECT_TRUE(fs::exists(save() + "/" + stays)) << stays;

    // A recording dated in the future stops every run, and is told once.
    const std::string future = addRecording(save(), -1);
    // At 16 days this one is past the limit of 15, so its survival is due to the future recording
    // and not to its age.
    const std::string stale = addRecording(save(), 16);
    // The run is repeated because a single one could not show that the second stays silent in the
    // log.
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(window->RunRetention());
        settle();
    }
    EXPECT_TRUE(fs::exists(save() + "/" + stale));
    EXPECT_EQ(
        status->text().toStdString(),
        "保存先 " + save() +
            " に未来の日付の録音があるため、古い録音を削除しませんでした。PCの時計を確認してく"
            "ださい。");
    const std::string said = "未来の日付の録音 " + future;
    const std::size_t first = log().find(said);
    ASSERT_NE(first, std::string::npos) << log();
    EXPECT_EQ(log().find(said, first + 1), std::string::npos) << "told once";
}

TEST_F(SheetTest, AClockSetForwardStopsTheStartUpRunAndThePageSaysWhatKeepGBCounts) {
    fs::create_directories(save());
    // The ages are days by the system clock, so kept[2] is the newest at one day. The last one has
    // another serial and PC; it counts here too because OwnOnly=0 below takes in the whole folder.
    std::vector<std::string> kept = {addRecording(save(), 5, false), addRecording(save(), 3),
                                     addRecording(save(), 1, false),
                                     addRecording(save(), 2, false, "54321", "pc-b")};
    // Seen from 400 days ahead the recordings are 401 to 405 days old, all far beyond the 30 to
    // keep. When even the newest is overdue, the run takes the clock to be wrong and deletes
    // nothing.
    ManualClock ahead(std::time(nullptr) + 400 * 86400);
    // start() copies this pointer into the window's environment, so setting it later would have no
    // effect on the recorder.
    clock = &ahead;
    start("[DevInfoMain]\r\nSerialNumber=12345\r\n[Retention]\r\nKeepDays=30\r\nOwnOnly=0\r\n");
    auto settle = [&] {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window->retentionRunning(); }, 10000));
        QApplication::processEvents();
    };
    settle();
    for (const std::string& name : kept)
        EXPECT_TRUE(fs::exists(save() + "/" + name)) << name;
    auto* status = static_cast<QLineEdit*>(window->control(CQVRTELQRecorderDlg::IDC_STATUS));
    EXPECT_EQ(status->text().toStdString(),
              "保存先 " + save() +
                  " の録音がすべて保存期間を過ぎているため、古い録音を削除しませんでした。PCの時計"
                  "を確認してください。");
    const std::string said = "最新の録音 " + kept[2] + " も保存期間（KeepDays=30）を過ぎている";
    ASSERT_NE(log().find(said), std::string::npos) << log();
    ASSERT_TRUE(window->RunRetention());
    settle();
    EXPECT_EQ(log().find(said, log().find(said) + 1), std::string::npos) << "told once";

    openSheet();
    auto& savePage = sheet->m_pageRecFileInfo;
    sheet->tabs()->setCurrentIndex(1);
    auto* own = static_cast<QCheckBox*>(savePage.control(CTELQPropSetRecFileInfo::IDC_OWNONLY));
    auto* gb = static_cast<QSpinBox*>(savePage.control(CTELQPropSetRecFileInfo::IDC_KEEPGB));
    auto* state = static_cast<QLabel*>(savePage.control(CTELQPropSetRecFileInfo::IDC_DRYRUNSTATE));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !savePage.dryRunRunning(); }, 10000));
    QApplication::processEvents();
    // The dry run stops for the same reason as the real one and names the same recording, so the
    // page does not announce deletions that a run would refuse.
    EXPECT_EQ(state->text().toStdString(),
              "最新の録音 " + kept[2] +
                  " も保存期間を過ぎているため、何も削除しません。PCの時計が進んでいないか確認"
                  "してください。");
    // Finds the caption through the control it belongs to, because its text is the thing that
    // changes. With no such label the empty string makes the comparisons fail.
    auto keepGBSays = [&] {
        for (QLabel* label : savePage.findChildren<QLabel*>())
            if (label->buddy() == gb)
                return label->text().toStdString();
        return std::string();
    };
    EXPECT_FALSE(own->isChecked());
    EXPECT_EQ(keepGBSays(), "保存先の容量の上限（古い順に削除）");
    own->setChecked(true);
    // The caption follows the check box at once, before OK, because the box changes which
    // recordings the limit counts.
    EXPECT_EQ(keepGBSays(), "このPCの録音の容量の上限（古い順に削除）");
    EXPECT_NE(own->text().toStdString().find("容量の上限もこのPCの録音と通話記録で数える"),
              std::string::npos)
        << own->text().toStdString();
    clickCancel();
}

TEST_F(SheetTest, RecordingsThatCannotBeToldThisPCsAreKeptAndSaidOnce) {
    fs::create_directories(save());
    // Serial 00000 is the default and may belong to several PCs, so the name alone does not tell
    // whose recording it is. The record naming this PC settles it, and at 40 days the file is due.
    const std::string mine = addRecording(save(), 40, false, "00000", archive::thisPcName());
    // Even older, but without a record nothing says which PC made it, so it has to be kept.
    const std::string whose = addRecording(save(), 41, std::nullopt, "00000");
    // A recent recording keeps the newest one inside the 30 days; without it the run would suspect
    // the clock and delete nothing at all.
    addRecording(save(), 1, false, "00000", archive::thisPcName());
    start("[Retention]\r\nKeepDays=30\r\n"); // the default serial, 00000
    auto settle = [&] {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window->retentionRunning(); }, 10000));
        QApplication::processEvents();
    };
    settle();
    EXPECT_FALSE(fs::exists(save() + "/" + mine));
    EXPECT_TRUE(fs::exists(save() + "/" + whose));
    auto* status = static_cast<QLineEdit*>(window->control(CQVRTELQRecorderDlg::IDC_STATUS));
    // One message gives both counts, so the user learns of the recording left behind although the
    // run did delete something.
    EXPECT_EQ(status->text().toStdString(),
              "保存先 " + save() +
                  " の古い録音を 1 件削除しました（保存期間の設定）。録音 1 件は、このPCの録音か見"
                  "分けられないため削除しませんでした。");
    const std::string said = "このPCの録音か見分けられないため削除しません（シリアル番号 00000 は"
                             "他のPCと共通で、録音したPCを記した通話記録がありません）。例：" +
                             whose;
    ASSERT_NE(log().find(said), std::string::npos) << log();
    // The undecided recording is met again in this run; it must be kept again without a second
    // line in the log.
    ASSERT_TRUE(window->RunRetention());
    settle();
    EXPECT_EQ(log().find(said, log().find(said) + 1), std::string::npos) << "told once";
    EXPECT_TRUE(fs::exists(save() + "/" + whose));

    openSheet();
    auto& savePage = sheet->m_pageRecFileInfo;
    sheet->tabs()->setCurrentIndex(1);
    auto* state = static_cast<QLabel*>(savePage.control(CTELQPropSetRecFileInfo::IDC_DRYRUNSTATE));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !savePage.dryRunRunning(); }, 10000));
    QApplication::processEvents();
    // The recording that was due went in the first run, so nothing is left to delete, but the
    // undecided one is still counted and the text says what would settle it.
    EXPECT_EQ(state->text().toStdString(),
              "今削除される録音はありません。このPCの録音か見分けられない録音 1 件は削除しません"
              "（シリアル番号が他のPCと共通で、録音したPCを記した通話記録がありません。シリアル番"
              "号を設定してください）。");
    clickCancel();
}

} // namespace
