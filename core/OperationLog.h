#pragma once
// The daily operation log: one CP932 file per start-up day in the log folder, CRLF lines.
// Safe to call from any thread; a line is one append, so lines never interleave, also with
// another process appending to the same file.
#include "core/Clock.h"

#include <mutex>
#include <string>
#include <string_view>

namespace telq {

class OperationLog {
public:
    enum class OpenResult { Ok, OpenFailed, PurgeFailed };

    static constexpr std::size_t kLineLimit = 511; // terminator included
    static constexpr int kPurgeAgeDays = 31;

    explicit OperationLog(const Clock& clock = Clock::system()) : clock_(clock) {}
    ~OperationLog() { close(); }
    OperationLog(const OperationLog&) = delete;
    OperationLog& operator=(const OperationLog&) = delete;

    // Creates the folder (replacing a plain file of that name), opens the day's file, writes the
    // first line and purges old files. After PurgeFailed the file stays open so that the caller
    // can log the failure before it ends.
    OpenResult open(const std::string& folder);
    // Opens a log file only to add lines to it, as a second writer does (a worker thread that
    // may outlive the recorder's own log, or telq-host): no opening lines, no purge. False when
    // it cannot be opened.
    bool openToAppend(const std::string& path);
    void close();
    bool isOpen() const;

    void write(std::string_view message, int number);

    const std::string& path() const { return path_; }

    // The bytes of one line, as written.
    static std::string formatLine(const std::tm& time, std::string_view message, int number);
    static std::string fileNameFor(const std::tm& date);

private:
    bool purge(const std::string& folder);

    const Clock& clock_;
    mutable std::mutex mutex_;
    int fd_ = -1;
    std::string path_;
};

} // namespace telq
