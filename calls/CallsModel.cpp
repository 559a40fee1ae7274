#include "calls/CallsModel.h"

#include <QDateTime>
#include <algorithm>

namespace telq::calls {

namespace {

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string dateTexts(std::time_t start) {
    std::tm local{};
    ::localtime_r(&start, &local);
    char out[64];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S\n%Y/%m/%d %H:%M:%S", &local);
    return out;
}

QString dateTimeText(std::time_t t) {
    return QDateTime::fromSecsSinceEpoch(t).toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"));
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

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
    const archive::CallEntry& c =
        calls_[static_cast<std::size_t>(shown_[index.row() - firstCallRow()])];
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

void CallsModel::setCalls(std::vector<archive::CallEntry> calls) {
    beginResetModel();
    calls_ = std::move(calls);
    searchText_.clear();
    searchText_.reserve(calls_.size());
    for (const auto& c : calls_)
        searchText_.push_back(lowerAscii(c.memo + "\n" + c.extension + "\n" +
                                         dateTexts(static_cast<std::time_t>(c.start))));
    refilter();
    resort();
    endResetModel();
}

void CallsModel::setFilter(const QString& text, std::optional<std::time_t> since,
                           std::optional<std::time_t> until) {
    std::string t = lowerAscii(text.trimmed().toStdString());
    if (t == filterText_ && since == since_ && until == until_)
        return;
    filterText_ = std::move(t);
    since_ = since;
    until_ = until;
    beginResetModel();
    refilter();
    resort();
    endResetModel();
}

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
    emit layoutAboutToBeChanged();
    // The selection follows its call to its new row.
    const QModelIndexList before = persistentIndexList();
    std::vector<int> callOf;
    for (const QModelIndex& i : before)
        callOf.push_back(i.row() >= firstCallRow() && i.row() < rowCount()
                             ? shown_[static_cast<std::size_t>(i.row() - firstCallRow())]
                             : -1);
    resort();
    std::vector<int> rowOfCall(calls_.size(), -1);
    for (std::size_t r = 0; r < shown_.size(); ++r)
        rowOfCall[static_cast<std::size_t>(shown_[r])] = static_cast<int>(r) + firstCallRow();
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
    shown_.clear();
    shown_.reserve(calls_.size());
    for (std::size_t i = 0; i < calls_.size(); ++i) {
        const auto start = static_cast<std::time_t>(calls_[i].start);
        if ((since_ && start < *since_) || (until_ && start >= *until_))
            continue;
        if (!filterText_.empty() && searchText_[i].find(filterText_) == std::string::npos)
            continue;
        shown_.push_back(static_cast<int>(i));
    }
}

void CallsModel::resort() {
    auto key = [this](int i) -> const archive::CallEntry& {
        return calls_[static_cast<std::size_t>(i)];
    };
    auto less = [&](int a, int b) {
        const auto& x = key(a);
        const auto& y = key(b);
        switch (sortColumn_) {
        case Length:
            return x.durationMs < y.durationMs;
        case Memo:
            return x.memo < y.memo;
        case Extension:
            return x.extension.size() != y.extension.size()
                       ? x.extension.size() < y.extension.size()
                       : x.extension < y.extension;
        case Talk:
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
    std::sort(shown_.begin(), shown_.end(), [&](int a, int b) {
        if (sortOrder_ == Qt::AscendingOrder ? less(a, b) : less(b, a))
            return true;
        if (sortOrder_ == Qt::AscendingOrder ? less(b, a) : less(a, b))
            return false;
        return key(a).start != key(b).start ? key(a).start > key(b).start : a < b;
    });
}

const archive::CallEntry* CallsModel::callAt(int row) const {
    const int i = row - firstCallRow();
    if (i < 0 || i >= static_cast<int>(shown_.size()))
        return nullptr;
    return &calls_[static_cast<std::size_t>(shown_[static_cast<std::size_t>(i)])];
}

int CallsModel::rowOf(const std::string& folder, const std::string& name) const {
    for (std::size_t r = 0; r < shown_.size(); ++r) {
        const auto& c = calls_[static_cast<std::size_t>(shown_[r])];
        if (c.name == name && c.folder == folder)
            return static_cast<int>(r) + firstCallRow();
    }
    return -1;
}

} // namespace telq::calls
