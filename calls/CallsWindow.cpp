#include "calls/CallsWindow.h"

#include "archive/CallRecord.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace telq::calls {

namespace {

constexpr int kPictureColumns = 1200;
constexpr std::size_t kRecordBytes = 1 << 20;
constexpr double kSpeeds[] = {1.0, 1.25, 1.5, 2.0};

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Names a control for screen readers and for finding it.
template <typename W> W* named(W* widget, const QString& name) {
    widget->setObjectName(name);
    widget->setAccessibleName(name);
    return widget;
}

std::optional<archive::CallRecord> readRecord(const std::string& wavPath,
                                              const std::string& wavName) {
    const std::string path = wavPath.substr(0, wavPath.size() - 4) + ".json";
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string json(kRecordBytes, '\0');
    in.read(json.data(), static_cast<std::streamsize>(json.size()));
    json.resize(static_cast<std::size_t>(in.gcount()));
    return archive::parseCallRecord(json, wavName).record;
}

} // namespace

// What the window's thread of work keeps: the index and the two folders. Only that thread uses
// it; it may outlive the window when a share hangs.
struct CallsWindow::IndexWork {
    CallsWindowEnv env; // the paths only
    archive::CallIndex index;
    bool opened = false;
    bool cachedShown = false;
    std::unique_ptr<archive::Folder> save;
    std::string saveError;
    std::unique_ptr<archive::Folder> outbox;

    void open() {
        if (opened)
            return;
        opened = true;
        // The index is a cache: without a place for it, one in memory still lists the calls.
        if (!index.open(env.indexPath).empty())
            (void)index.open(":memory:");
        auto folder = archive::openFolder(env.saveLocation, env.iniPath);
        save = std::move(folder.folder);
        saveError = folder.error;
        if (!env.outbox.empty())
            outbox = std::make_unique<archive::LocalFolder>(env.outbox);
    }
    archive::Folder* folderOf(const std::string& key) {
        if (save && save->key() == key)
            return save.get();
        if (outbox && outbox->key() == key)
            return outbox.get();
        return nullptr;
    }
    std::map<std::string, bool> localFolders() const {
        std::map<std::string, bool> local;
        if (save)
            local[save->key()] = !save->localPath("x").empty();
        if (outbox)
            local[outbox->key()] = true;
        return local;
    }
};

CallsWindow::CallsWindow(CallsWindowEnv env, QWidget* parent)
    : QWidget(parent, Qt::Window), env_(std::move(env)), index_(this), picture_(this),
      work_(std::make_shared<IndexWork>()) {
    work_->env.saveLocation = env_.saveLocation;
    work_->env.outbox = env_.outbox;
    work_->env.iniPath = env_.iniPath;
    work_->env.indexPath = env_.indexPath;
    setWindowTitle(QStringLiteral("通話一覧"));
    setAccessibleName(QStringLiteral("通話一覧"));
    buildControls();

    auto send = index_.sender();
    archive::CallPlayer::Events events;
    // The player's events come from its thread: they are handled on the window's.
    events.position = [this, send](std::int64_t ms) { send([this, ms] { onPosition(ms); }); };
    events.finished = [this, send] { send([this] { onPlayEnded({}); }); };
    events.failed = [this, send](const std::string& why) {
        send([this, why] { onPlayEnded(q(why)); });
    };
    player_ = std::make_unique<archive::CallPlayer>(std::move(events));

    poll_ = new QTimer(this);
    poll_->setInterval(1000);
    connect(poll_, &QTimer::timeout, this, [this] { pollRecording(); });
    poll_->start();
    pollRecording();
    rescan();
}

CallsWindow::~CallsWindow() {
    player_.reset(); // its thread sends no more
}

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
    table_->setModel(&model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSortingEnabled(true);
    table_->sortByColumn(CallsModel::Date, Qt::DescendingOrder);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setWordWrap(false);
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
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(findRow);
    layout->addWidget(splitter, 1);
    layout->addWidget(status_);
    resize(960, 640);

    connect(search_, &QLineEdit::textChanged, this, [this] { applyFilter(); });
    connect(range_, &QCheckBox::toggled, this, [this](bool on) {
        from_->setEnabled(on);
        to_->setEnabled(on);
        applyFilter();
    });
    connect(from_, &QDateEdit::dateChanged, this, [this] { applyFilter(); });
    connect(to_, &QDateEdit::dateChanged, this, [this] { applyFilter(); });
    connect(refresh_, &QPushButton::clicked, this, [this] { rescan(); });
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { onSelectionChanged(); });
    connect(pictureView_, &CallPictureView::clickedAt, this, [this](std::int64_t ms) {
        if (openSelectedForPlaying()) {
            player_->seek(ms);
            player_->play();
            play_->setText(QStringLiteral("一時停止"));
            play_->setAccessibleName(QStringLiteral("一時停止"));
        }
    });
    connect(play_, &QPushButton::clicked, this, [this] { onPlay(); });
    connect(position_, &QSlider::sliderReleased, this, [this] { onSeek(position_->value()); });
    connect(position_, &QSlider::actionTriggered, this, [this](int action) {
        // The slider's position already holds where the key or click moves it.
        if (action != QAbstractSlider::SliderMove)
            onSeek(position_->sliderPosition());
    });
    connect(speed_, &QComboBox::currentIndexChanged, this,
            [this] { player_->setSpeed(speed_->currentData().toDouble()); });
    connect(telephone_, &QPushButton::clicked, this, [this] {
        const auto* call = selectedCall();
        if (!call || !env_.playOnTelephone)
            return;
        const std::string path = localPathOf(*call);
        if (path.empty())
            return;
        player_->pause();
        env_.playOnTelephone(path);
    });
    connect(memo_, &QLineEdit::returnPressed, this, [this] { registerMemo(); });
    connect(memoButton_, &QPushButton::clicked, this, [this] { registerMemo(); });
    connect(protect_, &QCheckBox::clicked, this, [this](bool on) { setProtected(on); });
    showCall(nullptr);
}

// ---------------------------------------------------------------------------------------------
// The list

void CallsWindow::rescan() {
    auto work = work_;
    auto send = index_.sender();
    refresh_->setEnabled(false);
    index_.post([this, work, send] {
        work->open();
        // What the index held is shown at once; the rescan follows.
        if (!work->cachedShown) {
            work->cachedShown = true;
            std::vector<std::string> keys;
            for (auto& [key, local] : work->localFolders())
                keys.push_back(key);
            if (!keys.empty() && (work->save ? work->index.count(work->save->key()) : 0) > 0) {
                auto calls =
                    std::make_shared<archive::CallList>(archive::CallList::load(work->index, keys));
                send([this, calls, local = work->localFolders()]() mutable {
                    onListed(std::move(*calls), std::move(local), QString());
                });
            }
        }
        QString reason;
        std::vector<std::string> keys;
        if (!work->save) {
            reason = QStringLiteral("保存フォルダーを開けません：") + q(work->saveError);
        } else if (auto r = work->index.rescan(*work->save, false); !r.ok) {
            reason = QStringLiteral("保存フォルダーを読めません（%1）：%2")
                         .arg(q(work->save->key()), q(r.error));
        } else {
            keys.push_back(work->save->key());
        }
        std::error_code ec;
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

void CallsWindow::onListed(archive::CallList calls, std::map<std::string, bool> local,
                           const QString& reason) {
    localFolders_ = std::move(local);
    const std::string folder = selectedFolder_, name = selectedName_;
    relisting_ = true;
    model_.setCalls(std::move(calls));
    relisting_ = false;
    listed_ = true;
    if (!reason.isEmpty())
        status_->setText(reason);
    else
        status_->setText(QStringLiteral("%1 件の通話").arg(model_.callCount()));
    // The selection stays on its call.
    reselect(folder, name);
    emit listed();
}

void CallsWindow::applyFilter() {
    std::optional<std::time_t> since, until;
    if (range_->isChecked()) {
        since = QDateTime(from_->date(), QTime(0, 0)).toSecsSinceEpoch();
        until = QDateTime(to_->date().addDays(1), QTime(0, 0)).toSecsSinceEpoch();
    }
    const std::string folder = selectedFolder_, name = selectedName_;
    relisting_ = true;
    model_.setFilter(search_->text(), since, until);
    relisting_ = false;
    reselect(folder, name);
}

void CallsWindow::reselect(const std::string& folder, const std::string& name) {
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
    recording_ = running.has_value();
    model_.setRunning(std::move(running), QDateTime::currentSecsSinceEpoch());
    // A recording that ended is a new call.
    if (wasRecording && !recording_)
        rescan();
    refreshLaunchers();
}

void CallsWindow::refreshLaunchers() {
    const auto* call = selectedCall();
    telephone_->setEnabled(call && !localPathOf(*call).empty() && env_.canUsePlayer &&
                           env_.canUsePlayer());
}

const archive::CallRow* CallsWindow::selectedCall() const {
    const QModelIndexList rows = table_->selectionModel()->selectedRows();
    return rows.isEmpty() ? nullptr : model_.callAt(rows.first().row());
}

std::string CallsWindow::localPathOf(const archive::CallRow& call) const {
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
    const bool any = call != nullptr;
    const std::string path = any ? localPathOf(*call) : std::string();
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
    if (!memo_->hasFocus() || !any)
        memo_->setText(any ? QString::fromUtf8(call->memo.data(), qsizetype(call->memo.size()))
                           : QString());
    protect_->setEnabled(any && call->hasRecord);
    protect_->setChecked(any && call->isProtected);
    protect_->setToolTip(any && !call->hasRecord
                             ? QStringLiteral("この通話には記録（.json）がないため、保護できません")
                             : QStringLiteral("保護した通話は自動では削除されません"));
    play_->setEnabled(!path.empty());
    position_->setEnabled(!path.empty());
    speed_->setEnabled(!path.empty());
    refreshLaunchers();

    // A different call: the player lets go of the old one and the picture is drawn anew.
    if (any && call->name == playingName_ && path == playingPath_)
        return;
    if (!playingPath_.empty()) {
        player_->close();
        playingPath_.clear();
        playingName_.clear();
    }
    play_->setText(QStringLiteral("再生"));
    play_->setAccessibleName(QStringLiteral("再生"));
    position_->setRange(0, any ? static_cast<int>(std::min<std::int64_t>(call->durationMs, INT_MAX))
                               : 0);
    position_->setValue(0);
    time_->setText(lengthText(0) + " / " + lengthText(any ? call->durationMs : 0));

    const int request = ++pictureRequest_;
    if (!any) {
        pictureView_->setPicture(std::nullopt, {}, {}, QStringLiteral("通話を選んでください"));
        return;
    }
    if (path.empty()) {
        pictureView_->setPicture(std::nullopt, {}, {},
                                 QStringLiteral("共有フォルダーの通話は、ここでは再生できません"));
        return;
    }
    pictureView_->setPicture(std::nullopt, {}, {}, QStringLiteral("描いています…"));
    auto send = picture_.sender();
    picture_.replace([this, send, request, path, name = std::string(call->name)] {
        std::string error;
        auto picture = archive::drawCall(path, kPictureColumns, error);
        auto record = readRecord(path, name);
        std::vector<archive::Segment> far, near;
        if (record) {
            far = record->far;
            near = record->near;
        }
        send([this, request, picture = std::move(picture), far = std::move(far),
              near = std::move(near), error]() mutable {
            if (request != pictureRequest_)
                return;
            pictureView_->setPicture(std::move(picture), std::move(far), std::move(near),
                                     QStringLiteral("図を描けません：") + q(error));
            emit pictureShown();
        });
    });
}

bool CallsWindow::openSelectedForPlaying() {
    const auto* call = selectedCall();
    if (!call)
        return false;
    const std::string path = localPathOf(*call);
    if (path.empty())
        return false;
    if (path == playingPath_)
        return true;
    if (std::string why = player_->open(path); !why.empty()) {
        status_->setText(QStringLiteral("再生できません：") + q(why));
        return false;
    }
    player_->setSpeed(speed_->currentData().toDouble());
    playingPath_ = path;
    playingName_ = std::string(call->name);
    position_->setRange(0,
                        static_cast<int>(std::min<std::int64_t>(player_->durationMs(), INT_MAX)));
    return true;
}

void CallsWindow::onPlay() {
    if (player_->playing() && !playingPath_.empty()) {
        player_->pause();
        play_->setText(QStringLiteral("再生"));
        play_->setAccessibleName(QStringLiteral("再生"));
        return;
    }
    if (!openSelectedForPlaying())
        return;
    player_->play();
    play_->setText(QStringLiteral("一時停止"));
    play_->setAccessibleName(QStringLiteral("一時停止"));
}

void CallsWindow::onSeek(std::int64_t ms) {
    if (openSelectedForPlaying())
        player_->seek(ms);
    onPosition(ms);
}

void CallsWindow::onPosition(std::int64_t ms) {
    if (!position_->isSliderDown())
        position_->setValue(static_cast<int>(std::min<std::int64_t>(ms, INT_MAX)));
    pictureView_->setPosition(ms);
    const auto* call = selectedCall();
    time_->setText(lengthText(ms) + " / " + lengthText(call ? call->durationMs : 0));
}

void CallsWindow::onPlayEnded(const QString& why) {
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
    if (memo == call->memo)
        return;
    const std::string folder = model_.folderOf(*call), name(call->name);
    if (call->name == playingName_) { // the player lets go of the file it names
        player_->close();
        playingPath_.clear();
        playingName_.clear();
    }
    memoButton_->setEnabled(false);
    auto work = work_;
    auto send = index_.sender();
    index_.post([this, work, send, folder, name, memo] {
        archive::EditResult result{"保存フォルダーが使えません。", name};
        // A call on the share may still have its record in the outbox, on its way after it.
        const delivery::Outbox delivering(work->env.outbox);
        if (auto* f = work->folderOf(folder))
            result = archive::setCallMemo(*f, name, memo,
                                          f == work->save.get() && f->localPath(name).empty() &&
                                                  !work->env.outbox.empty()
                                              ? &delivering
                                              : nullptr);
        send([this, result, folder] { afterEdit(result, folder); });
    });
}

void CallsWindow::setProtected(bool on) {
    const auto* call = selectedCall();
    if (!call)
        return;
    protect_->setEnabled(false);
    auto work = work_;
    auto send = index_.sender();
    index_.post(
        [this, work, send, folder = model_.folderOf(*call), name = std::string(call->name), on] {
            archive::EditResult result{"保存フォルダーが使えません。", name};
            if (auto* f = work->folderOf(folder))
                result = archive::setCallProtected(*f, name, on);
            send([this, result, folder] { afterEdit(result, folder); });
        });
}

void CallsWindow::afterEdit(const archive::EditResult& result, const std::string& folder) {
    if (selectedFolder_ == folder)
        selectedName_ = result.newName; // the list keeps the renamed call selected
    if (!result.error.empty() && env_.messageBox)
        env_.messageBox->show(result.error, MbButtons::Ok, MbIcon::Warning);
    if (const auto* call = selectedCall())
        showCall(call);
    rescan();
}

void CallsWindow::closeEvent(QCloseEvent* event) {
    player_->pause();
    QWidget::closeEvent(event);
}

} // namespace telq::calls
