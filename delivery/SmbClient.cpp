#include "delivery/SmbClient.h"

#include <libsmbclient.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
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

// libsmbclient keeps each call's scratch memory (talloc stack frames) in globals unless its
// thread support is set up, and Debian's library does not export that: two threads in SMB calls
// at once corrupt its heap (the delivery thread, a retention run, the calls window's queue). So
// one SMB call runs at a time in this process; each is bounded by its client's time-out.
std::recursive_mutex& smbCalls() {
    static std::recursive_mutex calls;
    return calls;
}

struct ContextFree {
    void operator()(SMBCCTX* ctx) const {
        const std::lock_guard<std::recursive_mutex> hold(smbCalls());
        smbc_free_context(ctx, 1);
    }
};
using Context = std::unique_ptr<SMBCCTX, ContextFree>;

Context openContext(const Credentials* creds, std::chrono::milliseconds timeout) {
    // A context is used by one thread only (the delivery thread, the settings page's check, or
    // whoever reads the call index's folder), and only under smbCalls().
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

constexpr unsigned kDirectoryAttribute = 0x10; // FILE_ATTRIBUTE_DIRECTORY

SmbResult writeAll(SMBCCTX* c, SMBCFILE* out, const char* data, std::size_t size,
                   const std::string& shown) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t w = smbc_getFunctionWrite(c)(c, out, data + done, size - done);
        if (w <= 0) {
            SmbResult r = failure(w < 0 ? errno : ENOSPC, shown);
            r.server = serverError(r.err);
            return r;
        }
        done += static_cast<std::size_t>(w);
    }
    return {};
}

// Closes a file written whole and checks that the server holds `size` bytes of it: a close can
// be the first to report a full disk.
SmbResult closeChecked(SMBCCTX* c, SMBCFILE* out, const std::string& url, const std::string& shown,
                       std::uint64_t size, SmbResult result) {
    if (smbc_getFunctionClose(c)(c, out) != 0 && result) {
        result = failure(errno, shown);
        result.server = serverError(result.err);
    }
    struct stat remote {};
    if (result) {
        if (smbc_getFunctionStat(c)(c, url.c_str(), &remote) != 0)
            result = failure(errno, shown);
        else if (static_cast<std::uint64_t>(remote.st_size) != size)
            result = failure(EIO, shown + " (" + std::to_string(remote.st_size) + " / " +
                                      std::to_string(size) + " bytes)");
    }
    return result;
}

// A rename onto a name that another recorder may take at the same moment can remove that
// recorder's file: libsmbclient's rename replaces an existing target (it unlinks it and renames
// again), and Samba's own rename without replacement looks at the target before it renames. So a
// recording's final name is never renamed onto: it is made by an exclusive create, which the
// server decides alone, and filled through the handle that create gave, from the part file
// already on the server (a copy on the server: no second send). A name that another holds is
// never opened for writing or removed. The name stands empty, then partial, only while the
// server copies.
int keepCopying(off_t, void* cancel) {
    const auto* stop = static_cast<const std::atomic<bool>*>(cancel);
    return stop && *stop ? 0 : 1;
}

// `to` taken and filled from `part` (open for reading at its start), `size` bytes; EEXIST when
// another holds the name.
SmbResult fillTaken(SMBCCTX* c, const SaveLocation& where, SMBCFILE* part, const std::string& to,
                    std::uint64_t size, const std::atomic<bool>* cancel) {
    const std::string target = where.smbUrlOf(to);
    const std::string shown = where.urlOf(to);
    SMBCFILE* out = smbc_getFunctionOpen(c)(c, target.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (!out) {
        const int e = errno;
        SmbResult r = failure(e, shown);
        r.server = serverError(e);
        return r;
    }
    SmbResult result;
    if (size > 0) {
        const off_t copied =
            smbc_getFunctionSplice(c)(c, part, out, static_cast<off_t>(size), keepCopying,
                                      const_cast<std::atomic<bool>*>(cancel));
        if (copied < 0 || static_cast<std::uint64_t>(copied) != size) {
            const int e = cancel && *cancel ? ECANCELED : copied < 0 ? errno : EIO;
            result = failure(e, shown);
            result.server = serverError(e);
        }
    }
    result = closeChecked(c, out, target, shown, size, std::move(result));
    if (!result) {
        // Taken by this process's create: nobody else writes or removes it, so it is ours to
        // give back. (A server that went away keeps it; the next attempt takes another name.)
        smbc_getFunctionUnlink(c)(c, target.c_str());
        return result;
    }
    result.name = to;
    return result;
}

// For a memo's rename and deliverExact. deliverExact's names have one writer (a call record's
// is the recorder's that took its recording's name as above), so it does not take the name
// first, and no reader ever sees it empty; only a file that is there already stops it. A memo's
// new name is taken first with an exclusive create: only the one whose create succeeded renames
// onto it, and the rename then replaces its own empty placeholder (EEXIST: another has it).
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

struct SmbClient::Connection {
    Context ctx;
};

// The context one call works on: the client's kept one, or one of its own that ends with the
// call. A server failure drops a kept connection, so the next call connects again.
class SmbClient::Use {
public:
    explicit Use(const SmbClient& client) : client_(client) {
        const Credentials* creds = client.credentials_ ? &*client.credentials_ : nullptr;
        if (!client.keep_) {
            own_ = openContext(creds, client.timeout_);
            ctx_ = own_.get();
            return;
        }
        if (!client.kept_ || !client.kept_->ctx) {
            Context made = openContext(creds, client.timeout_);
            if (made)
                client.kept_ = std::make_shared<Connection>(Connection{std::move(made)});
        }
        ctx_ = client.kept_ ? client.kept_->ctx.get() : nullptr;
    }
    SMBCCTX* get() const { return ctx_; }
    SmbResult done(SmbResult r) const {
        if (r.server && client_.keep_)
            client_.kept_.reset();
        return r;
    }
    static SmbResult noContext() {
        return serverFailure(failure(errno, "SMB クライアントを初期化できません"));
    }

private:
    // First, so that a context of the call's own is freed before the next call may start.
    std::unique_lock<std::recursive_mutex> hold_{smbCalls()};
    const SmbClient& client_;
    Context own_;
    SMBCCTX* ctx_ = nullptr;
};

SmbClient::SmbClient(std::optional<Credentials> credentials, std::chrono::milliseconds timeout,
                     bool keepConnection)
    : credentials_(std::move(credentials)), timeout_(timeout), keep_(keepConnection) {}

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
    Use use(*this);
    if (!use.get())
        return Use::noContext();
    return use.done(ensureFolder(use.get(), where));
}

SmbResult SmbClient::deliver(const std::string& localPath, const SaveLocation& where,
                             const std::string& name, const std::atomic<bool>* cancel,
                             const fileops::ByteSink& sink) const {
    return upload(localPath, where, name, cancel, 999, sink);
}

SmbResult SmbClient::deliverExact(const std::string& localPath, const SaveLocation& where,
                                  const std::string& name) const {
    return upload(localPath, where, name, nullptr, 1, {});
}

SmbResult SmbClient::upload(const std::string& localPath, const SaveLocation& where,
                            const std::string& name, const std::atomic<bool>* cancel, int names,
                            const fileops::ByteSink& sink) const {
    const int in = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return failure(errno, localPath);
    struct stat local {};
    ::fstat(in, &local);
    Use use(*this);
    if (!use.get()) {
        ::close(in);
        return Use::noContext();
    }
    SMBCCTX* c = use.get();
    if (SmbResult folder = ensureFolder(c, where); !folder) {
        ::close(in);
        return use.done(folder);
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
        return use.done(r);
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
        result = writeAll(c, out, buffer.data(), static_cast<std::size_t>(n), partShown);
        if (!result)
            break;
        if (sink)
            sink(reinterpret_cast<const unsigned char*>(buffer.data()),
                 static_cast<std::size_t>(n));
    }
    ::close(in);
    result = closeChecked(c, out, part, partShown, static_cast<std::uint64_t>(local.st_size),
                          std::move(result));
    if (!result) {
        // Best effort: a server that went away keeps the part file until the next attempt
        // writes it again from the start.
        smbc_getFunctionUnlink(c)(c, part.c_str());
        return use.done(result);
    }
    if (names == 1) {
        SmbResult moved = moveOnto(c, where, part, partName(name), name, false);
        if (!moved)
            smbc_getFunctionUnlink(c)(c, part.c_str());
        return use.done(moved);
    }
    SMBCFILE* from = smbc_getFunctionOpen(c)(c, part.c_str(), O_RDONLY, 0);
    const int openErr = from ? EEXIST : errno;
    SmbResult placed = failure(openErr, from ? where.urlOf(name) : partShown);
    placed.server = !from && serverError(openErr);
    for (int n = 1; from && n <= names; ++n) {
        placed = fillTaken(c, where, from, numbered(name, n),
                           static_cast<std::uint64_t>(local.st_size), cancel);
        if (placed || placed.err != EEXIST)
            break;
    }
    if (from)
        smbc_getFunctionClose(c)(c, from);
    // Copied or not, the part goes (a server that went away keeps it until the next attempt
    // writes it again).
    smbc_getFunctionUnlink(c)(c, part.c_str());
    return use.done(placed);
}

SmbResult SmbClient::rename(const SaveLocation& where, const std::string& from,
                            const std::string& to) const {
    Use use(*this);
    if (!use.get())
        return Use::noContext();
    return use.done(moveOnto(use.get(), where, where.smbUrlOf(from), from, to));
}

SmbResult SmbClient::list(const SaveLocation& where, std::vector<SmbEntry>& out) const {
    Use use(*this);
    if (!use.get())
        return Use::noContext();
    SMBCCTX* c = use.get();
    SMBCFILE* dir = smbc_getFunctionOpendir(c)(c, where.smbUrl().c_str());
    if (!dir) {
        const int e = errno;
        SmbResult r = failure(e, where.url());
        r.server = serverError(e);
        return use.done(r);
    }
    // One listing brings each file's size and time: no request per file.
    auto readdirplus = smbc_getFunctionReaddirPlus(c);
    while (const libsmb_file_info* f = readdirplus(c, dir)) {
        if (!f->name || f->name[0] == '.' || (f->attrs & kDirectoryAttribute) != 0)
            continue;
        out.push_back({f->name, f->size, static_cast<std::int64_t>(f->mtime_ts.tv_sec)});
    }
    smbc_getFunctionClosedir(c)(c, dir);
    return {};
}

SmbResult SmbClient::read(const SaveLocation& where, const std::string& name, std::size_t maxBytes,
                          std::string& out) const {
    Use use(*this);
    if (!use.get())
        return Use::noContext();
    SMBCCTX* c = use.get();
    SMBCFILE* in = smbc_getFunctionOpen(c)(c, where.smbUrlOf(name).c_str(), O_RDONLY, 0);
    if (!in) {
        const int e = errno;
        SmbResult r = failure(e, where.urlOf(name));
        r.server = serverError(e);
        return use.done(r);
    }
    // A read that brings less than it asked for has met the end: one request for a small file.
    constexpr std::size_t kFirst = 64 * 1024;
    std::size_t got = 0;
    SmbResult result;
    while (got < maxBytes) {
        const std::size_t ask = std::min(maxBytes - got, std::max(kFirst, got));
        out.resize(got + ask);
        const ssize_t n = smbc_getFunctionRead(c)(c, in, out.data() + got, ask);
        if (n < 0) {
            result = failure(errno, where.urlOf(name));
            result.server = serverError(result.err);
            break;
        }
        got += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < ask)
            break;
    }
    smbc_getFunctionClose(c)(c, in);
    out.resize(result ? got : 0);
    return use.done(result);
}

SmbResult SmbClient::readAt(const SaveLocation& where, const std::string& name,
                            std::uint64_t offset, std::size_t length, std::string& out,
                            std::uint64_t& size) const {
    out.clear();
    Use use(*this);
    if (!use.get())
        return Use::noContext();
    SMBCCTX* c = use.get();
    SMBCFILE* in = smbc_getFunctionOpen(c)(c, where.smbUrlOf(name).c_str(), O_RDONLY, 0);
    if (!in) {
        const int e = errno;
        SmbResult r = failure(e, where.urlOf(name));
        r.server = serverError(e);
        return use.done(r);
    }
    SmbResult result;
    struct stat st {};
    if (smbc_getFunctionFstat(c)(c, in, &st) != 0) {
        result = failure(errno, where.urlOf(name));
    } else {
        size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
        const std::uint64_t want =
            offset < size ? std::min<std::uint64_t>(length, size - offset) : 0;
        if (want > 0 &&
            smbc_getFunctionLseek(c)(c, in, static_cast<off_t>(offset), SEEK_SET) == (off_t)-1)
            result = failure(errno, where.urlOf(name));
        out.resize(want);
        std::size_t got = 0;
        while (result && got < want) {
            const ssize_t n = smbc_getFunctionRead(c)(c, in, out.data() + got, want - got);
            if (n < 0)
                result = failure(errno, where.urlOf(name));
            if (n <= 0)
                break; // shorter since the size was read
            got += static_cast<std::size_t>(n);
        }
        out.resize(result ? got : 0);
    }
    if (!result)
        result.server = serverError(result.err);
    smbc_getFunctionClose(c)(c, in);
    return use.done(result);
}

SmbResult SmbClient::remove(const SaveLocation& where, const std::string& name) const {
    Use use(*this);
    if (!use.get())
        return Use::noContext();
    SMBCCTX* c = use.get();
    if (smbc_getFunctionUnlink(c)(c, where.smbUrlOf(name).c_str()) != 0) {
        const int e = errno;
        SmbResult r = failure(e, where.urlOf(name));
        r.server = serverError(e);
        return use.done(r);
    }
    return {};
}

SmbResult SmbClient::replace(const SaveLocation& where, const std::string& name,
                             const std::string& bytes) const {
    Use use(*this);
    if (!use.get())
        return Use::noContext();
    SMBCCTX* c = use.get();
    const std::string partShown = where.urlOf(partName(name));
    const std::string part = where.smbUrlOf(partName(name));
    SMBCFILE* out = smbc_getFunctionOpen(c)(c, part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!out) {
        const int e = errno;
        SmbResult r = failure(e, partShown);
        r.server = serverError(e);
        return use.done(r);
    }
    SmbResult result = writeAll(c, out, bytes.data(), bytes.size(), partShown);
    result = closeChecked(c, out, part, partShown, bytes.size(), std::move(result));
    if (!result) {
        smbc_getFunctionUnlink(c)(c, part.c_str());
        return use.done(result);
    }
    const std::string target = where.smbUrlOf(name);
    if (smbc_getFunctionRename(c)(c, part.c_str(), c, target.c_str()) != 0) {
        result = failure(errno, where.urlOf(name));
        result.server = serverError(result.err);
        // The old file may be gone already (deleted for the rename): then the part is the only
        // copy left, and stays.
        struct stat st {};
        if (smbc_getFunctionStat(c)(c, target.c_str(), &st) == 0)
            smbc_getFunctionUnlink(c)(c, part.c_str());
        return use.done(result);
    }
    result.name = name;
    return use.done(result);
}

struct SmbHold::State {
    Context ctx;
    SMBCFILE* file = nullptr;
    std::string url;
};

SmbHold::SmbHold(std::unique_ptr<State> state) : state_(std::move(state)) {}

SmbHold::~SmbHold() {
    const std::lock_guard<std::recursive_mutex> hold(smbCalls());
    SMBCCTX* c = state_->ctx.get();
    smbc_getFunctionClose(c)(c, state_->file);
    // Another client that opened it since holds it now, and the removal fails for its sharing.
    smbc_getFunctionUnlink(c)(c, state_->url.c_str());
}

bool SmbHold::held() const {
    const std::lock_guard<std::recursive_mutex> hold(smbCalls());
    SMBCCTX* c = state_->ctx.get();
    struct stat st {};
    return smbc_getFunctionFstat(c)(c, state_->file, &st) == 0;
}

SmbResult SmbClient::hold(const SaveLocation& where, const std::string& name,
                          std::unique_ptr<SmbHold>& out) const {
    const std::lock_guard<std::recursive_mutex> calls(smbCalls());
    auto state = std::make_unique<SmbHold::State>();
    state->ctx = openContext(credentials_ ? &*credentials_ : nullptr, timeout_);
    SMBCCTX* c = state->ctx.get();
    if (!c)
        return Use::noContext();
    // Only this context's opens share nothing: the client's other calls share as always.
    smbc_setOptionOpenShareMode(c, SMBC_SHAREMODE_DENY_ALL);
    state->url = where.smbUrlOf(name);
    state->file = smbc_getFunctionOpen(c)(c, state->url.c_str(), O_RDWR | O_CREAT, 0644);
    if (!state->file) {
        const int e = errno;
        SmbResult r = failure(e, where.urlOf(name));
        r.server = serverError(e);
        return r;
    }
    out = std::make_unique<SmbHold>(std::move(state));
    return {};
}

} // namespace telq::delivery
