// Where the settings file and the log go: beside the executable when its folder takes files,
// else in the user's XDG folders.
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
    struct Case {
        const char* exe;
        bool writable;
        std::map<std::string, std::string> env;
        paths::Places expected;
    } cases[] = {
        {"/opt/rec/Other",
         true,
         {{"XDG_CONFIG_HOME", "/c"}},
         {"/opt/rec/Other.ini", "/opt/rec/log", true}},
        {"/opt/rec/Recorder.bin", true, {}, {"/opt/rec/Recorder.ini", "/opt/rec/log", true}},
        {"/usr/bin/telq-recorder",
         false,
         {},
         {"/home/u/.config/telq-recorder/telq-recorder.ini",
          "/home/u/.local/state/telq-recorder/log", false}},
        {"/usr/bin/Other.bin",
         false,
         {{"XDG_CONFIG_HOME", "/c"}, {"XDG_STATE_HOME", "/s"}},
         {"/c/telq-recorder/Other.ini", "/s/telq-recorder/log", false}},
        // Empty and relative values are ignored, as the XDG rules say.
        {"/usr/bin/telq-recorder",
         false,
         {{"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", "rel/s"}},
         {"/home/u/.config/telq-recorder/telq-recorder.ini",
          "/home/u/.local/state/telq-recorder/log", false}},
    };
    for (const auto& c : cases) {
        auto lookup = [&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        paths::Places got = paths::placesFor(c.exe, c.writable, lookup, "/home/u");
        EXPECT_EQ(got.ini, c.expected.ini) << c.exe;
        EXPECT_EQ(got.logFolder, c.expected.logFolder) << c.exe;
        EXPECT_EQ(got.besideExecutable, c.expected.besideExecutable) << c.exe;
    }
}

// The real folders: a writable one keeps the files, a missing one sends them to the XDG folders,
// which are created owner-only; when those cannot be made either there is no place.
TEST(Paths, SettingsPlacesTryTheFoldersForReal) {
    TempDir dir;
    fs::create_directories(dir / "bin");
    test::writeFile(dir / "file", "");
    struct Case {
        std::string exe, config, state;
        std::optional<paths::Places> expected;
    } cases[] = {
        {dir / "bin/telq-recorder", dir / "cfg", dir / "st",
         paths::Places{dir / "bin/telq-recorder.ini", dir / "bin/log", true}},
        {dir / "gone/telq-recorder", dir / "cfg", dir / "st",
         paths::Places{dir / "cfg/telq-recorder/telq-recorder.ini", dir / "st/telq-recorder/log",
                       false}},
        {dir / "gone/telq-recorder", dir / "file/cfg", dir / "st", std::nullopt},
        {dir / "gone/telq-recorder", dir / "cfg", dir / "file/st", std::nullopt},
    };
    for (const auto& c : cases) {
        ::setenv("XDG_CONFIG_HOME", c.config.c_str(), 1);
        ::setenv("XDG_STATE_HOME", c.state.c_str(), 1);
        EXPECT_EQ(paths::settingsPlaces(c.exe), c.expected) << c.exe << " " << c.config;
    }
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
