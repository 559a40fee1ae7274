// Where the settings file and the log go: beside a development build or a portable copy, else in
// the user's XDG folders.
#include "core/Paths.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

using namespace telq;
using telq::test::TempDir;
namespace fs = std::filesystem;

TEST(Paths, PlacesFollowTheExecutableOrTheXdgVariables) {
    const paths::Places home{"/home/u/.config/telq-recorder/telq-recorder.ini",
                             "/home/u/.local/state/telq-recorder/log", false};
    struct Case {
        const char* exe;
        paths::FolderFacts folder;
        std::map<std::string, std::string> env;
        paths::Places expected;
    } cases[] = {
        // A development build keeps its files beside it; a copy in the user's folders too.
        {"/home/u/src/telq/build/bin/telq-recorder",
         {true, false},
         {{"XDG_CONFIG_HOME", "/c"}},
         {"/home/u/src/telq/build/bin/telq-recorder.ini", "/home/u/src/telq/build/bin/log", true}},
        {"/home/u/rec/Recorder.bin",
         {true, false},
         {},
         {"/home/u/rec/Recorder.ini", "/home/u/rec/log", true}},
        {"/usrx/bin/telq-recorder",
         {true, false},
         {},
         {"/usrx/bin/telq-recorder.ini", "/usrx/bin/log", true}},
        // ... unless its folder takes no files.
        {"/home/u/ro/telq-recorder", {false, false}, {}, home},
        // An installed copy without an INI beside it: the user's folders, also when root can
        // write /usr/bin.
        {"/usr/bin/telq-recorder", {true, false}, {}, home},
        {"/usr/bin/telq-recorder", {false, false}, {}, home},
        {"/usr/local/bin/telq-recorder", {true, false}, {}, home},
        {"/opt/telq/bin/telq-recorder", {true, false}, {}, home},
        {"/srv/telq/bin/telq-recorder", {true, false}, {}, home}, // the build's install prefix
        // An INI already beside an installed copy makes it a portable one.
        {"/usr/bin/telq-recorder",
         {true, true},
         {},
         {"/usr/bin/telq-recorder.ini", "/usr/bin/log", true}},
        {"/opt/telq/bin/Other",
         {true, true},
         {{"XDG_CONFIG_HOME", "/c"}},
         {"/opt/telq/bin/Other.ini", "/opt/telq/bin/log", true}},
        {"/usr/bin/telq-recorder", {false, true}, {}, home},
        // The XDG variables name the folders; empty and relative values are ignored, as the XDG
        // rules say.
        {"/usr/bin/Other.bin",
         {true, false},
         {{"XDG_CONFIG_HOME", "/c"}, {"XDG_STATE_HOME", "/s"}},
         {"/c/telq-recorder/Other.ini", "/s/telq-recorder/log", false}},
        {"/usr/bin/telq-recorder",
         {false, false},
         {{"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", "rel/s"}},
         home},
    };
    for (const auto& c : cases) {
        auto lookup = [&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        paths::Places got = paths::placesFor(c.exe, c.folder, lookup, "/home/u", "/srv/telq/bin/");
        EXPECT_EQ(got, c.expected) << c.exe << " takes files " << c.folder.takesFiles << " INI "
                                   << c.folder.hasIni << ": " << got.ini << " " << got.logFolder;
    }
}

// The real folders: a writable one keeps the files, a missing one sends them to the XDG folders,
// which are created owner-only; when those cannot be made either there is no place. An installed
// copy writes nothing beside itself unless its INI is there, though root may write /usr/bin.
TEST(Paths, SettingsPlacesTryTheFoldersForReal) {
    TempDir dir;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "pkg/bin");
    fs::create_directories(dir / "portable/bin");
    test::writeFile(dir / "portable/bin/telq-recorder.ini", "");
    test::writeFile(dir / "file", "");
    const bool usrBinHadLog = fs::exists("/usr/bin/log");
    ASSERT_FALSE(fs::exists("/usr/bin/telq-recorder.ini"));
    const paths::Places xdg{dir / "cfg/telq-recorder/telq-recorder.ini",
                            dir / "st/telq-recorder/log", false};
    struct Case {
        std::string exe, config, state;
        std::optional<paths::Places> expected;
        std::string installBindir = paths::kInstallBindir;
    } cases[] = {
        {dir / "bin/telq-recorder", dir / "cfg", dir / "st",
         paths::Places{dir / "bin/telq-recorder.ini", dir / "bin/log", true}},
        {dir / "gone/telq-recorder", dir / "cfg", dir / "st",
         paths::Places{dir / "cfg/telq-recorder/telq-recorder.ini", dir / "st/telq-recorder/log",
                       false}},
        {dir / "gone/telq-recorder", dir / "file/cfg", dir / "st", std::nullopt},
        {dir / "gone/telq-recorder", dir / "cfg", dir / "file/st", std::nullopt},
        {"/usr/bin/telq-recorder", dir / "cfg", dir / "st", xdg},
        {dir / "pkg/bin/telq-recorder", dir / "cfg", dir / "st", xdg, dir / "pkg/bin"},
        {dir / "portable/bin/telq-recorder", dir / "cfg", dir / "st",
         paths::Places{dir / "portable/bin/telq-recorder.ini", dir / "portable/bin/log", true},
         dir / "portable/bin"},
    };
    for (const auto& c : cases) {
        ::setenv("XDG_CONFIG_HOME", c.config.c_str(), 1);
        ::setenv("XDG_STATE_HOME", c.state.c_str(), 1);
        EXPECT_EQ(paths::settingsPlaces(c.exe, c.installBindir), c.expected)
            << c.exe << " " << c.config;
    }
    EXPECT_FALSE(fs::exists("/usr/bin/telq-recorder.ini"));
    EXPECT_EQ(fs::exists("/usr/bin/log"), usrBinHadLog);
    EXPECT_TRUE(fs::is_empty(dir / "pkg/bin"));
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_STATE_HOME");
    for (const std::string& folder :
         {dir / "cfg/telq-recorder", dir / "st/telq-recorder", dir / "st/telq-recorder/log"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    // The probe leaves nothing behind.
    EXPECT_TRUE(fs::is_empty(dir / "bin"));
}
