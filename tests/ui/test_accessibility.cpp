// Every window as a screen reader and a keyboard user meet it: Qt's accessibility interface over
// real widgets (offscreen), the device library's fake and a device list from a table.
#include "calls/CallsWindow.h"
#include "player/PlayerFileDialog.h"
#include "player/TELQPlayerDlg.h"
#include "support/TableDeviceList.h"
#include "tests/settings/SettingsFixture.h"
#include "ui/QtMessageBox.h"

#include <QAccessible>
#include <QFileDialog>
#include <QMessageBox>
#include <QSet>
#include <QTest>
#include <QToolButton>
#include <map>

using namespace telq;
using namespace telq::test;

namespace {

class NoFileDialog : public PlayerFileDialog {
public:
    std::optional<QString> choose(QWidget*, const QString&, const QString&) override {
        return std::nullopt;
    }
    void cancel() override {}
};

// What a person can reach: controls, not texts, groups or the window's frame.
bool isControl(QAccessible::Role role) {
    switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::Slider:
    case QAccessible::SpinBox:
    case QAccessible::PageTab:
    case QAccessible::List:
        return true;
    default:
        return false;
    }
}

QString labelOf(QAccessibleInterface* node) {
    for (const auto& [label, relation] : node->relations(QAccessible::Label))
        if (QString text = label->text(QAccessible::Name).trimmed(); !text.isEmpty())
            return text;
    return {};
}

struct Finding {
    QString problem;
    QString what;
};

// Walks the accessibility tree below `root` and names every showing control that has no name
// of its own, or whose name is only its value (a list announced as "10").
void walk(QAccessibleInterface* node, std::vector<Finding>& found, int& controls) {
    if (!node || node->state().invisible)
        return;
    if (isControl(node->role())) {
        ++controls;
        const QString name = node->text(QAccessible::Name).trimmed();
        const QString value = node->text(QAccessible::Value).trimmed();
        const QString what = node->object()
                                 ? node->object()->metaObject()->className() +
                                       QStringLiteral(" #") + node->object()->objectName()
                                 : QStringLiteral("?");
        // On Linux Qt names a list by its current item and its label through the "labelled by"
        // relation, as screen readers there expect.
        // An item view (list, table) answers its own name for its value too.
        const bool ownName =
            !name.isEmpty() &&
            (name != value || value.isEmpty() || node->role() == QAccessible::PushButton ||
             node->role() == QAccessible::PageTab || node->role() == QAccessible::List ||
             node->role() == QAccessible::Table);
        if (!ownName && labelOf(node).isEmpty())
            found.push_back({name.isEmpty() ? QStringLiteral("no name")
                                            : "named by its value \"" + value + "\"",
                             what});
    }
    for (int i = 0; i < node->childCount(); ++i)
        walk(node->child(i), found, controls);
}

// What a dialog shows a person, read from the accessibility tree: its buttons (tool buttons too),
// its texts and its columns' headers, in the tree's order.
struct Shown {
    std::vector<std::string> buttons, texts, columns;
    std::map<std::string, QAccessibleInterface*> buttonNodes;
};

void read(QAccessibleInterface* node, Shown& shown) {
    if (!node || node->state().invisible)
        return;
    const std::string name = node->text(QAccessible::Name).toStdString();
    switch (node->role()) {
    case QAccessible::PushButton:
        shown.buttons.push_back(name);
        shown.buttonNodes[name] = node;
        break;
    case QAccessible::StaticText:
        if (!name.empty())
            shown.texts.push_back(name);
        break;
    case QAccessible::ColumnHeader:
        shown.columns.push_back(name);
        break;
    default:
        break;
    }
    for (int i = 0; i < node->childCount(); ++i)
        read(node->child(i), shown);
}

// Presses a button as a screen reader does, through its accessible action; false when there is
// no such button.
bool press(QAccessibleInterface* button) {
    if (!button || !button->actionInterface())
        return false;
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    return true;
}

std::string report(const std::vector<Finding>& found) {
    std::string out;
    for (const auto& f : found)
        out += (f.what + ": " + f.problem + "\n").toStdString();
    return out;
}

class AccessibilityTest : public SettingsTest {
protected:
    TableDeviceList devices;
    NoFileDialog files;
    audio::DeviceList& deviceList() override { return devices; }
    void SetUp() override {
        SettingsTest::SetUp();
        devices.capture = {{"Microphone (TEL-Q Audio)"}};
        devices.playback = {{"Speakers (TEL-Q Audio)"}};
        start();
    }

    void expectEveryControlNamed(QWidget* window, int atLeast) {
        window->activateWindow();
        QApplication::processEvents();
        std::vector<Finding> found;
        int controls = 0;
        walk(QAccessible::queryAccessibleInterface(window), found, controls);
        EXPECT_GE(controls, atLeast) << window->windowTitle().toStdString();
        EXPECT_TRUE(found.empty()) << window->windowTitle().toStdString() << "\n" << report(found);
    }

    // Tab from the focused control runs through every enabled, showing control that takes the
    // keyboard focus, each once, and comes back: nothing is out of reach and nothing traps it.
    void expectTabReachesEveryControl(QWidget* window) {
        QApplication::setActiveWindow(window);
        window->activateWindow();
        QApplication::processEvents();
        QSet<QWidget*> expected;
        for (QWidget* w : window->findChildren<QWidget*>())
            if (w->isVisibleTo(window) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
                w->window() == window && !w->focusProxy())
                expected.insert(w);
        if (!window->focusWidget() || !expected.contains(window->focusWidget()))
            for (QWidget* w = window->nextInFocusChain(); w != window; w = w->nextInFocusChain())
                if (expected.contains(w)) {
                    w->setFocus(Qt::TabFocusReason);
                    break;
                }
        QWidget* first = QApplication::focusWidget();
        ASSERT_NE(first, nullptr) << window->windowTitle().toStdString();
        QSet<QWidget*> visited{first};
        for (int i = 0; i < 2 * expected.size() + 2; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* now = QApplication::focusWidget();
            ASSERT_NE(now, nullptr);
            if (now == first)
                break;
            EXPECT_FALSE(visited.contains(now)) << now->metaObject()->className() << " twice";
            visited.insert(now);
        }
        EXPECT_EQ(QApplication::focusWidget(), first) << "Tab does not come back";
        for (QWidget* w : expected)
            EXPECT_TRUE(visited.contains(w))
                << w->metaObject()->className() << " #" << w->objectName().toStdString()
                << " cannot be reached with Tab";
    }
};

TEST_F(AccessibilityTest, TheMainWindowNamesEveryControlAndItsFields) {
    expectEveryControlNamed(window.get(), 4);
    auto* status =
        QAccessible::queryAccessibleInterface(window->control(CQVRTELQRecorderDlg::IDC_STATUS));
    EXPECT_EQ(status->text(QAccessible::Name), "状態");
    auto* mode =
        QAccessible::queryAccessibleInterface(window->control(CQVRTELQRecorderDlg::IDC_RECMODE));
    EXPECT_EQ(labelOf(mode), "録音モード");
    EXPECT_EQ(mode->text(QAccessible::Name),
              static_cast<QLabel*>(window->control(CQVRTELQRecorderDlg::IDC_RECMODE))->text());
    expectTabReachesEveryControl(window.get());
}

TEST_F(AccessibilityTest, BothSettingsPagesNameEveryControl) {
    openSheet();
    for (int tab = 0; tab < 2; ++tab) {
        sheet->tabs()->setCurrentIndex(tab);
        QApplication::processEvents();
        expectEveryControlNamed(sheet.get(), tab == 0 ? 15 : 4);
        if (tab == 0) {
            struct {
                int id;
                const char* label;
            } lists[] = {{CTELQPropSetDevInfo::IDC_RECFORMAT, "録音フォーマット"},
                         {CTELQPropSetDevInfo::IDC_RECTIMESMIN, "最小録音時間（秒）"},
                         {CTELQPropSetDevInfo::IDC_RECTIMESMAX, "最大録音時間（秒）"},
                         {CTELQPropSetDevInfo::IDC_RECMODE, "録音モード"},
                         {CTELQPropSetDevInfo::IDC_RECSTOPINTERVAL, "録音停止時間（秒）"},
                         {CTELQPropSetDevInfo::IDC_VOL_MASTER, "マスター："},
                         {CTELQPropSetDevInfo::IDC_VOL_RECV, "受話　 ："}};
            for (const auto& l : lists)
                EXPECT_EQ(labelOf(QAccessible::queryAccessibleInterface(item(l.id))), l.label)
                    << l.label;
        }
        expectTabReachesEveryControl(sheet.get());
    }
}

TEST_F(AccessibilityTest, ThePlayerNamesEveryControl) {
    CTELQPlayerDlg player(window.get(), iniPath(), files);
    player.m_pControl = &control();
    player.m_DevInfo = control().m_stDevInfo;
    player.OnInitDialog();
    player.show();
    expectEveryControlNamed(&player, 6);
    expectTabReachesEveryControl(&player);
    player.hide();
}

TEST_F(AccessibilityTest, TheCallsWindowNamesEveryControlAlsoTheSearchClearAndTheSpeed) {
    fs::create_directories(save());
    calls::CallsWindowEnv env;
    env.saveLocation = save();
    env.iniPath = iniPath();
    env.indexPath = dir / "calls.sqlite";
    env.messageBox = &boxes;
    calls::CallsWindow calls(std::move(env));
    calls.show();
    ASSERT_TRUE(pumpUntil([&] { return calls.settled(); }, 10s));
    // The search field's clear button shows once there is something to clear.
    auto* search = calls.findChild<QLineEdit*>(QStringLiteral("検索"));
    ASSERT_NE(search, nullptr);
    QTest::keyClicks(search, QStringLiteral("201"));
    auto* clear = search->findChild<QToolButton*>();
    ASSERT_NE(clear, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return clear->isVisible(); }, 5s));
    QAccessibleInterface* clearNode = QAccessible::queryAccessibleInterface(clear);
    ASSERT_NE(clearNode, nullptr);
    EXPECT_FALSE(clearNode->state().invisible);
    EXPECT_EQ(clearNode->text(QAccessible::Name), QStringLiteral("検索をクリア"));
    // The speed list answers its value for its name; its label is what is read.
    auto* speed = calls.findChild<QComboBox*>(QStringLiteral("速度"));
    ASSERT_NE(speed, nullptr);
    QAccessibleInterface* speedNode = QAccessible::queryAccessibleInterface(speed);
    ASSERT_NE(speedNode, nullptr);
    EXPECT_EQ(speedNode->text(QAccessible::Value), QStringLiteral("1.0 倍"));
    EXPECT_EQ(labelOf(speedNode), QStringLiteral("速度"));
    expectEveryControlNamed(&calls, 12);
}

// Qt's own boxes and dialogs speak the windows' language: the quit question's buttons and the
// save-location page's folder browser, as the recorder shows them.
TEST_F(AccessibilityTest, QtsOwnBoxesAndTheFolderBrowserAreJapanese) {
    // The quit question from the main window's close, in a real message box.
    stop();
    QtMessageBox desktopBoxes(QStringLiteral("telq-recorder"));
    windowBoxes = &desktopBoxes;
    start();
    Shown box;
    QString question;
    QTimer::singleShot(0, [&] {
        QWidget* shown = QApplication::activeModalWidget();
        auto* asked = qobject_cast<QMessageBox*>(shown);
        if (!asked && shown)
            shown->close();
        ASSERT_NE(asked, nullptr) << "no box was shown";
        question = asked->text();
        read(QAccessible::queryAccessibleInterface(asked), box);
        if (!press(box.buttonNodes["いいえ(N)"]))
            asked->done(QMessageBox::No);
    });
    window->close();
    EXPECT_EQ(question, QStringLiteral("アプリケーションを終了します。宜しいですか？"));
    EXPECT_EQ(box.buttons, (std::vector<std::string>{"はい(Y)", "いいえ(N)"}));
    EXPECT_TRUE(window->isVisible()) << "No ended the recorder";
    ASSERT_NE(window->pControl(), nullptr);

    // The folder browser behind the save-location page's button, the real one.
    openSheet(&QtFolderChooser::instance());
    sheet->tabs()->setCurrentIndex(1);
    QApplication::processEvents();
    Shown browser;
    QTimer::singleShot(0, [&] {
        QWidget* shown = QApplication::activeModalWidget();
        auto* dialog = qobject_cast<QFileDialog*>(shown);
        if (!dialog && shown)
            shown->close();
        ASSERT_NE(dialog, nullptr) << "no folder browser was shown";
        read(QAccessible::queryAccessibleInterface(dialog), browser);
        if (!press(browser.buttonNodes["キャンセル"]))
            dialog->reject();
    });
    static_cast<QPushButton*>(sheet->m_pageRecFileInfo.control(CTELQPropSetRecFileInfo::IDC_BROWSE))
        ->click();
    EXPECT_EQ(browser.buttons,
              (std::vector<std::string>{"戻る", "進む", "親ディレクトリ", "新しいフォルダの作成",
                                        "一覧表示", "詳細表示", "選択(C)", "キャンセル"}));
    // "Look in:", "Directory:", "Files of type:".
    EXPECT_EQ(browser.texts,
              (std::vector<std::string>{"アドレス:", "ディレクトリ:", "ファイルの種類:"}));
    EXPECT_EQ(browser.columns, (std::vector<std::string>{"名前", "サイズ", "タイプ", "更新日"}));
    EXPECT_TRUE(sheet->isVisible()) << "the browser's cancel closed the sheet";
}

} // namespace
