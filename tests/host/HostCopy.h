#pragma once
// What the tests of telq-host over a save folder share: a copy of telq-host in dir/bin beside a
// recorder's settings file, as a host program runs it, the credentials and leak suppression a
// save folder on a throw-away smbd needs, names of recordings of known ages, and its log.
#include "core/Encoding.h"
#include "support/SambaServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace telq::test {

// A copy of `host` (this build's telq-host) in dir/bin.
inline void installHost(const TempDir& dir, const std::string& host) {
    std::filesystem::create_directories(dir.path() / "bin");
    std::filesystem::copy_file(host, dir / "bin/telq-host");
}

// The settings beside telq-host: this PC's device (serial 12345), the save location and
// `rules`, the sections of the rule under test.
inline void writeHostSettings(const TempDir& dir, const std::string& location,
                              const std::string& rules) {
    std::ofstream(dir / "bin/telq-recorder.ini")
        << "[DevInfoMain]\r\nDeviceName=TEL-Q_12345\r\nSerialNumber=12345\r\n"
        << "[RecFileInfo]\r\nRecFileSaveLocation=" << location << "\r\n"
        << rules;
}

// The credentials for `server`'s share beside telq-host, readable by its owner alone.
inline void writeShareCredentials(const TempDir& dir, const SambaServer& server) {
    std::ofstream(dir / "bin/telq-recorder.credentials")
        << "username=" << server.user() << "\npassword=" << SambaServer::kPassword << "\n";
    std::filesystem::permissions(dir / "bin/telq-recorder.credentials",
                                 std::filesystem::perms::owner_read);
}

// LSAN_OPTIONS for a telq-host that reaches a share: libsmbclient keeps a few talloc blocks for
// the life of the process.
inline std::string smbLeakOptions(const TempDir& dir) {
    std::ofstream(dir / "lsan.supp") << "leak:libtalloc.so\n";
    return "suppressions=" + (dir / "lsan.supp");
}

// The name the recorder gives a call of extension 201 on the device `serial` that started
// `days` days and ten minutes ago.
inline std::string recordingNameDaysAgo(const std::string& serial, int days) {
    const std::time_t start = std::time(nullptr) - days * 86400 - 600;
    std::tm local{};
    ::localtime_r(&start, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    return serial + "-" + stamp + "_" + stamp + "_" + serial + "_201__STEREO_.wav";
}

// libfaketime's runner: telq-host under it sees this PC's clock set forward.
inline constexpr const char* kFaketime = "/usr/bin/faketime";

// faketime's arguments to run telq-host `command` `args` with the clock `offset` ahead ("+400d").
inline std::vector<std::string> hostAhead(const TempDir& dir, const std::string& offset,
                                          const std::string& command,
                                          std::vector<std::string> args) {
    args.insert(args.begin(), {"-f", offset, dir / "bin/telq-host", command});
    return args;
}

// What telq-host needs beside under faketime: the monotonic clock left true (its waits), and
// AddressSanitizer not refusing the library faketime loads before it.
inline void fakeTimeEnvironment(std::map<std::string, std::string>& env) {
    env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
}

// A run and a dry run under a clock set forward (`ahead` runs telq-host with its arguments and
// gives its code, out and err): each refused, printing nothing, with an error that names
// `recording`, past the rule by that clock, and asks whether the clock is ahead.
template <typename Ahead> void expectRefusedAhead(Ahead&& ahead, const std::string& recording) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--dry-run"}}) {
        SCOPED_TRACE(args.empty() ? "a run" : "a dry run");
        const auto stopped = ahead(args);
        EXPECT_EQ(stopped.code, 1) << stopped.err;
        EXPECT_EQ(stopped.out, "");
        EXPECT_NE(stopped.err.find("is this PC's clock ahead?"), std::string::npos) << stopped.err;
        EXPECT_NE(stopped.err.find(recording), std::string::npos) << stopped.err;
    }
}

// What telq-host logged beside itself, every day's file, decoded.
inline std::string hostLog(const TempDir& dir) {
    std::string all;
    for (const std::filesystem::path& p : filesIn(dir / "bin/log"))
        all += enc::fromCp932(readFile(p.string()));
    return all;
}

} // namespace telq::test
