/*
 * Keeps an access log as one JSON object per line, moves it to numbered parts when it grows full,
 * and reads log and parts back as one sequence. An append caps the fields, formats the line and
 * writes it under a shared file lock; the writer that finds the file full takes the lock alone and
 * renames it. Inside one process a mutex guards the descriptor, between processes the file lock
 * and a device and inode comparison do. Reading takes no lock: it walks the parts in either
 * direction, parses each line, filters it and hands it to a callback that can stop the scan.
 */
#include "web/AccessLog.h"

#include "archive/CallRecord.h"
#include "core/FileOps.h"
#include "web/Users.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace telq::web {

namespace {

using Json = nlohmann::ordered_json;

// "YYYY-MM-DDThh:mm:ss[.fff](Z|+hh:mm|-hh:mm)" as isoLocalTime writes it.
std::optional<std::time_t> parseIsoTime(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, n = 0;
    // The closing %n is not counted in the result, so six means all fields were read, and n tells
    // where the seconds ended.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6)
        return std::nullopt;
    std::size_t at = static_cast<std::size_t>(n);
    // Fraction digits are passed over: the result holds whole seconds.
    if (at < text.size() && text[at] == '.')
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        }
    long offset = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh = 0, om = 0, m = 0;
        if (std::sscanf(text.c_str() + at + 1, "%2d:%2d%n", &oh, &om, &m) != 2)
            return std::nullopt;
        offset = (text[at] == '-' ? -1L : 1L) * (oh * 3600L + om * 60L);
        // m counts from behind the sign, hence the extra 1 for the sign itself.
        at += 1 + static_cast<std::size_t>(m);
    } else {
        return std::nullopt;
    }
    // Anything left behind the zone makes the whole text invalid.
    if (at != text.size())
        return std::nullopt;
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // timegm takes the fields as UTC whatever the machine's time zone, so the written offset is
    // taken off afterwards: 09:30:00+09:00 gives 09:30 less 32400 seconds, which is 00:30 UTC.
    return ::timegm(&t) - offset;
}

// A missing key and a value that is no string both give an empty text, so a caller cannot tell
// them apart and a wrong type does not throw.
std::string field(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

// Empty optional texts and a count of 1 are left out to keep lines short. The dump has no
// indentation and JSON escapes line ends inside texts, so the only raw line end is the one added
// last, which the readers rely on to split entries.
std::string toJsonLine(const AccessEntry& e) {
    Json j;
    j["time"] = archive::isoLocalTime(e.time);
    j["user"] = e.user;
    j["client"] = e.client;
    j["action"] = e.action;
    for (const auto& [key, value] :
         {std::pair{"call", &e.call}, std::pair{"query", &e.query}, std::pair{"target", &e.target},
          std::pair{"detail", &e.detail}})
        if (!value->empty())
            j[key] = *value;
    if (e.count != 1)
        j["count"] = e.count;
    // Text from a client may be no valid UTF-8: it is written with replacement characters.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Parsing runs without exceptions: broken JSON gives a discarded value, which is no object and so
// ends as nullopt. Only a valid time and an action are required; the other fields may be absent.
std::optional<AccessEntry> parseJsonLine(std::string_view line) {
    const Json j = Json::parse(line, nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    const auto time = parseIsoTime(field(j, "time"));
    AccessEntry e;
    e.action = field(j, "action");
    if (!time || e.action.empty())
        return std::nullopt;
    e.time = *time;
    e.user = field(j, "user");
    e.client = field(j, "client");
    e.call = field(j, "call");
    e.query = field(j, "query");
    e.target = field(j, "target");
    e.detail = field(j, "detail");
    // A count that is not an integer, is below 2 or does not fit an int is ignored, and the entry
    // keeps its initial count.
    if (auto count = j.find("count"); count != j.end() && count->is_number_integer() &&
                                      count->get<std::int64_t>() > 1 &&
                                      count->get<std::int64_t>() <= INT32_MAX)
        e.count = count->get<int>();
    return e;
}

// Works on a copy and shortens each text separately. The ellipsis comes on top of the limit, so a
// cut field can end slightly longer than kAccessFieldBytes.
AccessEntry capped(const AccessEntry& entry) {
    AccessEntry e = entry;
    for (std::string* text :
         {&e.user, &e.client, &e.action, &e.call, &e.query, &e.target, &e.detail}) {
        if (text->size() <= kAccessFieldBytes)
            continue;
        std::size_t at = kAccessFieldBytes;
        // UTF-8 continuation bytes have 10 as their top bits. If the limit falls on the last byte
        // of E3 81 82, this steps back twice to E3, and the resize drops the whole character.
        while (at > 0 && (static_cast<unsigned char>((*text)[at]) & 0xC0) == 0x80)
            --at; // not inside a character
        text->resize(at);
        *text += "…";
    }
    return e;
}

// Number 3 of "access.log" is "access.log.3"; partNumbers() recognises exactly this form, so the
// two must change together.
std::string accessLogPartPath(const std::string& path, unsigned long number) {
    return path + "." + std::to_string(number);
}

// `since` is included and `until` is not, so two adjoining ranges share no entry. An unset bound
// or an empty user or call lets everything through.
bool AccessFilter::passes(const AccessEntry& e) const {
    return !(since && e.time < *since) && !(until && e.time >= *until) &&
           (user.empty() || e.user == user) && (call.empty() || e.call == call);
}

namespace {

// The numbers of the log's parts beside `path`, in order.
std::vector<unsigned long> partNumbers(const std::string& path) {
    const std::filesystem::path p(path);
    const std::string prefix = p.filename().string() + ".";
    std::vector<unsigned long> numbers;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    std::error_code ec;
    const std::filesystem::path folder = p.has_parent_path() ? p.parent_path() : ".";
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = item.path().filename().string();
        // At most nine digits are accepted, which keeps std::stoul below within its range.
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.size() - prefix.size() > 9)
            continue;
        const std::string digits = name.substr(prefix.size());
        // A leading zero is refused because the number must lead back to the same name:
        // "access.log.07" would become 7 and then be looked for as "access.log.7".
        if (digits[0] == '0' ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        numbers.push_back(std::stoul(digits));
    }
    // Sorted as numbers, so part 10 follows part 9; as names it would come before it.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Device and inode name the file itself, so a renamed file still compares equal to its open
// descriptor.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

AccessLog::~AccessLog() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string AccessLog::open(const std::string& path, std::uint64_t partBytes) {
    std::lock_guard lock(mutex_);
    path_ = path;
    partBytes_ = partBytes;
    return reopen();
}

// The caller holds mutex_. On failure fd_ stays negative, and append() then reports the log as not
// open until open() succeeds.
std::string AccessLog::reopen() {
    if (fd_ >= 0)
        ::close(fd_);
    // O_NONBLOCK keeps the open from hanging when the path names a pipe without a reader; the
    // check below then turns away what is not a regular file.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd_ < 0)
        return path_ + ": " + std::strerror(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        return path_ + ": not a regular file";
    }
    // A bare file name has an empty parent path; "." stands for it.
    const std::string folder = std::filesystem::path(path_).parent_path().string();
    giveToFolderOwner(fd_, folder.empty() ? "." : folder);
    return {};
}

// False once path_ names another file or none, as after another process has moved the log. fd_
// must be open.
bool AccessLog::stillTheLog() const {
    struct stat named {
    }, open{};
    return ::stat(path_.c_str(), &named) == 0 && ::fstat(fd_, &open) == 0 && sameFile(named, open);
}

std::string AccessLog::append(const AccessEntry& entry) {
    // Formatted before the mutex is taken, so other threads do not wait for it.
    const std::string line = toJsonLine(capped(entry));
    std::lock_guard lock(mutex_);
    if (fd_ < 0)
        return "the access log is not open";
    // Writers hold the file shared while they write, the one that moves it to a part holds it
    // alone: an entry goes whole into the log that `path_` names, never after a part was made.
    for (int tries = 0;; ++tries) {
        ::flock(fd_, LOCK_SH);
        // The check counts only under the lock, since a move needs the lock alone. After three
        // reopenings the fourth pass writes to the file it has, so the loop is bounded.
        if (stillTheLog() || tries == 3)
            break;
        ::flock(fd_, LOCK_UN);
        // The new descriptor carries no lock yet, so the loop goes round to lock and compare
        // again.
        if (std::string error = reopen(); !error.empty())
            return error;
    }
    // One write: O_APPEND puts it whole at the end, whoever else appends.
    const ssize_t n = ::write(fd_, line.data(), line.size());
    // Saved at once, because fstat and flock below can change errno.
    const int err = errno;
    struct stat st {};
    const bool full =
        ::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= partBytes_;
    ::flock(fd_, LOCK_UN);
    if (n < 0)
        return path_ + ": " + std::strerror(err);
    if (static_cast<std::size_t>(n) != line.size())
        return path_ + ": the entry was cut short";
    // Reached only when the entry is completely written, so a move that fails is no error of this
    // append.
    if (full)
        moveToPart();
    return {};
}

// Called with mutex_ held and the shared lock already given back. Another process may act in
// between, so identity and size are checked again under the exclusive lock.
void AccessLog::moveToPart() {
    ::flock(fd_, LOCK_EX);
    struct stat st {};
    if (!stillTheLog() || ::fstat(fd_, &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) < partBytes_) {
        // Another writer made the part first.
        ::flock(fd_, LOCK_UN);
        reopen();
        return;
    }
    const std::vector<unsigned long> numbers = partNumbers(path_);
    // Counts on from the highest number and leaves gaps alone: after parts 1, 2 and 5 comes 6.
    // Filling a gap would put a newer part before older ones in reading order.
    unsigned long next = numbers.empty() ? 1 : numbers.back() + 1;
    int err = 0;
    // EEXIST means the name is taken, so the next number is tried; success or a different error
    // ends the loop.
    for (int tries = 0; tries < 100; ++tries, ++next)
        if ((err = fileops::renameNoReplace(path_, accessLogPartPath(path_, next))) != EEXIST)
            break;
    ::flock(fd_, LOCK_UN);
    // Not moved (a read-only folder): the log goes on growing, and nothing is lost.
    if (err == 0)
        reopen();
}

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;
constexpr std::size_t kLongestLine = 1 << 20; // a longer line is no entry and is not held

// A part of the log opened for reading: a regular file only, without waiting on anything else.
int openPart(const std::string& path, struct stat& st, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A file that does not exist is no error: the result is -1 with `error` left empty, so
        // callers look at both.
        if (errno != ENOENT)
            error = path + ": " + std::strerror(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

// Gives `read` each part of the log, oldest first or newest first, one open at a time: the
// earlier parts, and access.log as it was opened first (a part made from it since is the same
// file, read once). False from `read` stops. Empty, or why a part could not be opened.
std::string eachPart(const std::string& path, bool newestFirst,
                     const std::function<bool(int)>& read) {
    std::string error;
    struct stat current {};
    // Opened before the folder is listed. If the log becomes part 4 in between, part 4 is
    // recognised as this same file and skipped, and its entries come from this descriptor; the
    // other order could miss them.
    const int log = openPart(path, current, error);
    if (!error.empty())
        return error;
    std::vector<unsigned long> numbers = partNumbers(path);
    if (newestFirst)
        std::reverse(numbers.begin(), numbers.end());
    // Newest first starts with the log itself. In the other direction, or without a log, `go`
    // simply starts true.
    bool go = !(newestFirst && log >= 0) || read(log);
    for (std::size_t i = 0; go && i < numbers.size(); ++i) {
        struct stat st {};
        const int fd = openPart(accessLogPartPath(path, numbers[i]), st, error);
        if (!error.empty())
            break;
        // The part was removed after the listing; the rest are still read.
        if (fd < 0)
            continue;
        if (!(log >= 0 && sameFile(st, current)))
            go = read(fd);
        ::close(fd);
    }
    if (go && error.empty() && !newestFirst && log >= 0)
        read(log);
    if (log >= 0)
        ::close(log);
    return error;
}

// One line read: whether to go on.
bool take(std::string_view line, const AccessFilter& filter,
          const std::function<bool(AccessEntry&&)>& each, AccessRead& out) {
    // An empty line is neither an entry nor counted as skipped; this also covers the empty rest
    // behind a file's last line end.
    if (line.empty())
        return true;
    auto e = line.size() <= kLongestLine ? parseJsonLine(line) : std::nullopt;
    if (!e) {
        // An unreadable line is counted and the scan goes on, while an entry the filter refuses is
        // passed over without counting.
        ++out.skipped;
        return true;
    }
    if (!filter.passes(*e))
        return true;
    return each(std::move(*e));
}

// One part from its start; whether to go on.
bool readForward(int fd, const std::string& path, const AccessFilter& filter,
                 const std::function<bool(AccessEntry&&)>& each, AccessRead& out,
                 std::vector<char>& block) {
    // `line` carries an unfinished line from one block to the next. Once it passes kLongestLine it
    // is emptied and `tooLong` discards the rest up to the line end, so memory stays bounded.
    std::string line;
    bool tooLong = false;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.error = path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            const char* begin = block.data() + at;
            const void* nl = std::memchr(begin, '\n', static_cast<std::size_t>(n) - at);
            const std::size_t len =
                nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - begin)
                   : static_cast<std::size_t>(n) - at;
            if (!tooLong) {
                line.append(begin, len);
                if (line.size() > kLongestLine) {
                    tooLong = true;
                    line.clear();
                }
            }
            at += len;
            if (!nl)
                break;
            ++at;
            // The end of an overlong line: it counts as one skipped line, and collecting starts
            // afresh with the next.
            if (tooLong) {
                ++out.skipped;
                tooLong = false;
            } else if (!take(line, filter, each, out)) {
                return false;
            }
            line.clear();
        }
    }
    if (tooLong) {
        ++out.skipped;
        return true;
    }
    // The last line may lack its line end and is handled like the others.
    return take(line, filter, each, out);
}

// One part from its end; whether to go on.
bool readBackward(int fd, const std::string& path, const AccessFilter& filter,
                  const std::function<bool(AccessEntry&&)>& each, AccessRead& out,
                  std::vector<char>& block) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        out.error = path + ": " + std::strerror(errno);
        return false;
    }
    // `tail` holds the start of the line read so far, from a block's start to the first line
    // end after it; `tooLong` when that line is past the longest one held.
    std::string tail;
    bool tooLong = false;
    // The size is taken once, so entries appended during the scan are not read.
    off_t end = st.st_size;
    while (end > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<off_t>(end, static_cast<off_t>(block.size())));
        const off_t from = end - static_cast<off_t>(want);
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n =
                ::pread(fd, block.data() + got, want - got, from + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            // Reading nothing before `want` bytes means that the file has shrunk since its size
            // was taken.
            if (n <= 0) {
                out.error = path + ": " + (n < 0 ? std::strerror(errno) : std::string("cut short"));
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        end = from;
        std::size_t stop = want; // the lines of this block end here
        // With blocks of 4 bytes, "ab\ncd\n" is read as "\ncd\n" first: the last line end yields
        // an empty line, which is ignored, and the first yields "cd". The block "ab" has no line
        // end, stays in `tail` and is taken after the loop.
        for (std::size_t i = want; i-- > 0;) {
            if (block[i] != '\n')
                continue;
            // A whole line from after this line end to `stop`, and what `tail` holds.
            if (!tooLong) {
                // The blocks come from back to front, so the earlier piece of a line goes before
                // what `tail` already holds.
                tail.insert(0, block.data() + i + 1, stop - i - 1);
                if (tail.size() > kLongestLine)
                    tooLong = true;
            }
            if (tooLong)
                ++out.skipped;
            else if (!take(tail, filter, each, out))
                return false;
            tail.clear();
            tooLong = false;
            stop = i;
        }
        // What precedes the block's first line end belongs to a line that starts in an earlier
        // block. When too long, its text is dropped but the flag stays until its start is found.
        if (!tooLong) {
            tail.insert(0, block.data(), stop);
            if (tail.size() > kLongestLine) {
                tooLong = true;
                tail.clear();
            }
        }
    }
    if (tooLong) {
        ++out.skipped;
        return true;
    }
    // No line end precedes the file's first line, so the loop leaves it for here.
    return take(tail, filter, each, out);
}

} // namespace

AccessRead scanAccessLog(const std::string& path, const AccessFilter& filter,
                         const std::function<bool(AccessEntry&&)>& each) {
    AccessRead out;
    std::vector<char> block(kReadBlock);
    const std::string error = eachPart(
        path, false, [&](int fd) { return readForward(fd, path, filter, each, out, block); });
    // A failed read stops eachPart(), which then returns an empty text; the test keeps that from
    // wiping out the reader's error.
    if (out.error.empty())
        out.error = error;
    return out;
}

// Like scanAccessLog(), but starts at the newest entry, so a callback that stops early spares
// reading the older parts.
AccessRead scanAccessLogBackward(const std::string& path, const AccessFilter& filter,
                                 const std::function<bool(AccessEntry&&)>& each) {
    AccessRead out;
    std::vector<char> block(kReadBlock);
    const std::string error = eachPart(
        path, true, [&](int fd) { return readBackward(fd, path, filter, each, out, block); });
    if (out.error.empty())
        out.error = error;
    return out;
}

AccessRead readAccessLog(const std::string& path, const AccessFilter& filter) {
    // Collected apart from `out`, which is assigned only when the scan returns.
    std::vector<AccessEntry> entries;
    AccessRead out = scanAccessLog(path, filter, [&](AccessEntry&& e) {
        entries.push_back(std::move(e));
        return true;
    });
    out.entries = std::move(entries);
    return out;
}

// `skip` and `count` refer to entries that pass the filter, newest first. With skip 20 and count
// 10, the first 20 are passed over, the next 10 are kept, and a 31st only sets `more` and ends the
// scan.
AccessPage readAccessLogPage(const std::string& path, const AccessFilter& filter, std::size_t skip,
                             std::size_t count) {
    AccessPage page;
    std::size_t seen = 0;
    const AccessRead read = scanAccessLogBackward(path, filter, [&](AccessEntry&& e) {
        if (seen++ < skip)
            return true;
        if (page.entries.size() == count) {
            page.more = true;
            return false;
        }
        page.entries.push_back(std::move(e));
        return true;
    });
    // Covers only the lines met before the scan stopped, not the whole log.
    page.skipped = read.skipped;
    page.error = read.error;
    return page;
}

} // namespace telq::web
