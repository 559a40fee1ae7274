// The disk-space guard's decisions from given free-space figures.
#include "recorder/DiskGuard.h"

#include <gtest/gtest.h>

using namespace telq::diskguard;

namespace {

// One second of sound in bytes, so the table below can state free space as recording time.
constexpr std::uint64_t kSecond = kBytesPerSecond;
constexpr std::uint64_t kMinute = 60 * kSecond;

// A file system with `bytes` to spare beyond the headroom.
Space spare(std::uint64_t bytes, std::uint64_t device) {
    // The headroom is added back because the guard does not count it as usable: spare(60 *
    // kMinute, 1) reads as exactly sixty minutes. Equal device numbers mark two folders as sharing
    // one file system.
    return {kHeadroomBytes + bytes, device};
}

} // namespace

// Each row gives free-space figures and the verdict expected. The folder with less recording time
// decides: 60 minutes of work space against 20 in the save folder, less 15 for waiting copies,
// gives Save with 5 minutes.
TEST(DiskGuard, JudgesEachFolderByTheRecordingTimeItStillTakes) {
    struct Case {
        const char* name;
        // Filled by position: work folder, save folder, bytes of the running recording still to be
        // copied, bytes of waiting copies, whether a recording runs, seconds to the maximum,
        // minimum length. On a shared file system a second costs double: 24 minutes and 100
        // seconds, less the 100-second copy, halves to 12 minutes.
        Figures figures;
        Level level;
        Where where;
        // Whole minutes, rounded down, so 9 minutes 59 seconds gives 9. It is -1 when neither
        // folder could be measured, which counts as Enough and not as a full disk.
        std::int64_t minutes;
    } cases[] = {
        {"plenty at rest",
         {spare(60 * kMinute, 1), spare(90 * kMinute, 2)},
         Level::Enough,
         Where::Work,
         60},
        {"the work folder below ten minutes",
         {spare(9 * kMinute + 59 * kSecond, 1), spare(90 * kMinute, 2)},
         Level::Low,
         Where::Work,
         9},
        {"the save folder is tighter once its waiting copies are counted",
         {spare(60 * kMinute, 1), spare(20 * kMinute, 2), 0, 15 * kMinute},
         Level::Low,
         Where::Save,
         5},
        {"a recording's copy counts against the save folder",
         {spare(60 * kMinute, 1), spare(5 * kSecond + 100 * kSecond, 2), 100 * kSecond, 0, true,
          3000, 1},
         Level::Full,
         Where::Save,
         0},
        {"recording: the next seconds do not fit",
         {spare(kAheadSeconds * kSecond - 1, 1), spare(90 * kMinute, 2), 0, 0, true, 3000, 1},
         Level::Full,
         Where::Work,
         0},
        {"recording: the next seconds fit",
         {spare(kAheadSeconds * kSecond, 1), spare(90 * kMinute, 2), 0, 0, true, 3000, 1},
         Level::Low,
         Where::Work,
         0},
        {"recording: what is left of the maximum length fits",
         {spare(3 * kSecond, 1), spare(90 * kMinute, 2), 0, 0, true, 3, 1},
         Level::Low,
         Where::Work,
         0},
        {"at rest: a recording as long as the minimum would not fit",
         {spare((kAheadSeconds + 10) * kSecond - 1, 1), spare(90 * kMinute, 2), 0, 0, false, 3600,
          10},
         Level::Full,
         Where::Work,
         0},
        {"at rest: it would",
         {spare((kAheadSeconds + 10) * kSecond, 1), spare(90 * kMinute, 2), 0, 0, false, 3600, 10},
         Level::Low,
         Where::Work,
         0},
        {"one file system for both: each second is written and copied",
         {spare(24 * kMinute + 100 * kSecond, 7), spare(24 * kMinute + 100 * kSecond, 7),
          100 * kSecond, 0, true, 3000, 1},
         Level::Enough,
         Where::Work,
         12},
        {"one file system for both: the copy takes the last seconds",
         {spare(100 * kSecond + 10 * kSecond, 7), spare(100 * kSecond + 10 * kSecond, 7),
          100 * kSecond, 0, true, 3000, 1},
         Level::Full,
         Where::Work,
         0},
        {"a save folder on a share: the work folder alone",
         {spare(3 * kMinute, 1), std::nullopt, 0, 0, false, 3600, 10},
         Level::Low,
         Where::Work,
         3},
        {"nothing could be measured", {std::nullopt, std::nullopt}, Level::Enough, Where::Work, -1},
        {"less free than the headroom",
         {Space{kHeadroomBytes / 2, 1}, std::nullopt},
         Level::Full,
         Where::Work,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, since the table row is const and the next step may fill in a figure.
        Figures f = c.figures;
        // Rows at rest that leave out the maximum length get an hour; with zero they would
        // describe a recording that may take no time at all.
        if (f.secondsToMaximum == 0 && !f.recording)
            f.secondsToMaximum = 3600;
        const Verdict v = judge(f);
        EXPECT_EQ(v.level, c.level);
        EXPECT_EQ(v.where, c.where);
        EXPECT_EQ(v.minutesLeft, c.minutes);
    }
}

// The verdict picks the folder's Japanese name and the minutes, and the caller supplies the path,
// so both folders are tried.
TEST(DiskGuard, TextsSayWhatHappenedWhichFolderAndWhatToDo) {
    const Verdict work{Level::Low, Where::Work, 7};
    const Verdict save{Level::Full, Where::Save, 0};
    EXPECT_EQ(
        warningText(work, "/home/u/TELQ/rectmp"),
        "作業フォルダ（/home/u/TELQ/rectmp）の空き容量が少なくなりました。録音できるのはあと約"
        "7分です。不要なファイルを削除して空き容量を増やしてください。");
    // Searching backwards from position 0 can only match at the start, so this checks how the text
    // begins and leaves its end free.
    const std::string stopped = stoppedText(save, "/srv/calls");
    EXPECT_EQ(
        stopped.rfind("保存先フォルダ（/srv/calls）の空き容量が不足したため、録音を停止して保存"
                      "しました。",
                      0),
        0u)
        << stopped;
    const std::string refused = refusedText(work, "/home/u/TELQ/rectmp");
    EXPECT_NE(refused.find("作業フォルダ（/home/u/TELQ/rectmp）の空き容量"), std::string::npos);
    EXPECT_NE(refused.find("録音を開始できません"), std::string::npos);
    // Both texts must also tell the user the remedy, which is to delete files that are not needed.
    for (const std::string& text : {stopped, refused})
        EXPECT_NE(text.find("不要なファイルを削除"), std::string::npos) << text;
    EXPECT_EQ(recoveredText(work), "空き容量が戻りました。録音できます（あと約7分）。");
}
