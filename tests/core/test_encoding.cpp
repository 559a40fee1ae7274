#include "core/Encoding.h"

#include <gtest/gtest.h>

using namespace telq::enc;

TEST(Encoding, JapaneseRoundTripsThroughCp932) {
    const std::string text = "録音中です。①ｶﾅ abc";
    auto bytes = toCp932Strict(text);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(fromCp932(*bytes), text);
    EXPECT_EQ(toCp932("録"), "\x98\x5E");
}

TEST(Encoding, CharactersCp932LacksAreRefusedOrReplaced) {
    EXPECT_FALSE(toCp932Strict("call 😀"));
    EXPECT_EQ(toCp932("a😀b"), "a?b");
    EXPECT_EQ(fromCp932("a\x80z"), "a\xEF\xBF\xBDz"); // 0x80 is no CP932 character
    // Bytes that are no UTF-8 (a file name from disk) cost one '?' each and nothing after them.
    struct Case {
        const char* utf8;
        const char* cp932;
    } broken[] = {{"\xE3"
                   "abc.log",
                   "?abc.log"},
                  {"x\xFFy", "x?y"},
                  {"ab\xE3\x81", "ab??"},
                  {"\xF0\x9F\x98\x80z", "?z"}};
    for (const auto& c : broken)
        EXPECT_EQ(toCp932(c.utf8), c.cp932) << c.cp932;
}

TEST(Encoding, FittingNeverSplitsADoubleByteCharacter) {
    std::string bytes = toCp932("aあい"); // 1 + 2 + 2 bytes
    struct Case {
        std::size_t max, fit;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 5}, {9, 5}};
    for (auto c : cases)
        EXPECT_EQ(cp932FitLength(bytes, c.max), c.fit) << c.max;
    EXPECT_EQ(cp932FitLength("\x82", 5), 0u); // a lone lead byte is not a character
    EXPECT_EQ(fromCp932(toCp932Fitted("保存先フォルダ", 5)), "保存");
}
