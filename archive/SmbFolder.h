#pragma once
// A folder on an SMB share, through the delivery's client with its credentials and timeouts. It
// keeps one connection across its calls (a rescan reads many files), so it is used by one thread
// at a time. A name the share cannot hold is refused before anything goes to the server. A
// replace never shows a part, but the name is missing for a moment: libsmbclient deletes the old
// file before its rename.
#include "archive/Folder.h"
#include "delivery/SmbClient.h"

namespace telq::archive {

class SmbFolder : public Folder {
public:
    SmbFolder(delivery::SaveLocation where, std::optional<delivery::Credentials> credentials,
              std::chrono::milliseconds timeout = delivery::kSmbTimeout);
    // smb://host[:port]/share/folder, without a user or password.
    std::string key() const override { return where_.url(); }
    bool list(std::vector<FolderEntry>& out, std::string& error) override;
    ReadOutcome listOrMissing(std::vector<FolderEntry>& out, std::string& error) override;
    bool read(const std::string& name, std::size_t maxBytes, std::string& out) override;
    ReadOutcome readOrMissing(const std::string& name, std::size_t maxBytes, std::string& out,
                              std::string& error) override;
    bool readAt(const std::string& name, std::uint64_t offset, std::size_t length, std::string& out,
                std::uint64_t& size, std::string& error) override;
    bool remove(const std::string& name, std::string& error) override;
    bool rename(const std::string& from, const std::string& to, std::string& error) override;
    bool replace(const std::string& name, const std::string& bytes, std::string& error) override;
    // Through the delivery's exclusive name: "<name>.<host>-<process>.part", then the rename.
    bool put(const std::string& localPath, const std::string& name, std::string& error) override;
    std::string localPath(const std::string&) const override { return {}; }
    // The lock file held open with no sharing (delivery::SmbHold), on a connection of its own.
    LockResult lock(FolderLockKind kind, std::chrono::milliseconds wait) override;
    // With the same credentials and timeout; the folders are made on the server where missing.
    std::unique_ptr<Folder> subfolder(std::string_view below, std::string& error) override;

private:
    delivery::SaveLocation where_;
    std::optional<delivery::Credentials> credentials_;
    std::chrono::milliseconds timeout_;
    delivery::SmbClient client_;
};

} // namespace telq::archive
