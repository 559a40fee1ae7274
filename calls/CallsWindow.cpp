/*
 * Shows the recorded calls in a table, with a search and a date range above it and playing, memo
 * and protection of the selected call below. Slow work runs as jobs handed to index_, picture_ and
 * sound_; a job works on shared or copied state and passes its result back through a sender, whose
 * callback updates the widgets. A listing goes from rescan() through onListed() and reselect() to
 * showCall(). The selection and the player's call are remembered by folder key and file name,
 * since a listing replaces the rows. Late answers about a picture, an opening or a decoding are
 * recognised by a request number and dropped.
 */
#include "calls/CallsWindow.h"

#include "archive/CallLedger.h"
#include "archive/CallRecord.h"
#include "archive/Retention.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QProxyStyle>
#include <QSplitter>
#include <QStyleFactory>
#include <QToolButton>
#include <QVBoxLayout>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace telq::calls {

namespace {

// PictureWork::draw() uses this width both to look up a kept picture and to draw a new one, so
// that the two ask for the same thing.
constexpr int kPictureColumns = 1200;
// 1 << 20 is 1,048,576 bytes, the size given when a call's record is read from a folder.
constexpr std::size_t kRecordBytes = 1 << 20;
// Each value becomes an item of the speed list and is stored as that item's data. The first one is
// what a new window starts with, because a combo box selects the first item added to it.
constexpr double kSpeeds[] = {1.0, 1.25, 1.5, 2.0};

// fromStdString() reads the bytes as UTF-8, so the strings passed here must be UTF-8.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Names a control for screen readers and for finding it.
template <typename W> W* named(W* widget, const QString& name) {
    // One text serves as both names, so changing it changes what a screen reader says and what a
    // lookup by object name must ask for. The widget is returned so that a control can be made,
    // named and stored in one expression.
    widget->setObjectName(name);
    widget->setAccessibleName(name);
    return widget;
}

// The sort arrow as the desktop's file lists draw it: down (▼) for a list sorted from the largest,
// as the calls are, newest first, by default. Qt's Fusion style points it up for that on Linux.
class SortArrowStyle : public QProxyStyle {
public:
    // A QProxyStyle takes ownership of its base style, so the style passed in must not be shared
    // with anyone else.
    explicit SortArrowStyle(QStyle* base) : QProxyStyle(base) {}
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        // The cast gives null for a widget that is not a header view, and such a widget gets the
        // base style's drawing unchanged.
        const auto* header = qobject_cast<const QHeaderView*>(widget);
        if (element == PE_IndicatorHeaderArrow && header) {
            // The plain arrow elements say outright which way to point, where the header element
            // leaves the direction to the base style. The option is passed on as it came, so the
            // place and the colours stay those of the header.
            QProxyStyle::drawPrimitive(header->sortIndicatorOrder() == Qt::DescendingOrder
                                           ? PE_IndicatorArrowDown
                                           : PE_IndicatorArrowUp,
                                       option, painter, widget);
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

// The folder a call of the window lies in, opened anew for a reader of its own (the player's
// thread): the outbox, or the save location. Null with `error` when it cannot be used.
std::shared_ptr<archive::Folder> openFolderOf(const CallsWindowEnv& env, const std::string& key,
                                              std::string& error) {
    // The outbox is compared first, so a call waiting there can be opened without touching the
    // save location.
    if (!env.outbox.empty() && archive::LocalFolder(env.outbox).key() == key)
        return std::make_shared<archive::LocalFolder>(env.outbox);
    archive::OpenedFolder opened = archive::openFolder(env.saveLocation, env.iniPath);
    if (!opened.folder) {
        error = opened.error;
        return nullptr;
    }
    // The save location is resolved again here and may now lead elsewhere than when the list was
    // made. Without this check a file of the same name in another folder could be played as the
    // chosen call.
    if (opened.folder->key() != key) {
        error = "保存フォルダーが変わりました。";
        return nullptr;
    }
    return std::shared_ptr<archive::Folder>(std::move(opened.folder));
}

// A call's sound shared between the thread that opened it and the player that reads it.
class SharedAudio : public archive::CallAudio {
public:
    // The callback that brings the audio to the window holds a shared_ptr, while the player is
    // handed a unique_ptr. This wrapper stands between the two and forwards each call.
    explicit SharedAudio(std::shared_ptr<archive::CallAudio> audio) : audio_(std::move(audio)) {}
    int channels() const override { return audio_->channels(); }
    int rate() const override { return audio_->rate(); }
    std::uint64_t frames() const override { return audio_->frames(); }
    // Nothing is locked here: the job that opened the audio is done with it before the player gets
    // it, and two threads must not read or seek it at once.
    std::int64_t read(std::int16_t* out, std::size_t count) override {
        return audio_->read(out, count);
    }
    bool seek(std::uint64_t frame) override { return audio_->seek(frame); }
    const std::string& error() const override { return audio_->error(); }

private:
    std::shared_ptr<archive::CallAudio> audio_;
};

} // namespace

namespace {

// The index and the two folders of one thread of work; only that thread uses them.
struct ThreadFolders {
    CallsWindowEnv env; // the paths only
    archive::CallIndex index;
    bool opened = false;
    std::unique_ptr<archive::Folder> save;
    std::string saveError;
    std::unique_ptr<archive::Folder> outbox;

    // Needs the paths in `env` to be set already. A save location that cannot be opened leaves
    // `save` null and the reason in `saveError`, while the outbox is set up regardless.
    void openFolders() {
        auto folder = archive::openFolder(env.saveLocation, env.iniPath);
        save = std::move(folder.folder);
        saveError = folder.error;
        if (!env.outbox.empty())
            outbox = std::make_unique<archive::LocalFolder>(env.outbox);
    }
    // The pointer is borrowed and stays owned by this struct. Null means that the key belongs to
    // neither folder, or that the save folder could not be opened; the callers turn that into an
    // error text.
    archive::Folder* folderOf(const std::string& key) {
        if (save && save->key() == key)
            return save.get();
        if (outbox && outbox->key() == key)
            return outbox.get();
        return nullptr;
    }
};

} // namespace

// What the window's thread of work keeps. It may outlive the window when a share hangs.
struct CallsWindow::IndexWork : ThreadFolders {
    // Set by the first rescan, so that the kept list is put up once per window; later rescans
    // already have a list on the screen.
    bool cachedShown = false;
    std::unique_ptr<archive::CallLedger> ledger; // this PC's, beside the recorder's INI

    // The ledger a change of a call in `f` is written into: this PC's, for a call of the save
    // folder. A call still in the outbox has not been saved yet: it is saved under the name it
    // then has.
    archive::CallLedger* ledgerFor(const archive::Folder* f) {
        // Null tells the editing functions that there is no ledger to write to. That is the case
        // for a call of the outbox and for a window without an INI path.
        if (f != save.get() || env.iniPath.empty())
            return nullptr;
        if (!ledger)
            ledger = std::make_unique<archive::CallLedger>(
                archive::ledgerPlacesForIni(env.iniPath, archive::thisPcName()));
        // The ledger is made at the first change that needs it and then kept, so the places and
        // the PC's name are worked out once.
        return ledger.get();
    }

    void open() {
        if (opened)
            return;
        // Set before the work, so later jobs return at once and go on using the same connection
        // and folders.
        opened = true;
        // The index is a cache: without a place for it, one in memory still lists the calls.
        if (!index.open(env.indexPath).empty())
            (void)index.open(":memory:");
        openFolders();
    }
    // Tells the window's thread which folders have paths on this PC, as a plain map it can keep
    // without touching the folder objects. The name "x" is only a probe: what counts is whether
    // localPath() gives a path at all. The outbox is always made as a LocalFolder, so it needs no
    // asking.
    std::map<std::string, bool> localFolders() const {
        std::map<std::string, bool> local;
        if (save)
            local[save->key()] = !save->localPath("x").empty();
        if (outbox)
            local[outbox->key()] = true;
        return local;
    }
};

// The pictures' own folders and connection to the index, on the picture thread: a picture drawn
// once is kept in the index and shown from there, so that a call on a share is read only once.
struct CallsWindow::PictureWork : ThreadFolders {
    void open() {
        if (opened)
            return;
        opened = true;
        (void)index.open(env.indexPath); // without it, every look draws anew
        openFolders();
    }
    // The picture and the parties' talk of a call; `error` when it cannot be drawn.
    std::optional<archive::CallPicture> draw(const std::string& key, const std::string& name,
                                             std::optional<archive::CallRecord>& record,
                                             std::string& error) {
        // The folders are opened on the first picture rather than in the constructor, so the wait
        // for a slow share falls on the picture thread.
        open();
        archive::Folder* folder = folderOf(key);
        const bool local = folder && !folder->localPath(name).empty();
        std::optional<std::string> json;
        if (local) {
            std::string text, why;
            // Any outcome but Read leaves `json` empty; the picture is then still drawn, without
            // the parties' talk.
            if (folder->readOrMissing(archive::recordNameFor(name), kRecordBytes, text, why) ==
                archive::ReadOutcome::Read)
                json = std::move(text);
        } else {
            // For a call that has no path on this PC, or whose folder is not at hand, the copy of
            // the record in the index is used, which saves a read over the network.
            json = index.record(key, name);
        }
        if (json)
            record = archive::parseCallRecord(*json, name).record;
        // The record is filled in before this point because a kept picture returns early. The
        // missing folder is checked after it, so a picture kept earlier can still be shown while
        // the save folder cannot be opened.
        if (auto kept = index.picture(key, name, kPictureColumns))
            return kept;
        if (!folder) {
            // `saveError` is empty when the save folder did open but has another key than the one
            // asked for; the general text then stands in.
            error = saveError.empty() ? "保存フォルダーが使えません。" : saveError;
            return std::nullopt;
        }
        auto audio = archive::openCallAudio(*folder, name, error);
        if (!audio)
            return std::nullopt;
        auto picture = archive::drawCall(*audio, kPictureColumns, error);
        // Failing to keep the picture costs no more than drawing it again at the next look, so the
        // result is ignored.
        if (picture)
            (void)index.keepPicture(key, name, *picture);
        return picture;
    }
};

CallsWindow::CallsWindow(CallsWindowEnv env, QWidget* parent)
    : QWidget(parent, Qt::Window), env_(std::move(env)), index_(this), picture_(this), sound_(this),
      work_(std::make_shared<IndexWork>()), pictureWork_(std::make_shared<PictureWork>()) {
    // The jobs get the four paths and none of the callbacks in env_, which are called on the
    // window's thread. Both work objects must have their paths before the first job is posted, as
    // their folders are opened from them.
    work_->env.saveLocation = env_.saveLocation;
    work_->env.outbox = env_.outbox;
    work_->env.iniPath = env_.iniPath;
    work_->env.indexPath = env_.indexPath;
    pictureWork_->env = work_->env;
    setWindowTitle(QStringLiteral("通話一覧"));
    setAccessibleName(QStringLiteral("通話一覧"));
    // Runs before player_ exists. The showCall(nullptr) at its end passes through letGoOfPlayer(),
    // which leaves the player alone as long as playingFolder_ is empty.
    buildControls();

    auto send = index_.sender();
    archive::CallPlayer::Events events;
    // The player's events come from its thread: they are handled on the window's.
    events.position = [this, send](std::int64_t ms) { send([this, ms] { onPosition(ms); }); };
    // An empty reason means that the sound ran to its end: the button goes back to play and the
    // status line is left as it is.
    events.finished = [this, send] { send([this] { onPlayEnded({}); }); };
    events.failed = [this, send](const std::string& why) {
        send([this, why] { onPlayEnded(q(why)); });
    };
    player_ = std::make_unique<archive::CallPlayer>(std::move(events));

    poll_ = new QTimer(this);
    poll_->setInterval(1000);
    connect(poll_, &QTimer::timeout, this, [this] { pollRecording(); });
    poll_->start();
    // Asked once right away, so a recording that is already running has its row before the first
    // tick a second later.
    pollRecording();
    rescan();
}

CallsWindow::~CallsWindow() {
    // The player goes before the members are destroyed, because its events capture `this`.
    player_.reset(); // its thread sends no more
}

// Makes the controls, lays them out and connects their signals last, so that filling in the first
// values runs no handler. This matters for the speed list: its first item changes the current
// index, and the handler for that uses player_, which does not exist yet.
void CallsWindow::buildControls() {
    search_ = named(new QLineEdit(this), QStringLiteral("検索"));
    search_->setPlaceholderText(QStringLiteral("検索（付加情報・日付・内線）"));
    search_->setClearButtonEnabled(true);
    // The clear button shows only an icon: a screen reader would announce a nameless button.
    for (QToolButton* button : search_->findChildren<QToolButton*>()) {
        button->setAccessibleName(QStringLiteral("検索をクリア"));
        button->setToolTip(QStringLiteral("検索をクリア"));
    }
    range_ = named(new QCheckBox(QStringLiteral("期間"), this), QStringLiteral("期間"));
    // The range starts seven days back and counts both end days: on 10 May it runs from 3 May to
    // 10 May, eight days. The date fields stay disabled, and the range unused, until the box is
    // ticked.
    from_ =
        named(new QDateEdit(QDate::currentDate().addDays(-7), this), QStringLiteral("期間の始め"));
    to_ = named(new QDateEdit(QDate::currentDate(), this), QStringLiteral("期間の終わり"));
    for (QDateEdit* d : {from_, to_}) {
        d->setCalendarPopup(true);
        d->setDisplayFormat(QStringLiteral("yyyy/MM/dd"));
        d->setEnabled(false);
    }
    auto* tilde = new QLabel(QStringLiteral("～"), this);
    refresh_ = named(new QPushButton(QStringLiteral("更新"), this), QStringLiteral("更新"));
    refresh_->setAutoDefault(false);

    table_ = named(new QTableView(this), QStringLiteral("通話"));
    // The view does not take ownership of a model; model_ is a member of the window.
    table_->setModel(&model_);
    // selectedCall() takes the first of the selected rows, and selectedRows() counts only rows
    // selected across all columns. Whole-row, single selection makes that answer unambiguous.
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSortingEnabled(true);
    // Date, descending, is also what the model starts with, so the header's arrow and the order of
    // the rows agree from the start.
    table_->sortByColumn(CallsModel::Date, Qt::DescendingOrder);
    // A new style object is created by name because the proxy takes ownership of its base;
    // wrapping the application's own style would take it away from the application. setStyle()
    // takes no ownership either, so the table is made the parent and deletes the proxy.
    auto* arrows = new SortArrowStyle(QStyleFactory::create(QApplication::style()->name()));
    arrows->setParent(table_);
    table_->horizontalHeader()->setStyle(arrows);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    // The last column takes the width that remains, which is why the list of widths below has no
    // entry for Outbox.
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setWordWrap(false);
    // Widths are counted in digits of the current font, so they grow with it: with a digit 8
    // pixels wide the Date column gets 21 * 8 = 168 pixels.
    const int digit = fontMetrics().horizontalAdvance(QLatin1Char('0'));
    for (auto [column, width] : {std::pair{CallsModel::Date, 21},
                                 {CallsModel::Length, 8},
                                 {CallsModel::Memo, 24},
                                 {CallsModel::Extension, 6},
                                 {CallsModel::Talk, 22},
                                 {CallsModel::Pc, 12}})
        table_->setColumnWidth(column, width * digit);

    status_ = named(new QLabel(QStringLiteral("読み込み中…"), this), QStringLiteral("状態"));

    pictureView_ = named(new CallPictureView(this), QStringLiteral("音声の図"));
    play_ = named(new QPushButton(QStringLiteral("再生"), this), QStringLiteral("再生"));
    position_ = named(new QSlider(Qt::Horizontal, this), QStringLiteral("再生位置"));
    time_ = named(new QLabel(QStringLiteral("0:00 / 0:00"), this), QStringLiteral("経過時間"));
    // On Linux Qt names a list by its current item ("1.0 倍") and gives its label through the
    // "labelled by" relation, which screen readers read first: a label of its own.
    auto* speedLabel = new QLabel(QStringLiteral("速度"), this);
    speed_ = named(new QComboBox(this), QStringLiteral("速度"));
    speedLabel->setBuddy(speed_);
    // One decimal would round 1.25, so it alone gets two: the items read 1.0, 1.25, 1.5 and 2.0.
    // The number itself is stored as the item's data, and the player's speed is taken from there,
    // not from the text.
    for (double s : kSpeeds)
        speed_->addItem(QStringLiteral("%1 倍").arg(s, 0, 'f', s == 1.25 ? 2 : 1), s);
    telephone_ =
        named(new QPushButton(QStringLiteral("電話で聞く"), this), QStringLiteral("電話で聞く"));
    telephone_->setToolTip(QStringLiteral("再生画面で、電話機に流して聞きます"));
    auto* memoLabel = new QLabel(QStringLiteral("付加情報"), this);
    memo_ = named(new QLineEdit(this), QStringLiteral("付加情報"));
    memoLabel->setBuddy(memo_);
    memoButton_ = named(new QPushButton(QStringLiteral("登録"), this), QStringLiteral("登録"));
    protect_ = named(new QCheckBox(QStringLiteral("保護"), this), QStringLiteral("保護"));
    for (QPushButton* b : {play_, telephone_, memoButton_})
        b->setAutoDefault(false);

    auto* findRow = new QHBoxLayout;
    findRow->addWidget(search_, 1);
    findRow->addWidget(range_);
    findRow->addWidget(from_);
    findRow->addWidget(tilde);
    findRow->addWidget(to_);
    findRow->addWidget(refresh_);

    auto* playRow = new QHBoxLayout;
    playRow->addWidget(play_);
    playRow->addWidget(position_, 1);
    playRow->addWidget(time_);
    playRow->addWidget(speedLabel);
    playRow->addWidget(speed_);
    playRow->addWidget(telephone_);

    auto* editRow = new QHBoxLayout;
    editRow->addWidget(memoLabel);
    editRow->addWidget(memo_, 1);
    editRow->addWidget(memoButton_);
    editRow->addWidget(protect_);

    auto* callBox = new QWidget(this);
    auto* callLayout = new QVBoxLayout(callBox);
    callLayout->setContentsMargins(0, 0, 0, 0);
    callLayout->addWidget(pictureView_, 1);
    callLayout->addLayout(playRow);
    callLayout->addLayout(editRow);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->addWidget(table_);
    splitter->addWidget(callBox);
    // Extra height is shared out three parts to the table and one to the call's controls.
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(findRow);
    layout->addWidget(splitter, 1);
    layout->addWidget(status_);
    resize(960, 640);

    connect(search_, &QLineEdit::textChanged, this, [this] { applyFilter(); });
    // Ticking the box changes the filter even when the dates stay the same, so the filter is
    // applied here too.
    connect(range_, &QCheckBox::toggled, this, [this](bool on) {
        from_->setEnabled(on);
        to_->setEnabled(on);
        applyFilter();
    });
    connect(from_, &QDateEdit::dateChanged, this, [this] { applyFilter(); });
    connect(to_, &QDateEdit::dateChanged, this, [this] { applyFilter(); });
    connect(refresh_, &QPushButton::clicked, this, [this] { rescan(); });
    // Connected after setModel(), because the view gets a new selection model at that moment and a
    // connection made to an earlier one would be lost.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { onSelectionChanged(); });
    // A click in the picture plays from that point. An open call seeks and plays at once; one
    // still being opened from a share gets the wish noted in pendingSeek_ and pendingPlay_; if
    // neither holds, opening failed or nothing is selected, and the button keeps its text.
    connect(pictureView_, &CallPictureView::clickedAt, this, [this](std::int64_t ms) {
        if (openSelectedForPlaying()) {
            player_->seek(ms);
            player_->play();
        } else if (!openingName_.empty()) {
            pendingSeek_ = ms;
            pendingPlay_ = true;
        } else {
            return;
        }
        play_->setText(QStringLiteral("一時停止"));
        play_->setAccessibleName(QStringLiteral("一時停止"));
    });
    connect(play_, &QPushButton::clicked, this, [this] { onPlay(); });
    // A drag seeks once, when the slider is let go. Keys and clicks beside the handle cause no
    // release of the handle, so the next connection handles them and leaves SliderMove, the drag
    // itself, to this one.
    connect(position_, &QSlider::sliderReleased, this, [this] { onSeek(position_->value()); });
    connect(position_, &QSlider::actionTriggered, this, [this](int action) {
        // The slider's position already holds where the key or click moves it.
        if (action != QAbstractSlider::SliderMove)
            onSeek(position_->sliderPosition());
    });
    connect(speed_, &QComboBox::currentIndexChanged, this,
            [this] { player_->setSpeed(speed_->currentData().toDouble()); });
    connect(telephone_, &QPushButton::clicked, this, [this] { onTelephone(); });
    connect(memo_, &QLineEdit::returnPressed, this, [this] { registerMemo(); });
    connect(memoButton_, &QPushButton::clicked, this, [this] { registerMemo(); });
    // clicked() comes from the person alone, while toggled() would also fire when showCall() sets
    // the box, and showing a protected call would then write to it.
    connect(protect_, &QCheckBox::clicked, this, [this](bool on) { setProtected(on); });
    // Puts the controls into the state for no selection: disabled, with a hint in place of the
    // picture.
    showCall(nullptr);
}

// ---------------------------------------------------------------------------------------------
// The list

void CallsWindow::rescan() {
    // The job holds the work by shared_ptr, so it can finish after the window is gone. `this` is
    // captured for the callbacks passed to `send`; the job's own code must not use it.
    auto work = work_;
    auto send = index_.sender();
    // Disabled until the last callback of this job, so repeated presses do not queue scans. The
    // rescans after a recording or an edit are posted regardless.
    refresh_->setEnabled(false);
    index_.post([this, work, send] {
        work->open();
        // What the index held is shown at once; the rescan follows.
        if (!work->cachedShown) {
            work->cachedShown = true;
            std::vector<std::string> keys;
            for (auto& [key, local] : work->localFolders())
                keys.push_back(key);
            // Without kept calls of the save folder nothing is sent yet; the status would
            // otherwise announce an empty list while the first scan is still running.
            if (!keys.empty() && (work->save ? work->index.count(work->save->key()) : 0) > 0) {
                auto calls =
                    std::make_shared<archive::CallList>(archive::CallList::load(work->index, keys));
                // localFolders() is evaluated here, on the job's thread, because it asks the
                // folder objects, which belong to that thread.
                send([this, calls, local = work->localFolders()]() mutable {
                    onListed(std::move(*calls), std::move(local), QString());
                });
            }
        }
        QString reason;
        std::vector<std::string> keys;
        // A save folder that fails to open or to scan is left out of `keys`, so its calls are not
        // listed, and the reason takes the place of the count in the status line.
        if (!work->save) {
            reason = QStringLiteral("保存フォルダーを開けません：") + q(work->saveError);
        } else if (auto r = work->index.rescan(*work->save, false); !r.ok) {
            reason = QStringLiteral("保存フォルダーを読めません（%1）：%2")
                         .arg(q(work->save->key()), q(r.error));
        } else {
            keys.push_back(work->save->key());
        }
        std::error_code ec;
        // The error_code form does not throw, and an outbox that is absent or unreadable is passed
        // over without a message. Its calls are added even when the save folder failed.
        if (work->outbox && std::filesystem::is_directory(work->env.outbox, ec) &&
            work->index.rescan(*work->outbox, true).ok)
            keys.push_back(work->outbox->key());
        auto calls = std::make_shared<archive::CallList>(
            keys.empty() ? archive::CallList() : archive::CallList::load(work->index, keys));
        send([this, calls, local = work->localFolders(), reason]() mutable {
            onListed(std::move(*calls), std::move(local), reason);
            refresh_->setEnabled(true);
        });
    });
}

// Runs on the window's thread, for the kept list as well as for the scanned one. relisting_ makes
// onSelectionChanged() ignore the signals that come while the rows are replaced; without it, the
// selection would be forgotten before reselect() can look for it.
void CallsWindow::onListed(archive::CallList calls, std::map<std::string, bool> local,
                           const QString& reason) {
    localFolders_ = std::move(local);
    const std::string folder = selectedFolder_, name = selectedName_;
    relisting_ = true;
    model_.setCalls(std::move(calls));
    relisting_ = false;
    // Until the first list arrives showCount() does nothing, so the loading text stays.
    listed_ = true;
    // Stored, not just shown, because showCount() also runs after a search and at each poll and
    // has to give the same reason again.
    listReason_ = reason;
    showCount();
    // The selection stays on its call.
    reselect(folder, name);
    emit listed();
}

void CallsWindow::showCount() {
    // The rows shown: a search's, and the running recording's.
    if (listed_)
        status_->setText(listReason_.isEmpty()
                             ? QStringLiteral("%1 件の通話").arg(model_.rowCount())
                             : listReason_);
}

void CallsWindow::applyFilter() {
    std::optional<std::time_t> since, until;
    if (range_->isChecked()) {
        // The range is half open, from local midnight of the first day to midnight after the last.
        // For 1 May to 3 May it ends at 4 May 0:00, so all of 3 May is included. The day is added
        // to the date and not as 86,400 seconds, as a day with a clock change has another length.
        since = QDateTime(from_->date(), QTime(0, 0)).toSecsSinceEpoch();
        until = QDateTime(to_->date().addDays(1), QTime(0, 0)).toSecsSinceEpoch();
    }
    const std::string folder = selectedFolder_, name = selectedName_;
    relisting_ = true;
    model_.setFilter(search_->text(), since, until);
    relisting_ = false;
    showCount();
    reselect(folder, name);
}

void CallsWindow::reselect(const std::string& folder, const std::string& name) {
    // Selects the call under its new row, or clears the selection when the filter or the new list
    // lacks it. The signals in between are ignored and onSelectionChanged() is called once by
    // hand, since selecting a row that is already selected sends no signal though its memo may
    // have changed. A call that is no longer shown thus also lets go of the player.
    relisting_ = true;
    if (const int row = model_.rowOf(folder, name); row >= 0) {
        table_->selectRow(row);
        table_->scrollTo(model_.index(row, 0));
    } else {
        table_->clearSelection();
    }
    relisting_ = false;
    onSelectionChanged();
}

void CallsWindow::pollRecording() {
    std::optional<RunningCall> running = env_.runningCall ? env_.runningCall() : std::nullopt;
    const bool wasRecording = recording_;
    // Read before `running` is moved into the model on the next line. Comparing it with the state
    // of the last poll finds the end of a recording.
    recording_ = running.has_value();
    model_.setRunning(std::move(running), QDateTime::currentSecsSinceEpoch());
    showCount();
    // A recording that ended is a new call.
    if (wasRecording && !recording_)
        rescan();
    // Whether the player window can be used may change without any event here, so it is asked
    // again at each tick.
    refreshLaunchers();
}

void CallsWindow::refreshLaunchers() {
    const auto* call = selectedCall();
    // The callback is tested before it is called, because calling an empty std::function throws.
    telephone_->setEnabled(call && env_.canUsePlayer && env_.canUsePlayer());
}

const archive::CallRow* CallsWindow::selectedCall() const {
    // The result points into the model's list and holds until the next setCalls(), so code that
    // posts a job copies the folder and the name first. The running recording's row gives null,
    // just as no selection does.
    const QModelIndexList rows = table_->selectionModel()->selectedRows();
    return rows.isEmpty() ? nullptr : model_.callAt(rows.first().row());
}

std::string CallsWindow::localPathOf(const archive::CallRow& call) const {
    // Works from the map sent along with the listing, because the folder objects belong to the
    // jobs' threads. For a local folder the key is its path: "/srv/calls" and "a.wav" give
    // "/srv/calls/a.wav". An empty result means that the call has to be opened through its folder.
    const std::string& folder = model_.folderOf(call);
    auto it = localFolders_.find(folder);
    return it != localFolders_.end() && it->second ? folder + "/" + std::string(call.name)
                                                   : std::string();
}

// ---------------------------------------------------------------------------------------------
// The selected call

void CallsWindow::onSelectionChanged() {
    if (relisting_)
        return;
    // With the running recording's row selected `call` is null, so the controls behave as if
    // nothing were chosen.
    const auto* call = selectedCall();
    const std::string folder = call ? model_.folderOf(*call) : std::string();
    const std::string name = call ? std::string(call->name) : std::string();
    if (folder == selectedFolder_ && name == selectedName_ && (call || selectedName_.empty())) {
        if (call) // the same call, listed anew: its memo or protection may have changed
            showCall(call);
        return;
    }
    selectedFolder_ = folder;
    selectedName_ = name;
    showCall(call);
}

void CallsWindow::showCall(const archive::CallRow* call) {
    // Does two things: it brings the fields up to date for a call, also for the same one listed
    // anew, and then resets the playback and the picture unless the player already holds that call
    // or is opening it.
    const bool any = call != nullptr;
    const std::string folder = any ? model_.folderOf(*call) : std::string();
    // A call in the outbox may be on its way to the share right now: renamed under the delivery,
    // it would arrive twice. Its memo waits until it has arrived.
    const bool renamable = any && !call->inOutbox;
    memo_->setEnabled(renamable);
    memoButton_->setEnabled(renamable);
    const QString memoTip =
        any && call->inOutbox
            ? QStringLiteral("送信待ちの通話の付加情報は、共有フォルダーに届いてから変えられます")
            : QString();
    memo_->setToolTip(memoTip);
    memoButton_->setToolTip(memoTip);
    // A memo being typed is not overwritten when the list is refreshed under it. The text is taken
    // with its length, as the call's memo is not passed as a terminated string.
    if (!memo_->hasFocus() || !any)
        memo_->setText(any ? QString::fromUtf8(call->memo.data(), qsizetype(call->memo.size()))
                           : QString());
    protect_->setEnabled(any && call->hasRecord);
    protect_->setChecked(any && call->isProtected);
    protect_->setToolTip(any && !call->hasRecord
                             ? QStringLiteral("この通話には記録（.json）がないため、保護できません")
                             : QStringLiteral("保護した通話は自動では削除されません"));
    play_->setEnabled(any);
    position_->setEnabled(any);
    speed_->setEnabled(any);
    refreshLaunchers();

    // A different call: the player lets go of the old one and the picture is drawn anew.
    if (any && call->name == playingName_ && folder == playingFolder_)
        return;
    // A call on its way from the share counts as current too; starting over would drop the opening
    // and the play or seek waiting for it. The folder is compared as well, since two folders may
    // hold files of the same name.
    if (any && call->name == openingName_ && folder == openingFolder_)
        return;
    letGoOfPlayer();
    play_->setText(QStringLiteral("再生"));
    play_->setAccessibleName(QStringLiteral("再生"));
    // A slider counts in int while lengths are 64-bit milliseconds. The cap of 2,147,483,647 ms is
    // reached after nearly 25 days of sound.
    position_->setRange(0, any ? static_cast<int>(std::min<std::int64_t>(call->durationMs, INT_MAX))
                               : 0);
    position_->setValue(0);
    time_->setText(lengthText(0) + " / " + lengthText(any ? call->durationMs : 0));

    // Counted up even when no call is chosen, so that a picture still being drawn for the previous
    // call is not shown over the hint.
    const int request = ++pictureRequest_;
    if (!any) {
        pictureView_->setPicture(std::nullopt, {}, {}, QStringLiteral("通話を選んでください"));
        return;
    }
    pictureView_->setPicture(std::nullopt, {}, {}, QStringLiteral("描いています…"));
    auto send = picture_.sender();
    picture_.replace(
        [this, send, request, work = pictureWork_, folder, name = std::string(call->name)] {
            std::string error;
            std::optional<archive::CallRecord> record;
            auto picture = work->draw(folder, name, record, error);
            std::vector<archive::Segment> far, near;
            if (record) {
                far = record->far;
                near = record->near;
            }
            send([this, request, picture = std::move(picture), far = std::move(far),
                  near = std::move(near), error]() mutable {
                // The selection may have moved on during the drawing; only the answer to the
                // latest request may reach the view.
                if (request != pictureRequest_)
                    return;
                pictureView_->setPicture(std::move(picture), std::move(far), std::move(near),
                                         QStringLiteral("図を描けません：") + q(error));
                // Sent for a failed drawing too, as soon as the view has been given its message.
                emit pictureShown();
            });
        });
}

void CallsWindow::letGoOfPlayer() {
    // The player is closed only when it holds a call. Everything tied to that call is cleared with
    // it, along with any wish to play or seek, so nothing carries over to the next one.
    if (!playingFolder_.empty())
        player_->close();
    playingFolder_.clear();
    playingName_.clear();
    openingFolder_.clear();
    openingName_.clear();
    // An opening under way cannot be called back; with the number changed, its answer is dropped
    // when it arrives.
    ++openRequest_;
    pendingPlay_ = false;
    pendingSeek_.reset();
}

bool CallsWindow::openSelectedForPlaying() {
    // True means that the player holds the selected call and can be told what to do. False has two
    // meanings, which callers tell apart by openingName_: set, the call is being opened and wishes
    // go into pendingSeek_ and pendingPlay_; empty, nothing is selected or the opening failed.
    const auto* call = selectedCall();
    if (!call)
        return false;
    const std::string folder = model_.folderOf(*call), name(call->name);
    if (folder == playingFolder_ && name == playingName_)
        return true;
    if (folder == openingFolder_ && name == openingName_)
        return false; // on its way
    if (const std::string path = localPathOf(*call); !path.empty()) {
        // open() returns the reason for a failure; an empty string means that it worked.
        if (std::string why = player_->open(path); !why.empty()) {
            status_->setText(QStringLiteral("再生できません：") + q(why));
            return false;
        }
        playerOpened(folder, name);
        return true;
    }
    // A call on a share is opened on a thread of its own: the window goes on meanwhile, and what
    // was asked of the player then is done once it is open.
    const int request = ++openRequest_;
    openingFolder_ = folder;
    openingName_ = name;
    const QString loading = QStringLiteral("共有フォルダーから読み込んでいます…");
    // Remembers the text to put back afterwards. If the loading text of an earlier opening is
    // still up, there is nothing worth restoring and an empty text is kept.
    const QString before = status_->text() == loading ? QString() : status_->text();
    status_->setText(loading);
    auto send = sound_.sender();
    // The job gets a copy of the paths and opens the folder for itself, as the folders in work_
    // belong to the index thread.
    sound_.replace([this, send, request, env = work_->env, folder, name, before, loading] {
        std::string error;
        std::shared_ptr<archive::Folder> from = openFolderOf(env, folder, error);
        std::shared_ptr<archive::CallAudio> audio;
        if (from)
            audio = archive::openCallAudio(*from, name, error);
        send([this, request, from, audio, error, before, loading] {
            if (request != openRequest_)
                return;
            // The opening names are emptied before the outcome is handled, so from here on the
            // call is either held by the player or not open at all.
            const std::string opened = std::exchange(openingFolder_, {});
            const std::string openedName = std::exchange(openingName_, {});
            if (!audio) {
                // The button may already show pause for a play that was waiting. The wishes are
                // dropped and onPlayEnded() with no reason turns the button back, before the error
                // is written to the status line.
                pendingPlay_ = false;
                pendingSeek_.reset();
                onPlayEnded({});
                status_->setText(QStringLiteral("再生できません：") + q(error));
                return;
            }
            player_->open(std::make_unique<SharedAudio>(audio), from);
            playerOpened(opened, openedName);
            // Put back only if the loading text is still there, so a message written in the
            // meantime survives.
            if (status_->text() == loading)
                status_->setText(before);
            // The seek comes before the play, so the sound starts at the chosen place and not at
            // the beginning.
            if (auto ms = std::exchange(pendingSeek_, std::nullopt))
                player_->seek(*ms);
            if (std::exchange(pendingPlay_, false))
                player_->play();
        });
    });
    return false;
}

void CallsWindow::playerOpened(const std::string& folder, const std::string& name) {
    // The speed chosen in the list is applied to each call as it is opened. The slider's range now
    // follows the length the player found, in place of the one from the list.
    player_->setSpeed(speed_->currentData().toDouble());
    playingFolder_ = folder;
    playingName_ = name;
    position_->setRange(0,
                        static_cast<int>(std::min<std::int64_t>(player_->durationMs(), INT_MAX)));
}

void CallsWindow::onPlay() {
    // The button stands for pause while the sound plays, and also while a play waits for an
    // opening. Pressing it in the second case withdraws only the wish: the opening goes on, and
    // the call is then ready but silent.
    if ((player_->playing() && !playingFolder_.empty()) ||
        (!openingName_.empty() && pendingPlay_)) {
        player_->pause();
        pendingPlay_ = false;
        play_->setText(QStringLiteral("再生"));
        play_->setAccessibleName(QStringLiteral("再生"));
        return;
    }
    if (openSelectedForPlaying())
        player_->play();
    else if (!openingName_.empty())
        pendingPlay_ = true;
    else
        return;
    play_->setText(QStringLiteral("一時停止"));
    play_->setAccessibleName(QStringLiteral("一時停止"));
}

// The player window plays local WAVs through the line: a call elsewhere or in another format is
// decoded into one first, in the cache beside the index (one at a time), away from this thread.
void CallsWindow::onTelephone() {
    const auto* call = selectedCall();
    if (!call || !env_.playOnTelephone)
        return;
    // The call should not sound from the PC and the telephone together, so the playback here stops
    // first, along with a play that is still waiting.
    player_->pause();
    pendingPlay_ = false;
    play_->setText(QStringLiteral("再生"));
    play_->setAccessibleName(QStringLiteral("再生"));
    const std::string name(call->name);
    // A WAV with a path on this PC needs no decoding and is passed on as it is.
    if (const std::string path = localPathOf(*call);
        !path.empty() && archive::callFormatOf(name) == archive::CallFormat::Wav) {
        env_.playOnTelephone(path);
        return;
    }
    // If the button is pressed again during the decoding, the answer to the earlier press is
    // ignored.
    const int request = ++telephoneRequest_;
    const QString loading = QStringLiteral("電話で聞く通話を読み込んでいます…");
    const QString before = status_->text();
    status_->setText(loading);
    auto send = sound_.sender();
    sound_.post(
        [this, send, request, env = work_->env, folder = model_.folderOf(*call), name, before] {
            std::string error;
            std::string out;
            std::shared_ptr<archive::Folder> from = openFolderOf(env, folder, error);
            std::unique_ptr<archive::CallAudio> audio;
            if (from)
                audio = archive::openCallAudio(*from, name, error);
            if (audio) {
                // For an index at "/c/calls.db" the decoded file goes into "/c/line". The
                // directory is emptied before each decoding, so at most one decoded call takes up
                // room.
                const std::filesystem::path line =
                    std::filesystem::path(env.indexPath).parent_path() / "line";
                std::error_code ec;
                std::filesystem::remove_all(line, ec);
                std::filesystem::create_directories(line, ec);
                // Only the last extension is replaced: "a.b.mp3" becomes "a.b.wav". Without a dot
                // rfind() gives npos, and substr(0, npos) keeps the whole name.
                const std::size_t dot = name.rfind('.');
                out = (line / (name.substr(0, dot) + ".wav")).string();
                if (!archive::writePcmWav(*audio, out, error))
                    out.clear();
            }
            send([this, request, out, error, before] {
                if (request != telephoneRequest_)
                    return;
                // An empty path is the sign of failure, whether the folder, the audio or the
                // writing failed; `error` then holds the reason.
                if (out.empty()) {
                    status_->setText(QStringLiteral("電話で聞けません：") + q(error));
                    return;
                }
                status_->setText(before);
                // Asked again, because decoding takes time and the player window may have become
                // unavailable since the button was pressed.
                if (env_.canUsePlayer && env_.canUsePlayer())
                    env_.playOnTelephone(out);
            });
        });
}

void CallsWindow::onSeek(std::int64_t ms) {
    // Seeks at once in an open call, or notes the place for one still being opened; a later seek
    // replaces the noted one.
    if (openSelectedForPlaying())
        player_->seek(ms);
    else if (!openingName_.empty())
        pendingSeek_ = ms;
    // The slider, the picture and the time follow right away, without waiting for the player to
    // report a position.
    onPosition(ms);
}

void CallsWindow::onPosition(std::int64_t ms) {
    // While the person holds the slider the playback does not pull it away. Setting the value
    // sends neither of the two signals that seek, so reported positions do not loop back to the
    // player.
    if (!position_->isSliderDown())
        position_->setValue(static_cast<int>(std::min<std::int64_t>(ms, INT_MAX)));
    pictureView_->setPosition(ms);
    const auto* call = selectedCall();
    time_->setText(lengthText(ms) + " / " + lengthText(call ? call->durationMs : 0));
}

void CallsWindow::onPlayEnded(const QString& why) {
    // The call stays open in the player, so pressing play again does not open it anew.
    play_->setText(QStringLiteral("再生"));
    play_->setAccessibleName(QStringLiteral("再生"));
    if (!why.isEmpty())
        status_->setText(QStringLiteral("再生が止まりました：") + why);
}

// ---------------------------------------------------------------------------------------------
// Memo and protection

void CallsWindow::registerMemo() {
    const auto* call = selectedCall();
    if (!call)
        return;
    const std::string memo = memo_->text().toStdString();
    // An unchanged memo is not written, so pressing Enter in the field without an edit touches no
    // file.
    if (memo == call->memo)
        return;
    // Copied before the job is posted, because `call` points into a list that a rescan may
    // replace.
    const std::string folder = model_.folderOf(*call), name(call->name);
    if (call->name == playingName_ || call->name == openingName_)
        letGoOfPlayer(); // the player lets go of the file it names
    // Keeps a second registration from being posted while this one runs; showCall(), called from
    // afterEdit(), sets the button again.
    memoButton_->setEnabled(false);
    auto work = work_;
    auto send = index_.sender();
    index_.post([this, work, send, folder, name, memo] {
        // This error stands if the folder is not at hand, and it keeps the old name, so the
        // selection is not lost.
        archive::EditResult result{"保存フォルダーが使えません。", name};
        // A call on the share may still have its record in the outbox, on its way after it.
        const delivery::Outbox delivering(work->env.outbox);
        // The outbox is handed over only for a call of the save folder that has no local path, and
        // only when an outbox is set; in the other cases null is passed.
        if (auto* f = work->folderOf(folder))
            result = archive::setCallMemo(*f, name, memo,
                                          f == work->save.get() && f->localPath(name).empty() &&
                                                  !work->env.outbox.empty()
                                              ? &delivering
                                              : nullptr,
                                          work->ledgerFor(f));
        send([this, result, folder] { afterEdit(result, folder); });
    });
}

void CallsWindow::setProtected(bool on) {
    const auto* call = selectedCall();
    if (!call)
        return;
    // The box takes no more clicks until the answer arrives and showCall() sets it again.
    protect_->setEnabled(false);
    auto work = work_;
    auto send = index_.sender();
    index_.post(
        [this, work, send, folder = model_.folderOf(*call), name = std::string(call->name), on] {
            // As with the memo, this error is the answer unless one of the two folders has the
            // call's key.
            archive::EditResult result{"保存フォルダーが使えません。", name};
            if (auto* f = work->folderOf(folder))
                result = archive::setCallProtected(*f, name, on, work->ledgerFor(f));
            send([this, result, folder] { afterEdit(result, folder); });
        });
}

void CallsWindow::afterEdit(const archive::EditResult& result, const std::string& folder) {
    if (selectedFolder_ == folder)
        selectedName_ = result.newName; // the list keeps the renamed call selected
    if (!result.error.empty() && env_.messageBox)
        env_.messageBox->show(result.error, MbButtons::Ok, MbIcon::Warning);
    // The list still holds the state from before the edit. Showing it enables the controls again,
    // and after a failed protection it sets the box back to what is listed; the rescan that
    // follows brings in the new state.
    if (const auto* call = selectedCall())
        showCall(call);
    rescan();
    // The change stands; the person is told what the office's check of the ledger will find: a
    // call the ledger lacks the change of, or a copy in the save folder that lags until the next
    // line is published.
    if (result.error.empty() && !result.ledgerError.empty() && env_.messageBox)
        env_.messageBox->show(
            std::string(result.written ? "変更は台帳に記録しましたが、保存先の台帳に写せません"
                                         "でした。\r\n"
                                       : "変更は保存しましたが、台帳に記録できませんでした。"
                                         "\r\n") +
                result.ledgerError,
            MbButtons::Ok, MbIcon::Warning);
}

void CallsWindow::closeEvent(QCloseEvent* event) {
    // Closing a widget hides it by default and does not destroy it, so the sound would go on
    // behind a closed window. Pausing, unlike closing the player, keeps the call open in it.
    player_->pause();
    QWidget::closeEvent(event);
}

} // namespace telq::calls
