// Message boxes of the capture writer reach the desktop while the user-interface thread sits in
// the window's blocking waits (the start and stop waits), without a deadlock.
#include "CaptureRig.h"
#include "audio/LineFixture.h"
#include "ui/MessageLayer.h"
#include "ui/QtMessageBox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

using namespace telq;
using namespace telq::test;
using ui::UiThread;

namespace {

// Answers every box that comes up, as a person would, and remembers its text.
class BoxAnswerer {
public:
    BoxAnswerer() {
        timer_.setInterval(50);
        QObject::connect(&timer_, &QTimer::timeout, [this] { answerVisible(); });
        timer_.start();
    }
    // Boxes on the screen now (a blocking wait creates them without running the event loop).
    static std::vector<QMessageBox*> visible() {
        std::vector<QMessageBox*> boxes;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                boxes.push_back(box);
        return boxes;
    }
    void answerVisible() {
        for (QMessageBox* box : visible()) {
            texts_.push_back(box->text().toStdString());
            box->button(QMessageBox::Ok)->click();
        }
    }
    std::vector<std::string> texts() const { return texts_; }

private:
    QTimer timer_;
    std::vector<std::string> texts_;
};

// The user-interface thread's wait, given up after a generous limit so that a deadlock fails the
// test instead of hanging it.
bool waitOnUiThread(const std::function<bool()>& done, std::chrono::milliseconds step,
                    std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    UiThread::waitUntil([&] { return done() || std::chrono::steady_clock::now() > end; }, step);
    return done();
}

} // namespace

TEST(CaptureBoxes, ABoxFromTheRecordingThreadIsAnsweredDuringTheStartWait) {
    QtMessageBox boxes("test");
    CaptureRig rig(&boxes);
    rig.block().setText(shm::RecFormatName, "CCITT u-Law, 8 kHz, stereo, 8-bit");
    BoxAnswerer answerer;

    std::atomic<bool> done{false};
    int result = 0;
    std::thread recording([&] {
        result = rig.control.OpenRecEndpoint();
        done = true;
    });
    if (!waitOnUiThread([&] { return done.load(); }, 500ms)) {
        ADD_FAILURE() << "the box was never shown: the threads deadlocked";
        std::_Exit(1);
    }
    recording.join();
    EXPECT_EQ(result, -1);
    // Shown during the wait, without holding up the recording thread.
    EXPECT_EQ(BoxAnswerer::visible().size(), 1u);
    answerer.answerVisible();
    EXPECT_EQ(answerer.texts(),
              std::vector<std::string>{"未対応の録音フォーマットです。変更してください。"});
}

class CaptureBoxesLine : public audio::test::LineTest {};

TEST_F(CaptureBoxesLine, WriteAndCutBoxesAreAnsweredWhileTheWindowWaits) {
    QtMessageBox boxes("test");
    audio::PulseDeviceList devices;
    CaptureRig rig(&boxes, &devices);
    rig.setMode(0, 30); // a cut longer than the recording: refused with a box at the close
    std::atomic<bool> full{false};
    rig.control.m_recFileIo = fillableDisk(full);
    BoxAnswerer answerer;

    std::atomic<bool> ended{false};
    std::thread recording([&] {
        rig.result = rig.control.RecordingStart();
        ended = true;
    });
    auto fail = [&](const char* what) {
        ADD_FAILURE() << what;
        std::_Exit(1); // a thread is stuck: nothing can be cleaned up
    };
    // The start wait, then capture running with the first second written.
    if (!waitOnUiThread([&] { return rig.control.m_bRecording || ended; }, 500ms) || ended)
        fail("capture did not start");
    if (!waitOnUiThread([&] { return snapshot(rig.control.RecFilePath).dataSize >= 32000; }, 200ms))
        fail("no data recorded");

    full = true;
    if (!waitOnUiThread([&] { return !BoxAnswerer::visible().empty(); }, 200ms))
        fail("the write-failure box was not shown while recording");
    EXPECT_TRUE(rig.control.m_bRecording);
    answerer.answerVisible();
    full = false;

    // The stop sequence's wait.
    rig.block().set(shm::RecState, 3);
    rig.control.m_bRecording = 0;
    if (!waitOnUiThread([&] { return ended.load(); }, 200ms))
        fail("the recording thread did not end: deadlock in the stop sequence");
    recording.join();
    answerer.answerVisible();

    EXPECT_EQ(rig.result, 0);
    EXPECT_EQ(answerer.texts(), (std::vector<std::string>{
                                    "録音ファイル作成エラー：mmioWrite, m_stWFEX",
                                    "録音ファイル作成エラー：録音データサイズ＜無音データサイズ"}));
    EXPECT_TRUE(snapshot(rig.control.RecFilePath).exact());
}
