#include "delivery/Credentials.h"
#include "delivery/Outbox.h"
#include "delivery/SaveLocation.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace telq::delivery;
using telq::test::TempDir;
using telq::test::writeFile;

TEST(SaveLocation, TheThreeFormsOfAShareMeanTheSameAndBadOnesAreRefused) {
    struct Case {
        const char* text;
        bool ok;
        const char* url; // empty: a local folder
    } cases[] = {
        {"smb://server/calls/office", true, "smb://server/calls/office"},
        {R"(\\server\calls\office)", true, "smb://server/calls/office"},
        {"//server/calls/office", true, "smb://server/calls/office"},
        {"SMB://server:4455/calls/office/2024/", true, "smb://server:4455/calls/office/2024"},
        {R"(\\server\calls)", true, "smb://server/calls"},
        {"smb://127.0.0.1:445/calls/a b/通話", true, "smb://127.0.0.1:445/calls/a b/通話"},
        {"/home/user/TELQ", true, ""},
        {"relative/folder", true, ""},
        {"", true, ""},
        {"smb://server", false, ""},
        {"smb:///calls", false, ""},
        {"smb://server:0/calls", false, ""},
        {"smb://server:99999/calls", false, ""},
        {"smb://server:x/calls", false, ""},
        {"smb://server/calls/../etc", false, ""},
        {"smb://server/calls//office", false, ""},
        {"smb://user@server/calls", false, ""},
        {R"(\\server)", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto loc = parseSaveLocation(c.text);
        ASSERT_EQ(loc.has_value(), c.ok);
        if (!loc)
            continue;
        EXPECT_EQ(loc->url(), c.url);
        EXPECT_EQ(loc->remote, *c.url != 0);
        if (!loc->remote) {
            EXPECT_EQ(loc->local, c.text);
        }
    }
}

TEST(SaveLocation, TheClientsAddressEncodesEveryPartAndMessagesNeverShowAPassword) {
    SaveLocation loc = *parseSaveLocation("smb://127.0.0.1:4455/calls/a b/通話");
    EXPECT_EQ(loc.urlOf("X_要確認?#1 100%.wav"),
              "smb://127.0.0.1:4455/calls/a b/通話/X_要確認?#1 100%.wav");
    EXPECT_EQ(loc.smbUrlOf("X_要確認?#1 100%.wav"),
              "smb://127.0.0.1:4455/calls/a%20b/%E9%80%9A%E8%A9%B1/"
              "X_%E8%A6%81%E7%A2%BA%E8%AA%8D%3F%231%20100%25.wav");
    for (auto [text, shown] : {
             std::pair{"smb://rec:hunter2@server/calls", "smb://rec:***@server/calls"},
             {"//OFFICE;rec:hunter2@server/calls", "//OFFICE;rec:***@server/calls"},
             {R"(\\rec:p@ss:w@server\calls)", R"(\\rec:***@server\calls)"},
             {"smb://rec@server/calls", "smb://rec@server/calls"},
             {"smb://server/calls/a:b@c", "smb://server/calls/a:b@c"},
             {"/home/rec:x@y", "/home/rec:x@y"},
         }) {
        EXPECT_EQ(withoutPassword(text), shown);
    }
}

TEST(Credentials, ReadInMountCifsFormAndRefusedWhenOthersCanReadThem) {
    TempDir dir;
    EXPECT_EQ(credentialsPathFor("/opt/telq/telq-recorder.ini"),
              "/opt/telq/telq-recorder.credentials");
    const std::string path = dir / "telq-recorder.credentials";

    CredentialsResult none = readCredentials(path);
    EXPECT_FALSE(none.credentials);
    EXPECT_EQ(none.error, ""); // no file: the client's own defaults

    struct Case {
        const char* text;
        mode_t mode;
        bool accepted;
        Credentials expected;
    } cases[] = {
        {"username=rec\npassword=p=ss word\ndomain=OFFICE\n",
         0600,
         true,
         {"rec", "p=ss word", "OFFICE"}},
        {"user=rec@OFFICE\r\npass=x\r\n", 0400, true, {"rec", "x", "OFFICE"}},
        {"# comment\nusername=OFFICE/rec\npassword=x\n", 0600, true, {"rec", "x", "OFFICE"}},
        // Keys in any case, a byte-order mark, leading blanks: what mount.cifs takes.
        {"\xEF\xBB\xBFUSERNAME=rec\r\nPassword=x y\r\n  Domain=OFFICE\r\n",
         0600,
         true,
         {"rec", "x y", "OFFICE"}},
        {"User=rec\nPASS=x\ndom=WG\n", 0600, true, {"rec", "x", "WG"}},
        {"username=rec\npassword=hunter2\n", 0640, false, {}},
        {"username=rec\npassword=hunter2\n", 0604, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(path, c.text);
        ::chmod(path.c_str(), c.mode);
        CredentialsResult r = readCredentials(path);
        ASSERT_EQ(r.credentials.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(r.credentials->username, c.expected.username);
            EXPECT_EQ(r.credentials->password, c.expected.password);
            EXPECT_EQ(r.credentials->domain, c.expected.domain);
        } else {
            EXPECT_NE(r.error.find(path), std::string::npos);
            EXPECT_NE(r.error.find("chmod 600"), std::string::npos);
            EXPECT_EQ(r.error.find("hunter2"), std::string::npos);
        }
    }
}

TEST(Credentials, WhatIsReadIsWhatWasCheckedNoLinkNoOtherOwner) {
    TempDir dir;
    const std::string path = dir / "telq-recorder.credentials";
    writeFile(dir / "real", "username=rec\npassword=hunter2\n");
    ::chmod((dir / "real").c_str(), 0600);
    ASSERT_EQ(::symlink((dir / "real").c_str(), path.c_str()), 0);
    CredentialsResult linked = readCredentials(path);
    EXPECT_FALSE(linked.credentials);
    EXPECT_NE(linked.error.find("シンボリックリンク"), std::string::npos);

    if (::geteuid() != 0)
        return; // only root can give a file away
    ::unlink(path.c_str());
    writeFile(path, "username=rec\npassword=hunter2\n");
    ::chmod(path.c_str(), 0600);
    ASSERT_EQ(::chown(path.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
    CredentialsResult foreign = readCredentials(path);
    EXPECT_FALSE(foreign.credentials);
    EXPECT_NE(foreign.error.find("他のユーザーのファイル"), std::string::npos);
    EXPECT_EQ(foreign.error.find("hunter2"), std::string::npos);
}

TEST(Outbox, MovesInByRenameNumbersATakenNameAndListsOldestFirst) {
    TempDir dir;
    Outbox box(dir / "outbox");
    std::string moved;
    writeFile(dir / "a.wav", "first");
    ASSERT_EQ(box.moveIn(dir / "a.wav", "call.wav", moved), 0);
    EXPECT_EQ(moved, "call.wav");
    writeFile(dir / "b.wav", "second");
    ASSERT_EQ(box.moveIn(dir / "b.wav", "call.wav", moved), 0);
    EXPECT_EQ(moved, "call(2).wav");
    EXPECT_EQ(box.pending(), (std::vector<std::string>{"call.wav", "call(2).wav"}));
    EXPECT_EQ(countWaiting(box.folder()), 2u);
    EXPECT_EQ(countWaiting(dir / "absent"), 0u);
    for (auto [work, outbox] : {std::pair{"/home/u/TELQ/rectmp", "/home/u/TELQ/outbox"},
                                {"/home/u/TELQ/rectmp/", "/home/u/TELQ/outbox"},
                                {"/rectmp", "/outbox"},
                                {"rectmp", "./outbox"}})
        EXPECT_EQ(outboxBeside(work), outbox) << work;
    EXPECT_EQ(::access((dir / "a.wav").c_str(), F_OK), -1);
}
