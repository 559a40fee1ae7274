/*
 * Runs the settings page of the recording device: its fields, its live volume sliders, and a test
 * recording that can be played back. Values go from m_DevInfo to the page's members and through
 * DoDataExchange to the controls, and OnOK brings them back and hands the record on. Recording and
 * playback have a worker thread each, steered by flags in the control object and by RecState in
 * the shared memory. The user-interface thread starts and stops them, waits for them while still
 * handling messages, and owns the widgets. OnInitDialog must run before the page is used.
 */
#include "settings/TELQPropSetDevInfo.h"

#include "core/Format.h"

#include "control/TELQcontrol.h"
#include "core/Encoding.h"
#include "core/RecorderMessages.h"
#include "mainwindow/QVRTELQRecorderDlg.h"
#include "platform/audio/WaveOut.h"
#include "telqlib/TELQLib.h"

#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <utility>

using namespace telq;
using namespace std::chrono_literals;

// Where the playback thread sends its finished notice. OnInitDialog points it at the page's
// message window, and the destructor clears it just when it still points there, so that a page
// opened later keeps its own.
telq::ui::MessageWindow* m_hWndDevInfo = nullptr;

namespace {

constexpr auto kStartPoll = 500ms; // while a test recording start waits for the capture
constexpr auto kStopPoll = 10ms;   // while a stop waits for the test recording thread
constexpr auto kEndPoll = 200ms;   // the test playback thread's look at an abandoned page

// The position is the stored RecMode value, 0 to 2, so the order here is part of the settings. The
// first name is also the one the list's width is measured by.
constexpr const char* kModeNames[] = {"自動録音開始－自動録音停止", "自動録音開始－手動録音停止",
                                      "手動録音開始－手動録音停止"};

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

std::string rangeMessage(int low, int high) {
    return formatText("%d から %d までの整数を入力してください。", low, high);
}

// A list index for `value` in a list whose item i shows i + offset; -1 when it has none.
int listIndex(std::int64_t value, std::int64_t offset, int count) {
    // For the list from 5 to 30 with its 26 items, 5 gives 0 and 30 gives 25, while 31 gives 26,
    // which is past the end and becomes -1. The 64-bit subtraction cannot overflow for a value
    // that came from 32 bits.
    const std::int64_t index = value - offset;
    return index >= 0 && index < count ? static_cast<int>(index) : -1;
}

void setSelection(QComboBox* box, int index) {
    // Blocked so that filling the page from its members raises no change signals as a user's
    // choice would. An index outside the list is shown as no selection, which the checked read
    // later finds as -1.
    QSignalBlocker block(box);
    box->setCurrentIndex(index >= 0 && index < box->count() ? index : -1);
}

// The label's text without its trailing colon and padding, as a name for its control.
QString captionName(const char* label) {
    QString name = QString::fromUtf8(label);
    while (!name.isEmpty() && (name.back() == QChar(u'：') || name.back().isSpace()))
        name.chop(1);
    return name;
}

} // namespace

CTELQPropSetDevInfo::CTELQPropSetDevInfo(QWidget* parent)
    : QWidget(parent), m_msg([this](std::uint32_t m, std::intptr_t w,
                                    std::intptr_t l) { return OnMessage(m, w, l); },
                             this) {
    setWindowTitle(QStringLiteral("録音デバイス設定"));
    // The threads for test recording and test playback are both made through this member. An
    // exception from the constructor becomes a null pointer, so the two callers have one check to
    // make for it.
    m_makeThread =
        [](std::function<std::uint32_t()> procedure) -> std::unique_ptr<platform::WorkerThread> {
        try {
            return std::make_unique<platform::WorkerThread>(std::move(procedure));
        } catch (const std::exception&) {
            return nullptr; // the system would not give us a thread
        }
    };
    buildControls();
}

// Takes the page down in the order its parts depend on each other: first the recording thread,
// then the playback threads, then the file they wrote or read, and last the message hook and the
// global pointer. The waits go on handling messages, which the playback thread may need in order
// to end.
CTELQPropSetDevInfo::~CTELQPropSetDevInfo() {
    m_testRecWatch->stop();
    m_msg.killTimer(msg::ID_TIMER_TESTREC);
    // The sheet closes only at rest, or after the device went away: whatever still runs is ended
    // here so that no thread outlives the page.
    if (m_pTestRecThread && m_pControl) {
        ui::UiThread::waitUntil(
            [&] {
                // Lowered at each look and not just once: the flag goes up when capturing begins,
                // so a thread still in its start could raise it after a single clear, and the wait
                // would then have no end.
                m_pControl->m_bRecording = 0;
                return m_pTestRecThread->finished();
            },
            kStopPoll);
    }
    m_pTestRecThread.reset();
    // Set before the wait: the playback thread then gives up waiting for the engine within 200 ms
    // and sends this page no notice. A notice already on its way is still taken during the wait,
    // and OnPlayerFinished returns early for it.
    m_bPlayAbort = true;
    if (m_pControl && (m_pTestPlayThread || m_pEndingPlayThread)) {
        if (m_pControl->PlayingFlag == 1)
            m_pControl->PlayingFlag = 0;
        ui::UiThread::waitUntil(
            [&] {
                // Both pointers are looked at because a notice handled during this wait moves the
                // thread from the first to the second.
                return (!m_pTestPlayThread || m_pTestPlayThread->finished()) &&
                       (!m_pEndingPlayThread || m_pEndingPlayThread->finished());
            },
            kStopPoll);
    }
    m_pTestPlayThread.reset();
    m_pEndingPlayThread.reset();
    // The last test recording does not outlive the sheet.
    removeTestFile();
    m_msg.removeHook();
    if (m_hWndDevInfo == &m_msg)
        m_hWndDevInfo = nullptr;
    // Queued: it runs after the opener has finished with the sheet. After a real removal the
    // opener ends the application itself.
    if (m_bTellRecorderRemoved && !m_bDeviceRemoved && m_pRecorderWnd)
        m_pRecorderWnd->messages().post(msg::WM_RECORDER_EVENT, 0, msg::EVT_DEVICE_REMOVED);
}

// Creates and lays out the controls, with the numeric id as object name, which is how control()
// finds them again. The lists stay empty here; OnInitDialog fills them, since it has the settings
// to select from.
void CTELQPropSetDevInfo::buildControls() {
    auto name = [](QWidget* w, int id, const QString& accessible) {
        w->setObjectName(QString::number(id));
        w->setAccessibleName(accessible);
    };
    auto hide = [](QWidget* w) {
        w->setVisible(false);
        w->setEnabled(false);
    };
    auto list = [&](int id, const char* label) {
        auto* box = new QComboBox(this);
        name(box, id, captionName(label));
        box->setMaxVisibleItems(20);
        return box;
    };
    auto digitsOnly = [](QLineEdit* edit) {
        // The pattern also matches an empty text, so the extension may be left empty, while
        // readInt turns an empty number field down. The extension is kept as text, so 0012 does
        // not lose its zeros.
        edit->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    };
    auto labelFor = [&](const char* text, QWidget* buddy) {
        auto* l = new QLabel(QString::fromUtf8(text), this);
        l->setBuddy(buddy);
        return l;
    };

    // Device information.
    m_editExtension = new QLineEdit(this);
    name(m_editExtension, IDC_EXTENSION, QStringLiteral("内線番号"));
    digitsOnly(m_editExtension);
    m_editExtension->setMaxLength(5);
    m_editDeviceName = new QLineEdit(this);
    name(m_editDeviceName, IDC_DEVICENAME, QStringLiteral("デバイス名"));
    m_editDeviceName->setReadOnly(true);
    m_editSerial = new QLineEdit(this);
    name(m_editSerial, IDC_SERIAL, QStringLiteral("シリアル番号"));
    m_editSerial->setReadOnly(true);
    m_btnTestRec = new QPushButton(QStringLiteral("試聴録音"), this);
    name(m_btnTestRec, IDC_TESTREC, QStringLiteral("試聴録音"));
    m_btnTestPlay = new QPushButton(QStringLiteral("試聴再生"), this);
    name(m_btnTestPlay, IDC_TESTPLAY, QStringLiteral("試聴再生"));
    // Nothing can be played until stopTestRec has kept a file.
    m_btnTestPlay->setEnabled(false);

    auto* devGroup = new QGroupBox(QStringLiteral("デバイス情報"), this);
    auto* devGrid = new QGridLayout(devGroup);
    devGrid->addWidget(labelFor("内線番号", m_editExtension), 0, 0);
    devGrid->addWidget(m_editExtension, 0, 1);
    devGrid->addWidget(labelFor("デバイス名", m_editDeviceName), 1, 0);
    devGrid->addWidget(m_editDeviceName, 1, 1);
    devGrid->addWidget(labelFor("シリアル番号", m_editSerial), 2, 0);
    devGrid->addWidget(m_editSerial, 2, 1);
    auto* testRow = new QHBoxLayout;
    testRow->addStretch(1);
    testRow->addWidget(m_btnTestRec);
    testRow->addWidget(m_btnTestPlay);
    devGrid->addLayout(testRow, 3, 0, 1, 2);
    devGrid->setRowStretch(4, 1);

    // Capture volumes.
    const char* volumeLabels[] = {"マスター：", "受話　 ：", "送話　 ："};
    const int sliderIds[] = {IDC_VOL_MASTER, IDC_VOL_RECV, IDC_VOL_SEND};
    const int textIds[] = {IDC_VOLTEXT_MASTER, IDC_VOLTEXT_RECV, IDC_VOLTEXT_SEND};
    const int hiddenIds[] = {IDC_VOLSEL_MASTER, IDC_VOLSEL_RECV, IDC_VOLSEL_SEND};
    const char* hiddenLabels[] = {"マスター", "受話", "送話"};
    auto* volGroup = new QGroupBox(QStringLiteral("録音音量調整"), this);
    auto* volGrid = new QGridLayout(volGroup);
    for (int i = 0; i < 3; ++i) {
        auto* slider = new QSlider(Qt::Horizontal, this);
        name(slider, sliderIds[i], captionName(volumeLabels[i]));
        // OnHScroll uses this range and page step again when it works out a page move itself, so
        // they belong together with the 0 to 100 checks in DoDataExchange.
        slider->setRange(0, 100);
        slider->setPageStep(20);
        slider->setTickPosition(QSlider::NoTicks);
        m_sldVolume[i] = slider;
        m_lblVolume[i] = new QLabel(QStringLiteral("30"), this);
        name(m_lblVolume[i], textIds[i], QStringLiteral("30"));
        m_lblVolume[i]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // Room for four digits where the values need three at most, so the row keeps its width
        // while a slider moves from 9 to 100.
        m_lblVolume[i]->setMinimumWidth(m_lblVolume[i]->fontMetrics().horizontalAdvance("1000"));
        volGrid->addWidget(labelFor(volumeLabels[i], slider), i, 0);
        volGrid->addWidget(slider, i, 1);
        volGrid->addWidget(m_lblVolume[i], i, 2);
        volGrid->addWidget(new QLabel(QStringLiteral("%"), this), i, 3);
        volGrid->setColumnStretch(1, 1);

        // A hidden partner of the slider: its list index is the same volume, 0 to 100. OnHScroll
        // keeps the two in step, and the checked read looks at both.
        m_cmbVolume[i] = list(hiddenIds[i], hiddenLabels[i]);
        hide(m_cmbVolume[i]);
        // Qt raises actionTriggered when the slider's position has moved but its value has not yet
        // followed. The handler relies on that: value() still gives the old volume and
        // sliderPosition() the new one.
        connect(slider, &QSlider::actionTriggered, this,
                [this, i](int action) { OnHScroll(i, action); });
    }

    // Recording conditions.
    m_cmbRecFormat = list(IDC_RECFORMAT, "録音フォーマット");
    m_cmbRecTimesMin = list(IDC_RECTIMESMIN, "最小録音時間（秒）");
    m_cmbRecTimesMax = list(IDC_RECTIMESMAX, "最大録音時間（秒）");
    m_cmbRecMode = list(IDC_RECMODE, "録音モード");
    m_cmbRecStopInterval = list(IDC_RECSTOPINTERVAL, "録音停止時間（秒）");
    auto* condGroup = new QGroupBox(QStringLiteral("録音条件"), this);
    auto* condGrid = new QGridLayout(condGroup);
    struct Row {
        const char* label;
        QComboBox* box;
    } rows[] = {{"録音フォーマット", m_cmbRecFormat},
                {"最小録音時間（秒）", m_cmbRecTimesMin},
                {"最大録音時間（秒）", m_cmbRecTimesMax},
                {"録音モード", m_cmbRecMode},
                {"録音停止時間（秒）", m_cmbRecStopInterval}};
    int row = 0;
    for (const Row& r : rows) {
        condGrid->addWidget(labelFor(r.label, r.box), row, 0);
        condGrid->addWidget(r.box, row, 1);
        ++row;
    }
    condGrid->setColumnStretch(1, 1);
    // The mode names are long: these lists are as wide as their longest item.
    const int arrow = m_cmbRecMode->fontMetrics().height() * 3;
    m_cmbRecMode->setMinimumWidth(
        m_cmbRecMode->fontMetrics().horizontalAdvance(QString::fromUtf8(kModeNames[0])) + arrow);
    m_cmbRecFormat->setMinimumWidth(
        m_cmbRecFormat->fontMetrics().horizontalAdvance(QString::fromUtf8(kRecFormatNames[0])) +
        arrow);

    // Hidden controls: created, never shown.
    m_editTestStatus = new QLineEdit(this);
    name(m_editTestStatus, IDC_TESTSTATUS, QString());
    hide(m_editTestStatus);
    m_btnTestClose = new QPushButton(QStringLiteral("TestClose"), this);
    name(m_btnTestClose, IDC_TESTCLOSE, QStringLiteral("TestClose"));
    hide(m_btnTestClose);
    m_editAux1 = new QLineEdit(this);
    name(m_editAux1, IDC_AUX1, QString());
    digitsOnly(m_editAux1);
    hide(m_editAux1);
    auto* spin = new QSpinBox(this);
    spin->setRange(0, 99999);
    name(spin, IDC_SPIN, QString());
    hide(spin);
    m_spin = spin;
    m_editAux2 = new QLineEdit(this);
    name(m_editAux2, IDC_AUX2, QString());
    digitsOnly(m_editAux2);
    hide(m_editAux2);
    m_editAux2->installEventFilter(this);

    for (QPushButton* b : {m_btnTestRec, m_btnTestPlay, m_btnTestClose}) {
        // In a dialog Qt makes push buttons auto-default, so the Return key could press one of
        // these instead of the sheet's own button.
        b->setAutoDefault(false);
        b->setDefault(false);
    }

    auto* top = new QGridLayout(this);
    top->addWidget(devGroup, 0, 0);
    top->addWidget(volGroup, 1, 0);
    top->addWidget(condGroup, 0, 1, 2, 1);
    top->setColumnStretch(0, 1);
    top->setColumnStretch(1, 1);

    connect(m_btnTestRec, &QPushButton::clicked, this, [this] { OnBnClickedTestRec(); });
    connect(m_btnTestPlay, &QPushButton::clicked, this, [this] { OnBnClickedTestPlay(); });
    connect(m_btnTestClose, &QPushButton::clicked, this, [this] { OnBnClickedTestClose(); });

    // Looks every 500 ms for a test recording thread that ended without being stopped. It runs
    // from the moment capturing has begun until stopTestRec or a failure ends it.
    m_testRecWatch = new QTimer(this);
    m_testRecWatch->setInterval(kStartPoll);
    connect(m_testRecWatch, &QTimer::timeout, this, [this] { checkTestRecThread(); });
}

bool CTELQPropSetDevInfo::eventFilter(QObject* watched, QEvent* event) {
    // When the checked read succeeds, writing the members back shows the number as it was
    // understood: 007 becomes 7. The event is passed on afterwards, so the field still loses the
    // focus as usual.
    if (watched == m_editAux2 && event->type() == QEvent::FocusOut) {
        DoDataExchange(true);
        DoDataExchange(false);
    }
    return QWidget::eventFilter(watched, event);
}

QWidget* CTELQPropSetDevInfo::control(int id) const {
    // The three sheet buttons are children of the sheet and not of this page, so the search by
    // object name below would miss them. They are null until OnInitDialog has looked them up.
    if (id == IDOK)
        return m_pBtnOK;
    if (id == IDCANCEL)
        return m_pBtnCancel;
    if (id == ID_APPLY_NOW)
        return m_pBtnApply;
    return findChild<QWidget*>(QString::number(id));
}

void CTELQPropSetDevInfo::WriteLog(const std::string& text, int number) {
    if (m_pControl)
        m_pControl->WriteLog(text, number);
}

void CTELQPropSetDevInfo::showBox(const std::string& text) {
    // Held for as long as the box is up, because messages and timers are still handled meanwhile.
    // OnMessage puts a removal off while the guard is busy, and checkTestRecThread skips its turn.
    telq::HandlerGuard::Scope scope(m_boxGuard);
    m_pControl->messageBox().show(text, MbButtons::Ok, MbIcon::Warning);
}

std::string CTELQPropSetDevInfo::testMarkerPath() const {
    if (!m_pControl)
        return {};
    // The control object's own work folder comes first; the one in the shared memory stands in
    // when that is empty. Without a control object the result is empty, and removeTestFile then
    // leaves the mark alone.
    const std::string& work = m_pControl->m_strWorkFolder;
    return (std::filesystem::path(work.empty() ? m_pControl->m_pShareMem.text(shm::WorkFolder)
                                               : work) /
            kTestRecordingMarker)
        .string();
}

void CTELQPropSetDevInfo::removeTestFile() {
    // Errors land here and are ignored: a file that has already gone is no failure.
    std::error_code ec;
    if (!m_strTestFile.empty())
        std::filesystem::remove(m_strTestFile, ec);
    // The marked file too: a test recording whose start failed, or one an earlier run left when
    // it was killed.
    const std::string marker = testMarkerPath();
    if (marker.empty())
        return;
    std::string name;
    std::ifstream(marker) >> name;
    // The mark holds a bare file name in its own folder. A name with a slash or a leading dot is
    // not followed, so neither ../call.wav nor .. leads to a removal outside the work folder.
    if (!name.empty() && name.find('/') == std::string::npos && name[0] != '.')
        std::filesystem::remove(std::filesystem::path(marker).parent_path() / name, ec);
    // The mark goes after the file it names, so that a run cut off between the two removals leaves
    // a mark without a file and not an unmarked test recording.
    std::filesystem::remove(marker, ec);
}

bool CTELQPropSetDevInfo::testFileExists() const {
    return !m_strTestFile.empty() && ::access(m_strTestFile.c_str(), F_OK) == 0;
}

// ---------------------------------------------------------------------------------------------
// Initialisation and data exchange

bool CTELQPropSetDevInfo::OnInitDialog(QWidget* sheet) {
    // The opener must have set m_pControl, m_DevInfo and the ini path by now. The lists are filled
    // below before their selections are shown, because setSelection turns an index beyond the
    // present count into no selection.
    DoDataExchange(false);

    auto sheetButton = [&](int id) {
        return sheet
                   ? sheet->findChild<QPushButton*>(QString::number(id), Qt::FindDirectChildrenOnly)
                   : nullptr;
    };
    m_pBtnOK = sheetButton(IDOK);
    m_pBtnCancel = sheetButton(IDCANCEL);
    m_pBtnApply = sheetButton(ID_APPLY_NOW);
    // Kept so that the end of a test can give Apply back as it was.
    m_bApplyEnabled = m_pBtnApply && m_pBtnApply->isEnabled();

    m_hWndDevInfo = &m_msg;
    WriteLog(formatText("設定画面 m_hWndDevInfo = %08x",
                        static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&m_msg))),
             0);

    m_pControl->PlayingFlag = 0;
    m_strTestFile.clear();

    m_strExtensionNumber = q(m_DevInfo.ExtensionNumber);
    m_strDeviceName = q(m_DevInfo.DeviceName);
    m_strSerialNumber = q(m_DevInfo.SerialNumber);

    // Goes false when a list has not taken its items. The stored mode is then not taken over as a
    // selection.
    bool inserted = true;
    m_cmbRecFormat->insertItem(0, QString::fromUtf8(kRecFormatNames[0]));
    if (m_cmbRecFormat->count() == 1)
        m_nRecFormatSel = m_DevInfo.RecFormatSel;
    else
        inserted = false;
    DoDataExchange(false);

    auto fill = [&](QComboBox* box, int from, int to) {
        QStringList items;
        for (int v = from; v <= to; ++v)
            items << QString::number(v);
        const int before = box->count();
        box->insertItems(before, items);
        if (box->count() != before + static_cast<int>(items.size()))
            inserted = false;
    };
    for (QComboBox* box : m_cmbVolume)
        fill(box, 0, 100);
    const std::int32_t volumes[] = {m_DevInfo.RecVolMaster, m_DevInfo.RecVolRecv,
                                    m_DevInfo.RecVolSend};
    for (int i = 0; i < 3; ++i) {
        // One volume is held three times, as list index, slider value and label text; OnHScroll
        // has to change them together.
        m_nVolumeSel[i] = volumes[i];
        m_nVolume[i] = volumes[i];
        m_strVolume[i] = QString::number(volumes[i]);
    }
    fill(m_cmbRecTimesMin, 5, 30);
    // Index 0 stands for 5 seconds, so a stored 10 selects item 5, and OnOK adds the 5 again. The
    // stop interval works alike with 3: a stored 60 is item 57. The maximum starts at 0 and needs
    // no shift.
    m_nRecTimesMinSel = listIndex(m_DevInfo.RecTimesMin, 5, 26);
    fill(m_cmbRecTimesMax, 0, 3600);
    m_nRecTimesMaxSel = listIndex(m_DevInfo.RecTimesMax, 0, 3601);
    fill(m_cmbRecStopInterval, 3, 60);
    m_nRecStopIntervalSel = listIndex(m_DevInfo.RecStopInterval, 3, 58);
    for (int i = 0; i < 3; ++i) {
        m_cmbRecMode->insertItem(i, QString::fromUtf8(kModeNames[i]));
        if (m_cmbRecMode->count() != i + 1)
            inserted = false;
    }
    if (inserted)
        m_nRecModeSel = listIndex(m_DevInfo.RecMode, 0, 3);
    DoDataExchange(false);

    // Device notifications come to this page while it exists.
    m_msg.installHook();
    m_editExtension->setFocus();
    return true;
}

// Gives false so that a check can return its result directly. The control stays in
// m_pFailedControl until the next checked read clears it.
bool CTELQPropSetDevInfo::fail(QWidget* w, const std::string& text) {
    showBox(text);
    m_pFailedControl = w;
    w->setFocus();
    return false;
}

// With false it copies the members to the controls and cannot fail. With true it copies the
// controls to the members, checks them on the way and stops at the first bad one after a single
// message. The members before that one then have their new values and those after it their old
// ones.
bool CTELQPropSetDevInfo::DoDataExchange(bool bSaveAndValidate) {
    if (!bSaveAndValidate) {
        m_editExtension->setMaxLength(5);
        m_editExtension->setText(m_strExtensionNumber);
        m_editDeviceName->setText(m_strDeviceName);
        m_editSerial->setText(m_strSerialNumber);
        for (int i = 0; i < 3; ++i)
            setSelection(m_cmbVolume[i], m_nVolumeSel[i]);
        setSelection(m_cmbRecMode, m_nRecModeSel);
        setSelection(m_cmbRecTimesMin, m_nRecTimesMinSel);
        setSelection(m_cmbRecTimesMax, m_nRecTimesMaxSel);
        setSelection(m_cmbRecStopInterval, m_nRecStopIntervalSel);
        for (int i = 0; i < 3; ++i) {
            // Moving a slider's position from code can raise actionTriggered as a user's move
            // does, which would bring OnHScroll in again from here.
            QSignalBlocker block(m_sldVolume[i]);
            // Position and value are both set. When this runs inside a user's action, Qt takes the
            // position over as the value once the handler has returned, so the position must
            // already be the volume read back from the device.
            m_sldVolume[i]->setSliderPosition(m_nVolume[i]);
            m_sldVolume[i]->setValue(m_nVolume[i]);
        }
        for (int i = 0; i < 3; ++i) {
            m_lblVolume[i]->setText(m_strVolume[i]);
            m_lblVolume[i]->setAccessibleName(m_strVolume[i]);
        }
        setSelection(m_cmbRecFormat, m_nRecFormatSel);
        m_editTestStatus->setText(m_strTestStatus);
        m_editAux1->setText(QString::number(m_nAux1));
        m_editAux2->setText(QString::number(m_nAux2));
        return true;
    }

    m_pFailedControl = nullptr;
    auto checkRange = [&](QWidget* w, int value, int low, int high) {
        return value >= low && value <= high ? true : fail(w, rangeMessage(low, high));
    };
    auto readInt = [&](QLineEdit* edit, int& member) {
        bool ok = false;
        const int value = edit->text().trimmed().toInt(&ok);
        if (!ok)
            return fail(edit, "整数を入力してください。");
        // Stored before the range check: 100000 reaches the member and is then refused, while a
        // text that is no number leaves the member alone.
        member = value;
        return checkRange(edit, value, 0, 99999);
    };

    m_strExtensionNumber = m_editExtension->text();
    if (m_strExtensionNumber.size() > 5)
        return fail(m_editExtension, "5 文字以内で入力してください。");
    m_strDeviceName = m_editDeviceName->text();
    m_strSerialNumber = m_editSerial->text();
    for (int i = 0; i < 3; ++i) {
        m_nVolumeSel[i] = m_cmbVolume[i]->currentIndex();
        // The lists are never shown: their slider is where the value can be put right.
        if (!checkRange(m_sldVolume[i], m_nVolumeSel[i], 0, 100))
            return false;
    }
    // The limits from here on are list indexes, not seconds: 0 to 25 covers 5 to 30 seconds and 0
    // to 57 covers 3 to 60. A list without a selection gives -1 and is refused.
    m_nRecModeSel = m_cmbRecMode->currentIndex();
    if (!checkRange(m_cmbRecMode, m_nRecModeSel, 0, 2))
        return false;
    m_nRecTimesMinSel = m_cmbRecTimesMin->currentIndex();
    if (!checkRange(m_cmbRecTimesMin, m_nRecTimesMinSel, 0, 25))
        return false;
    m_nRecTimesMaxSel = m_cmbRecTimesMax->currentIndex();
    if (!checkRange(m_cmbRecTimesMax, m_nRecTimesMaxSel, 0, 3600))
        return false;
    m_nRecStopIntervalSel = m_cmbRecStopInterval->currentIndex();
    if (!checkRange(m_cmbRecStopInterval, m_nRecStopIntervalSel, 0, 57))
        return false;
    for (int i = 0; i < 3; ++i) {
        m_nVolume[i] = m_sldVolume[i]->value();
        if (!checkRange(m_sldVolume[i], m_nVolume[i], 0, 100))
            return false;
    }
    for (int i = 0; i < 3; ++i)
        m_strVolume[i] = m_lblVolume[i]->text();
    m_nRecFormatSel = m_cmbRecFormat->currentIndex();
    m_strTestStatus = m_editTestStatus->text();
    if (!readInt(m_editAux1, m_nAux1))
        return false;
    return readInt(m_editAux2, m_nAux2);
}

// Makes the same transfer as the checked read, but shows no message and does not stop half way. In
// the two number fields a text that is no number counts as 0, which is what toInt gives on
// failure.
void CTELQPropSetDevInfo::readControls() {
    m_strExtensionNumber = m_editExtension->text();
    m_strDeviceName = m_editDeviceName->text();
    m_strSerialNumber = m_editSerial->text();
    for (int i = 0; i < 3; ++i) {
        m_nVolumeSel[i] = m_cmbVolume[i]->currentIndex();
        m_nVolume[i] = m_sldVolume[i]->value();
        m_strVolume[i] = m_lblVolume[i]->text();
    }
    m_nRecModeSel = m_cmbRecMode->currentIndex();
    m_nRecTimesMinSel = m_cmbRecTimesMin->currentIndex();
    m_nRecTimesMaxSel = m_cmbRecTimesMax->currentIndex();
    m_nRecStopIntervalSel = m_cmbRecStopInterval->currentIndex();
    m_nRecFormatSel = m_cmbRecFormat->currentIndex();
    m_nAux1 = m_editAux1->text().toInt();
    m_nAux2 = m_editAux2->text().toInt();
}

void CTELQPropSetDevInfo::refreshControls() {
    // Read first, so that what the user has typed or chosen since the last exchange is not
    // overwritten by older members. The test status is not among the values read, so callers set
    // m_strTestStatus and then call this to show it.
    readControls();
    DoDataExchange(false);
}

void CTELQPropSetDevInfo::OnOK() {
    DoDataExchange(true);
    m_DevInfo.ExtensionNumber = m_strExtensionNumber.toStdString();
    m_DevInfo.DeviceName = m_strDeviceName.toStdString();
    m_DevInfo.SerialNumber = m_strSerialNumber.toStdString();
    // The volumes are saved from the slider members, which after a move hold what the device
    // reported and not what was asked for.
    m_DevInfo.RecVolMaster = m_nVolume[0];
    m_DevInfo.RecVolRecv = m_nVolume[1];
    m_DevInfo.RecVolSend = m_nVolume[2];
    // Takes the shift of OnInitDialog back: index 5 of the minimum is saved as 10 seconds and
    // index 57 of the stop interval as 60. The maximum's index is already its number of seconds.
    m_DevInfo.RecTimesMin = m_nRecTimesMinSel + 5;
    m_DevInfo.RecTimesMax = m_nRecTimesMaxSel;
    m_DevInfo.RecStopInterval = m_nRecStopIntervalSel + 3;
    m_DevInfo.RecMode = m_nRecModeSel;
    m_DevInfo.RecFormatSel = m_nRecFormatSel;
    ReadWriteDevInfo(1, m_DevInfo, m_strIniPath);
    m_pControl->ExchangeDevInfo(1, m_DevInfo);
}

// ---------------------------------------------------------------------------------------------
// Live volumes

void CTELQPropSetDevInfo::OnHScroll(int slider, int action) {
    // The sliders are read without the page's checks: a value another control holds out of its
    // range must not bring up its message at every move of a slider.
    readControls();
    if (slider < 0 || slider > 2)
        return;
    QSlider* s = m_sldVolume[slider];
    int value = 0;
    switch (action) {
    case QAbstractSlider::SliderPageStepSub:
        // Counted from m_nVolume, which readControls has just taken from the slider's old value.
        // With a step of 20, 10 goes to 0 and not to -10, and below, 90 goes to 100 and not to
        // 110.
        value = std::max(m_nVolume[slider] - s->pageStep(), s->minimum());
        break;
    case QAbstractSlider::SliderPageStepAdd:
        value = std::min(m_nVolume[slider] + s->pageStep(), s->maximum());
        break;
    default:
        // A drag, a wheel or a key: where the action has put the thumb.
        value = s->sliderPosition();
        break;
    }
    m_nVolume[slider] = value;
    m_strVolume[slider] = QString::number(value);
    m_nVolumeSel[slider] = value;

    telqlib::VolumeBlock block{m_nVolume[0], m_nVolume[1], m_nVolume[2], 0};
    // The block carries all three volumes whichever slider moved. The selector tells the library
    // what the move is about: the master for slider 0, the two channels together for slider 1 or
    // 2.
    TELQ_SetDevRecVolume(slider == 0 ? telqlib::kSelectMaster : telqlib::kSelectChannels, &block);
    // The same block is read back and all three volumes are taken from it, so the page shows what
    // the library reports, even where that differs from the request or concerns another slider.
    TELQ_GetDevRecVolume(&block);
    const std::int32_t readBack[] = {block.master, block.recv, block.send};
    for (int i = 0; i < 3; ++i) {
        m_nVolume[i] = readBack[i];
        m_strVolume[i] = QString::number(readBack[i]);
        m_nVolumeSel[i] = readBack[i];
    }
    DoDataExchange(false);
}

// ---------------------------------------------------------------------------------------------
// Messages

std::int32_t CTELQPropSetDevInfo::OnMessage(std::uint32_t message, std::intptr_t wParam,
                                            std::intptr_t lParam) {
    switch (message) {
    case msg::WM_DEVICE_EVENT:
        // Posted as the recorder event and not handled here, so that the removal runs in a later
        // turn, when this message is done with.
        if (lParam == msg::DEVICE_REMOVED)
            m_msg.post(msg::WM_RECORDER_EVENT, 0, msg::EVT_DEVICE_REMOVED);
        return 0;
    case msg::WM_RECORDER_EVENT:
        if (lParam == msg::EVT_DEVICE_REMOVED) {
            // It ends a test recording and closes the sheet: never under a handler's box.
            if (!m_boxGuard.deferWhileBusy([this] { OnDeviceRemoved(); }))
                OnDeviceRemoved();
        } else if (lParam == msg::CMD_PlayerFinishedCMD)
            OnPlayerFinished();
        return 0;
    case ui::WM_TIMER:
        OnTimer(static_cast<int>(wParam));
        return 0;
    default:
        return 0;
    }
}

void CTELQPropSetDevInfo::OnTimer(int id) {
    // A single shot, 3 seconds after capturing began: the button, by then labelled as the stop
    // button, can be clicked again. Until then a click cannot stop the test recording.
    if (id != m_nTestRecTimer)
        return;
    m_msg.killTimer(m_nTestRecTimer);
    m_btnTestRec->setEnabled(true);
    refreshControls();
}

void CTELQPropSetDevInfo::OnBnClickedTestClose() {
    // Queued, so the sheet starts to close only after this handler has returned and the flag below
    // is set.
    QMetaObject::invokeMethod(m_pBtnOK, &QPushButton::click, Qt::QueuedConnection);
    // The main window's removal handling ends the application and deletes the control object,
    // which this sheet's OK and its destruction still use: it hears of it when the sheet is gone.
    m_bTellRecorderRemoved = true;
}

void CTELQPropSetDevInfo::OnDeviceRemoved() {
    if (m_bDeviceRemoved)
        return;
    // Set before the box comes up, so that a second removal notice returns above. The flag also
    // keeps the destructor from telling the main window, and runSettingsSheet hands it to its
    // caller.
    m_bDeviceRemoved = true;
    CTELQcontrol& c = *m_pControl;
    c.m_bRecording = 0;
    // Noted before the box: the finished notice can be handled while it is up, and that moves the
    // thread out of m_pTestPlayThread.
    const bool playing = m_pTestPlayThread != nullptr;
    c.PlayingFlag = 0;
    showBox("TELQデバイスが取り外されました。接続後再度起動してください。");
    WriteLog("TELQデバイスが取り外されました。", -1);
    if (c.m_pShareMem.get(shm::RecState) != 0) {
        // Takes the button's stop branch when RecState is 2 and the thread is still held. Called
        // directly, it works even while the button itself is disabled.
        OnBnClickedTestRec();
        WriteLog("試聴録音終了処理。", -1);
    }
    if (playing) {
        // The lowered flag ends the playback; the line goes back to the telephone now.
        c.ChRecvLine(0);
        WriteLog("試聴再生終了処理。", -1);
    }
    WriteLog("設定画面へ閉じるメッセージ送信：BM_CLICK。", -1);
    // A running test has disabled the sheet's buttons, and click() does nothing on a disabled
    // button.
    m_pBtnCancel->setEnabled(true);
    QMetaObject::invokeMethod(m_pBtnCancel, &QPushButton::click, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------
// Test recording

void CTELQPropSetDevInfo::saveApplyState() {
    // Must come before enableSheetButtons(false); after that the button says disabled whatever it
    // was before the test.
    m_bApplyEnabled = m_pBtnApply && m_pBtnApply->isEnabled();
}

void CTELQPropSetDevInfo::enableSheetButtons(bool enable) {
    if (m_pBtnOK)
        m_pBtnOK->setEnabled(enable);
    if (m_pBtnCancel)
        m_pBtnCancel->setEnabled(enable);
    // Apply comes back only if it was enabled before the test, so a test alone does not offer to
    // apply anything.
    if (m_pBtnApply)
        m_pBtnApply->setEnabled(enable && m_bApplyEnabled);
}

int CTELQPropSetDevInfo::StartTestRecThread() {
    CTELQcontrol* control = m_pControl;
    const std::string marker = testMarkerPath();
    // The thread gets the control pointer and a copy of the marker path, but not the page, so it
    // touches neither widgets nor page members.
    m_pTestRecThread = m_makeThread([control, marker] {
        // The capture writer reads the mode: a test recording is a manual one, never trimmed.
        const SharedBlock& b = control->m_pShareMem;
        // RecordingStart returns when the recording has ended, so the shared memory shows mode 2
        // throughout the test and has the user's mode again afterwards. The marker path is set and
        // cleared around the same call.
        const std::int32_t mode = b.get(shm::RecMode);
        b.set(shm::RecMode, 2);
        // Marked before its first byte: the recorder's start-up never delivers it as a call,
        // whenever the recording is cut off.
        control->m_strRecNameMarker = marker;
        control->RecordingStart();
        control->m_strRecNameMarker.clear();
        b.set(shm::RecMode, mode);
        return 0u;
    });
    if (!m_pTestRecThread)
        return -1;
    // A thread that could not be set going stays in m_pTestRecThread when this returns -1;
    // backToRestAfterFailedTestRec waits for it and releases it.
    if (m_pTestRecThread->resume() == 0) {
        showBox("試聴録音モニタースレッドの起動に失敗しました。");
        WriteLog("試聴録音モニタースレッドの起動に失敗しました。", -1);
        return -1;
    }
    m_strTestStatus = QStringLiteral("試聴録音中");
    refreshControls();
    return 0;
}

void CTELQPropSetDevInfo::OnBnClickedTestRec() {
    if (!m_pControl)
        return;
    CTELQcontrol& c = *m_pControl;
    const SharedBlock& b = c.m_pShareMem;
    const std::int32_t state = b.get(shm::RecState);
    // One button serves both ways. RecState 2 with a thread held means stop, and 0 without a
    // thread means start. In between, at 1 while starting or 3 while stopping, a click is ignored.
    if (state == 2 && m_pTestRecThread) {
        stopTestRec();
        return;
    }
    if (state != 0 || m_pTestRecThread)
        return;

    // RecState leaves 0 before anything else happens, so that a click handled during the waits
    // below does not begin a second recording.
    b.set(shm::RecState, 1);
    m_btnTestRec->setEnabled(false);
    m_btnTestRec->setText(QStringLiteral("停止"));
    m_btnTestRec->setAccessibleName(QStringLiteral("停止"));
    m_btnTestPlay->setEnabled(false);
    refreshControls();
    // The next test recording replaces the last one.
    removeTestFile();
    m_strTestFile.clear();
    saveApplyState();
    enableSheetButtons(false);
    refreshControls();
    m_strTestStatus = QStringLiteral("録音処理開始");
    WriteLog("試聴録音処理開始", 0);

    if (StartTestRecThread() != 0) {
        showBox("録音開始スレッド起動に失敗しました");
        WriteLog("試聴録音開始スレッド起動に失敗しました", -1);
        backToRestAfterFailedTestRec("録音開始スレッド起動に失敗しました", false);
        return;
    }
    WriteLog("試聴録音スレッド開始", 0);
    // Every step of the capture start is bounded: the thread either starts capturing or ends.
    ui::UiThread::waitUntil([&] { return c.m_bRecording || m_pTestRecThread->finished(); },
                            kStartPoll);
    // Asked again because the wait ends for either reason: the thread is capturing, or it has
    // given up. Only one that is still running counts as a recording.
    if (m_pTestRecThread->finished()) {
        backToRestAfterFailedTestRec("試聴録音を開始できませんでした。", true);
        return;
    }
    m_testRecBegan = std::time(nullptr);
    m_nTestRecTimer = m_msg.setTimer(msg::ID_TIMER_TESTREC, 3000ms);
    m_testRecWatch->start();
    m_strTestStatus = QStringLiteral("録音中");
    refreshControls();
    WriteLog("試聴録音中", 0);
}

void CTELQPropSetDevInfo::stopTestRec() {
    CTELQcontrol& c = *m_pControl;
    const SharedBlock& b = c.m_pShareMem;
    m_strTestStatus = QStringLiteral("録音停止処理開始");
    WriteLog("試聴録音停止処理開始", 0);
    refreshControls();
    // Stopped before the wait: the watch would take the end of the thread for a start that failed,
    // and would remove the recording just made.
    m_testRecWatch->stop();
    b.set(shm::RecState, 3);
    c.m_bRecording = 0;
    // The names, the format and the data size used below are the ones the thread leaves behind, so
    // they are read after it has ended. The clicks that come in meanwhile are turned away by
    // RecState 3.
    ui::UiThread::waitUntil([&] { return m_pTestRecThread->exitCode() != platform::STILL_ACTIVE; },
                            kStopPoll);
    WriteLog("試聴録音スレッド終了", 0);
    m_pTestRecThread.reset();
    m_msg.killTimer(m_nTestRecTimer);

    b.set(shm::VoiceDetState, -1);
    if (c.testRecordingEnded) {
        // Data bytes divided by bytes per second give whole seconds: 330000 bytes at 16000 per
        // second make 20. Without a rate the length is given as 0 instead of dividing by it.
        const std::uint32_t rate = c.m_stWFEX.nAvgBytesPerSec;
        c.testRecordingEnded(m_testRecBegan, rate ? c.m_stckData.cksize / rate : 0);
    }
    b.clear(shm::targetFileName);
    if (auto marker = c.orgFileName.find("__STEREO"); marker != std::string::npos) {
        // The name is cut at the mark and put together again: call__STEREO_1 leaves call in
        // orgFileName and call__STEREO.wav as the target name. A name without the mark is passed
        // on unchanged, and a box shows the values involved.
        c.orgFileName.resize(marker);
        b.setText(shm::targetFileName, c.orgFileName + "__STEREO.wav");
    } else {
        b.setText(shm::targetFileName, c.orgFileName);
        const std::uint32_t rate = c.m_stWFEX.nAvgBytesPerSec;
        const unsigned recSec = rate ? c.m_stckData.cksize / rate : 0;
        showBox(formatText("--null-- RecSec=%u m_pControl->RecFilePath = %s "
                           "m_pControl->orgFileName=%s targetFileName=%s",
                           recSec, c.RecFilePath.c_str(), c.orgFileName.c_str(),
                           b.text(shm::targetFileName).c_str()));
    }
    b.set(shm::StatusCode, 0);
    b.set(shm::StatusSubCode, 0);
    // Back to 0 after the target name is in place. From here the next click starts a new test
    // recording.
    b.set(shm::RecState, 0);
    b.setText(shm::StatusMessage, " 音声ファイル(" + c.RecFilePath + ")を保存しました。 ");
    WriteLog(b.text(shm::StatusMessage), 0);

    // The capture writer marked it when it created it: the recorder's start-up delivers what it
    // finds in the work folder, but not this.
    m_strTestFile = c.RecFilePath;
    m_strTestStatus = q(b.text(shm::StatusMessage));
    refreshControls();
    m_btnTestRec->setText(QStringLiteral("試聴録音"));
    m_btnTestRec->setAccessibleName(QStringLiteral("試聴録音"));
    m_btnTestRec->setEnabled(true);
    refreshControls();
    m_btnTestPlay->setEnabled(true);
    refreshControls();
    enableSheetButtons(true);
    WriteLog("試聴録音停止", 0);
}

void CTELQPropSetDevInfo::checkTestRecThread() {
    // Nothing is held any more, so the recording has been dealt with and the watch ends itself.
    if (!m_pTestRecThread) {
        m_testRecWatch->stop();
        return;
    }
    // A handler's box is up (the removal's, say, which has just cleared m_bRecording): that
    // handler finishes the recording itself; the next look comes after it.
    if (m_boxGuard.busy())
        return;
    if (!m_pTestRecThread->finished())
        return;
    // The thread ended without being stopped: its capture did not start (it said why).
    backToRestAfterFailedTestRec("試聴録音を開始できませんでした。", true);
}

// Brings the page back to rest after a start that failed or a thread that ended early. The thread
// is waited for before removeTestFile, since one still running could create the file and its mark
// after they had been removed.
void CTELQPropSetDevInfo::backToRestAfterFailedTestRec(const char* status, bool showMessage) {
    CTELQcontrol& c = *m_pControl;
    m_testRecWatch->stop();
    m_msg.killTimer(msg::ID_TIMER_TESTREC);
    if (m_pTestRecThread) {
        ui::UiThread::waitUntil(
            [&] {
                // Repeated at each look because a thread still in its start may raise the flag
                // once more.
                c.m_bRecording = 0;
                return m_pTestRecThread->finished();
            },
            kStopPoll);
        m_pTestRecThread.reset();
    }
    c.m_bRecording = 0;
    c.m_pShareMem.set(shm::RecState, 0);
    // What a start that failed may have left (an empty work file and its mark) goes.
    removeTestFile();
    m_strTestStatus = QString::fromUtf8(status);
    // False when the caller has already logged the failure and shown its own box.
    if (showMessage) {
        WriteLog(status, -1);
        showBox(status);
    }
    m_btnTestRec->setText(QStringLiteral("試聴録音"));
    m_btnTestRec->setAccessibleName(QStringLiteral("試聴録音"));
    m_btnTestRec->setEnabled(true);
    // The previous test recording was removed when this one began, so there is nothing left to
    // play.
    m_btnTestPlay->setEnabled(false);
    enableSheetButtons(true);
    refreshControls();
}

// ---------------------------------------------------------------------------------------------
// Test playback

void CTELQPropSetDevInfo::OnBnClickedTestPlay() {
    if (!m_pControl)
        return;
    CTELQcontrol& c = *m_pControl;
    // Read once, so that the branches below judge the same value even if the flag is lowered in
    // the meantime.
    const std::int32_t flag = c.PlayingFlag;
    // A thread still held has lowered the flag at the natural end but its finished notice is
    // still on its way: the click is a stop of a playback that has ended by itself. Starting
    // here would replace the thread object, whose release waits for the thread, which waits for
    // this thread to take its notice.
    if (flag == 1 || (flag == 0 && m_pTestPlayThread))
        stopTestPlay();
    else if (flag == 0)
        startTestPlay();
    else
        WriteLog(
            formatText("？？？試聴再生でも停止でもない処理:m_pControl->PlayingFlag = %d", flag),
            -9);
}

void CTELQPropSetDevInfo::startTestPlay() {
    CTELQcontrol& c = *m_pControl;
    // A thread whose finished notice has been handled has ended or is about to.
    if (m_pEndingPlayThread) {
        ui::UiThread::waitUntil([&] { return m_pEndingPlayThread->finished(); }, kStopPoll);
        m_pEndingPlayThread.reset();
    }
    // Raised before the thread exists. The ways out below that start no playback lower it again,
    // or the next click would count as a stop.
    c.PlayingFlag = 1;
    m_btnTestPlay->setEnabled(false);
    refreshControls();
    // The file may have gone since the button was enabled. This is checked before the line and the
    // sheet's buttons are touched, so there is little to undo, and the play button stays disabled.
    if (!testFileExists()) {
        showBox("試聴録音済みの音声ファイルがありません。");
        // Nothing to play until the next test recording.
        c.PlayingFlag = 0;
        m_strTestFile.clear();
        return;
    }
    // Handed over before the thread runs, since PlayingStart takes no argument.
    c.PlayFilePath = m_strTestFile;
    saveApplyState();
    enableSheetButtons(false);
    m_btnTestPlay->setText(QStringLiteral("停止"));
    m_btnTestPlay->setAccessibleName(QStringLiteral("停止"));
    m_btnTestRec->setEnabled(false);
    refreshControls();
    WriteLog("試聴再生処理開始", 0);
    // The line is taken for the playback here. failStart, stopTestPlay, OnPlayerFinished and the
    // removal give it back with 0.
    c.ChRecvLine(1);

    // Undoes the steps above for a thread that could not be made or set going: the line, the flag
    // and the path go back first, then playbackAtRest restores the buttons.
    auto failStart = [&](const char* status, const char* logText) {
        m_strTestStatus = QString::fromUtf8(status);
        WriteLog(logText, -1);
        refreshControls();
        // One box for both failures.
        showBox("再生開始ｽﾚｯﾄﾞの作成に失敗しました。\r\nアプリケーションを再起動してください。");
        c.ChRecvLine(0);
        c.PlayingFlag = 0;
        c.PlayFilePath.clear();
        playbackAtRest();
    };
    // Cleared before the thread is made, because the thread reads it to decide whether to go on
    // waiting and whether to send its notice.
    m_bPlayAbort = false;
    m_pTestPlayThread = m_makeThread([this] { return TestPlayThreadProc(); });
    if (!m_pTestPlayThread) {
        failStart("ERR:再生開始ｽﾚｯﾄﾞの作成に失敗しました。", "再生開始ｽﾚｯﾄﾞの作成に失敗しました。");
        return;
    }
    if (m_pTestPlayThread->resume() == 0) {
        // Whatever the thread is doing, it must end before its object goes. Its finished notice
        // may be handled inside the wait, so the wait holds the object itself.
        std::unique_ptr<platform::WorkerThread> thread = std::move(m_pTestPlayThread);
        // The thread then stops waiting for the engine and sends no notice. One already sent finds
        // m_pTestPlayThread empty, and OnPlayerFinished returns without touching the buttons.
        m_bPlayAbort = true;
        ui::UiThread::waitUntil([&] { return thread->finished(); }, kStopPoll);
        thread.reset();
        failStart("ERR:再生開始ｽﾚｯﾄﾞの起動(Resume)に失敗しました。",
                  "再生開始ｽﾚｯﾄﾞの起動に失敗しました。");
        return;
    }
    WriteLog("start 試聴再生スレッド", 0);
    m_btnTestPlay->setEnabled(true);
    refreshControls();
    m_strTestStatus = QStringLiteral("音声再生ｽﾚｯﾄﾞが起動しました。再生中");
    refreshControls();
    WriteLog("試聴再生中", 0);
}

void CTELQPropSetDevInfo::stopTestPlay() {
    CTELQcontrol& c = *m_pControl;
    // Stays disabled until OnPlayerFinished enables it again, so one playback gets one stop.
    m_btnTestPlay->setEnabled(false);
    WriteLog("試聴再生停止処理開始", 0);
    c.ChRecvLine(0);
    std::int32_t playing = 1;
    // The lowered flag asks the engine to stop; the thread's finished notice does the rest.
    if (c.PlayingFlag.compare_exchange_strong(playing, 0))
        return;
    m_strTestStatus = QStringLiteral("試聴再生終了しました！！");
    refreshControls();
    c.PlayingFlag = 0;
    refreshControls();
    WriteLog("試聴再生停止", 0);
}

void CTELQPropSetDevInfo::playbackAtRest() {
    enableSheetButtons(true);
    // Used after a start that failed, when the file may be missing, so its presence decides.
    // OnPlayerFinished, coming after a playback, enables the button without asking.
    m_btnTestPlay->setEnabled(testFileExists());
    m_btnTestPlay->setText(QStringLiteral("試聴再生"));
    m_btnTestPlay->setAccessibleName(QStringLiteral("試聴再生"));
    refreshControls();
    m_btnTestRec->setEnabled(true);
    refreshControls();
}

void CTELQPropSetDevInfo::OnPlayerFinished() {
    WriteLog("試聴再生終了メッセージ受信", 0);
    // The thread waits for this handler to return before it ends: its object is released once
    // it has (never here, where joining it would wait for ourselves).
    if (m_pTestPlayThread)
        m_pEndingPlayThread = std::move(m_pTestPlayThread);
    // The page is closing or the start was given up: whoever set the flag is waiting for the
    // thread and does the rest.
    if (m_bPlayAbort)
        return;
    m_pControl->ChRecvLine(0);
    enableSheetButtons(true);
    m_btnTestPlay->setEnabled(true);
    m_btnTestPlay->setText(QStringLiteral("試聴再生"));
    m_btnTestPlay->setAccessibleName(QStringLiteral("試聴再生"));
    refreshControls();
    m_btnTestRec->setEnabled(true);
    refreshControls();
    WriteLog("試聴再生終了", 0);
}

// Runs on the playback thread from the opening of the file to the release of the device. It leaves
// the widgets alone and reports through the message window, so the buttons change on the
// user-interface thread.
std::uint32_t CTELQPropSetDevInfo::TestPlayThreadProc() {
    CTELQcontrol& c = *m_pControl;
    const SharedBlock& b = c.m_pShareMem;
    auto notifyPage = [&] {
        if (!m_bPlayAbort && m_hWndDevInfo)
            m_hWndDevInfo->send(msg::WM_RECORDER_EVENT, 0, msg::CMD_PlayerFinishedCMD);
    };

    b.set(shm::PlayStartClear, 0);
    // Reset before the start, because a signal left over from the previous playback would end the
    // wait below at once.
    c.PlayEndEvent.reset();
    const int result = c.PlayingStart();
    // With -1 the file could not be opened and with -2 the device failed; both end here without
    // waiting for the engine. Other results go on to the wait.
    if (result == -1 || result == -2) {
        const char* text = result == -1 ? "再生ファイルが開けませんでした。"
                                        : "再生デバイスで、エラーが発生しました。";
        c.messageBox().show(text, MbButtons::Ok, MbIcon::Warning);
        c.WriteLog(text, result);
        // Lowered before the notice, so that the next click is taken as a start and not as a stop.
        c.PlayingFlag = 0;
        notifyPage();
        return 0;
    }
    // The engine signals the end at the last block or at a stop request (also when not even the
    // first block could be queued). A page that goes away does not wait for it.
    while (!c.PlayEndEvent.wait(kEndPoll)) {
        if (m_bPlayAbort)
            break;
    }
    c.WriteLog("試聴再生終了イベント受信", 0);
    // Buffers and device are released before the notice goes out, because its handler enables the
    // buttons for the next recording or playback.
    c.TearDownPlayback(m_csTestPlay,
                       {"試聴再生バッファー解放失敗", "試聴再生デバイスクローズ失敗"});
    b.setText(shm::MesText, " ::再生スレッド終了しました。", SharedBlock::Write::ClearFirst);
    c.WriteLog(formatText("試聴再生終了メッセージ送信 CMD_PlayerFinishedCMD：設定画面 "
                          "m_hWndDevInfo = %08x",
                          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(m_hWndDevInfo))),
               0);
    notifyPage();
    c.WriteLog("Exit 試聴再生スレッド", 0);
    return 0;
}
