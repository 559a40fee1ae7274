#pragma once
// A folder that hands each step to the folder beneath: the base of the tests' folders that
// change one step (slow it, fail it, note it, run something beside it) and leave the rest real.
// The steps every folder has go beneath; those Folder gives a default (hidden files,
// readOrMissing, put, lock) keep that default unless the test's folder forwards them too, so a
// folder whose read() waits waits in readOrMissing() as well.
#include "archive/Folder.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace telq::test {

class ForwardingFolder : public archive::Folder {
public:
    explicit ForwardingFolder(archive::Folder& inner) : inner_(inner) {}
    explicit ForwardingFolder(std::unique_ptr<archive::Folder> inner)
        : owned_(std::move(inner)), inner_(*owned_) {}

    std::string key() const override { return inner_.key(); }
    bool list(std::vector<archive::FolderEntry>& out, std::string& error) override {
        return inner_.list(out, error);
    }
    bool read(const std::string& name, std::size_t maxBytes, std::string& out) override {
        return inner_.read(name, maxBytes, out);
    }
    bool readAt(const std::string& name, std::uint64_t offset, std::size_t length, std::string& out,
                std::uint64_t& size, std::string& error) override {
        return inner_.readAt(name, offset, length, out, size, error);
    }
    bool remove(const std::string& name, std::string& error) override {
        return inner_.remove(name, error);
    }
    bool rename(const std::string& from, const std::string& to, std::string& error) override {
        return inner_.rename(from, to, error);
    }
    bool replace(const std::string& name, const std::string& bytes, std::string& error) override {
        return inner_.replace(name, bytes, error);
    }
    std::string localPath(const std::string& name) const override { return inner_.localPath(name); }

protected:
    archive::Folder& inner() { return inner_; }

private:
    std::unique_ptr<archive::Folder> owned_;
    archive::Folder& inner_;
};

} // namespace telq::test
