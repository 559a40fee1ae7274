#pragma once
// The settings sheet over a real main window (offscreen) with the device library's fake. The
// device list is the test's choice: a table for tests that never touch audio, the audio server's
// for the test recording and playback.
#include "core/Encoding.h"
#include "mainwindow/QVRTELQRecorderDlg.h"
#include "mock/FakeTelqLib.h"
#include "mock/ScriptedMessageBox.h"
#include "platform/audio/AudioDevices.h"
#include "settings/TELQPropSheetSetting.h"
#include "support/QtPump.h"
#include "support/TempDir.h"
#include "ui/MessageLayer.h"

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace telq::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Answers the folder browser from the test and remembers how it was asked.
class ScriptedFolderChooser : public FolderChooser {
public:
    std::optional<QString> answer;
    int asked = 0;
    QString title, preselect;
    std::optional<QString> chooseFolder(QWidget*, const QString& t, const QString& p) override {
        ++asked;
        title = t;
        preselect = p;
        return answer;
    }
};

// Scripted boxes; one shown on the user-interface thread can stay up for `readFor` with its own
// event loop running, as a real modal box does while a person reads it.
class ReadBoxes : public ScriptedMessageBox {
public:
    std::chrono::milliseconds readFor{0};
    MbResult show(const std::string& text, MbButtons buttons, MbIcon icon) override {
        const MbResult answer = ScriptedMessageBox::show(text, buttons, icon);
        if (readFor.count() > 0 && ui::UiThread::isCurrent()) {
            QEventLoop loop;
            QTimer::singleShot(readFor, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return answer;
    }
};

class SettingsTest : public ::testing::Test {
protected:
    TempDir dir;
    ReadBoxes boxes;
    telqlib::FakeTelqLib* fake = nullptr;
    std::string shmName = "/telq-settings-test-" + std::to_string(::getpid());
    std::unique_ptr<CQVRTELQRecorderDlg> window;
    std::unique_ptr<CTELQPropSheetSetting> sheet;
    ScriptedFolderChooser chooser;

    virtual audio::DeviceList& deviceList() = 0;

    std::string iniPath() const { return dir / "rec.ini"; }
    std::string save() const { return dir / "home/TELQ"; }
    std::string work() const { return dir / "home/TELQ/rectmp"; }

    void SetUp() override {
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        fs::create_directories(dir / "home");
        ::setenv("HOME", (dir / "home").c_str(), 1);
        freshDevice();
    }
    // A device library that has not been started.
    void freshDevice() {
        auto backend = std::make_unique<telqlib::FakeTelqLib>();
        fake = backend.get();
        telqlib::setBackend(std::move(backend));
    }
    // Closes the sheet and the main window, for a next start().
    void stop() {
        sheet.reset();
        window.reset();
        ::shm_unlink(shmName.c_str());
        freshDevice();
    }
    // The recorder's clock; a test may set it before start().
    const Clock* clock = &Clock::system();
    // The main window's boxes; a test may give real ones before start().
    MessageBoxService* windowBoxes = &boxes;

    void TearDown() override {
        sheet.reset();
        window.reset();
        telqlib::setBackend(nullptr);
        ::shm_unlink(shmName.c_str());
    }

    // Starts the main window with this INI file (none when empty: start-up writes the defaults).
    void start(const std::string& ini = "") {
        if (!ini.empty())
            writeFile(iniPath(), ini);
        RecorderEnv env;
        env.messageBox = windowBoxes;
        env.iniPath = iniPath();
        env.logFolder = dir / "log";
        env.workRoot = save();
        env.workFolder = work();
        env.shmName = shmName;
        env.devices = &deviceList();
        env.notifySink = &ui::DeviceNotificationQueue::instance();
        env.exitProcess = [](int) { FAIL() << "the process would end"; };
        env.clock = clock;
        window = std::make_unique<CQVRTELQRecorderDlg>(std::move(env));
        ASSERT_TRUE(window->OnInitDialog()) << (boxes.shown().empty() ? "" : boxes.shown().back());
        window->show();
    }

    // The sheet as the launcher builds it, shown without a modal loop of its own; the folder
    // browser is the test's unless it gives the real one.
    void openSheet(FolderChooser* folders = nullptr) {
        sheet = std::make_unique<CTELQPropSheetSetting>(window.get(), folders ? folders : &chooser);
        CTELQcontrol& c = control();
        for (auto* info : {&sheet->m_pageDevInfo.m_DevInfo, &sheet->m_pageRecFileInfo.m_DevInfo})
            *info = c.m_stDevInfo;
        sheet->m_pageDevInfo.m_pControl = &c;
        sheet->m_pageDevInfo.m_strIniPath = iniPath();
        sheet->m_pageRecFileInfo.m_pControl = &c;
        sheet->m_pageRecFileInfo.m_strIniPath = iniPath();
        sheet->show();
        QApplication::processEvents();
    }

    CTELQcontrol& control() { return *window->pControl(); }
    const SharedBlock& block() { return control().m_pShareMem; }
    CTELQPropSetDevInfo& page() { return sheet->m_pageDevInfo; }
    template <class W = QWidget> W* item(int id) { return static_cast<W*>(page().control(id)); }
    QComboBox* list(int id) { return item<QComboBox>(id); }
    QSlider* slider(int id) { return item<QSlider>(id); }
    QString text(int id) {
        QWidget* w = item(id);
        if (auto* l = qobject_cast<QLabel*>(w))
            return l->text();
        if (auto* e = qobject_cast<QLineEdit*>(w))
            return e->text();
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            return b->text();
        return qobject_cast<QComboBox*>(w)->currentText();
    }
    void clickOk() { sheet->button(CTELQPropSheetSetting::IDOK)->click(); }
    void clickCancel() { sheet->button(CTELQPropSheetSetting::IDCANCEL)->click(); }
    std::string ini() { return enc::fromCp932(readFile(iniPath())); }
    bool iniHas(const std::string& line) { return ini().find(line + "\r\n") != std::string::npos; }
    std::string log() { return enc::fromCp932(readFile(control().log().path())); }
    bool logged(const std::string& line) { return logAt(line) != std::string::npos; }
    std::size_t logAt(const std::string& line) { return log().find("Mes = " + line + " No = "); }
};

} // namespace telq::test
