/*
 * Keeps the users in a list read from and written to a JSON file, checks passwords against stored
 * hashes, and creates files that only their owner can open. A log-in goes through verify, whose
 * costly hash PasswordChecks can run on its own thread. The store takes no lock of its own: a
 * process that loads, changes and saves holds a FileLock across all three, or another process's
 * change is lost. Saving passes through writePrivately, which swaps in a finished file.
 */
#include "web/Users.h"

#include "core/Encoding.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace telq::web {

namespace {

using Json = nlohmann::ordered_json;
constexpr int kUsersSchema = 1;

std::string errnoText(int err) {
    return std::strerror(err);
}

// A missing key gives an empty list, while an element that is not a string throws a
// Json::exception, which load turns into its message.
std::vector<std::string> stringList(const Json& j, const char* key) {
    std::vector<std::string> out;
    if (!j.contains(key))
        return out;
    for (const auto& v : j.at(key))
        out.push_back(v.get<std::string>());
    return out;
}

} // namespace

std::string_view roleName(Role role) {
    switch (role) {
    case Role::Admin:
        return "admin";
    case Role::Supervisor:
        return "supervisor";
    // Leaves the switch instead of returning, so a value outside the enum also gets the name of
    // the role with the least rights.
    case Role::Listener:
        break;
    }
    return "listener";
}

std::optional<Role> roleFromName(std::string_view name) {
    // Going through roleName keeps the spellings in one place. The match is exact, so "Admin" is
    // refused, and a new role must be added to this list or load rejects it.
    for (Role r : {Role::Listener, Role::Supervisor, Role::Admin})
        if (roleName(r) == name)
            return r;
    return std::nullopt;
}

bool sodiumReady() {
    // Initialised once, even when several threads arrive together. sodium_init gives 0 the first
    // time and 1 when already set up; a failure is remembered until the process ends.
    static const bool ready = ::sodium_init() >= 0;
    return ready;
}

// Each call draws a new salt, so hashing one password twice gives two different strings. Compare
// through passwordMatches, not with ==.
std::string hashPassword(std::string_view password) {
    if (!sodiumReady())
        return {};
    char out[crypto_pwhash_STRBYTES];
    if (::crypto_pwhash_str(out, password.data(), password.size(),
                            crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return {};
    return out;
}

bool passwordMatches(const std::string& hash, std::string_view password) {
    return sodiumReady() &&
           ::crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string checkUserName(std::string_view name) {
    if (name.empty() || name.size() > 64)
        return "a user name has 1 to 64 bytes";
    // The name ends up in the JSON file, and dump throws on text that is not valid UTF-8.
    if (!enc::isValidUtf8(name))
        return "a user name is UTF-8 text";
    // The bytes are taken as unsigned: as signed chars, those of a multi-byte character (0x80 and
    // up) would be negative and fail the blank test.
    for (unsigned char c : name)
        if (c <= ' ' || c == 0x7f || c == ',')
            return "a user name has no blanks, control characters or commas";
    return {};
}

std::string checkPassword(std::string_view password) {
    // Both bounds count bytes: 8 and 1024 pass, 7 and 1025 are refused.
    if (password.size() < 8)
        return "a password has at least 8 characters";
    if (password.size() > 1024)
        return "a password has at most 1024 bytes";
    return {};
}

std::string UserStore::load(const std::string& path) {
    users_.clear();
    std::error_code ec;
    // Only a file known to be absent counts as an empty store. When the test itself fails, the
    // open below is tried and ec explains a failure.
    if (!std::filesystem::exists(path, ec) && !ec)
        return {};
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return path + ": " + (ec ? ec.message() : errnoText(errno));
    std::stringstream text;
    text << in.rdbuf();
    try {
        const Json doc = Json::parse(text.str());
        // Only a higher schema is refused. A missing field or a wrong type makes at or get throw,
        // which the catch below reports.
        if (doc.at("schema").get<int>() > kUsersSchema)
            return path + ": written by a newer version";
        for (const auto& u : doc.at("users")) {
            User user;
            user.name = u.at("name").get<std::string>();
            const auto role = roleFromName(u.at("role").get<std::string>());
            if (!role)
                return path + ": " + user.name + ": unknown role";
            user.role = *role;
            user.passwordHash = u.at("password").get<std::string>();
            user.extensions = stringList(u, "extensions");
            user.pcs = stringList(u, "pcs");
            users_.push_back(std::move(user));
        }
    } catch (const Json::exception& e) {
        users_.clear();
        return path + ": not a users file (" + e.what() + ")";
    }
    return {};
}

std::string UserStore::save(const std::string& path) const {
    // Starts as an array so that an empty store is written as [] and not as null.
    Json list = Json::array();
    for (const User& u : users_) {
        Json j;
        j["name"] = u.name;
        j["role"] = roleName(u.role);
        j["password"] = u.passwordHash;
        j["extensions"] = u.extensions;
        j["pcs"] = u.pcs;
        list.push_back(std::move(j));
    }
    const Json doc = {{"schema", kUsersSchema}, {"users", std::move(list)}};
    if (const int err = writePrivately(path, doc.dump(2) + "\n"))
        return path + ": " + errnoText(err);
    return {};
}

// The pointer leads into users_, so add, remove or load may leave it dangling. Names are compared
// byte by byte.
const User* UserStore::find(std::string_view name) const {
    auto it =
        std::find_if(users_.begin(), users_.end(), [&](const User& u) { return u.name == name; });
    return it == users_.end() ? nullptr : &*it;
}

bool UserStore::add(User user) {
    if (find(user.name))
        return false;
    users_.push_back(std::move(user));
    return true;
}

bool UserStore::remove(std::string_view name) {
    const auto before = users_.size();
    std::erase_if(users_, [&](const User& u) { return u.name == name; });
    return users_.size() != before;
}

bool UserStore::setPasswordHash(std::string_view name, std::string hash) {
    for (User& u : users_)
        if (u.name == name) {
            u.passwordHash = std::move(hash);
            return true;
        }
    return false;
}

const User* UserStore::verify(std::string_view name, std::string_view password) const {
    const User* user = find(name);
    if (!user) {
        // The same work as for a real user: a hash made once, at the same cost.
        static const std::string decoy = hashPassword("decoy password of no user");
        passwordMatches(decoy, password);
        return nullptr;
    }
    return passwordMatches(user->passwordHash, password) ? user : nullptr;
}

// The thread starts in the initialiser list and uses the mutex, queue and flag at once, so thread_
// must stay the last member declared.
PasswordChecks::PasswordChecks(std::size_t capacity)
    : capacity_(capacity), thread_([this] { run(); }) {}

// The flag is set under the mutex so that run cannot miss it between testing its condition and
// going to sleep. Joining waits for the check in progress and for the refusal of those queued.
PasswordChecks::~PasswordChecks() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    thread_.join();
}

bool PasswordChecks::submit(std::function<void(bool made)> check) {
    {
        std::lock_guard lock(mutex_);
        // The check being run has already left the queue and does not count: with a capacity of 2,
        // one can run while two wait.
        if (stopping_ || waiting_.size() >= capacity_)
            return false;
        waiting_.push_back(std::move(check));
    }
    queued_.notify_one();
    return true;
}

void PasswordChecks::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        // An empty queue here means stopping, as the wait ends only for one or the other. While
        // checks remain they are taken out first, so each gets its answer.
        if (waiting_.empty())
            return;
        std::function<void(bool)> check = std::move(waiting_.front());
        waiting_.pop_front();
        // Read while the lock is still held. The lock is then released for the call, so submit
        // does not wait out a password hash.
        const bool made = !stopping_;
        lock.unlock();
        try {
            check(made);
        } catch (...) {
            // A check answers its own failures; nothing may end this thread.
        }
        lock.lock();
    }
}

// Locks a separate file because writePrivately replaces the real one: a lock on that would stay
// with the old file after the rename. The call blocks until the lock is free, and a thread that
// already holds it for the same path would wait for itself.
FileLock::FileLock(const std::string& path) {
    const std::string lockPath = path + ".lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0)
        return;
    const std::string folder = std::filesystem::path(lockPath).parent_path().string();
    // Without this a lock file first made by root, mode 0600, could not be opened by the service's
    // account.
    giveToFolderOwner(fd_, folder.empty() ? "." : folder);
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0)
        ::close(fd_); // closing lets the lock go
}

std::string usersPath(const std::string& stateDir) {
    return (std::filesystem::path(stateDir) / "users.json").string();
}

std::string accessLogPath(const std::string& stateDir) {
    return (std::filesystem::path(stateDir) / "access.log").string();
}

int writePrivately(const std::string& path, const std::string& bytes) {
    const std::filesystem::path target(path);
    const std::string folder = target.parent_path().string();
    // The temporary file sits in the target's folder because a rename cannot cross file systems.
    // For users.json the pattern is .users.json.XXXXXX, and mkostemp fills in the X's in place.
    std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX"))
                          .string(); // mkostemp makes it 0600
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    // write may take only part of the bytes, so done moves on by what was accepted; an interrupted
    // call is tried again.
    for (std::size_t done = 0; done < bytes.size() && !err;) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR)
            err = errno;
        else if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    if (!err && ::fchmod(fd, 0600) != 0)
        err = errno;
    if (!err)
        giveToFolderOwner(fd, folder.empty() ? "." : folder);
    // Synced before the rename, so that a crash does not leave the final name on a file whose
    // bytes never reached the disk.
    if (!err && ::fsync(fd) != 0)
        err = errno;
    // The descriptor is closed even after an error, and the first error is the one kept.
    if (::close(fd) != 0 && !err)
        err = errno;
    if (!err && std::rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err)
        ::unlink(tmp.c_str());
    return err;
}

std::string makeStateFolder(const std::string& stateDir) {
    std::error_code ec;
    const std::filesystem::path dir(stateDir);
    // Folders above get the usual mode, and a failure here shows up in the mkdir below. Only the
    // last folder is made 0700.
    if (dir.has_parent_path() && !dir.parent_path().empty())
        std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST)
        return stateDir + ": " + errnoText(errno);
    struct stat st {};
    if (::stat(stateDir.c_str(), &st) != 0)
        return stateDir + ": " + errnoText(errno);
    if (!S_ISDIR(st.st_mode))
        return stateDir + ": not a folder";
    // Any group or other bit triggers the change: 0755 & 077 is 055, so it becomes 0700, while
    // 0700 gives 0 and is left. Another account's folder keeps its mode.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(stateDir.c_str(), 0700) != 0)
        return stateDir + ": " + errnoText(errno);
    return {};
}

std::string keepPrivate(const std::string& path, bool create) {
    struct stat st {};
    // lstat looks at a link itself, so a link is neither followed nor has its target's mode
    // changed.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || !create)
            return errno == ENOENT ? std::string() : path + ": " + errnoText(errno);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // O_EXCL fails when another process made the file since the lstat. The second call then
        // narrows that file, and with create false it cannot come back here.
        if (fd < 0)
            return errno == EEXIST ? keepPrivate(path, false) : path + ": " + errnoText(errno);
        ::fchmod(fd, 0600); // whatever the umask
        const std::string folder = std::filesystem::path(path).parent_path().string();
        giveToFolderOwner(fd, folder.empty() ? "." : folder);
        ::close(fd);
        return {};
    }
    // The mask only takes rights away: 0644 becomes 0600 and 0444 becomes 0400.
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
        ::chmod(path.c_str(), st.st_mode & 0600) != 0)
        return path + ": " + errnoText(errno);
    return {};
}

void giveToFolderOwner(int fd, const std::string& folder) {
    struct stat st {};
    if (::geteuid() != 0 || ::stat(folder.c_str(), &st) != 0 || st.st_uid == 0)
        return;
    // A failed change of owner is passed over: the caller's file is still made, with root as its
    // owner.
    [[maybe_unused]] const int ignored = ::fchown(fd, st.st_uid, st.st_gid);
}

} // namespace telq::web
