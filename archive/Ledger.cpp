/*
 * Keeps a ledger of signed JSON lines in one file per day, and copies it to a shared folder where
 * it can be read back. LedgerWriter::open loads or makes the key and sees that the last line is
 * signed with it; after that append may be called. Both take the lock file in the lines folder,
 * look for the last line on disk and link the new line to it by number and SHA-256 digest, so no
 * end position is kept in memory and several processes can write in turn. publishLedger copies day
 * files whose size differs, and readLedger parses them and lists bad lines beside the good ones.
 */
#include "archive/Ledger.h"

#include "core/FileMode.h"
#include "core/FileOps.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace telq::archive {

namespace {

// Thread-safe: the first caller runs sodium_init, the others wait for it. Without it libsodium's
// random numbers are not known to be ready.
bool sodiumReady() {
    // sodium_init gives 0 the first time and 1 when the library was already started, so only a
    // negative result is a failure. The result is kept for the life of the process and a failure
    // is not tried again.
    static const bool ready = ::sodium_init() >= 0;
    return ready;
}

// Bounds the local key file and the read of the published public key. The secret key is 64 bytes,
// which is 88 base64 characters, so a real key file is far below this.
constexpr std::size_t kKeyFileMax = 4096;
// A day file of a busy recorder is a few MB; anything far beyond is no ledger of ours.
constexpr std::uint64_t kDayFileMax = 64ull << 20;
// Nesting deeper than this is no event of ours, however valid its JSON.
constexpr std::size_t kMaxDepth = 32;

// The signature is attached and cut off as raw text, not through the JSON library. makeLedgerLine,
// sigMemberAt and parseLedgerLine therefore depend on these exact bytes, without any space.
constexpr std::string_view kSigMember = ",\"sig\":\"";
// The names the ledger sets itself. An event that brings one of them among its own fields is
// refused, as it would overwrite the ledger's value.
constexpr std::array<std::string_view, 6> kCommonNames = {"seq", "prev",  "time",
                                                          "pc",  "event", "sig"};

// Gives padded base64 on one line: 32 bytes become 44 characters, 64 bytes become 88.
std::string toBase64(const unsigned char* data, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    ::sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length libsodium reports counts the closing NUL, so the string is cut back to
    // the text itself.
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Exactly `size` bytes from canonical base64 text (padding as written by toBase64, nothing else).
bool fromBase64(std::string_view text, unsigned char* out, std::size_t size) {
    // The length is compared before anything is decoded. The -1 takes off the NUL that the macro
    // counts: for 64 bytes it gives 89, and the text must have 88 characters.
    if (!sodiumReady() ||
        text.size() != sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL) - 1)
        return false;
    std::size_t written = 0;
    const char* end = nullptr;
    if (::sodium_base642bin(out, size, text.data(), text.size(), nullptr, &written, &end,
                            sodium_base64_VARIANT_ORIGINAL) != 0 ||
        written != size || end != text.data() + text.size())
        return false;
    // Unused low bits of the last character must be zero: one signature, one text.
    return toBase64(out, size) == text;
}

// A coarse filter for sigMemberAt, which accepts '=' at any place; fromBase64 does the exact
// check. What matters is that neither a quote nor a backslash passes.
bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

std::string errnoText(int err) {
    return std::strerror(err);
}

// Makes `path` and the folders above it that are missing, each made 0700 whatever the umask.
int makeFolders(const std::string& path) {
    // An empty path counts as present, which ends the recursion. For "/a/b/c" with only "/a"
    // there, the calls go up to "/a" and then make "/a/b" and "/a/b/c" on the way back.
    if (path.empty())
        return 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    // Only a missing folder is made; any other failure, such as a denied permission, is handed to
    // the caller.
    if (errno != ENOENT)
        return errno;
    const std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0)
        if (const int err = makeFolders(path.substr(0, slash)))
            return err;
    // EEXIST means another process made the folder after the stat above. That counts as success,
    // and the mode it was given is left alone.
    if (::mkdir(path.c_str(), 0700) != 0)
        return errno == EEXIST ? 0 : errno;
    ::chmod(path.c_str(), 0700);
    return 0;
}

// Flushes the folder's own entries, so that the name of a file just made or renamed outlives a
// power failure. It is a best effort: a failure is not reported.
void syncFolder(const std::string& path) {
    if (const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".", so the result can always be opened
// as a folder.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// write may take fewer bytes than it was offered, so the loop goes on from where it stopped and
// tries again after a signal. After an error part of the bytes may be in the file; undoing that is
// up to the caller.
int writeAll(int fd, std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR)
            return errno;
        if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Up to `max` bytes of the plain file at `path`; ENOENT when it is not there, EFBIG beyond `max`.
int readSmallFile(const std::string& path, std::size_t max, std::string& out) {
    const int fd = openPlainFile(path);
    if (fd < 0)
        return errno;
    out.clear();
    char buf[4096];
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        // Checked after each block, so `out` can run past `max` by at most one buffer before the
        // loop stops. On any error `out` holds only a part and must not be used.
        if (out.size() > max) {
            err = EFBIG;
            break;
        }
    }
    ::close(fd);
    return err;
}

// "YYYY-MM-DD.jsonl" with a date that is one.
bool isDayFileName(std::string_view name) {
    // The length is tested first, which keeps the fixed positions below within the name. As the
    // numbers are padded with zeros, sorting such names as text sorts them by date, and the rest
    // of the code relies on that.
    if (name.size() != 16 || name.substr(10) != ".jsonl" || name[4] != '-' || name[7] != '-')
        return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (name[i] < '0' || name[i] > '9')
            return false;
    const int month = (name[5] - '0') * 10 + (name[6] - '0');
    const int day = (name[8] - '0') * 10 + (name[9] - '0');
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// The format must stay in step with isDayFileName: a file named otherwise would not be found again
// when the end of the ledger is looked for.
std::string dayFileName(const std::tm& local) {
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d.jsonl", &local);
    return buf;
}

// The milliseconds are fixed at 000 because a tm holds whole seconds.
std::string isoTime(const std::tm& local) {
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000", &local);
    // The offset comes in seconds east of UTC. 19800 becomes 330 minutes and "+05:30"; -12600
    // becomes -210, whose sign is printed apart from the digits, giving "-03:30".
    const long offset = local.tm_gmtoff / 60;
    const long a = offset < 0 ? -offset : offset;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 60, a % 60);
    return std::string(buf) + zone;
}

bool isCommonName(std::string_view name) {
    return std::find(kCommonNames.begin(), kCommonNames.end(), name) != kCommonNames.end();
}

// Where the `,"sig":"…"` member starts when the text ends with it; npos otherwise. A `,"` can
// only stand between members: inside a string a quote is escaped.
std::size_t sigMemberAt(std::string_view text) {
    // The shortest text that could match is the member's start plus the closing quote and brace.
    // This also keeps the subtractions below from wrapping.
    if (text.size() < kSigMember.size() + 2 || text.substr(text.size() - 2) != "\"}")
        return std::string_view::npos;
    const std::size_t at = text.rfind(kSigMember);
    if (at == std::string_view::npos)
        return at;
    // Everything from here to the closing quote must be base64 characters, which proves that no
    // other member follows. In `,"sig":"AB","x":"y"}` the quote after AB ends the test with npos.
    const std::size_t from = at + kSigMember.size();
    for (std::size_t i = from; i < text.size() - 2; ++i)
        if (!isBase64Char(text[i]))
            return std::string_view::npos;
    return at;
}

// The day files of a local ledger folder, oldest first.
int listDayFiles(const std::string& dir, std::vector<std::string>& out) {
    // A missing folder comes back as ENOENT, which publishLedger takes for a ledger that has no
    // lines yet. Other names in the folder, such as the lock file, are passed over.
    out.clear();
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return errno;
    while (dirent* e = ::readdir(d))
        if (isDayFileName(e->d_name))
            out.emplace_back(e->d_name);
    ::closedir(d);
    // readdir gives names in no set order, and both findEnd and publishLedger need them by date.
    std::sort(out.begin(), out.end());
    return 0;
}

// The ledger's lock, held while it lives. Each holder opens the lock file itself: flock belongs
// to the open file, so two threads of one process exclude each other as two processes do.
class LedgerLock {
public:
    // `operation` is LOCK_EX for writers and LOCK_SH for publishLedger's reading. Without LOCK_NB
    // the call waits as long as it takes. A constructor cannot return a failure, so each user must
    // ask error() before touching the day files.
    LedgerLock(const std::string& dir, int operation) {
        // Only the flock on the open file counts, not that the file exists, so it stays in the
        // folder afterwards. O_CLOEXEC keeps a started program from inheriting the descriptor and
        // holding the lock on.
        fd_ = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            err_ = errno;
            return;
        }
        // A signal can interrupt the wait; only then is it tried again.
        while (::flock(fd_, operation) != 0) {
            if (errno != EINTR) {
                err_ = errno;
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    // Closing the descriptor lets go of the flock, so there is no separate unlock.
    ~LedgerLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor twice and let go of the lock while the other object
    // still counts on it.
    LedgerLock(const LedgerLock&) = delete;
    LedgerLock& operator=(const LedgerLock&) = delete;
    int error() const { return err_; }

private:
    int fd_ = -1;
    int err_ = 0;
};

// Where the ledger ends: its last line and the day file it is in.
struct LedgerEnd {
    // Empty when no day file holds a line.
    std::optional<LedgerLine> last;
    // Kept apart from `last` because the newest file can be empty, for instance after its only
    // line was cut off. The next line still must not go into an older file. Empty when there are
    // no day files.
    std::string newestFile; // the newest day file there is, with lines or not
};

// Reads the end of one day file; a torn last line (no "\n" after it, or no ledger line), which
// only a crash while it was written leaves, is cut off. The last line, or nullopt when the file
// holds none; false with `error`.
bool lastLineOf(const std::string& path, std::optional<LedgerLine>& last, std::string& error) {
    // The caller must hold the exclusive lock: otherwise the line another writer is in the middle
    // of would look torn and be cut off. The file is opened for writing for the sake of that cut.
    last.reset();
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = path + ": " + errnoText(errno);
        return false;
    }
    // Closes the descriptor as well as setting the error, so whoever gets false from it, or from
    // the two helpers below, must return without using or closing fd again.
    auto failed = [&](const std::string& why) {
        error = path + ": " + why;
        ::close(fd);
        return false;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return failed("not a plain file");
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::string tail; // the bytes from `tailAt` to `size`
    std::uint64_t tailAt = size;
    // Reads blocks before the tail until `enough` or the file's start: a line is a few hundred
    // bytes, so the first block is small and the next ones larger.
    std::uint64_t blockSize = 4096;
    // Grows `tail` towards the start of the file with blocks of 4096, 8192 and so on up to 1 MiB.
    // In a file of 10000 bytes the first block covers 5904 to 10000, and the second is limited to
    // the 5904 bytes left. True with `enough` unmet means that the tail now starts at 0.
    auto readBack = [&](auto enough) {
        while (!enough() && tailAt > 0) {
            const std::uint64_t block = std::min<std::uint64_t>(blockSize, tailAt);
            blockSize = std::min<std::uint64_t>(blockSize * 2, 1 << 20);
            std::string more(static_cast<std::size_t>(block), '\0');
            const ssize_t n =
                ::pread(fd, more.data(), more.size(), static_cast<off_t>(tailAt - block));
            // The lock keeps other ledger writers away, so the file should not shrink between
            // fstat and here; fewer bytes than asked for are treated as a failure.
            if (n != static_cast<ssize_t>(block))
                return failed(n < 0 ? errnoText(errno) : std::string("read short"));
            tailAt -= block;
            tail.insert(0, more);
            if (tail.size() > kDayFileMax)
                return failed("a line longer than " + std::to_string(kDayFileMax) + " bytes");
        }
        return true;
    };
    // Flushes the shorter length before a new line can follow, then trims `tail` so that it again
    // ends at `size`. `newSize` must not lie before `tailAt`, or the subtraction would wrap.
    auto cutTo = [&](std::uint64_t newSize) {
        if (::ftruncate(fd, static_cast<off_t>(newSize)) != 0 || ::fdatasync(fd) != 0)
            return failed(errnoText(errno));
        tail.resize(static_cast<std::size_t>(newSize - tailAt));
        size = newSize;
        return true;
    };
    // At most one line is cut in a file. An interrupted write explains one damaged end; a second
    // one points to other damage, and those bytes are kept and reported instead of deleted.
    bool cut = false;
    // When a cut leaves nothing, the loop ends with `last` empty. That is a success, and findEnd
    // goes on to the file before.
    while (size > 0) {
        if (!readBack([&] { return tail.find('\n') != std::string::npos; }))
            return false;
        if (tail.back() != '\n') {
            // With "A\nB\npart" the last newline is at 3, so the file is cut to 4 bytes. If there
            // is no newline, readBack has reached the file's start, `tailAt` is 0, and the whole
            // file goes.
            const std::size_t nl = tail.rfind('\n');
            // When cutTo fails it has already set the error and closed the file, hence the plain
            // false in that case.
            if (cut || !cutTo(nl == std::string::npos ? tailAt : tailAt + nl + 1))
                return cut ? failed("torn twice") : false;
            cut = true;
            continue;
        }
        // Looks for the newline that ends the line before the last, stepping over the final one.
        // In "A\nB\n" the search starts at 2 and finds 1, so the last line starts at 2.
        auto before = [&] {
            return tail.size() >= 2 ? tail.rfind('\n', tail.size() - 2) : std::string::npos;
        };
        if (!readBack([&] { return before() != std::string::npos; }))
            return false;
        // No earlier newline after readBack means that the tail starts at the beginning of the
        // file, and so does its only line.
        const std::size_t from = before() == std::string::npos ? 0 : before() + 1;
        std::string why;
        if (auto line =
                parseLedgerLine(std::string_view(tail).substr(from, tail.size() - 1 - from), why)) {
            last = std::move(line);
            break;
        }
        if (cut)
            return failed("the line before a torn one is no ledger line either (" + why + ")");
        // The whole last line goes, with its newline, and the loop then looks at the line before
        // it.
        if (!cutTo(tailAt + from))
            return false;
        cut = true;
    }
    ::close(fd);
    return true;
}

// Must be called under the exclusive lock, since lastLineOf may shorten files. It goes from the
// newest day back to the first file that holds a line. True with `end.last` empty means a ledger
// without lines.
bool findEnd(const std::string& dir, LedgerEnd& end, std::string& error) {
    std::vector<std::string> days;
    if (const int err = listDayFiles(dir, days)) {
        error = dir + ": " + errnoText(err);
        return false;
    }
    end = {};
    if (!days.empty())
        end.newestFile = days.back();
    for (auto it = days.rbegin(); it != days.rend(); ++it) {
        if (!lastLineOf(dir + "/" + *it, end.last, error))
            return false;
        if (end.last)
            return true;
    }
    return true;
}

// Writes one line at the end of `file` and flushes it; on a failure the file is as it was.
bool appendLine(const std::string& dir, const std::string& file, const std::string& line,
                std::string& error) {
    const std::string path = dir + "/" + file;
    bool created = true;
    // O_EXCL tells whether this call made the file. Only a new file gets filemode::apply and needs
    // the folder flushed; an existing one is opened by the second call and keeps its mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        filemode::apply(fd);
    } else if (errno == EEXIST) {
        created = false;
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) {
        error = path + ": " + errnoText(errno);
        return false;
    }
    // The size before the write is what a failed append goes back to. The caller's lock keeps it
    // valid until then.
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0;
    int err = writeAll(fd, line + "\n");
    // Success is reported only once the line has been flushed, because the next line will carry
    // its digest.
    if (!err && ::fdatasync(fd) != 0)
        err = errno;
    if (err) {
        // Without a known size `st` would still hold 0, and the truncation would empty the whole
        // day file.
        if (sized)
            ::ftruncate(fd, st.st_size);
        ::close(fd);
        error = path + ": " + errnoText(err);
        return false;
    }
    ::close(fd);
    if (created)
        syncFolder(dir);
    return true;
}

// A name that stays in its folder and can stand in a line (UTF-8).
bool validPcName(const std::string& pc) {
    // The name becomes a file name, "<pc>.pub", in publishLedger, so "..", "a/b" and the like are
    // refused.
    if (pc.empty() || pc == "." || pc == ".." || pc.find('/') != std::string::npos ||
        pc.find('\0') != std::string::npos)
        return false;
    // dump throws on text that is not valid UTF-8. Finding that here saves every later line from
    // failing on the same name.
    try {
        (void)nlohmann::json(pc).dump();
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return true;
}

} // namespace

// --- Keys ---

LedgerKey LedgerKey::generate() {
    // There is no way to return a failure here, and a key made without working random numbers
    // could be guessed, so the process ends. loadOrCreate tests sodiumReady beforehand and reports
    // an error instead.
    if (!sodiumReady()) {
        std::fputs("libsodium cannot start: no random numbers\n", stderr);
        std::abort();
    }
    LedgerKey key;
    unsigned char pub[crypto_sign_PUBLICKEYBYTES];
    ::crypto_sign_keypair(pub, key.secret_.data());
    key.public_ = toBase64(pub, sizeof pub);
    return key;
}

// The file holds the 64 bytes of the secret key as one line of base64. The public key is not read
// from a file of its own but worked out from the seed within the secret key.
std::optional<LedgerKey> LedgerKey::load(const std::string& path, std::string& error) {
    if (!sodiumReady()) {
        error = "libsodium cannot start";
        return std::nullopt;
    }
    std::string text;
    if (const int err = readSmallFile(path, kKeyFileMax, text)) {
        error = path + ": " + (err == EFBIG ? std::string("no key (too large)") : errnoText(err));
        return std::nullopt;
    }
    // fromBase64 wants the exact length, so the newline loadOrCreate writes, or line ends an
    // editor left, must go first.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    LedgerKey key;
    unsigned char pub[crypto_sign_PUBLICKEYBYTES];
    unsigned char seed[crypto_sign_SEEDBYTES];
    // The secret key computed anew from the seed, to be compared with the one read.
    std::array<unsigned char, 64> again{};
    bool ok = fromBase64(text, key.secret_.data(), key.secret_.size());
    // The secret key holds its seed and its public key: both must agree.
    ok = ok && ::crypto_sign_ed25519_sk_to_seed(seed, key.secret_.data()) == 0 &&
         ::crypto_sign_seed_keypair(pub, again.data(), seed) == 0 &&
         ::sodium_memcmp(again.data(), key.secret_.data(), again.size()) == 0;
    ::sodium_memzero(seed, sizeof seed);
    ::sodium_memzero(again.data(), again.size());
    ::sodium_memzero(text.data(), text.size());
    // Reached only after the buffers above are wiped, on success and failure alike. `pub` is
    // filled only when the checks got as far as rebuilding the pair, so it must not be read before
    // this test.
    if (!ok) {
        error = path + ": not a ledger key";
        return std::nullopt;
    }
    key.public_ = toBase64(pub, sizeof pub);
    return key;
}

std::optional<LedgerKey> LedgerKey::loadOrCreate(const std::string& path, std::string& error) {
    if (!sodiumReady()) {
        error = "libsodium cannot start";
        return std::nullopt;
    }
    {
        // lstat, not stat, so a symbolic link whose target is missing still counts as present.
        // Errors other than ENOENT also go to load, which reports them; only a path known to be
        // free leads to a new key.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
            return load(path, error); // there: it is the key, or an error, never replaced
    }
    const std::string dir = folderOf(path);
    if (const int err = makeFolders(dir)) {
        error = dir + ": " + errnoText(err);
        return std::nullopt;
    }
    LedgerKey key = generate();
    std::string text = toBase64(key.secret_.data(), key.secret_.size()) + "\n";
    // The temporary file lies in the same folder because a rename cannot cross file systems. For a
    // path without a slash, find_last_of gives npos, npos + 1 is 0, and the whole path is the
    // name.
    std::string temp = dir + "/." + path.substr(path.find_last_of('/') + 1) + ".new-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    // From here `err` keeps the first failure and each later step runs only while it is 0, so the
    // clean-up below is shared by all of them.
    int err = fd < 0 ? errno : 0;
    if (!err && ::fchmod(fd, 0600) != 0)
        err = errno;
    if (!err)
        err = writeAll(fd, text);
    // The bytes are flushed before the rename. Otherwise a crash could leave the final name on an
    // empty file, which would then be refused as no key.
    if (!err && ::fsync(fd) != 0)
        err = errno;
    // The descriptor is closed even after a failure, but a failure of close does not hide an
    // earlier one.
    if (fd >= 0 && ::close(fd) != 0 && !err)
        err = errno;
    ::sodium_memzero(text.data(), text.size());
    // Never onto a key another process made meanwhile: then that one is the key.
    if (!err)
        err = fileops::renameNoReplace(temp, path);
    // After a successful rename the temporary name is gone, so it is removed only on failure, and
    // only if it was made at all.
    if (fd >= 0 && err)
        ::unlink(temp.c_str());
    // Another process won the race. Its key is loaded and the one made here is dropped, so both
    // sign with the same key.
    if (err == EEXIST)
        return load(path, error);
    if (err) {
        error = path + ": " + errnoText(err);
        return std::nullopt;
    }
    syncFolder(dir);
    return key;
}

// Gives 64 bytes as 88 characters of base64. It does not test sodiumReady itself: generate and
// load have done so before they give out a key.
std::string LedgerKey::sign(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    ::crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), secret_.data());
    return toBase64(sig, sizeof sig);
}

// A key or signature that is not canonical base64 of the right length gives false, just like a
// signature that does not match; the caller cannot tell them apart.
bool verifySignature(std::string_view publicKey, std::string_view message,
                     std::string_view signature) {
    unsigned char pub[crypto_sign_PUBLICKEYBYTES];
    unsigned char sig[crypto_sign_BYTES];
    if (!fromBase64(publicKey, pub, sizeof pub) || !fromBase64(signature, sig, sizeof sig))
        return false;
    return ::crypto_sign_verify_detached(sig,
                                         reinterpret_cast<const unsigned char*>(message.data()),
                                         message.size(), pub) == 0;
}

// Must stay the form parsePublicKeyFile takes. publishLedger also compares the published file with
// this text byte for byte, so a change here makes it write the file again.
std::string publicKeyFileText(std::string_view publicKey) {
    return "ed25519 " + std::string(publicKey) + "\n";
}

// Accepts exactly one line: the prefix, one space, the key and "\n". A file ending in "\r\n" is
// refused, as the carriage return would count as part of the key.
std::optional<std::string> parsePublicKeyFile(std::string_view text) {
    constexpr std::string_view kPrefix = "ed25519 ";
    if (text.size() < kPrefix.size() + 1 || text.substr(0, kPrefix.size()) != kPrefix ||
        text.back() != '\n')
        return std::nullopt;
    const std::string_view key = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
    // Decoded only to check it. As fromBase64 accepts just one spelling of a key, the returned
    // text can be compared directly with other keys.
    unsigned char pub[crypto_sign_PUBLICKEYBYTES];
    if (!fromBase64(key, pub, sizeof pub))
        return std::nullopt;
    return std::string(key);
}

namespace {

// `ok` is only ever set to false, so a caller can make several calls and test it once at the end.
// Text that is too short fails in the same way as a character that is no digit.
int digits(std::string_view s, std::size_t at, std::size_t n, bool& ok) {
    int v = 0;
    if (at + n > s.size()) {
        ok = false;
        return 0;
    }
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            ok = false;
            return 0;
        }
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Days from 1970-01-01 in the Gregorian calendar, with years counted from March so that a leap day
// comes last. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
// 135080 - 719468 is 0.
std::int64_t daysFromCivil(int y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division rounds towards zero, so years below 0 are shifted first to land in the era before.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The -3 is converted to unsigned and the sum wraps back into range: March gives 0 and January
    // 10. The first of March is thus day 0 and the first of January day 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return std::int64_t{era} * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

} // namespace

std::optional<std::int64_t> ledgerTimeMs(std::string_view t) {
    bool ok = true;
    const int y = digits(t, 0, 4, ok), mo = digits(t, 5, 2, ok), d = digits(t, 8, 2, ok);
    const int h = digits(t, 11, 2, ok), mi = digits(t, 14, 2, ok), s = digits(t, 17, 2, ok);
    // `ok` is tested first: it being true proves at least 19 characters, which makes the fixed
    // positions here valid.
    if (!ok || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != ' ') || t[13] != ':' ||
        t[16] != ':')
        return std::nullopt;
    std::size_t at = 19;
    int ms = 0;
    if (at < t.size() && t[at] == '.') {
        ++at;
        // The first digit counts hundreds of milliseconds: ".5" gives 500 and ".1239" gives 123,
        // because the scale has dropped to 0 by the fourth digit.
        int scale = 100;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            ms += (t[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
    }
    // Stays 0 for a time ending in Z or without any zone, so both are read as UTC.
    int offset = 0;
    if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        const int oh = digits(t, at + 1, 2, ok);
        // Takes "+05:30" as well as "+0530": the minutes start one place later when a colon is
        // there.
        const std::size_t m = at + 3 < t.size() && t[at + 3] == ':' ? at + 4 : at + 3;
        const int om = digits(t, m, 2, ok);
        if (!ok)
            return std::nullopt;
        offset = (oh * 60 + om) * (t[at] == '-' ? -1 : 1);
    } else if (at < t.size() && t[at] != 'Z') {
        return std::nullopt;
    }
    const std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // The offset is taken off to get UTC: 1970-01-01T05:30:00.250+05:30 has 330 minutes less 330,
    // which leaves 250 ms.
    return ((days * 24 + h) * 60 + mi - offset) * 60000 + std::int64_t{s} * 1000 + ms;
}

// The digest covers the line with its signature but without the newline, as 64 lower-case hex
// digits. It is what the next line carries as `prev`, so changing one line breaks the link from
// the line after it.
std::string lineDigest(std::string_view line) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    ::crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(line.data()), line.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    ::sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// --- Lines ---

std::string LedgerLine::signedText() const {
    // Undoes the last steps of makeLedgerLine on the text as it stands: `{"seq":1,"sig":"AB"}`
    // becomes `{"seq":1}`. Writing the parsed fields out again would not do, since nlohmann::json
    // sorts names and the signed bytes would differ.
    const std::size_t at = sigMemberAt(text);
    if (at == std::string::npos)
        return text;
    return text.substr(0, at) + "}";
}

bool LedgerLine::signedBy(std::string_view publicKey) const {
    // The first test matters because signedText returns the whole text when it finds no signature
    // at the end.
    return sigMemberAt(text) != std::string::npos && verifySignature(publicKey, signedText(), sig);
}

// Takes one line without its newline and keeps the text byte for byte, as the digest and the
// signature both depend on it. It checks the form only; signedBy checks the signature.
std::optional<LedgerLine> parseLedgerLine(std::string_view text, std::string& error) {
    // Duplicate names are refused: two readers must never take one line two ways.
    std::vector<std::vector<std::string>> names;
    // Returning false from the callback drops a value but does not stop the parser, so the reason
    // is kept here and looked at after the parse.
    std::string problem;
    auto check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (!problem.empty())
            return false;
        if (static_cast<std::size_t>(depth) > kMaxDepth) {
            problem = "nested too deep";
            return false;
        }
        // Each open object has its own list of names: `{"a":{"a":1}}` is accepted and
        // `{"a":1,"a":2}` is not.
        if (event == E::object_start) {
            names.emplace_back();
        } else if (event == E::object_end) {
            if (!names.empty())
                names.pop_back();
        } else if (event == E::key && !names.empty()) {
            auto& seen = names.back();
            const std::string& name = parsed.get_ref<const std::string&>();
            if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
                problem = "the field " + name + " twice";
                return false;
            }
            seen.push_back(name);
        }
        return true;
    };
    // The last argument turns exceptions off; text that is not JSON comes back as a discarded
    // value.
    nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), check, false);
    if (!problem.empty()) {
        error = problem;
        return std::nullopt;
    }
    if (j.is_discarded() || !j.is_object()) {
        error = "not a JSON object";
        return std::nullopt;
    }
    auto field = [&](const char* name) -> const nlohmann::json* {
        auto it = j.find(name);
        return it == j.end() ? nullptr : &*it;
    };
    const nlohmann::json* seq = field("seq");
    // Rules out negative numbers, fractions and strings. 0 is refused too, as the numbers start at
    // 1.
    if (!seq || !seq->is_number_unsigned() || seq->get<std::uint64_t>() == 0) {
        error = "no seq";
        return std::nullopt;
    }
    for (const char* name : {"prev", "time", "pc", "event", "sig"}) {
        const nlohmann::json* f = field(name);
        if (!f || !f->is_string()) {
            error = std::string("no ") + name;
            return std::nullopt;
        }
    }
    // The signature must be the last member in the raw text, because signedText cuts there.
    // Comparing the raw characters with the parsed value makes sure that both mean the same
    // member.
    const std::size_t at = sigMemberAt(text);
    const std::string& sig = j["sig"].get_ref<const std::string&>();
    if (at == std::string::npos ||
        text.substr(at + kSigMember.size(), text.size() - 2 - at - kSigMember.size()) != sig) {
        error = "sig is not the last field";
        return std::nullopt;
    }
    LedgerLine line;
    line.seq = seq->get<std::uint64_t>();
    line.prev = j["prev"].get<std::string>();
    line.time = j["time"].get<std::string>();
    line.pc = j["pc"].get<std::string>();
    line.event = j["event"].get<std::string>();
    line.sig = sig;
    line.text = std::string(text);
    // Moved out last, since `seq` and `sig` above still point into `j`.
    line.fields = std::move(j);
    return line;
}

// Builds the line without its newline. It throws std::invalid_argument for unfit `fields` and a
// JSON exception for text that is not UTF-8. Null `fields` means that the event has none of its
// own.
std::string makeLedgerLine(const LedgerKey& key, std::uint64_t seq, std::string_view prev,
                           std::string_view time, std::string_view pc, std::string_view event,
                           const nlohmann::json& fields) {
    if (!fields.is_object() && !fields.is_null())
        throw std::invalid_argument("a ledger event's fields must be a JSON object");
    // The ordered type writes members as they were added, so the common ones come first and `sig`
    // can be put at the end.
    nlohmann::ordered_json line;
    line["seq"] = seq;
    line["prev"] = prev;
    line["time"] = time;
    line["pc"] = pc;
    line["event"] = event;
    if (fields.is_object()) {
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            if (isCommonName(it.key()))
                throw std::invalid_argument("a ledger event may not have its own " + it.key());
            line[it.key()] = it.value();
        }
    }
    std::string text = line.dump();
    const std::string sig = key.sign(text);
    // The signature covers the text with its brace. The brace is then replaced by the `sig` member
    // and a new one: `{"seq":1}` becomes `{"seq":1,"sig":"…"}`, and signedText takes the same step
    // back.
    text.pop_back(); // the closing '}'
    text += kSigMember;
    text += sig;
    text += "\"}";
    return text;
}

// The ledger lies beside the ini file: "/a/b.ini" gives "/a/ledger", and a bare "b.ini" gives
// "./ledger".
LedgerPlaces ledgerPlacesForIni(const std::string& iniPath, const std::string& pc) {
    return {folderOf(iniPath) + "/ledger", pc};
}

// --- Writer ---

LedgerWriter::LedgerWriter(LedgerPlaces places) : places_(std::move(places)) {}

// Must succeed before append is used. `key_` is set as the very last step, so after a first open
// that failed append still refuses.
bool LedgerWriter::open(std::string& error) {
    if (!validPcName(places_.pc)) {
        error = "not a ledger name: " + places_.pc;
        return false;
    }
    std::optional<LedgerKey> key = LedgerKey::loadOrCreate(places_.keyPath(), error);
    if (!key)
        return false;
    // The folder has to exist before the lock is taken, because LedgerLock makes the lock file but
    // not the folder.
    if (const int err = makeFolders(places_.linesDir())) {
        error = places_.linesDir() + ": " + errnoText(err);
        return false;
    }
    // Held until the function returns, so that no other writer adds a line between finding the end
    // and writing the key line.
    LedgerLock lock(places_.linesDir(), LOCK_EX);
    if (lock.error()) {
        error = places_.linesDir() + "/lock: " + errnoText(lock.error());
        return false;
    }
    LedgerEnd end;
    if (!findEnd(places_.linesDir(), end, error))
        return false;
    // A ledger without lines, or one whose last line another key signed (its key file was lost
    // and made anew), names the key its next lines are signed with.
    if (!end.last || !end.last->signedBy(key->publicKey())) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        std::string file = dayFileName(local);
        // The names compare by date as text. Without day files `newestFile` is empty and today's
        // name stands.
        if (file < end.newestFile)
            file = end.newestFile;
        // A new ledger starts with number 1 and an empty `prev`. A changed key goes on with the
        // old numbers and links to the last line, although another key signed that one.
        const std::uint64_t seq = end.last ? end.last->seq + 1 : 1;
        const std::string prev = end.last ? lineDigest(end.last->text) : std::string();
        std::string line;
        try {
            line = makeLedgerLine(*key, seq, prev, isoTime(local), places_.pc, ledger_event::kKey,
                                  {{"public", key->publicKey()}});
        } catch (const nlohmann::json::exception& e) {
            error = std::string("the key line cannot be written: ") + e.what();
            return false;
        }
        if (!appendLine(places_.linesDir(), file, line, error))
            return false;
    }
    key_ = std::move(key);
    return true;
}

// Writes one event and returns it as parsed, or nullopt with `error`. `when` sets both the line's
// time and the day file it is meant for.
std::optional<LedgerLine> LedgerWriter::append(std::string_view event, const nlohmann::json& fields,
                                               std::string& error, std::time_t when) {
    if (!key_) {
        error = "the ledger is not open";
        return std::nullopt;
    }
    if (event.empty()) {
        error = "an event without a name";
        return std::nullopt;
    }
    // makeLedgerLine makes this check and the next one too, but by throwing std::invalid_argument,
    // which the catch below does not take. Testing here turns them into plain errors, before any
    // lock is taken.
    if (!fields.is_object() && !fields.is_null()) {
        error = "an event's fields must be a JSON object";
        return std::nullopt;
    }
    if (fields.is_object())
        for (auto it = fields.begin(); it != fields.end(); ++it)
            if (isCommonName(it.key())) {
                error = "an event may not have its own " + it.key();
                return std::nullopt;
            }
    const std::string dir = places_.linesDir();
    // Made again on each call, as the folder may have been removed since open.
    if (const int err = makeFolders(dir)) {
        error = dir + ": " + errnoText(err);
        return std::nullopt;
    }
    // One lock covers finding the end and writing after it. Without it two writers could read the
    // same last line and give out the same number twice.
    LedgerLock lock(dir, LOCK_EX);
    if (lock.error()) {
        error = dir + "/lock: " + errnoText(lock.error());
        return std::nullopt;
    }
    LedgerEnd end;
    if (!findEnd(dir, end, error))
        return std::nullopt;
    std::tm local{};
    ::localtime_r(&when, &local);
    // A clock set back never takes a line into a day file before the newest: read in the order of
    // their dates, the files keep the lines in the order of their numbers.
    std::string file = dayFileName(local);
    if (file < end.newestFile)
        file = end.newestFile;
    std::uint64_t seq = 1;
    std::string prev;
    if (end.last) {
        // One more would wrap to 0, a number parseLedgerLine refuses.
        if (end.last->seq == std::numeric_limits<std::uint64_t>::max()) {
            error = "the ledger has no numbers left";
            return std::nullopt;
        }
        seq = end.last->seq + 1;
        prev = lineDigest(end.last->text);
    }
    try {
        // In this case the key line takes number 1 and the event number 2, linked to it. If the
        // event then fails, the key line stays and the next append goes on from there.
        if (!end.last) {
            // The lines were taken away: the ledger starts again with its key.
            const std::string keyLine =
                makeLedgerLine(*key_, seq, prev, isoTime(local), places_.pc, ledger_event::kKey,
                               {{"public", key_->publicKey()}});
            if (!appendLine(dir, file, keyLine, error))
                return std::nullopt;
            prev = lineDigest(keyLine);
            ++seq;
        }
        const std::string text =
            makeLedgerLine(*key_, seq, prev, isoTime(local), places_.pc, event, fields);
        std::string why;
        // The line is read back before it is written. One that breaks the rules, such as fields
        // nested too deep, would otherwise reach the file and be cut off as torn by the next
        // append.
        std::optional<LedgerLine> line = parseLedgerLine(text, why);
        if (!line) {
            error = "the line made is no ledger line: " + why;
            return std::nullopt;
        }
        if (!appendLine(dir, file, text, error))
            return std::nullopt;
        return line;
    } catch (const nlohmann::json::exception& e) {
        // A text that is no UTF-8.
        error = std::string("an event's fields cannot be written: ") + e.what();
        return std::nullopt;
    }
}

// --- Save folder ---

bool publishLedger(const LedgerPlaces& places, Folder& ledgerFolder, Folder& keysFolder,
                   std::string& error, const std::string& sinceDay) {
    // Collects troubles that need not stop the rest, such as an unreadable key or a single day
    // file; only the first is kept and reported at the end. A destination folder that fails ends
    // the work at once.
    std::string firstError;
    auto fail = [&](const std::string& why) {
        if (firstError.empty())
            firstError = why;
    };
    // The public key first, so that whoever reads the lines can check them.
    std::string keyError;
    if (std::optional<LedgerKey> key = LedgerKey::load(places.keyPath(), keyError)) {
        const std::string name = places.pc + ".pub";
        const std::string want = publicKeyFileText(key->publicKey());
        std::string have, why;
        const ReadOutcome read = keysFolder.readOrMissing(name, kKeyFileMax, have, why);
        if (read == ReadOutcome::Failed) {
            error = keysFolder.key() + "/" + name + ": " + why;
            return false;
        }
        // Written only when missing or different, so an unchanged key costs one read per run and
        // no write.
        if ((read == ReadOutcome::Missing || have != want) &&
            !keysFolder.replace(name, want, why)) {
            error = keysFolder.key() + "/" + name + ": " + why;
            return false;
        }
    } else {
        fail(keyError); // the lines still go
    }

    std::vector<std::string> days;
    if (const int err = listDayFiles(places.linesDir(), days)) {
        // No lines folder yet means that there is nothing to copy; the result then depends only on
        // the key step.
        if (err == ENOENT) {
            error = firstError;
            return firstError.empty();
        }
        error = places.linesDir() + ": " + errnoText(err);
        return false;
    }
    std::vector<FolderEntry> there;
    std::string why;
    // A missing folder leaves `there` empty, so each day file counts as not yet copied.
    if (ledgerFolder.listOrMissing(there, why) == ReadOutcome::Failed) {
        error = ledgerFolder.key() + ": " + why;
        return false;
    }
    for (const std::string& day : days) {
        // The first ten characters are the date, compared as text. With "2024-03-02" the file of
        // that day is still copied and the one of 2024-03-01 is not. An empty `sinceDay` takes
        // all.
        if (!sinceDay.empty() && day.substr(0, 10) < sinceDay)
            continue;
        const std::string path = places.linesDir() + "/" + day;
        auto copy = std::find_if(there.begin(), there.end(),
                                 [&](const FolderEntry& e) { return e.name == day; });
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            continue; // gone since the listing
        // Equal size is taken for an up-to-date copy, without reading either file.
        if (copy != there.end() && copy->size == static_cast<std::uint64_t>(st.st_size))
            continue;
        std::string bytes;
        int err = 0;
        {
            // Read under the lock so that no line is half written or being cut off.
            LedgerLock lock(places.linesDir(), LOCK_SH);
            // The lock ends with this block, so writers do not have to wait while the bytes go to
            // what may be a slow share.
            err = lock.error() ? lock.error() : readSmallFile(path, kDayFileMax, bytes);
        }
        if (err == ENOENT)
            continue;
        if (err) {
            fail(path + ": " +
                 (err == EFBIG ? std::string("larger than a day file") : errnoText(err)));
            continue;
        }
        // Only whole lines: a torn end stays behind until the next append cuts it.
        const std::size_t whole = bytes.rfind('\n');
        // For "A\nB\npar" the last newline is at 3, so 4 bytes remain; without any newline nothing
        // does.
        bytes.resize(whole == std::string::npos ? 0 : whole + 1);
        // Compared again after the trimming: a file that differs from its copy only by a torn end
        // need not be sent.
        if (bytes.empty() || (copy != there.end() && copy->size == bytes.size()))
            continue;
        if (!ledgerFolder.replace(day, bytes, why)) {
            error = ledgerFolder.key() + "/" + day + ": " + why;
            return false;
        }
    }
    error = firstError;
    return firstError.empty();
}

// False means that the folder or a file in it could not be read; `out` may then hold the days
// before it. Faults in the content go to each day's `bad` instead. Signatures and the links
// between lines are not checked here.
bool readLedger(Folder& ledgerFolder, std::vector<LedgerDay>& out, std::string& error) {
    out.clear();
    std::vector<FolderEntry> entries;
    const ReadOutcome listed = ledgerFolder.listOrMissing(entries, error);
    if (listed == ReadOutcome::Failed)
        return false;
    if (listed == ReadOutcome::Missing)
        return true;
    std::vector<FolderEntry> days;
    for (FolderEntry& e : entries)
        if (isDayFileName(e.name))
            days.push_back(std::move(e));
    // By name is by date, which puts the lines of all days in the order they were written.
    std::sort(days.begin(), days.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    for (const FolderEntry& e : days) {
        LedgerDay day;
        day.file = e.name;
        const std::string tooLarge =
            e.name + ": larger than " + std::to_string(kDayFileMax) + " bytes, not read";
        // The listed size spares reading a huge file at all; the day still appears in `out`, with
        // the reason.
        if (e.size > kDayFileMax) {
            day.bad.push_back(tooLarge);
            out.push_back(std::move(day));
            continue;
        }
        std::string bytes, why;
        // One byte more than allowed is asked for, so a file that has grown since the listing
        // shows itself by filling it and is caught below.
        const ReadOutcome read = ledgerFolder.readOrMissing(
            e.name, static_cast<std::size_t>(kDayFileMax) + 1, bytes, why);
        if (read == ReadOutcome::Failed) {
            error = ledgerFolder.key() + "/" + e.name + ": " + why;
            return false;
        }
        if (read == ReadOutcome::Missing) {
            day.bad.push_back(e.name + ": gone while the ledger was read");
            out.push_back(std::move(day));
            continue;
        }
        if (bytes.size() > kDayFileMax) {
            day.bad.push_back(tooLarge);
            out.push_back(std::move(day));
            continue;
        }
        std::size_t from = 0;
        // `number` counts bad and empty lines too, so the place in a message is the real line
        // number in the file.
        for (std::size_t number = 1; from < bytes.size(); ++number) {
            const std::size_t nl = bytes.find('\n', from);
            const std::string_view text = std::string_view(bytes).substr(
                from, (nl == std::string::npos ? bytes.size() : nl) - from);
            const std::string where = e.name + ":" + std::to_string(number) + ": ";
            // A last piece without a newline is reported even if it would parse, since the writer
            // too treats such an end as torn.
            if (nl == std::string::npos) {
                day.bad.push_back(where + "no end of line (torn)");
            } else if (text.empty()) {
                day.bad.push_back(where + "an empty line");
            } else if (auto line = parseLedgerLine(text, why)) {
                day.lines.push_back(std::move(*line));
            } else {
                day.bad.push_back(where + why);
            }
            if (nl == std::string::npos)
                break;
            from = nl + 1;
        }
        out.push_back(std::move(day));
    }
    return true;
}

} // namespace telq::archive
