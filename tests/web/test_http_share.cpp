// The HTTP front streaming a part of a big recording from a share of a throw-away smbd: the
// bytes on the server, read in bounded parts, each stream over a folder of its own.
#include "FrontFixture.h"
#include "HttpClient.h"
#include "support/SambaServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>
#include <thread>

// libsmbclient keeps a few talloc blocks for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libtalloc.so\n";
}

namespace telq::web {
namespace {

TEST(ShareStream, APartOfABigFileComesFromTheShare) {
    if (auto why = test::SambaServer::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    test::SambaServer smb;
    test::TempDir dir;
    std::filesystem::create_directories(smb.sharePath("office"));
    std::mt19937 gen(3);
    std::string bytes(5 * 1024 * 1024 + 3, '\0');
    for (char& c : bytes)
        c = static_cast<char>(gen() & 0xff);
    test::writeFile(smb.sharePath("office/20261214-101500_201.wav"), bytes);
    test::writeFile(dir / "telq-recorder.credentials",
                    "username=" + smb.user() + "\npassword=" + test::SambaServer::kPassword + "\n");
    ::chmod((dir / "telq-recorder.credentials").c_str(), 0600);

    const std::string location = smb.url("calls/office");
    test::TestFront front{
        [&] { return std::move(archive::openFolder(location, dir / "telq-recorder.ini").folder); }};
    ASSERT_EQ(front.start({}), "");

    struct Part {
        std::uint64_t first, length;
    };
    const Part parts[] = {{2000001, 1500007}, {0, 2}, {bytes.size() - 100, 100}};
    std::vector<test::HttpReply> replies(std::size(parts));
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < replies.size(); ++i)
        clients.emplace_back([&, i] {
            replies[i] = test::get(front.port(), "/file/20261214-101500_201.wav?first=" +
                                                     std::to_string(parts[i].first) +
                                                     "&length=" + std::to_string(parts[i].length));
        });
    for (auto& t : clients)
        t.join();
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].status, 206);
        EXPECT_TRUE(replies[i].body == bytes.substr(parts[i].first, parts[i].length))
            << "part " << i << ": " << replies[i].body.size() << " bytes";
    }
    EXPECT_EQ(front.reads.folders, static_cast<int>(std::size(parts)));
    for (const auto& [offset, length] : front.reads.parts)
        EXPECT_LE(length, 64u * 1024) << "at " << offset;
}

} // namespace
} // namespace telq::web
