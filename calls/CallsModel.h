#pragma once
// The table of the calls window: the calls the index listed, filtered by the search text and the
// date range and sorted by any column, with a running recording pinned as the top row. The rows
// are held once, in the archive's CallList; filtering and sorting only rearrange a list of their
// numbers, so 100,000 calls stay cheap to search as one types.
#include "archive/CallList.h"

#include <QAbstractTableModel>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace telq::calls {

// The recording that runs now, as the recording cycle tells it.
struct RunningCall {
    std::time_t start = 0;
    std::string extension;
    std::string pc;
};

class CallsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Date, Length, Memo, Extension, Talk, Pc, Outbox, ColumnCount };

    explicit CallsModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void sort(int column, Qt::SortOrder order) override;

    // Replaces the calls (as the index lists them).
    void setCalls(archive::CallList calls);
    // Text as CallList filters it (each word in the memo, the extension, the PC or the start as
    // the Date column shows it, whatever its case or width); a start in [since, until) when they
    // are set.
    void setFilter(const QString& text, std::optional<std::time_t> since,
                   std::optional<std::time_t> until);
    // The running recording's row, or none.
    void setRunning(std::optional<RunningCall> running, std::time_t now);

    // The call on a row; null for the running recording's row.
    const archive::CallRow* callAt(int row) const;
    // The key of the folder a call lies in.
    const std::string& folderOf(const archive::CallRow& call) const {
        return calls_.folders()[call.folder];
    }
    // The row of a call, or -1 when it is filtered out or gone.
    int rowOf(const std::string& folder, const std::string& name) const;
    bool isRunningRow(int row) const { return running_.has_value() && row == 0; }
    std::size_t callCount() const { return calls_.size(); }

private:
    void refilter();
    void resort();
    int firstCallRow() const { return running_ ? 1 : 0; }

    archive::CallList calls_;
    std::vector<std::uint32_t> shown_; // the calls shown, in their order
    std::optional<RunningCall> running_;
    std::time_t now_ = 0;
    archive::CallFilter filter_;
    int sortColumn_ = Date;
    Qt::SortOrder sortOrder_ = Qt::DescendingOrder;
};

// "1:05" or "1:02:05".
QString lengthText(std::int64_t ms);

} // namespace telq::calls
