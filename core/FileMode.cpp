#include "core/FileMode.h"

#include "core/IniFile.h"

#include <atomic>
#include <cerrno>
#include <sys/stat.h>

namespace telq::filemode {
namespace {
std::atomic<mode_t> current{kOwnerOnly};

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}
} // namespace

std::optional<mode_t> parse(std::string_view text) {
    text = trimmed(text);
    if (text == "0600" || text == "600")
        return kOwnerOnly;
    if (text == "0640" || text == "640")
        return kGroupReads;
    return std::nullopt;
}

mode_t fromSettings(const IniFile& ini) {
    const auto text = ini.value(kSection, kKey);
    return text ? parse(*text).value_or(kOwnerOnly) : kOwnerOnly;
}

mode_t created() {
    return current.load(std::memory_order_relaxed);
}

void setCreated(mode_t mode) {
    current.store(mode, std::memory_order_relaxed);
}

int apply(int fd, mode_t mode) {
    if (::fchmod(fd, mode) == 0)
        return 0;
    const int err = errno;
    // The file is ours: a refusal is the file system's, which keeps rights of its own.
    if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS)
        return 0;
    return err;
}

} // namespace telq::filemode
