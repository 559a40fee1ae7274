#include "core/IniFile.h"

#include "core/Encoding.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace telq {
namespace {

std::string_view trim(std::string_view s) {
    const char* blanks = " \t\r\n";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos)
        return {};
    auto e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::optional<std::string_view> sectionName(std::string_view line) {
    line = trim(line);
    if (line.size() < 2 || line.front() != '[')
        return std::nullopt;
    auto close = line.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    return trim(line.substr(1, close - 1));
}

bool isComment(std::string_view line) {
    line = trim(line);
    return line.empty() || line.front() == ';' || line.front() == '#';
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool IniFile::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        lines_.clear();
        return false;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    parse(bytes.str());
    return true;
}

void IniFile::parse(std::string_view bytes) {
    lines_.clear();
    newline_ = "\r\n";
    bool utf8 = false;
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
        utf8 = enc::isValidUtf8(bytes);
    }
    auto firstLf = bytes.find('\n');
    if (firstLf != std::string_view::npos && (firstLf == 0 || bytes[firstLf - 1] != '\r'))
        newline_ = "\n";
    std::string text = utf8 ? std::string(bytes) : enc::fromCp932(bytes);
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines_.push_back(std::move(line));
        start = end + 1;
    }
}

IniFile::Location IniFile::locate(std::string_view section, std::string_view key) const {
    Location loc{lines_.size(), lines_.size(), std::nullopt};
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        auto name = sectionName(lines_[i]);
        if (name && equalsNoCase(*name, section)) {
            loc.sectionLine = i;
            break;
        }
    }
    if (loc.sectionLine == lines_.size())
        return loc;
    std::size_t lastEntry = loc.sectionLine;
    std::size_t i = loc.sectionLine + 1;
    for (; i < lines_.size() && !sectionName(lines_[i]); ++i) {
        if (isComment(lines_[i]))
            continue;
        lastEntry = i;
        auto eq = lines_[i].find('=');
        if (!loc.keyLine && eq != std::string::npos &&
            equalsNoCase(trim(std::string_view(lines_[i]).substr(0, eq)), key))
            loc.keyLine = i;
    }
    loc.sectionEnd = lastEntry + 1;
    return loc;
}

std::optional<std::string> IniFile::value(std::string_view section, std::string_view key) const {
    Location loc = locate(section, key);
    if (!loc.keyLine)
        return std::nullopt;
    std::string_view line = lines_[*loc.keyLine];
    std::string_view v = trim(line.substr(line.find('=') + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

void IniFile::setValue(std::string_view section, std::string_view key, std::string_view value) {
    std::string entry = std::string(key) + "=" + std::string(value);
    Location loc = locate(section, key);
    if (loc.keyLine) {
        lines_[*loc.keyLine] = entry;
    } else if (loc.sectionLine < lines_.size()) {
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(loc.sectionEnd), entry);
    } else {
        lines_.push_back("[" + std::string(section) + "]");
        lines_.push_back(entry);
    }
}

std::string IniFile::serialize() const {
    std::string text;
    for (const std::string& line : lines_)
        text += line + newline_;
    return enc::toCp932(text);
}

bool IniFile::save(const std::string& path) const {
    namespace fs = std::filesystem;
    fs::path target(path);
    std::string tmpl =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = mkstemp(tmpl.data());
    if (fd < 0)
        return false;
    struct stat st {};
    mode_t mode = 0600; // the owner's: it may name a share and its user
    if (::stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    bool ok = writeAll(fd, serialize()) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = std::rename(tmpl.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmpl.c_str());
        return false;
    }
    int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                     O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
    return true;
}

int readProfileInt(const std::optional<std::string>& text, int fallback) {
    if (!text)
        return fallback;
    std::string_view s = trim(*text);
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            break;
        v = v * 10 + (c - '0');
        if (v > static_cast<long long>(INT_MAX) + 1)
            v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        v = -v;
    if (v > INT_MAX)
        v = INT_MAX;
    return static_cast<int>(v);
}

} // namespace telq
