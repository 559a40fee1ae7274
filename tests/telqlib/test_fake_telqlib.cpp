// The TELQ_ functions reach the installed backend; the fake behaves like the adapter where the
// recorder's tests rely on it (volumes, line, monitoring before events) and obeys the test
// elsewhere (forced results, injected events).
#include "mock/FakeTelqLib.h"

#include <gtest/gtest.h>

namespace telq::telqlib {
namespace {

using Function = FakeTelqLib::Function;

// The defaulted comparison lets a test check a whole sequence of posts, order included, in one
// expectation.
struct Posted {
    std::uint32_t message;
    std::intptr_t wParam;
    std::intptr_t lParam;
    bool operator==(const Posted&) const = default;
};

// Keeps posts in order of arrival and takes no lock, so posting and reading must not overlap
// between threads.
class RecordingSink : public NotificationSink {
public:
    void post(std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam) override {
        posts.push_back({message, wParam, lParam});
    }
    std::vector<Posted> posts;
};

// The backend slot takes ownership of the fake, and the test keeps a plain pointer to steer it.
// That pointer is for use only while the fake is installed, so not after TearDown. The sink is a
// fixture member and outlives TearDown.
class FakeLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        auto owned = std::make_unique<FakeTelqLib>();
        fake = owned.get();
        setBackend(std::move(owned));
    }
    void TearDown() override { setBackend(nullptr); }

    // The 1234 and 0x800A given here come back in each event as wParam and message. A failed
    // assertion leaves only this helper, not the test that called it.
    void start() { ASSERT_EQ(TELQ_Init(&sink, 1234, 0x800A, "TEL-Q Audio", "SN-0001"), kOk); }

    FakeTelqLib* fake = nullptr;
    RecordingSink sink;
};

TEST(TelqLibDispatch, WithoutBackendEveryCallFails) {
    setBackend(nullptr);
    // 7 is a marker: finding it again shows that the failed call did not write to its output.
    std::int32_t state = 7;
    EXPECT_EQ(TELQ_GetVoiceDetStat(&state), kErrNoBackend);
    EXPECT_EQ(state, 7);
    EXPECT_EQ(TELQ_UnInit(), kErrNoBackend);
}

TEST_F(FakeLibrary, RecordsEveryCallWithItsArguments) {
    start();
    VolumeBlock block{10, 20, 30, 40};
    TELQ_SetDevRecVolume(1, &block);
    TELQ_SetRecvLine(1);
    const auto calls = fake->calls();
    // An assertion that ends the test, because the lines below index into the list.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].function, Function::Init);
    // Numbers and texts are recorded apart, and the sink pointer appears in neither. A volume call
    // lists its selector first, then the block's four fields.
    EXPECT_EQ(calls[0].args, (std::vector<std::int64_t>{1234, 0x800A}));
    EXPECT_EQ(calls[0].texts, (std::vector<std::string>{"TEL-Q Audio", "SN-0001"}));
    EXPECT_EQ(calls[1].args, (std::vector<std::int64_t>{1, 10, 20, 30, 40}));
    EXPECT_EQ(calls[2].args, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(fake->recvLine(), 1);
}

TEST_F(FakeLibrary, ForcedResultFailsOnlyThatFunctionAndChangesNothing) {
    start();
    fake->setResult(Function::SetDevRecVolume, -1015);
    VolumeBlock block{90, 90, 90, 0};
    EXPECT_EQ(TELQ_SetDevRecVolume(1, &block), -1015);
    EXPECT_EQ(fake->recVolume(), fake->initialRecVolume);
    // The same block goes through on the playback side, so the forced result is tied to one
    // function. Setting nullopt then lifts it, and the block refused before is taken.
    EXPECT_EQ(TELQ_SetDevPlayVolume(1, &block), kOk);
    fake->setResult(Function::SetDevRecVolume, std::nullopt);
    EXPECT_EQ(TELQ_SetDevRecVolume(1, &block), kOk);
    EXPECT_EQ(fake->recVolume(), block);
}

TEST_F(FakeLibrary, EventsArriveOnlyOnceTheirMonitoringRuns) {
    start();
    // Refused injections return false and must leave no post; the exact list compared further down
    // would show one.
    EXPECT_FALSE(fake->injectVoice());
    EXPECT_FALSE(fake->injectRemoval());
    ASSERT_EQ(TELQ_DevRemDetect(0), kOk);
    ASSERT_EQ(TELQ_VoiceDetect(0), kOk);
    std::int32_t state = -1;
    EXPECT_TRUE(fake->injectVoice());
    TELQ_GetVoiceDetStat(&state);
    EXPECT_EQ(state, 1);
    EXPECT_TRUE(fake->injectSilence());
    TELQ_GetVoiceDetStat(&state);
    EXPECT_EQ(state, 0);
    EXPECT_TRUE(fake->injectRemoval());
    EXPECT_EQ(sink.posts, (std::vector<Posted>{{0x800A, 1234, kNotifyVoice},
                                               {0x800A, 1234, kNotifyNoVoice},
                                               {0x800A, 1234, kNotifyRemoved}}));
    // Closing ends the monitoring too: a later injection is refused and the count stays at three.
    ASSERT_EQ(TELQ_UnInit(), kOk);
    EXPECT_FALSE(fake->injectVoice());
    EXPECT_EQ(sink.posts.size(), 3u);
}

TEST_F(FakeLibrary, CallsBeforeInitFail) {
    VolumeBlock block;
    EXPECT_EQ(TELQ_GetDevRecVolume(&block), kErrNotOpen);
    EXPECT_EQ(TELQ_VoiceDetect(0), kErrNotOpen);
    start();
    // The second Init is refused although its thread number and serial differ from the first.
    EXPECT_EQ(TELQ_Init(&sink, 1, 0x800A, "TEL-Q Audio", ""), kErrAlreadyOpen);
}

// Selector 0 moves master alone; selector 1 moves the channels, and master unless it is 0.
struct VolumeCase {
    const char* name;
    std::int32_t selector;
    VolumeBlock request;
    bool accepted;
    // The levels expected afterwards; for a refused request these are the current ones.
    VolumeBlock held;
};

// The three levels differ from one another, so a mixed-up field shows in the result.
const VolumeBlock kCurrent{30, 40, 50, 0};

// Selector 0 also takes the fourth field: {70, 1, 2, 9} on {30, 40, 50, 0} leaves {70, 40, 50, 9}.
// A master of 0 is a real level there, while with selector 1 it means keep 30. One bad level
// refuses the whole request, as 101 does though 60 and 55 are in range.
const VolumeCase kVolumeCases[] = {
    {"MasterOnly", 0, {70, 1, 2, 9}, true, {70, 40, 50, 9}},
    {"ChannelsWithMaster", 1, {60, 45, 55, 0}, true, {60, 45, 55, 0}},
    {"ChannelsMasterZeroKeepsMaster", 1, {0, 45, 55, 0}, true, {30, 45, 55, 0}},
    {"MasterZeroMutes", 0, {0, 45, 55, 0}, true, {0, 40, 50, 0}},
    {"UnknownSelector", 2, {60, 45, 55, 0}, false, kCurrent},
    {"LevelAboveScale", 1, {60, 101, 55, 0}, false, kCurrent},
    {"NegativeLevel", 0, {-1, 45, 55, 0}, false, kCurrent},
};

class VolumeRequest : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(VolumeRequest, LeavesTheExpectedLevels) {
    const VolumeCase& c = GetParam();
    // Starts at the current levels, so a refused case passes only if the result still holds them.
    VolumeBlock result = kCurrent;
    EXPECT_EQ(applyVolumeRequest(kCurrent, c.selector, c.request, result), c.accepted);
    EXPECT_EQ(result, c.held);
}

// The case name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, VolumeRequest, ::testing::ValuesIn(kVolumeCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace telq::telqlib
