#include "delivery/Credentials.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace telq::delivery {

std::string credentialsPathFor(const std::string& iniPath) {
    const std::size_t slash = iniPath.rfind('/');
    const std::size_t dot = iniPath.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        return iniPath.substr(0, dot) + ".credentials";
    return iniPath + ".credentials";
}

CredentialsResult readCredentials(const std::string& path) {
    CredentialsResult result;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            result.error = path + ": " + std::strerror(errno);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.error = path + " は通常のファイルではありません。";
        return result;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        result.error = path +
                       " は他のユーザーから読めるため使用しません。"
                       "(chmod 600 " +
                       path + " としてください)";
        return result;
    }
    std::ifstream in(path);
    if (!in) {
        result.error = path + ": " + std::strerror(errno);
        return result;
    }
    Credentials c;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.pop_back();
        std::size_t start = key.find_first_not_of(" \t");
        key = start == std::string::npos ? "" : key.substr(start);
        const std::string value = line.substr(eq + 1);
        // mount.cifs's spellings, long and short.
        if (key == "username" || key == "user")
            c.username = value;
        else if (key == "password" || key == "pass")
            c.password = value;
        else if (key == "domain" || key == "dom")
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
