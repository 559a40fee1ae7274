/*
 * Checks password hashing, the users file and the rules for names, passwords and roles. A store is
 * filled with users whose passwords are already hashed, saved, and loaded into a second store,
 * which must hold the same users and let them log in; changes go through another save and load. A
 * missing file counts as an empty store, but a file that cannot be understood is an error.
 */
#include "web/Users.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace telq::web {
namespace {

// Hashes anew on each call, so two listeners with the same password still have different hashes.
User listener(const std::string& name, const std::string& password) {
    return {name, Role::Listener, hashPassword(password), {"201", "202"}, {"desk-7"}};
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so a plain private file gives exactly 0600.
    return st.st_mode & 07777;
}

TEST(WebUsers, PasswordsAreKeptAsArgon2idAndOnlyTheRightOneMatches) {
    const std::string hash = hashPassword("correct horse");
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    ASSERT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    EXPECT_EQ(hash.find("correct horse"), std::string::npos);
    EXPECT_NE(hashPassword("correct horse"), hash) << "each hash has its own salt";
    EXPECT_TRUE(passwordMatches(hash, "correct horse"));
    EXPECT_FALSE(passwordMatches(hash, "correct horsE"));
    EXPECT_FALSE(passwordMatches(hash, ""));
    // A stored text that is no hash gives a plain refusal, neither a match nor a crash.
    EXPECT_FALSE(passwordMatches("not a hash", "correct horse"));
}

TEST(WebUsers, TheStoreSurvivesASaveAndALoadPrivatelyAndVerifiesLogIns) {
    test::TempDir dir;
    const std::string path = usersPath(dir.path().string());
    UserStore store;
    EXPECT_EQ(store.load(path), "") << "no file yet is an empty store";
    EXPECT_TRUE(store.users().empty());
    ASSERT_TRUE(store.add(listener("suzuki", "password-1")));
    ASSERT_TRUE(store.add({"boss", Role::Supervisor, hashPassword("password-2"), {}, {}}));
    ASSERT_TRUE(store.add({"田中", Role::Admin, hashPassword("password-3"), {}, {}}));
    // The refused entry must not replace the first one; password-1 still logs in further down.
    EXPECT_FALSE(store.add(listener("suzuki", "another one"))) << "names are unique";
    ASSERT_EQ(store.save(path), "");
    EXPECT_EQ(modeOf(path), 0600u);
    // Reads the raw file, since the store itself could not show a password written in the clear.
    const std::string text = test::readFile(path);
    for (const char* secret : {"password-1", "password-2", "password-3"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;

    UserStore again;
    ASSERT_EQ(again.load(path), "");
    // Compares whole users, hashes included, so nothing may be lost or hashed again on the way
    // through the file.
    ASSERT_EQ(again.users(), store.users());
    const User* s = again.find("suzuki");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->role, Role::Listener);
    EXPECT_EQ(s->extensions, (std::vector<std::string>{"201", "202"}));
    EXPECT_EQ(s->pcs, (std::vector<std::string>{"desk-7"}));

    // A success gives the store's own entry, the same pointer as find; a failure gives null, alike
    // for a wrong password and an unknown name.
    EXPECT_EQ(again.verify("suzuki", "password-1"), again.find("suzuki"));
    EXPECT_EQ(again.verify("田中", "password-3"), again.find("田中"));
    EXPECT_EQ(again.verify("suzuki", "password-2"), nullptr) << "another user's password";
    EXPECT_EQ(again.verify("nobody", "password-1"), nullptr);

    ASSERT_TRUE(again.setPasswordHash("suzuki", hashPassword("new password")));
    ASSERT_TRUE(again.remove("boss"));
    EXPECT_FALSE(again.remove("boss"));
    // Saves over the existing file, which must then hold the new state and nothing of the removed
    // user.
    ASSERT_EQ(again.save(path), "");
    UserStore third;
    ASSERT_EQ(third.load(path), "");
    EXPECT_EQ(third.users().size(), 2u);
    EXPECT_EQ(third.verify("suzuki", "password-1"), nullptr);
    EXPECT_NE(third.verify("suzuki", "new password"), nullptr);
    EXPECT_EQ(third.find("boss"), nullptr);
    // Only the file itself is left: no temporary file beside it.
    EXPECT_EQ(test::filesIn(dir.path().string()).size(), 1u);
}

TEST(WebUsers, AFileThatIsNoUsersFileIsRefusedNotTakenAsEmpty) {
    test::TempDir dir;
    const std::string path = dir / "users.json";
    // In order: broken JSON, JSON of the wrong shape, no list of users, an unknown role, and an
    // unknown schema number.
    for (const char* text : {"{", "[]", R"({"schema":1})",
                             R"({"schema":1,"users":[{"name":"a","role":"king",)"
                             R"("password":"x"}]})",
                             R"({"schema":9,"users":[]})"}) {
        std::ofstream(path) << text;
        UserStore store;
        EXPECT_NE(store.load(path), "") << text;
        // Both are needed: no half-read users may stay behind, and the error keeps a caller from
        // taking the store for a new one and saving over the file.
        EXPECT_TRUE(store.users().empty()) << text;
    }
    std::filesystem::create_directory(dir / "folder.json");
    UserStore store;
    // On Linux a folder can be opened for reading and fails only when read, so a check of the
    // opening alone would not notice it.
    EXPECT_NE(store.load(dir / "folder.json"), "") << "a folder in its place";
}

TEST(WebUsers, NamesAndPasswordsAreChecked) {
    EXPECT_EQ(checkUserName("suzuki"), "");
    EXPECT_EQ(checkUserName("鈴木.一郎@営業"), "");
    // Empty, too long at 65 bytes, a space, a tab, a comma, and bytes that are not UTF-8.
    for (std::string bad : {std::string(), std::string(65, 'a'), std::string("two words"),
                            std::string("tab\there"), std::string("a,b"), std::string("\xff\xfe")})
        EXPECT_NE(checkUserName(bad), "") << bad;
    // Eight characters are enough and seven are not; there is an upper bound too.
    EXPECT_EQ(checkPassword("12345678"), "");
    EXPECT_NE(checkPassword("1234567"), "");
    EXPECT_NE(checkPassword(std::string(1025, 'x')), "");
    EXPECT_EQ(roleFromName("supervisor"), Role::Supervisor);
    // Role names are matched exactly, in lower case.
    EXPECT_EQ(roleFromName("Admin"), std::nullopt);
    EXPECT_EQ(roleName(Role::Listener), "listener");
}

} // namespace
} // namespace telq::web
