#include "delivery/SmbClient.h"

#include <libsmbclient.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace telq::delivery {

namespace {

void copyField(char* out, int size, const std::string& value) {
    if (size <= 0)
        return;
    std::snprintf(out, static_cast<std::size_t>(size), "%s", value.c_str());
}

void authenticate(SMBCCTX* ctx, const char*, const char*, char* workgroup, int workgroupLen,
                  char* user, int userLen, char* password, int passwordLen) {
    auto* creds = static_cast<const Credentials*>(smbc_getOptionUserData(ctx));
    if (!creds)
        return; // the client's defaults: a Kerberos ticket or guest
    if (!creds->domain.empty())
        copyField(workgroup, workgroupLen, creds->domain);
    copyField(user, userLen, creds->username);
    copyField(password, passwordLen, creds->password);
}

struct ContextFree {
    void operator()(SMBCCTX* ctx) const { smbc_free_context(ctx, 1); }
};
using Context = std::unique_ptr<SMBCCTX, ContextFree>;

Context openContext(const Credentials* creds, std::chrono::milliseconds timeout) {
    // A context is used by one thread only (the delivery thread, or the settings page's check).
    Context ctx(smbc_new_context());
    if (!ctx)
        return ctx;
    smbc_setDebug(ctx.get(), 0);
    smbc_setOptionUserData(ctx.get(), const_cast<Credentials*>(creds));
    smbc_setFunctionAuthDataWithContext(ctx.get(), authenticate);
    smbc_setTimeout(ctx.get(), static_cast<int>(timeout.count()));
    smbc_setOptionNoAutoAnonymousLogin(ctx.get(), creds != nullptr);
    smbc_setOptionUseKerberos(ctx.get(), creds == nullptr);
    smbc_setOptionFallbackAfterKerberos(ctx.get(), 1);
    if (!smbc_init_context(ctx.get()))
        ctx.reset();
    return ctx;
}

SmbResult failure(int err, const std::string& what) {
    SmbResult r;
    r.err = err == 0 ? EIO : err;
    r.reason = what + ": " + std::strerror(r.err);
    return r;
}

std::string numbered(const std::string& name, int n) {
    if (n < 2)
        return name;
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    return stem + "(" + std::to_string(n) + ")" + ext;
}

// Errors of the connection rather than of one file.
bool serverError(int err) {
    switch (err) {
    case ETIMEDOUT:
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENOTCONN:
    case EPIPE:
        return true;
    default:
        return false;
    }
}

SmbResult serverFailure(SmbResult r) {
    r.server = true;
    return r;
}

SmbResult ensureFolder(SMBCCTX* ctx, const SaveLocation& where) {
    struct stat st {};
    const std::string url = where.smbUrl();
    if (smbc_getFunctionStat(ctx)(ctx, url.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? SmbResult{} : serverFailure(failure(ENOTDIR, where.url()));
    if (errno != ENOENT || where.folder.empty())
        return serverFailure(failure(errno, where.url()));
    // Make the missing folders one level at a time, as the local save folder is made.
    SaveLocation partial = where;
    partial.folder.clear();
    std::size_t start = 0;
    while (start <= where.folder.size()) {
        std::size_t end = where.folder.find('/', start);
        if (end == std::string::npos)
            end = where.folder.size();
        partial.folder = where.folder.substr(0, end);
        if (smbc_getFunctionMkdir(ctx)(ctx, partial.smbUrl().c_str(), 0755) != 0 && errno != EEXIST)
            return serverFailure(failure(errno, partial.url()));
        start = end + 1;
    }
    return {};
}

// libsmbclient's rename replaces a file that has the new name (it unlinks it and renames
// again), and looking first leaves a gap for another recorder. So the name is taken first with
// an exclusive create, which the server decides alone: only the one whose create succeeded
// renames onto it, and the rename then replaces nothing but its own empty placeholder. A rename
// that fails with EEXIST moves on to the next name.
//
// A call record's name belongs to the recording whose name was taken that way: it is not taken
// first, so that no reader ever sees it empty; only a file that is there already stops it.
SmbResult moveOnto(SMBCCTX* c, const SaveLocation& where, const std::string& fromUrl,
                   const std::string& fromName, const std::string& to, bool takeFirst = true) {
    const std::string target = where.smbUrlOf(to);
    if (!takeFirst) {
        struct stat st {};
        if (smbc_getFunctionStat(c)(c, target.c_str(), &st) == 0)
            return failure(EEXIST, where.urlOf(to));
    } else if (SMBCFILE* placeholder =
                   smbc_getFunctionOpen(c)(c, target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
               placeholder) {
        smbc_getFunctionClose(c)(c, placeholder);
    } else {
        const int e = errno;
        SmbResult r = failure(e, where.urlOf(to));
        r.server = serverError(e);
        return r;
    }
    if (smbc_getFunctionRename(c)(c, fromUrl.c_str(), c, target.c_str()) != 0) {
        const int e = errno;
        // EEXIST: the rename removed the placeholder and failed again because another recorder
        // took the name in that moment. The name is theirs now: it is left alone.
        if (e != EEXIST && takeFirst)
            smbc_getFunctionUnlink(c)(c, target.c_str());
        SmbResult r = failure(e, where.urlOf(fromName));
        r.server = serverError(e);
        return r;
    }
    SmbResult r;
    r.name = to;
    return r;
}

} // namespace

SmbClient::SmbClient(std::optional<Credentials> credentials, std::chrono::milliseconds timeout)
    : credentials_(std::move(credentials)), timeout_(timeout) {}

std::string SmbClient::partName(const std::string& name) {
    // Recorders of several machines share a folder: the temporary name is this process's own.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string tag;
    for (const char* p = host; *p; ++p)
        tag += std::isalnum(static_cast<unsigned char>(*p)) || *p == '-' ? *p : '_';
    return name + "." + tag + "-" + std::to_string(::getpid()) + ".part";
}

SmbResult SmbClient::checkFolder(const SaveLocation& where) const {
    Context ctx = openContext(credentials_ ? &*credentials_ : nullptr, timeout_);
    if (!ctx)
        return serverFailure(failure(errno, "SMB クライアントを初期化できません"));
    return ensureFolder(ctx.get(), where);
}

SmbResult SmbClient::deliver(const std::string& localPath, const SaveLocation& where,
                             const std::string& name, const std::atomic<bool>* cancel) const {
    return upload(localPath, where, name, cancel, 999);
}

SmbResult SmbClient::deliverExact(const std::string& localPath, const SaveLocation& where,
                                  const std::string& name) const {
    return upload(localPath, where, name, nullptr, 1);
}

SmbResult SmbClient::upload(const std::string& localPath, const SaveLocation& where,
                            const std::string& name, const std::atomic<bool>* cancel,
                            int names) const {
    const int in = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return failure(errno, localPath);
    struct stat local {};
    ::fstat(in, &local);
    Context ctx = openContext(credentials_ ? &*credentials_ : nullptr, timeout_);
    if (!ctx) {
        ::close(in);
        return serverFailure(failure(errno, "SMB クライアントを初期化できません"));
    }
    SMBCCTX* c = ctx.get();
    if (SmbResult folder = ensureFolder(c, where); !folder) {
        ::close(in);
        return folder;
    }
    const std::string partShown = where.urlOf(partName(name));
    const std::string part = where.smbUrlOf(partName(name));
    if (cancel && *cancel) { // stopped while the server was slow to answer
        ::close(in);
        return failure(ECANCELED, partShown);
    }
    SMBCFILE* out = smbc_getFunctionOpen(c)(c, part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!out) {
        const int e = errno;
        ::close(in);
        SmbResult r = failure(e, partShown);
        r.server = serverError(e);
        return r;
    }
    std::vector<char> buffer(1 << 20);
    SmbResult result;
    while (true) {
        if (cancel && *cancel) {
            result = failure(ECANCELED, partShown);
            break;
        }
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            result = failure(errno, localPath);
            break;
        }
        if (n == 0)
            break;
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = smbc_getFunctionWrite(c)(c, out, buffer.data() + done,
                                                       static_cast<std::size_t>(n - done));
            if (w <= 0) {
                result = failure(w < 0 ? errno : ENOSPC, partShown);
                result.server = serverError(result.err);
                break;
            }
            done += w;
        }
        if (!result)
            break;
    }
    ::close(in);
    if (smbc_getFunctionClose(c)(c, out) != 0 && result) {
        result = failure(errno, partShown);
        result.server = serverError(result.err);
    }
    struct stat remote {};
    if (result) {
        if (smbc_getFunctionStat(c)(c, part.c_str(), &remote) != 0)
            result = failure(errno, partShown);
        else if (remote.st_size != local.st_size)
            result = failure(EIO, partShown + " (" + std::to_string(remote.st_size) + " / " +
                                      std::to_string(local.st_size) + " bytes)");
    }
    if (!result) {
        // Best effort: a server that went away keeps the part file until the next attempt
        // writes it again from the start.
        smbc_getFunctionUnlink(c)(c, part.c_str());
        return result;
    }
    for (int n = 1; n <= names; ++n) {
        SmbResult moved = moveOnto(c, where, part, partName(name), numbered(name, n), names > 1);
        if (moved || moved.err != EEXIST) {
            if (!moved)
                smbc_getFunctionUnlink(c)(c, part.c_str());
            return moved;
        }
    }
    smbc_getFunctionUnlink(c)(c, part.c_str());
    return failure(EEXIST, where.urlOf(name));
}

SmbResult SmbClient::rename(const SaveLocation& where, const std::string& from,
                            const std::string& to) const {
    Context ctx = openContext(credentials_ ? &*credentials_ : nullptr, timeout_);
    if (!ctx)
        return serverFailure(failure(errno, "SMB クライアントを初期化できません"));
    return moveOnto(ctx.get(), where, where.smbUrlOf(from), from, to);
}

SmbResult SmbClient::read(const SaveLocation& where, const std::string& name, std::size_t maxBytes,
                          std::string& out) const {
    out.clear();
    Context ctx = openContext(credentials_ ? &*credentials_ : nullptr, timeout_);
    if (!ctx)
        return serverFailure(failure(errno, "SMB クライアントを初期化できません"));
    SMBCCTX* c = ctx.get();
    SMBCFILE* in = smbc_getFunctionOpen(c)(c, where.smbUrlOf(name).c_str(), O_RDONLY, 0);
    if (!in) {
        const int e = errno;
        SmbResult r = failure(e, where.urlOf(name));
        r.server = serverError(e);
        return r;
    }
    SmbResult result;
    std::vector<char> buffer(65536);
    while (out.size() < maxBytes) {
        const ssize_t n = smbc_getFunctionRead(c)(c, in, buffer.data(),
                                                  std::min(buffer.size(), maxBytes - out.size()));
        if (n < 0) {
            result = failure(errno, where.urlOf(name));
            result.server = serverError(result.err);
            break;
        }
        if (n == 0)
            break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    smbc_getFunctionClose(c)(c, in);
    return result;
}

SmbResult SmbClient::remove(const SaveLocation& where, const std::string& name) const {
    Context ctx = openContext(credentials_ ? &*credentials_ : nullptr, timeout_);
    if (!ctx)
        return serverFailure(failure(errno, "SMB クライアントを初期化できません"));
    SMBCCTX* c = ctx.get();
    if (smbc_getFunctionUnlink(c)(c, where.smbUrlOf(name).c_str()) != 0) {
        const int e = errno;
        SmbResult r = failure(e, where.urlOf(name));
        r.server = serverError(e);
        return r;
    }
    return {};
}

} // namespace telq::delivery
