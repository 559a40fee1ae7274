#pragma once
// The archive's users: a JSON file in the service's state folder, readable by its owner only
// (users.json, mode 0600, replaced whole through a temporary file). Passwords are kept as
// libsodium's Argon2id strings (crypto_pwhash_str), which hold their own salt and cost; the
// password itself is never stored nor logged.
//
//   UserStore users;
//   users.load(state + "/users.json");
//   const User* u = users.verify(name, password); // nullptr: no such user or a wrong password
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace telq::web {

enum class Role { Listener, Supervisor, Admin };

std::string_view roleName(Role role); // "listener", "supervisor", "admin"
std::optional<Role> roleFromName(std::string_view name);

struct User {
    std::string name;
    Role role = Role::Listener;
    std::string passwordHash; // "$argon2id$..."
    // What a listener may hear: calls of these extensions or from these PCs.
    std::vector<std::string> extensions;
    std::vector<std::string> pcs;

    bool operator==(const User&) const = default;
};

// libsodium set up once for the process; false when it cannot be (no random source).
bool sodiumReady();

// The Argon2id string of `password` at libsodium's interactive cost; empty when it fails
// (out of memory).
std::string hashPassword(std::string_view password);
bool passwordMatches(const std::string& hash, std::string_view password);

// Why a name or a password is refused; empty when it is fine. Names are 1 to 64 bytes of UTF-8
// without blanks, control characters or commas; passwords 8 to 1024 bytes.
std::string checkUserName(std::string_view name);
std::string checkPassword(std::string_view password);

class UserStore {
public:
    // Empty, or why the file cannot be read. A file that does not exist is an empty store.
    std::string load(const std::string& path);
    // Writes the whole store to `path` (mode 0600; owned by the folder's owner when written by
    // root, so that the service's own account reads what an administrator's command wrote).
    // Empty, or why it could not be written.
    std::string save(const std::string& path) const;

    const std::vector<User>& users() const { return users_; }
    const User* find(std::string_view name) const;
    // False when a user of that name exists.
    bool add(User user);
    bool remove(std::string_view name);
    bool setPasswordHash(std::string_view name, std::string hash);

    // The user whose password this is; nullptr otherwise. Takes as long for an unknown name as
    // for a known one, so a log-in does not tell which names exist.
    const User* verify(std::string_view name, std::string_view password) const;

private:
    std::vector<User> users_;
};

// The process's password checks, one at a time on a thread of their own: Argon2id at the
// interactive cost takes 64 MiB and a noticeable while each, and the threads that serve pages
// must never wait for one. At most `capacity` checks wait their turn.
class PasswordChecks {
public:
    explicit PasswordChecks(std::size_t capacity);
    // Each check still waiting is called with false (not made); then the thread ends.
    ~PasswordChecks();
    PasswordChecks(const PasswordChecks&) = delete;
    PasswordChecks& operator=(const PasswordChecks&) = delete;

    // Queues `check`, which the checks' thread calls with true; false (and `check` dropped) when
    // `capacity` checks wait already.
    bool submit(std::function<void(bool made)> check);

private:
    void run();

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::function<void(bool)>> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};

// Holds an exclusive lock beside `path` ("<path>.lock") for a read, change and write of the file
// by more than one process. ok() is false when the lock file cannot be made.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The state folder's files.
std::string usersPath(const std::string& stateDir);     // users.json
std::string accessLogPath(const std::string& stateDir); // access.log

// Gives a file that root made in `folder` to the folder's owner, so the service's account can
// use it; nothing when not root or the folder is root's.
void giveToFolderOwner(int fd, const std::string& folder);

// Writes `bytes` as the whole of `path`, mode 0600 (given to the folder's owner as above),
// through a temporary file beside it that is synced and then renamed into place. 0, or the errno.
int writePrivately(const std::string& path, const std::string& bytes);

// The state folder, made (with the folders above it) readable by its owner alone, or made so
// when this account owns it and others could read it. Empty, or why it cannot be made.
std::string makeStateFolder(const std::string& stateDir);
// Writes `bytes` as the whole of `path`, mode 0600 (given to the folder's owner as above),
// through a temporary file beside it and a rename: a reader sees the old file or the new one.
// 0, or an errno value.
int writePrivately(const std::string& path, const std::string& bytes);
// A file of the state folder readable by its owner alone: made empty when `create` and it is
// not there (given to the folder's owner as above), its mode narrowed to 0600 when this account
// owns it. Empty, or why it could not be made.
std::string keepPrivate(const std::string& path, bool create);

} // namespace telq::web
