// A call's memo and protection changed through a folder: the files as another program then finds
// them.
#include "archive/CallEdit.h"
#include "archive/CallRecord.h"
#include "support/TempDir.h"
#include "support/WavBytes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace telq::archive {
namespace {

namespace fs = std::filesystem;

const std::string kName = "12345-20261214120000_20261214120000_12345_201__STEREO_.wav";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// `n` double-byte characters: 2n bytes of Shift-JIS.
std::string longMemo(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "あ";
    return s;
}

struct EditFixture : ::testing::Test {
    EditFixture() {
        fs::create_directories(save);
        writeWav(kName);
    }
    void writeWav(const std::string& name) {
        const auto b = test::wavBytes(test::samples(16000));
        std::ofstream(save + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    void writeRecord(const std::string& wav) {
        CallRecord r;
        r.file = wav;
        r.start = "2026-12-14T12:00:00.000+09:00";
        r.end = "2026-12-14T12:00:00.500+09:00";
        r.durationMs = 500;
        r.startedBy = "voice";
        r.endedBy = "silence";
        r.far = {{0, 300}};
        r.talkFarMs = 300;
        ASSERT_EQ(writeCallRecord(save + "/" + recordNameFor(wav), r), 0);
    }
    std::optional<CallRecord> recordOf(const std::string& wav) {
        return parseCallRecord(slurp(save + "/" + recordNameFor(wav)), wav).record;
    }

    test::TempDir dir;
    std::string save = dir / "save";
    LocalFolder folder{save};
};

TEST_F(EditFixture, AMemoRenamesTheWavAndItsRecordWhichNamesTheNewFile) {
    writeRecord(kName);
    const std::string named = "12345-20261214120000_20261214120000_12345_201__STEREO_お客様A.wav";
    EditResult r = setCallMemo(folder, kName, "お客様A");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.newName, named);
    EXPECT_EQ(namesIn(save), (std::vector<std::string>{recordNameFor(named), named}));
    auto record = recordOf(named);
    ASSERT_TRUE(record) << slurp(save + "/" + recordNameFor(named));
    EXPECT_EQ(record->file, named);
    EXPECT_EQ(record->memo, "お客様A");
    EXPECT_EQ(record->far, (std::vector<Segment>{{0, 300}}));

    // A second memo takes the first one's place in the name, and an empty one removes it.
    r = setCallMemo(folder, named, "折り返し");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.newName, "12345-20261214120000_20261214120000_12345_201__STEREO_折り返し.wav");
    EXPECT_EQ(setCallMemo(folder, r.newName, "").newName, kName);
    EXPECT_EQ(namesIn(save), (std::vector<std::string>{recordNameFor(kName), kName}));
    EXPECT_EQ(recordOf(kName)->memo, "");

    // A WAV without a record is renamed alone; another program's name gets the memo before .wav.
    writeWav("call.wav");
    r = setCallMemo(folder, "call.wav", "B");
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(fs::exists(save + "/callB.wav"));
    EXPECT_FALSE(fs::exists(save + "/callB.json"));
}

TEST_F(EditFixture, MemosNoFileNameCanHoldAndTakenNamesAreRefusedWithNothingRenamed) {
    writeRecord(kName);
    writeWav("12345-20261214120000_20261214120000_12345_201__STEREO_taken.wav");
    const auto before = namesIn(save);
    struct Case {
        std::string memo;
        const char* says;
    } cases[] = {
        {"a/b", "「/」"},
        {"..", "「/」"},
        {std::string("a\x01"), "制御文字"},
        {longMemo(33), "64 バイト"},
        {"\xff\xfe", "「/」"}, // not UTF-8 that Shift-JIS can hold
        {"taken", "名前を変更できませんでした"},
    };
    for (const auto& c : cases) {
        EditResult r = setCallMemo(folder, kName, c.memo);
        EXPECT_NE(r.error.find(c.says), std::string::npos) << c.memo << ": " << r.error;
        EXPECT_EQ(r.newName, kName) << c.memo;
        EXPECT_EQ(namesIn(save), before) << c.memo;
    }
    // A share's names hold none of \ : * ? " < > |; a local folder's may.
    EXPECT_TRUE(memoFitsAFileName("a:b", false));
    EXPECT_FALSE(memoFitsAFileName("a:b", true));
    EXPECT_NE(memoRefusal(true).find("「:」"), std::string::npos);
}

TEST_F(EditFixture, ProtectionIsSetInTheRecordAndRefusedForACallWithoutOne) {
    writeRecord(kName);
    ASSERT_EQ(setCallProtected(folder, kName, true).error, "");
    EXPECT_TRUE(recordOf(kName)->isProtected);
    ASSERT_EQ(setCallProtected(folder, kName, false).error, "");
    EXPECT_FALSE(recordOf(kName)->isProtected);

    writeWav("call.wav");
    EXPECT_NE(setCallProtected(folder, "call.wav", true).error.find("記録がない"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(save + "/call.json"));
    // A record that is refused is left as it is.
    std::ofstream(save + "/call.json") << "{\"file\": \"../elsewhere.wav\"";
    EXPECT_NE(setCallProtected(folder, "call.wav", true).error, "");
    EXPECT_EQ(slurp(save + "/call.json"), "{\"file\": \"../elsewhere.wav\"");
}

} // namespace
} // namespace telq::archive
