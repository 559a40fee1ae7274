/*
 * Presents a list of calls as a sortable, filterable table, with the call being recorded as an
 * extra row on top. The calls stay in place in calls_; shown_ holds the indexes of those that pass
 * the filter, in display order, so filtering and sorting only touch shown_. Table rows are offset
 * from shown_ by firstCallRow(). A change of calls or filter resets the model, while sorting and
 * the running row use narrower notifications that let views keep their selection.
 */
#include "calls/CallsModel.h"

#include <QDateTime>
#include <algorithm>

namespace telq::calls {

namespace {

QString dateTimeText(std::time_t t) {
    return QDateTime::fromSecsSinceEpoch(t).toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"));
}

QString q(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

} // namespace

// Drops the fraction of a second and counts negative lengths as zero: 65000 ms gives 1:05, 3725000
// ms gives 1:02:05.
QString lengthText(std::int64_t ms) {
    const std::int64_t s = std::max<std::int64_t>(ms, 0) / 1000;
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

CallsModel::CallsModel(QObject* parent) : QAbstractTableModel(parent) {}

int CallsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_.size()) + firstCallRow();
}

int CallsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant CallsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // Indexed by section, so the order must match the column numbers and there must be ColumnCount
    // names.
    static const char* const names[] = {
        "日時", "長さ", "付加情報", "内線", "話した時間（相手／自分）", "PC", "送信待ち"};
    return section >= 0 && section < ColumnCount ? QString::fromUtf8(names[section]) : QVariant();
}

QVariant CallsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    if (role == Qt::TextAlignmentRole && (index.column() == Length || index.column() == Talk))
        return int(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole && role != Qt::ToolTipRole)
        return {};
    if (isRunningRow(index.row())) {
        switch (index.column()) {
        case Date:
            return dateTimeText(running_->start);
        case Length:
            // Both times are in seconds. now_ moves only through setRunning(), so the length grows
            // only as often as that is called.
            return lengthText((now_ - running_->start) * 1000);
        case Memo:
            return QStringLiteral("（録音中）");
        case Extension:
            return q(running_->extension);
        case Pc:
            return q(running_->pc);
        default:
            return QString();
        }
    }
    // The running row has been answered above, so the subtraction cannot go below zero here.
    const archive::CallRow& c =
        calls_[shown_[static_cast<std::size_t>(index.row() - firstCallRow())]];
    switch (index.column()) {
    case Date:
        return dateTimeText(static_cast<std::time_t>(c.start));
    case Length:
        return lengthText(c.durationMs);
    case Memo:
        return q(c.memo);
    case Extension:
        return q(c.extension);
    case Talk:
        // A negative talk time means unknown. The cell shows a dash, while the tooltip and the
        // accessible text say it in words.
        if (c.talkFarMs < 0 || c.talkNearMs < 0)
            return role == Qt::DisplayRole ? QStringLiteral("—") : QStringLiteral("不明");
        return role == Qt::DisplayRole
                   ? lengthText(c.talkFarMs) + QStringLiteral(" ／ ") + lengthText(c.talkNearMs)
                   : QStringLiteral("相手 %1、自分 %2")
                         .arg(lengthText(c.talkFarMs), lengthText(c.talkNearMs));
    case Pc:
        return q(c.pc);
    case Outbox:
        return c.inOutbox ? QStringLiteral("送信待ち") : QString();
    default:
        return {};
    }
}

// The indexes in shown_ refer to the old list, so they are rebuilt before the reset ends and views
// read again. Sorting comes after filtering, which replaces shown_ and its order.
void CallsModel::setCalls(archive::CallList calls) {
    beginResetModel();
    calls_ = std::move(calls);
    refilter();
    resort();
    endResetModel();
}

void CallsModel::setFilter(const QString& text, std::optional<std::time_t> since,
                           std::optional<std::time_t> until) {
    archive::CallFilter filter;
    filter.text = text.trimmed().toStdString();
    filter.since = since;
    filter.until = until;
    // An unchanged filter must not reset the model, as a reset makes views lose their selection.
    if (filter.text == filter_.text && filter.since == filter_.since &&
        filter.until == filter_.until)
        return;
    filter_ = std::move(filter);
    beginResetModel();
    refilter();
    resort();
    endResetModel();
}

// Adds, removes or refreshes row 0. The field changes between the begin and end calls because the
// row count depends on it, and views expect the old count before and the new one after. If a call
// was and still is running, only the row's data is announced, which updates its length.
void CallsModel::setRunning(std::optional<RunningCall> running, std::time_t now) {
    now_ = now;
    const bool had = running_.has_value();
    if (had && !running) {
        beginRemoveRows({}, 0, 0);
        running_.reset();
        endRemoveRows();
    } else if (!had && running) {
        beginInsertRows({}, 0, 0);
        running_ = std::move(running);
        endInsertRows();
    } else if (running) {
        running_ = std::move(running);
        emit dataChanged(index(0, 0), index(0, ColumnCount - 1));
    }
}

void CallsModel::sort(int column, Qt::SortOrder order) {
    sortColumn_ = column;
    sortOrder_ = order;
    // Views save their selection as persistent indexes on this signal, so it has to come before
    // the list of them is read.
    emit layoutAboutToBeChanged();
    // The selection follows its call to its new row.
    const QModelIndexList before = persistentIndexList();
    // The call behind each persistent index, noted before resort() changes shown_; -1 marks the
    // running row, whose index stays as it is.
    std::vector<int> callOf;
    for (const QModelIndex& i : before)
        callOf.push_back(
            i.row() >= firstCallRow() && i.row() < rowCount()
                ? static_cast<int>(shown_[static_cast<std::size_t>(i.row() - firstCallRow())])
                : -1);
    resort();
    // The reverse map after sorting: if call 7 is now first in shown_, its entry is
    // firstCallRow(). Calls that are filtered out keep -1.
    std::vector<int> rowOfCall(calls_.size(), -1);
    for (std::size_t r = 0; r < shown_.size(); ++r)
        rowOfCall[shown_[r]] = static_cast<int>(r) + firstCallRow();
    QModelIndexList after;
    for (int i = 0; i < before.size(); ++i)
        after.push_back(
            callOf[static_cast<std::size_t>(i)] < 0
                ? before[i]
                : index(rowOfCall[static_cast<std::size_t>(callOf[static_cast<std::size_t>(i)])],
                        before[i].column()));
    changePersistentIndexList(before, after);
    emit layoutChanged();
}

void CallsModel::refilter() {
    shown_ = calls_.filter(filter_);
}

void CallsModel::resort() {
    auto key = [this](std::uint32_t i) -> const archive::CallRow& { return calls_[i]; };
    auto less = [&](std::uint32_t a, std::uint32_t b) {
        const auto& x = key(a);
        const auto& y = key(b);
        switch (sortColumn_) {
        case Length:
            return x.durationMs < y.durationMs;
        case Memo:
            return x.memo < y.memo;
        case Extension:
            // Shorter extensions come first, so numbers of plain digits sort by value: 99 before
            // 100, which a text comparison would turn round.
            return x.extension.size() != y.extension.size()
                       ? x.extension.size() < y.extension.size()
                       : x.extension < y.extension;
        case Talk:
            // Unknown times take part as stored: two of -1 add up to -2 and sort below a call with
            // no talk at all.
            return x.talkFarMs + x.talkNearMs < y.talkFarMs + y.talkNearMs;
        case Pc:
            return x.pc < y.pc;
        case Outbox:
            return x.inOutbox < y.inOutbox;
        default:
            return x.start != y.start ? x.start < y.start : x.name < y.name;
        }
    };
    // Equal keys keep the newest first.
    std::sort(shown_.begin(), shown_.end(), [&](std::uint32_t a, std::uint32_t b) {
        // Descending order swaps the arguments instead of negating the result, since a negated
        // test would be true for equal calls and std::sort requires a strict order.
        if (sortOrder_ == Qt::AscendingOrder ? less(a, b) : less(b, a))
            return true;
        if (sortOrder_ == Qt::AscendingOrder ? less(b, a) : less(a, b))
            return false;
        // Reached only on equal keys, and the same for both directions. The index decides last, so
        // the result is fixed even though std::sort is not stable.
        return key(a).start != key(b).start ? key(a).start > key(b).start : a < b;
    });
}

// Null for the running row and for rows outside the table. The pointer leads into calls_, so don't
// keep it across setCalls().
const archive::CallRow* CallsModel::callAt(int row) const {
    const int i = row - firstCallRow();
    if (i < 0 || i >= static_cast<int>(shown_.size()))
        return nullptr;
    return &calls_[shown_[static_cast<std::size_t>(i)]];
}

// Finds a call again by folder and name, for instance after setCalls() has changed the row
// numbers. Gives -1 if the filter hides it.
int CallsModel::rowOf(const std::string& folder, const std::string& name) const {
    for (std::size_t r = 0; r < shown_.size(); ++r) {
        const auto& c = calls_[shown_[r]];
        if (c.name == name && folderOf(c) == folder)
            return static_cast<int>(r) + firstCallRow();
    }
    return -1;
}

} // namespace telq::calls
