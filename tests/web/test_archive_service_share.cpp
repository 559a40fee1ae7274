// The service over a share of a throw-away smbd: what it reads and writes goes through the
// folder's own interface, as on a local folder.
#include "web/ServiceFixture.h"

#include "support/SambaServer.h"

#include <fcntl.h>
#include <regex>
#include <sys/stat.h>

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libtalloc.so\n"; // libsmbclient keeps a few blocks for the process's life
}

namespace telq::web {
namespace {

using namespace test_kit;
namespace fs = std::filesystem;
using test::SambaServer;

enum class Where { Local, Share };

struct ServiceOn : ServiceFixture, ::testing::WithParamInterface<Where> {
    static void SetUpTestSuite() {
        if (SambaServer::unavailable().empty())
            server = new SambaServer;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (GetParam() == Where::Local)
            return;
        if (!server)
            GTEST_SKIP() << SambaServer::unavailable();
        // The fixture's calls moved onto the share.
        const std::string shared = server->sharePath("web");
        fs::remove_all(shared);
        fs::copy(save, shared);
        save = shared;
        location = server->url("calls/web");
        credentials = dir / "archive.credentials";
        test::writeFile(credentials, "username=" + server->user() +
                                         "\npassword=" + SambaServer::kPassword + "\n");
        ::chmod(credentials.c_str(), 0600);
    }

    static SambaServer* server;
};

SambaServer* ServiceOn::server = nullptr;

TEST_P(ServiceOn, ItListsDrawsStreamsAndEditsTheFoldersCalls) {
    Browser b = loggedIn("jouushi");
    EXPECT_EQ(service().localFolder(), GetParam() == Where::Local ? save : "");
    const std::string list = get(b, "/").body;
    for (const std::string& name : {c201, c202, c203})
        EXPECT_NE(list.find("href=\"/call/" + name + "\""), std::string::npos) << name;

    // The picture is drawn from the file wherever it lies.
    const std::string page = get(b, callPath(c201)).body;
    EXPECT_NE(page.find("class=\"wave far\""), std::string::npos);
    EXPECT_NE(page.find("class=\"talk far\""), std::string::npos);

    // A range is answered with the part's place; the front streams it from a folder of its own.
    const Response r = get(b, callPath(c201) + "/audio", {}, {{"range", "bytes=40-49"}});
    ASSERT_EQ(r.status, 206);
    ASSERT_TRUE(r.file);
    std::unique_ptr<archive::Folder> own = service().openFolder();
    ASSERT_TRUE(own);
    std::string part, error;
    std::uint64_t size = 0;
    ASSERT_TRUE(own->readAt(r.file->name, r.file->offset, r.file->length, part, size, error))
        << error;
    EXPECT_EQ(part, test::readFile(save + "/" + c201).substr(40, 10));

    // Memo and 保護 through the folder: the WAV and its record renamed, the record rewritten.
    const std::string renamed = nameOf("20261214100000", "201", "確認済");
    ASSERT_EQ(post(b, callPath(c201) + "/memo", {{"csrf", b.csrf}, {"memo", "確認済"}}).status,
              303);
    EXPECT_FALSE(fs::exists(save + "/" + c201));
    EXPECT_FALSE(fs::exists(save + "/" + archive::recordNameFor(c201)));
    EXPECT_EQ(recordOf(renamed).memo, "確認済");
    ASSERT_EQ(post(b, callPath(renamed) + "/protect", {{"csrf", b.csrf}, {"on", "1"}}).status, 303);
    EXPECT_TRUE(recordOf(renamed).isProtected);
    EXPECT_NE(get(b, callPath(renamed)).body.find(">保護を外す<"), std::string::npos);
    // Nothing else was written into the folder.
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(save))
        files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    std::vector<std::string> want = {c202, archive::recordNameFor(c202), c203, renamed,
                                     archive::recordNameFor(renamed)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files, want);
}

INSTANTIATE_TEST_SUITE_P(Folders, ServiceOn, ::testing::Values(Where::Local, Where::Share),
                         [](const auto& info) {
                             return info.param == Where::Local ? "Local" : "Share";
                         });

} // namespace
} // namespace telq::web
