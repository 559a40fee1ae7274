#include "delivery/Credentials.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace telq::delivery {

std::string credentialsPathFor(const std::string& iniPath) {
    const std::size_t slash = iniPath.rfind('/');
    const std::size_t dot = iniPath.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        return iniPath.substr(0, dot) + ".credentials";
    return iniPath + ".credentials";
}

namespace {

bool startsWithNoCase(const std::string& text, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    return text.size() >= n && ::strncasecmp(text.c_str(), prefix, n) == 0;
}

} // namespace

CredentialsResult readCredentials(const std::string& path) {
    CredentialsResult result;
    // What is checked is what is read: no link followed, owner and mode of the open file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            result.error = path + " はシンボリックリンクのため使用しません。";
        else if (errno != ENOENT)
            result.error = path + ": " + std::strerror(errno);
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        result.error = path + ": " + std::strerror(errno);
        ::close(fd);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.error = path + " は通常のファイルではありません。";
        ::close(fd);
        return result;
    }
    if (st.st_uid != ::geteuid()) {
        result.error = path + " は他のユーザーのファイルのため使用しません。";
        ::close(fd);
        return result;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        result.error = path +
                       " は他のユーザーから読めるため使用しません。"
                       "(chmod 600 " +
                       path + " としてください)";
        ::close(fd);
        return result;
    }
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < (1 << 16))
        text.append(buffer, static_cast<std::size_t>(n));
    const int readErr = n < 0 ? errno : 0;
    ::close(fd);
    if (readErr != 0) {
        result.error = path + ": " + std::strerror(readErr);
        return result;
    }
    // Written by a Windows editor.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
    Credentials c;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos)
            continue;
        line.erase(0, first);
        const std::size_t eq = line.find('=');
        if (line[0] == '#' || eq == std::string::npos)
            continue;
        const std::string value = line.substr(eq + 1);
        // As mount.cifs reads them: the start of the key, in any case ("username", "USER",
        // "pass", "Domain", "dom").
        if (startsWithNoCase(line, "user"))
            c.username = value;
        else if (startsWithNoCase(line, "pass"))
            c.password = value;
        else if (startsWithNoCase(line, "dom"))
            c.domain = value;
    }
    // mount.cifs also takes "user@domain" and "domain/user" in the user name.
    if (c.domain.empty()) {
        if (auto at = c.username.find('@'); at != std::string::npos) {
            c.domain = c.username.substr(at + 1);
            c.username.resize(at);
        } else if (auto sep = c.username.find_first_of("/\\"); sep != std::string::npos) {
            c.domain = c.username.substr(0, sep);
            c.username = c.username.substr(sep + 1);
        }
    }
    result.credentials = c;
    return result;
}

} // namespace telq::delivery
