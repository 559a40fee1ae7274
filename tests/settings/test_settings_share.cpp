// The save-location page with a share path typed into its field, against a throw-away smbd.
#include "support/SambaServer.h"
#include "support/TableDeviceList.h"
#include "tests/settings/SettingsFixture.h"

#include <QTest>
#include <sys/stat.h>

using namespace telq;
using namespace telq::test;

// Drives the save-location page with typed share paths: each table row opens a new sheet, enters
// its text, presses OK and compares the message box, the INI file and the shared block with what
// the row expects. The main window stays the same for all rows while the Samba server is started
// or stopped to suit each one. The devices come from a table, so no audio server is needed, and
// main() creates the Qt application offscreen before the tests build their widgets.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libtalloc.so\n"; // libsmbclient keeps a few blocks for the process's life
}

namespace {

class ShareSheetTest : public SettingsTest {
protected:
    TableDeviceList devices;
    audio::DeviceList& deviceList() override { return devices; }
    void SetUp() override {
        SettingsTest::SetUp();
        devices.capture = {{"Microphone (TEL-Q Audio)"}};
        devices.playback = {{"Speakers (TEL-Q Audio)"}};
    }
    void typeFolder(const std::string& text) {
        auto* edit = static_cast<QLineEdit*>(
            sheet->m_pageRecFileInfo.control(CTELQPropSetRecFileInfo::IDC_SAVEFOLDER));
        EXPECT_TRUE(edit->isEnabled());
        EXPECT_FALSE(edit->isReadOnly());
        // The tab has to be shown: OK takes no folder from a save-location page that was not
        // opened.
        sheet->tabs()->setCurrentIndex(1);
        edit->setText(QString::fromStdString(text));
    }
};

} // namespace

TEST_F(ShareSheetTest, ATypedShareIsCheckedByConnectingAndSavedEvenWhenUnreachable) {
    if (std::string why = SambaServer::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    SambaServer server;
    const std::string creds = dir / "rec.credentials";
    writeFile(creds, "username=" + server.user() + "\npassword=" + SambaServer::kPassword + "\n");
    ::chmod(creds.c_str(), 0600);
    struct Case {
        const char* name;
        std::string typed;
        bool serverUp;
        const char* said; // in the box shown; empty: none
        // The rows are built before the first server.start(), so url() and port() must already
        // give their final values then.
        bool saved;
    } cases[] = {
        {"reachable", server.url("calls/office"), true, "", true},
        {"Windows form, server down",
         "\\\\127.0.0.1:" + std::to_string(server.port()) + "\\calls\\down", false,
         "に接続できませんでした", true},
        {"not a share path", "smb://server", true, "の形で入力してください", false},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.serverUp ? server.start() : server.stop();
        // openSheet() would build the new sheet before its assignment destroys the old one.
        sheet.reset();
        openSheet();
        // The list of boxes grows over the rows, so a new box shows only as a higher count.
        const std::size_t shownBefore = boxes.shown().size();
        typeFolder(c.typed);
        clickOk();
        if (*c.said) {
            ASSERT_GT(boxes.shown().size(), shownBefore);
            EXPECT_NE(boxes.shown().back().find(c.said), std::string::npos) << boxes.shown().back();
            EXPECT_EQ(boxes.shown().back().find(SambaServer::kPassword), std::string::npos);
        } else {
            EXPECT_EQ(boxes.shown().size(), shownBefore) << boxes.shown().back();
        }
        // iniHas() adds the line end, so a longer value that merely begins with the typed text
        // does not match.
        EXPECT_EQ(iniHas("RecFileSaveLocation=" + c.typed), c.saved) << ini();
        EXPECT_EQ(block().text(shm::RecFileSaveLocation) == c.typed, c.saved);
    }
    EXPECT_TRUE(std::filesystem::is_directory(server.sharePath("office")));
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
