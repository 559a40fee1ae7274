#pragma once
// Where finished recordings go: a local folder, or a folder on an SMB share named as
// smb://host[:port]/share/folder, \\host\share\folder or //host/share/folder.
#include <optional>
#include <string>

namespace telq::delivery {

struct SaveLocation {
    bool remote = false;
    std::string local; // the local folder, as written
    std::string host;
    int port = 0; // 0: the client's default
    std::string share;
    std::string folder; // below the share, '/'-separated, no leading or trailing '/'

    // smb://host[:port]/share[/folder] as people read it (empty for a local folder).
    std::string url() const;
    // The URL of `name` in the folder, as people read it.
    std::string urlOf(const std::string& name) const;
    // The same for libsmbclient: every part percent-encoded, so that a name holding "?", "%" or
    // "#" stays one name.
    std::string smbUrl() const;
    std::string smbUrlOf(const std::string& name) const;
    bool operator==(const SaveLocation&) const = default;
};

// True when `text` names a share in one of the three forms (well-formed or not).
bool looksRemote(const std::string& text);

// Whether a file on a share can have `name`: not empty, "." or "..", and none of / \ : * ? " < > |
// nor a control character, which Windows servers refuse and Samba maps to other names.
bool shareCanHold(const std::string& name);

// `text` with the password of a "user:password@" in a share's address replaced by "***", for
// messages and the log.
std::string withoutPassword(const std::string& text);

// The location `text` names; nullopt for a share path that is not well formed (no host, no share,
// a bad port, an empty, "." or ".." folder part). Any other text is a local folder, unchanged.
std::optional<SaveLocation> parseSaveLocation(const std::string& text);

} // namespace telq::delivery
