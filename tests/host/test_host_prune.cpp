// telq-host prune, as a host program runs it: a copy of telq-host beside a recorder's settings
// file with a retention rule and a save folder of recordings of known ages.
#include "archive/CallRecord.h"
#include "core/Encoding.h"
#include "host/ToolProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace telq {
namespace {

namespace fs = std::filesystem;

struct HostPrune : ::testing::Test {
    HostPrune() {
        fs::create_directories(dir.path() / "bin");
        fs::create_directories(save);
        fs::copy_file(TELQ_HOST_BIN, dir / "bin/telq-host");
        std::ofstream(dir / "bin/telq-recorder.ini")
            << "[DevInfoMain]\r\nDeviceName=TEL-Q_12345\r\nSerialNumber=12345\r\n"
            << "[RecFileInfo]\r\nRecFileSaveLocation=" << save << "\r\n"
            << "[Retention]\r\nKeepDays=30\r\n";
    }
    std::string recording(const std::string& serial, int days, bool withRecord = false,
                          bool isProtected = false) {
        const std::time_t start = std::time(nullptr) - days * 86400 - 600;
        std::tm local{};
        ::localtime_r(&start, &local);
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
        const std::string name =
            serial + "-" + stamp + "_" + stamp + "_" + serial + "_201__STEREO_.wav";
        test::writeFile(save + "/" + name, "RIFF");
        if (withRecord) {
            archive::CallRecord r;
            r.file = name;
            r.isProtected = isProtected;
            EXPECT_EQ(archive::writeCallRecord(save + "/" + archive::recordNameFor(name), r), 0);
        }
        return name;
    }
    struct Outcome {
        int code;
        std::string out, err;
    };
    Outcome run(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"prune"};
        all.insert(all.end(), args.begin(), args.end());
        test::ToolProcess p(all, {{"HOME", dir / "home"}}, dir / "bin/telq-host");
        int code = p.finish();
        return {code, p.out(), p.err()};
    }
    std::string log() {
        std::string all;
        for (const fs::path& p : test::filesIn(dir / "bin/log"))
            all += enc::fromCp932(test::readFile(p.string()));
        return all;
    }

    test::TempDir dir;
    std::string save = dir / "save";
};

TEST_F(HostPrune, TheDryRunListsWhatPruneThenDeletesAndLogs) {
    const std::string old = recording("12345", 40, true);
    const std::string older = recording("12345", 50);
    const std::string young = recording("12345", 10);
    const std::string kept = recording("12345", 60, true, true);
    const std::string otherPc = recording("54321", 60);

    Outcome dry = run({"--dry-run"});
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_NE(dry.out.find("  50 days  KeepDays=30  " + older + "\n"), std::string::npos)
        << dry.out;
    for (const std::string& name : {old, older, young, kept, otherPc})
        EXPECT_TRUE(fs::exists(save + "/" + name)) << name;
    EXPECT_EQ(log().find(older), std::string::npos) << "a dry run logs nothing";

    Outcome pruned = run({});
    ASSERT_EQ(pruned.code, 0) << pruned.err;
    EXPECT_EQ(pruned.out, dry.out);
    for (const std::string& gone : {old, archive::recordNameFor(old), older})
        EXPECT_FALSE(fs::exists(save + "/" + gone)) << gone;
    for (const std::string& stays : {young, kept, otherPc})
        EXPECT_TRUE(fs::exists(save + "/" + stays)) << stays;
    EXPECT_NE(log().find("Mes = 保存期間の規則により録音を削除しました：" + old +
                         "（経過 40 日、KeepDays=30） No = 0"),
              std::string::npos)
        << log();
    EXPECT_EQ(run({}).out, "");

    // A recording dated in the future: nothing is deleted, and the log says why.
    const std::string stale = recording("12345", 45);
    const std::string future = recording("54321", -2);
    Outcome stopped = run({});
    EXPECT_EQ(stopped.code, 1);
    EXPECT_EQ(stopped.out, "");
    EXPECT_NE(stopped.err.find(future), std::string::npos) << stopped.err;
    EXPECT_TRUE(fs::exists(save + "/" + stale));
    EXPECT_NE(log().find("未来の日付の録音 " + future), std::string::npos) << log();

    EXPECT_EQ(run({"--force"}).code, 2);
}

} // namespace
} // namespace telq
