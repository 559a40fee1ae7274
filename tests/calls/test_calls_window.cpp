// The calls window with real widgets (offscreen) over real files: found, selected, played on the
// desktop's output, renamed and protected as a person does it.
#include "archive/CallAudio.h"
#include "archive/CallLedger.h"
#include "archive/CallRecord.h"
#include "archive/RecordingName.h"
#include "archive/Retention.h"
#include "calls/CallsWindow.h"
#include "mock/ScriptedMessageBox.h"
#include "support/LedgerCheck.h"
#include "support/QtPump.h"
#include "support/SambaServer.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStyleOptionHeader>
#include <QTableView>
#include <QTest>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace telq;
using namespace telq::calls;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::pumpUntil;

// libsmbclient keeps a few talloc blocks for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libtalloc.so\n";
}

namespace {

std::string nameAt(const char* stamp, const char* ext, const std::string& memo = "") {
    return std::string("12345-") + stamp + "_" + stamp + "_12345_" + ext + "__STEREO_" + memo +
           ".wav";
}

// `seconds` of 8 kHz stereo: a tone on the far party's channel in its first half, on the near
// party's in the second.
test::Bytes callSound(double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * 8000);
    test::Bytes b;
    for (std::size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(8000 * std::sin(i * 0.3));
        const bool farTalks = i < frames / 2;
        test::put16(b, static_cast<std::uint16_t>(farTalks ? v : 0));
        test::put16(b, static_cast<std::uint16_t>(farTalks ? 0 : v));
    }
    return test::wavBytes(b);
}

class CallsWindowTest : public ::testing::Test {
protected:
    test::TempDir dir;
    ScriptedMessageBox boxes;
    std::string save = dir / "save";
    std::string outbox = dir / "outbox";
    std::optional<RunningCall> running;
    std::vector<std::string> handedToPlayer;
    std::unique_ptr<CallsWindow> window;

    const std::string tanaka = nameAt("20261214101500", "201", "田中様");
    const std::string plain = nameAt("20261213090000", "202");
    const std::string older = nameAt("20261201170000", "203");
    const std::string waiting = nameAt("20261214113000", "201");

    void SetUp() override {
        ::setenv("TZ", "Asia/Tokyo", 1);
        ::tzset();
        fs::create_directories(save);
        fs::create_directories(outbox);
        writeCall(save, tanaka, 2.0, true, "田中様");
        writeCall(save, plain, 1.0, true);
        writeCall(save, older, 6.0, false); // an older recording, without a record
        writeCall(outbox, waiting, 0.5, true);
    }
    void TearDown() override { window.reset(); }

    void writeCall(const std::string& folder, const std::string& name, double seconds,
                   bool withRecord, const std::string& memo = "") {
        const auto b = callSound(seconds);
        std::ofstream(folder + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        if (!withRecord)
            return;
        archive::CallRecord r;
        r.file = name;
        const std::string stamp = name.substr(6, 14);
        r.start = stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" +
                  stamp.substr(8, 2) + ":" + stamp.substr(10, 2) + ":" + stamp.substr(12, 2) +
                  ".000+09:00";
        r.end = r.start;
        const auto ms = static_cast<std::int64_t>(seconds * 1000);
        r.durationMs = ms;
        r.startedBy = "voice";
        r.endedBy = "silence";
        r.extension = std::to_string(archive::parseRecordingName(name)->extension);
        r.serial = "12345";
        r.pc = "desk-7";
        r.memo = memo;
        r.far = {{0, ms / 2}};
        r.near = {{ms / 2, ms}};
        r.talkFarMs = ms / 2;
        r.talkNearMs = ms - ms / 2;
        ASSERT_EQ(archive::writeCallRecord(folder + "/" + archive::recordNameFor(name), r), 0);
    }

    void open(const std::string& saveLocation) {
        CallsWindowEnv env;
        env.saveLocation = saveLocation;
        env.outbox = outbox;
        env.iniPath = dir / "telq-recorder.ini";
        env.indexPath = dir / "cache/calls.sqlite";
        env.messageBox = &boxes;
        env.runningCall = [this] { return running; };
        env.canUsePlayer = [] { return true; };
        env.playOnTelephone = [this](const std::string& p) { handedToPlayer.push_back(p); };
        window = std::make_unique<CallsWindow>(std::move(env));
        window->show();
        ASSERT_TRUE(pumpUntil([&] { return window->settled(); }, 10s));
    }
    // Does what a person does and waits for the list the window shows afterwards.
    void andWait(const std::function<void()>& action) {
        QSignalSpy listed(window.get(), &CallsWindow::listed);
        action();
        ASSERT_TRUE(pumpUntil([&] { return listed.count() > 0 && window->settled(); }, 10s));
    }

    template <typename W> W* find(const char* name) {
        auto* w = window->findChild<W*>(QString::fromUtf8(name));
        EXPECT_NE(w, nullptr) << name;
        if (w) {
            EXPECT_EQ(w->accessibleName(), QString::fromUtf8(name));
        }
        return w;
    }
    QTableView* table() { return find<QTableView>("通話"); }
    int rows() { return table()->model()->rowCount(); }
    QString cell(int row, int column) {
        return table()->model()->index(row, column).data().toString();
    }
    std::vector<QString> memos() {
        std::vector<QString> out;
        for (int r = 0; r < rows(); ++r)
            out.push_back(cell(r, CallsModel::Memo) + "@" + cell(r, CallsModel::Extension));
        return out;
    }
    void type(const char* name, const QString& text) {
        auto* edit = find<QLineEdit>(name);
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        // Japanese arrives whole from the input method; the rest key by key.
        if (text.toLatin1() == text.toUtf8())
            QTest::keyClicks(edit, text);
        else
            edit->insert(text);
    }
    void selectRow(int row) {
        QTableView* t = table();
        const QRect r = t->visualRect(t->model()->index(row, CallsModel::Date));
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, r.center());
    }
    // Which way the sort arrow over `column` points as the header draws it: 1 down (▼), -1 up
    // (▲), 0 none. What the arrow adds to the header where the style puts it, weighed by rows:
    // a ▼ has most of its ink in its upper half.
    int arrowOver(int column) {
        QHeaderView* h = table()->horizontalHeader();
        QStyleOptionHeader opt;
        opt.initFrom(h);
        opt.rect =
            QRect(h->sectionViewportPosition(column), 0, h->sectionSize(column), h->height());
        opt.section = column;
        opt.orientation = Qt::Horizontal;
        opt.state |= QStyle::State_Horizontal;
        opt.sortIndicator = QStyleOptionHeader::SortDown;
        const QRect where = h->style()
                                ->subElementRect(QStyle::SE_HeaderArrow, &opt, h)
                                .adjusted(-3, -3, 3, 3)
                                .intersected(opt.rect);
        const QImage with = h->grab().toImage();
        const bool shown = h->isSortIndicatorShown();
        h->setSortIndicatorShown(false);
        const QImage without = h->grab().toImage();
        h->setSortIndicatorShown(shown);
        long upper = 0, lower = 0;
        int top = INT_MAX, bottom = -1;
        for (int y = where.top(); y <= where.bottom(); ++y)
            for (int x = where.left(); x <= where.right(); ++x)
                if (qGray(with.pixel(x, y)) + 40 < qGray(without.pixel(x, y))) {
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        if (bottom < 0)
            return 0;
        for (int y = top; y <= bottom; ++y)
            for (int x = where.left(); x <= where.right(); ++x)
                if (qGray(with.pixel(x, y)) + 40 < qGray(without.pixel(x, y)))
                    (2 * (y - top) < bottom - top ? upper : lower) += 1;
        return upper > lower ? 1 : upper < lower ? -1 : 0;
    }
    int rowOf(const std::string& name) {
        for (int r = 0; r < rows(); ++r)
            if (const auto* c = window->model().callAt(r); c && c->name == name)
                return r;
        return -1;
    }
};

} // namespace

TEST_F(CallsWindowTest, ListsTheCallsNewestFirstAndFindsThemAsOneTypesAndByDate) {
    open(save);
    EXPECT_EQ(window->windowTitle(), "通話一覧");
    EXPECT_EQ(window->accessibleName(), "通話一覧");
    ASSERT_EQ(rows(), 4);
    EXPECT_EQ(memos(), (std::vector<QString>{"@201", "田中様@201", "@202", "@203"}));
    EXPECT_EQ(cell(0, CallsModel::Date), "2026/12/14 11:30:00");
    EXPECT_EQ(cell(0, CallsModel::Outbox), "送信待ち");
    EXPECT_EQ(cell(1, CallsModel::Outbox), "");
    EXPECT_EQ(cell(1, CallsModel::Length), "0:02");
    EXPECT_EQ(cell(1, CallsModel::Talk), "0:01 ／ 0:01");
    EXPECT_EQ(cell(1, CallsModel::Pc), "desk-7");
    EXPECT_EQ(cell(3, CallsModel::Talk), "—"); // no record: not known
    EXPECT_EQ(window->statusText(), "4 件の通話");

    struct Case {
        QString typed;
        std::vector<QString> shown;
    } cases[] = {
        {"田中", {"田中様@201"}},       {"2026-12-13", {"@202"}},
        {"2026-12-01 17:00", {"@203"}}, {"203", {"@203"}},
        {"nothing like it", {}},        {"", {"@201", "田中様@201", "@202", "@203"}},
    };
    for (const auto& c : cases) {
        type("検索", c.typed);
        EXPECT_EQ(memos(), c.shown) << c.typed.toStdString();
    }

    // The date range: 13 to 14 December.
    find<QDateEdit>("期間の始め")->setDate(QDate(2026, 12, 13));
    find<QDateEdit>("期間の終わり")->setDate(QDate(2026, 12, 14));
    find<QCheckBox>("期間")->click();
    EXPECT_EQ(memos(), (std::vector<QString>{"@201", "田中様@201", "@202"}));
    find<QDateEdit>("期間の終わり")->setDate(QDate(2026, 12, 13));
    EXPECT_EQ(memos(), (std::vector<QString>{"@202"}));
    find<QCheckBox>("期間")->click();

    // Sorting by a column: the header's click, longest last then first.
    auto* header = table()->horizontalHeader();
    const int x = header->sectionViewportPosition(CallsModel::Length) + 5;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, 5));
    std::vector<QString> byLength;
    for (int r = 0; r < rows(); ++r)
        byLength.push_back(cell(r, CallsModel::Length));
    EXPECT_TRUE(byLength == (std::vector<QString>{"0:00", "0:01", "0:02", "0:06"}) ||
                byLength == (std::vector<QString>{"0:06", "0:02", "0:01", "0:00"}))
        << byLength.front().toStdString();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, 5));
    std::vector<QString> reversed(byLength.rbegin(), byLength.rend());
    for (int r = 0; r < rows(); ++r)
        EXPECT_EQ(cell(r, CallsModel::Length), reversed[static_cast<std::size_t>(r)]);
}

TEST_F(CallsWindowTest, SearchFindsWhatTheTableShowsWhateverTheWidthOrCaseNeverTheFileName) {
    writeCall(save, nameAt("20261210120000", "204", "ABCカナ"), 1.0, true, "ABCカナ");
    open(save);
    ASSERT_EQ(rows(), 5);
    struct Case {
        QString typed;
        std::vector<QString> shown;
    } cases[] = {
        {"abc", {"ABCカナ@204"}},
        {"ｶﾅ", {"ABCカナ@204"}},              // half-width katakana
        {"２０３", {"@203"}},                 // full-width digits, as an input method types them
        {"2026/12/13", {"@202"}},             // the date as the table shows it
        {"2026/12/14 10:15", {"田中様@201"}}, // with the time
        {"12345", {}},                        // the serial number in every file name
        {"STEREO", {}},
    };
    for (const auto& c : cases) {
        type("検索", c.typed);
        EXPECT_EQ(memos(), c.shown) << c.typed.toStdString();
    }
    // The table shows what was found as it shows any call.
    type("検索", "ＡＢＣ");
    ASSERT_EQ(rows(), 1);
    EXPECT_EQ(cell(0, CallsModel::Date), "2026/12/10 12:00:00");
    type("検索", "");
    EXPECT_EQ(rows(), 5);
}

TEST_F(CallsWindowTest, AMissingSaveFolderShowsAnEmptyListWithTheReason) {
    fs::remove_all(outbox);
    open(dir / "gone");
    EXPECT_EQ(rows(), 0);
    EXPECT_NE(window->statusText().indexOf("保存フォルダーを読めません"), -1)
        << window->statusText().toStdString();
    EXPECT_NE(window->statusText().indexOf(QString::fromStdString(dir / "gone")), -1);
}

TEST_F(CallsWindowTest, ASelectedCallIsDrawnInTwoLanesAndPlaysFromAClickAtAnySpeed) {
    open(save);
    QSignalSpy drawn(window.get(), &CallsWindow::pictureShown);
    selectRow(rowOf(older));
    ASSERT_TRUE(pumpUntil([&] { return drawn.count() > 0; }, 10s));
    auto* picture = find<CallPictureView>("音声の図");
    ASSERT_TRUE(picture->picture());
    // The far party speaks in the first half, the near party in the second.
    const auto& far = picture->picture()->far;
    const auto& near = picture->picture()->near;
    ASSERT_FALSE(far.empty());
    EXPECT_GT(far.front().high, 4000);
    EXPECT_EQ(near.front().high, 0);
    EXPECT_EQ(far.back().high, 0);
    EXPECT_GT(near.back().high, 4000);
    EXPECT_EQ(picture->picture()->durationMs, 6000);
    // TELQ_SCREENSHOT_DIR=<folder> keeps a picture of the window (for the documentation).
    if (const char* shots = std::getenv("TELQ_SCREENSHOT_DIR")) {
        selectRow(rowOf(tanaka));
        ASSERT_TRUE(pumpUntil([&] { return drawn.count() > 1; }, 10s));
        window->grab().save(QString::fromUtf8(shots) + "/calls-window.png");
        selectRow(rowOf(older));
        ASSERT_TRUE(pumpUntil([&] { return drawn.count() > 2; }, 10s));
    }

    auto* speed = find<QComboBox>("速度");
    speed->setCurrentIndex(speed->findText("1.5 倍"));
    // A click in the picture's middle plays from there: the position moves on from 3 s.
    QTest::mouseClick(picture, Qt::LeftButton, {},
                      QPoint(40 + (picture->width() - 40) / 2, picture->height() / 4));
    auto* play = window->findChild<QPushButton*>("再生");
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->accessibleName(), "一時停止");
    EXPECT_DOUBLE_EQ(window->player().speed(), 1.5);
    auto* position = find<QSlider>("再生位置");
    ASSERT_TRUE(pumpUntil([&] { return position->value() > 3100; }, 5s)) << position->value();
    EXPECT_GE(window->player().positionMs(), 2900);
    // Pause, seek back, and play on from the start.
    play->click();
    EXPECT_FALSE(window->player().playing());
    EXPECT_EQ(play->accessibleName(), "再生");
    position->triggerAction(QAbstractSlider::SliderToMinimum);
    ASSERT_TRUE(pumpUntil([&] { return window->player().positionMs() < 500; }, 2s));
    play->click();
    ASSERT_TRUE(pumpUntil([&] { return window->player().positionMs() > 200; }, 5s));

    // To hear it on the telephone, the file goes to the player window.
    find<QPushButton>("電話で聞く")->click();
    EXPECT_EQ(handedToPlayer, std::vector<std::string>{save + "/" + older});
    EXPECT_FALSE(window->player().playing());
}

// The save folder on a throw-away smbd: its calls drawn and played as local ones are.
class CallsWindowShareTest : public CallsWindowTest {
protected:
    static void SetUpTestSuite() {
        if (test::SambaServer::unavailable().empty())
            server = new test::SambaServer;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (!server)
            GTEST_SKIP() << test::SambaServer::unavailable();
        share = server->sharePath("office");
        fs::remove_all(share);
        fs::create_directories(share);
        save = share; // the calls are written where the server serves them
        CallsWindowTest::SetUp();
        test::writeFile(dir / "telq-recorder.credentials",
                        "username=" + server->user() +
                            "\npassword=" + test::SambaServer::kPassword + "\n");
        ::chmod((dir / "telq-recorder.credentials").c_str(), 0600);
    }
    void TearDown() override {
        if (server)
            server->thaw();
        CallsWindowTest::TearDown();
    }
    static test::SambaServer* server;
    std::string share;
};

test::SambaServer* CallsWindowShareTest::server = nullptr;

TEST_F(CallsWindowShareTest, ACallOnTheShareIsDrawnOnceAndPlaysAtAnySpeedWithSeekAndPause) {
    const std::string longCall = nameAt("20261212120000", "204");
    writeCall(share, longCall, 20.0, true);
    open(server->url("calls/office"));
    ASSERT_EQ(rows(), 5) << window->statusText().toStdString();
    QSignalSpy drawn(window.get(), &CallsWindow::pictureShown);
    auto* picture = find<CallPictureView>("音声の図");
    selectRow(rowOf(older));
    ASSERT_TRUE(pumpUntil([&] { return drawn.count() > 0; }, 20s));
    ASSERT_TRUE(picture->picture()) << "drawn from the share";
    EXPECT_EQ(picture->picture()->durationMs, 6000);
    EXPECT_GT(picture->picture()->far.front().high, 4000);
    EXPECT_EQ(picture->picture()->near.front().high, 0);
    EXPECT_GT(picture->picture()->near.back().high, 4000);

    // A second look reads nothing from the share: its file gone there, the picture still shows.
    selectRow(rowOf(longCall));
    ASSERT_TRUE(pumpUntil([&] { return drawn.count() > 1; }, 20s));
    const std::string keptAside = dir / "aside.wav";
    fs::rename(share + "/" + older, keptAside);
    selectRow(rowOf(older));
    ASSERT_TRUE(pumpUntil([&] { return drawn.count() > 2; }, 20s));
    ASSERT_TRUE(picture->picture()) << "kept in the index";
    EXPECT_EQ(picture->picture()->durationMs, 6000);
    EXPECT_GT(picture->picture()->near.back().high, 4000);
    fs::rename(keptAside, share + "/" + older);

    // Played from the share at 1.5 times, from a click in the picture's middle.
    auto* speed = find<QComboBox>("速度");
    speed->setCurrentIndex(speed->findText("1.5 倍"));
    auto* play = window->findChild<QPushButton*>("再生");
    ASSERT_NE(play, nullptr);
    EXPECT_TRUE(play->isEnabled());
    QTest::mouseClick(picture, Qt::LeftButton, {},
                      QPoint(40 + (picture->width() - 40) / 2, picture->height() / 4));
    EXPECT_EQ(play->accessibleName(), "一時停止");
    auto* position = find<QSlider>("再生位置");
    ASSERT_TRUE(pumpUntil([&] { return position->value() > 3100; }, 10s)) << position->value();
    EXPECT_TRUE(window->player().playing());
    EXPECT_DOUBLE_EQ(window->player().speed(), 1.5);
    EXPECT_EQ(window->player().durationMs(), 6000);
    // Pause, back to the start, and on again.
    play->click();
    EXPECT_FALSE(window->player().playing());
    position->triggerAction(QAbstractSlider::SliderToMinimum);
    ASSERT_TRUE(pumpUntil([&] { return window->player().positionMs() < 500; }, 2s));
    play->click();
    ASSERT_TRUE(pumpUntil([&] { return window->player().positionMs() > 200; }, 10s));

    // To hear it on the telephone, the player window gets it as a local WAV of the same sound.
    find<QPushButton>("電話で聞く")->click();
    EXPECT_FALSE(window->player().playing());
    ASSERT_TRUE(pumpUntil([&] { return !handedToPlayer.empty(); }, 20s))
        << window->statusText().toStdString();
    ASSERT_EQ(handedToPlayer.size(), 1u);
    const fs::path handed = handedToPlayer.front();
    EXPECT_EQ(handed.filename().string(), older);
    EXPECT_EQ(handed.parent_path().parent_path(), fs::path(dir / "cache"));
    archive::LocalFolder there(handed.parent_path().string()), onShare(share);
    std::string error;
    auto copy = archive::openCallAudio(there, older, error);
    auto original = archive::openCallAudio(onShare, older, error);
    ASSERT_TRUE(copy && original) << error;
    ASSERT_EQ(copy->frames(), original->frames());
    ASSERT_EQ(copy->channels(), 2);
    std::vector<std::int16_t> a(copy->frames() * 2), b(a.size());
    ASSERT_EQ(copy->read(a.data(), copy->frames()), static_cast<std::int64_t>(copy->frames()));
    ASSERT_EQ(original->read(b.data(), original->frames()),
              static_cast<std::int64_t>(original->frames()));
    EXPECT_EQ(a, b);
}

TEST_F(CallsWindowShareTest, AShareThatStopsAnsweringWhilePlayingLeavesTheWindowUsableAndSaysSo) {
    const std::string longCall = nameAt("20261212120000", "204");
    writeCall(share, longCall, 30.0, true);
    open(server->url("calls/office"));
    ASSERT_EQ(rows(), 5) << window->statusText().toStdString();
    QSignalSpy drawn(window.get(), &CallsWindow::pictureShown);
    selectRow(rowOf(longCall));
    ASSERT_TRUE(pumpUntil([&] { return drawn.count() > 0; }, 20s));
    auto* play = window->findChild<QPushButton*>("再生");
    ASSERT_NE(play, nullptr);
    play->click();
    ASSERT_TRUE(pumpUntil([&] { return window->player().positionMs() > 300; }, 10s));

    // The server stops answering: what the player has read plays out, then it stops and says
    // why. All the while the window answers: the list is sorted, the speed changed.
    server->freeze();
    auto* header = table()->horizontalHeader();
    const int x = header->sectionViewportPosition(CallsModel::Length) + 5;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, 5));
    const bool longestFirst = cell(0, CallsModel::Length) == "0:30";
    EXPECT_TRUE(longestFirst || cell(4, CallsModel::Length) == "0:30");
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, 5));
    EXPECT_EQ(cell(longestFirst ? 4 : 0, CallsModel::Length), "0:30");
    auto* speed = find<QComboBox>("速度");
    speed->setCurrentIndex(speed->findText("2.0 倍"));
    EXPECT_DOUBLE_EQ(window->player().speed(), 2.0);
    ASSERT_EQ(window->selectedCall()->name, longCall);
    ASSERT_TRUE(pumpUntil(
        [&] { return window->statusText().startsWith(QStringLiteral("再生が止まりました")); },
        120s))
        << window->statusText().toStdString();
    EXPECT_NE(window->statusText().indexOf(QStringLiteral("共有フォルダーから読めません")), -1)
        << window->statusText().toStdString();
    EXPECT_FALSE(window->player().playing());
    EXPECT_EQ(play->accessibleName(), "再生");

    // Another call's picture cannot be drawn while it does not answer, and the window says so.
    selectRow(rowOf(older));
    ASSERT_TRUE(pumpUntil([&] { return drawn.count() > 1; }, 60s));
    auto* picture = find<CallPictureView>("音声の図");
    EXPECT_FALSE(picture->picture());
    EXPECT_NE(picture->why().indexOf(QStringLiteral("共有フォルダーから読めません")), -1)
        << picture->why().toStdString();

    // Answering again, the call plays again.
    server->thaw();
    selectRow(rowOf(longCall));
    ASSERT_TRUE(pumpUntil([&] { return drawn.count() > 2; }, 20s));
    play->click();
    ASSERT_TRUE(pumpUntil(
        [&] { return window->player().playing() && window->player().positionMs() > 300; }, 20s));
    play->click();
}

TEST_F(CallsWindowTest, TheMemoRenamesTheCallWithTheMainWindowsRefusalsAndProtectionIsKept) {
    open(save);
    selectRow(rowOf(tanaka));
    EXPECT_EQ(find<QLineEdit>("付加情報")->text(), "田中様");
    EXPECT_TRUE(find<QCheckBox>("保護")->isEnabled());

    type("付加情報", "a/b");
    andWait([&] { find<QPushButton>("登録")->click(); });
    ASSERT_FALSE(boxes.shown().empty());
    EXPECT_NE(boxes.shown().back().find("「/」"), std::string::npos);
    EXPECT_TRUE(fs::exists(save + "/" + tanaka));

    type("付加情報", "田中様 折り返し");
    andWait([&] { find<QPushButton>("登録")->click(); });
    const std::string renamed = nameAt("20261214101500", "201", "田中様 折り返し");
    EXPECT_TRUE(fs::exists(save + "/" + renamed));
    EXPECT_TRUE(fs::exists(save + "/" + archive::recordNameFor(renamed)));
    EXPECT_FALSE(fs::exists(save + "/" + tanaka));
    ASSERT_NE(window->selectedCall(), nullptr);
    EXPECT_EQ(window->selectedCall()->name, renamed)
        << (boxes.shown().empty() ? "" : boxes.shown().back());
    EXPECT_EQ(cell(rowOf(renamed), CallsModel::Memo), "田中様 折り返し");

    andWait([&] { find<QCheckBox>("保護")->click(); });
    std::ifstream in(save + "/" + archive::recordNameFor(renamed));
    std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto record = archive::parseCallRecord(json, renamed).record;
    ASSERT_TRUE(record) << json;
    EXPECT_TRUE(record->isProtected);
    EXPECT_EQ(record->memo, "田中様 折り返し");
    ASSERT_NE(window->selectedCall(), nullptr);
    EXPECT_TRUE(window->selectedCall()->isProtected);
    EXPECT_TRUE(find<QCheckBox>("保護")->isChecked());
    // Each is a line of this PC's ledger beside the recorder's INI, and in the save folder.
    const archive::LedgerPlaces places =
        archive::ledgerPlacesForIni(dir / "telq-recorder.ini", archive::thisPcName());
    const std::vector<nlohmann::json> lines =
        test::linesOf(test::checkedLedger(places), archive::ledger_event::kRenamed);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["from"], tanaka);
    EXPECT_EQ(lines[0]["to"], renamed);
    EXPECT_EQ(lines[0]["by"], "memo");
    EXPECT_EQ(lines[1]["to"], renamed);
    EXPECT_EQ(lines[1]["by"], "protect");
    EXPECT_EQ(lines[1]["record_sha256"], archive::textDigest(json));
    test::expectPublished(places, save);
    EXPECT_EQ(boxes.shown().size(), 1u) << "only the refusal";

    // A call waiting in the outbox keeps its name until it has reached the share.
    selectRow(rowOf(waiting));
    EXPECT_FALSE(find<QLineEdit>("付加情報")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("登録")->isEnabled());
    EXPECT_NE(find<QPushButton>("登録")->toolTip().indexOf("送信待ち"), -1);

    // A call without a record cannot be protected, and says why.
    selectRow(rowOf(older));
    EXPECT_FALSE(find<QCheckBox>("保護")->isEnabled());
    EXPECT_NE(find<QCheckBox>("保護")->toolTip().indexOf("記録"), -1);
}

// A ledger that cannot be written leaves the memo done, and the window says the ledger lacks it.
TEST_F(CallsWindowTest, AMemoTheLedgerCannotTakeIsDoneAndTheWindowSaysSo) {
    test::writeFile(dir / "ledger", "not a folder");
    open(save);
    selectRow(rowOf(plain));
    type("付加情報", "至急");
    andWait([&] { find<QPushButton>("登録")->click(); });
    EXPECT_TRUE(fs::exists(save + "/" + nameAt("20261213090000", "202", "至急")));
    ASSERT_EQ(boxes.shown().size(), 1u);
    EXPECT_NE(boxes.shown().back().find("台帳に記録できませんでした"), std::string::npos)
        << boxes.shown().back();
}

// "見積\50000", as the ¥ key of a Japanese keyboard types it: the call keeps its record, so its
// PC, its talk times and 保護 stay as they were.
TEST_F(CallsWindowTest, AMemoWithABackslashKeepsTheCallsRecord) {
    open(save);
    selectRow(rowOf(tanaka));
    type("付加情報", QStringLiteral("見積\\50000"));
    andWait([&] { find<QPushButton>("登録")->click(); });
    const std::string renamed = nameAt("20261214101500", "201", "見積\\50000");
    ASSERT_TRUE(fs::exists(save + "/" + renamed))
        << (boxes.shown().empty() ? "" : boxes.shown().back());
    const int row = rowOf(renamed);
    ASSERT_GE(row, 0);
    EXPECT_EQ(cell(row, CallsModel::Memo), "見積\\50000");
    EXPECT_EQ(cell(row, CallsModel::Pc), "desk-7");
    EXPECT_EQ(cell(row, CallsModel::Talk), "0:01 ／ 0:01");
    ASSERT_TRUE(find<QCheckBox>("保護")->isEnabled());
    andWait([&] { find<QCheckBox>("保護")->click(); });
    EXPECT_TRUE(find<QCheckBox>("保護")->isChecked());
    ASSERT_NE(window->selectedCall(), nullptr);
    EXPECT_TRUE(window->selectedCall()->isProtected);
}

// The footer counts the rows the table shows: a search's, with the running recording; the 日時
// column's arrow says newest first (▼) as the list opens, and turns with the order.
TEST_F(CallsWindowTest, TheFooterCountsWhatIsShownAndTheArrowPointsTheWayTheListRuns) {
    open(save);
    EXPECT_EQ(window->statusText(), "4 件の通話");
    EXPECT_EQ(arrowOver(CallsModel::Date), 1);
    EXPECT_EQ(cell(0, CallsModel::Date), "2026/12/14 11:30:00") << "newest first";
    EXPECT_EQ(arrowOver(CallsModel::Length), 0);

    running = RunningCall{std::time(nullptr) - 5, "201", "desk-7"};
    ASSERT_TRUE(pumpUntil([&] { return rows() == 5; }, 3s));
    EXPECT_EQ(window->statusText(), "5 件の通話");
    type("検索", "203");
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(window->statusText(), "2 件の通話");
    running.reset();
    ASSERT_TRUE(pumpUntil([&] { return rows() == 1 && window->settled(); }, 5s));
    EXPECT_EQ(window->statusText(), "1 件の通話");
    type("検索", "nothing like it");
    EXPECT_EQ(window->statusText(), "0 件の通話");
    type("検索", "");
    EXPECT_EQ(window->statusText(), "4 件の通話");

    // Oldest first after a click on 日時: the arrow turns up.
    auto* header = table()->horizontalHeader();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(CallsModel::Date) + 5, 5));
    EXPECT_EQ(cell(0, CallsModel::Date), "2026/12/01 17:00:00");
    EXPECT_EQ(arrowOver(CallsModel::Date), -1);
}

// A call's time is the one in its name, whatever its record's start (its first sound, the
// pre-roll before it) says.
TEST_F(CallsWindowTest, ACallIsListedAtTheTimeInItsName) {
    const std::string early = nameAt("20261214143452", "204");
    writeCall(save, early, 1.0, true);
    const std::string record = save + "/" + archive::recordNameFor(early);
    auto parsed = archive::parseCallRecord(test::readFile(record), early);
    ASSERT_TRUE(parsed.record);
    parsed.record->start = "2026-12-14T14:34:47.120+09:00";
    ASSERT_EQ(archive::writeCallRecord(record, *parsed.record), 0);
    open(save);
    ASSERT_GE(rowOf(early), 0);
    EXPECT_EQ(cell(rowOf(early), CallsModel::Date), "2026/12/14 14:34:52");
}

TEST_F(CallsWindowTest, ARunningRecordingIsTheTopRowUntilItEndsAndIsListed) {
    open(save);
    running = RunningCall{std::time(nullptr) - 65, "201", "desk-7"};
    ASSERT_TRUE(pumpUntil([&] { return rows() == 5; }, 3s));
    EXPECT_EQ(cell(0, CallsModel::Memo), "（録音中）");
    EXPECT_TRUE(cell(0, CallsModel::Length).startsWith("1:0")) // 65 s, and the time since
        << cell(0, CallsModel::Length).toStdString();
    // Sorting and searching leave it on top; it cannot be played or renamed.
    type("検索", "203");
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(cell(0, CallsModel::Memo), "（録音中）");
    selectRow(0);
    EXPECT_EQ(window->selectedCall(), nullptr);
    EXPECT_FALSE(find<QLineEdit>("付加情報")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("再生")->isEnabled());

    // It ends: its file appears, and the list shows it.
    type("検索", "");
    running.reset();
    writeCall(save, nameAt("20261214120000", "202"), 1.0, true);
    ASSERT_TRUE(pumpUntil(
        [&] { return !window->model().isRunningRow(0) && rows() == 5 && window->settled(); }, 5s))
        << rows();
    EXPECT_EQ(cell(0, CallsModel::Date), "2026/12/14 12:00:00");
}
