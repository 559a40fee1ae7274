/*
 * Turns the text of a save setting into a local path or the checked parts of a share address, and
 * builds URLs back from those parts. Parsing brings the three share forms to one '/'-separated
 * shape before splitting it. The URL for people joins the parts as they are, while the one for
 * libsmbclient encodes share, folder parts and file name but not the host, and so depends on the
 * host check made in parsing.
 */
#include "delivery/SaveLocation.h"

#include "core/Paths.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <vector>

namespace telq::delivery {

namespace {

bool startsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Empty parts are kept: "a//b" gives three parts and an empty text gives one empty part. Callers
// must reject or skip them.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = s.find(sep, start);
        parts.push_back(s.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// libsmbclient decodes each part of the path.
std::string percentEncoded(const std::string& part) {
    // Works on one part at a time, since a '/' would be encoded too: "a b" becomes "a%20b" and "%"
    // becomes "%25".
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : part) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

} // namespace

bool looksRemote(const std::string& text) {
    // Only the scheme has letters, so only it is compared without regard to case.
    std::string lower = text.substr(0, 6);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return startsWith(lower, "smb://") || startsWith(text, "\\\\") || startsWith(text, "//");
}

std::optional<SaveLocation> parseSaveLocation(const std::string& text) {
    SaveLocation loc;
    if (!looksRemote(text)) {
        loc.local = text;
        return loc;
    }
    std::string rest = text.substr(text[0] == 's' || text[0] == 'S' ? 6 : 2);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    while (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    std::vector<std::string> parts = split(rest, '/');
    if (parts.size() < 2)
        return std::nullopt;
    std::string host = parts[0];
    // A host with ']' is a bracketed IPv6 address whose colons do not start a port, so it is kept
    // whole.
    if (auto colon = host.rfind(':');
        colon != std::string::npos && host.find(']') == std::string::npos) {
        const std::string digits = host.substr(colon + 1);
        int port = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // from_chars stops at the first non-digit, so the end is checked too: "44x" fails, as do
        // "nas:" with nothing after the colon and port 0, which would read as the default.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
            port < 1 || port > 65535)
            return std::nullopt;
        loc.port = port;
        host.resize(colon);
    }
    if (host.empty() || host.find_first_of("@?#") != std::string::npos)
        return std::nullopt;
    loc.remote = true;
    loc.host = host;
    loc.share = parts[1];
    if (loc.share.empty())
        return std::nullopt;
    // Starts at the share, so it passes the same checks as the folders. "//nas/rec/calls/new"
    // gives share "rec" and folder "calls/new".
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        if (p.empty() || p == "." || p == ".." || p.find_first_of("?#") != std::string::npos)
            return std::nullopt;
        if (i > 1)
            loc.folder += (loc.folder.empty() ? "" : "/") + p;
    }
    return loc;
}

bool shareCanHold(const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    // Control characters go first: strchr would also match a zero byte, at the end of its list.
    // Bytes from 0x80 up pass, so UTF-8 names are accepted.
    for (unsigned char ch : name)
        if (ch < 0x20 || ch == 0x7F || std::strchr("/\\:*?\"<>|", ch) != nullptr)
            return false;
    return true;
}

std::string withoutPassword(const std::string& text) {
    return paths::withoutPassword(text);
}

std::string SaveLocation::url() const {
    if (!remote)
        return {};
    std::string u = "smb://" + host;
    if (port != 0)
        u += ":" + std::to_string(port);
    u += "/" + share;
    if (!folder.empty())
        u += "/" + folder;
    return u;
}

std::string SaveLocation::urlOf(const std::string& name) const {
    return url() + "/" + name;
}

std::string SaveLocation::smbUrl() const {
    if (!remote)
        return {};
    std::string u = "smb://" + host; // checked: no '@', '?' or '#'; "[::1]" stays as it is
    if (port != 0)
        u += ":" + std::to_string(port);
    u += "/" + percentEncoded(share);
    // Splitting first keeps the slashes between folders unencoded; the empty test covers a
    // location with no folder, for which split() still returns one part.
    for (const std::string& part : split(folder, '/'))
        if (!part.empty())
            u += "/" + percentEncoded(part);
    return u;
}

std::string SaveLocation::smbUrlOf(const std::string& name) const {
    return smbUrl() + "/" + percentEncoded(name);
}

} // namespace telq::delivery
