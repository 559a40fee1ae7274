#include "core/Encoding.h"
#include "core/IniFile.h"

#include <climits>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace telq;

namespace {
IniFile parsed(const std::string& bytes) {
    IniFile ini;
    ini.parse(bytes);
    return ini;
}
} // namespace

TEST(IniFile, ValuesAreFoundLikeTheDesktopProfileFunctionsFindThem) {
    IniFile ini = parsed("; comment\r\n[Main]\r\n  Key = value  \r\nkey=second\r\n"
                         "Quoted=\"a b\"\r\n[Other]\r\nKey=other\r\n");
    EXPECT_EQ(ini.value("main", "KEY"), "value"); // first of duplicates, any case
    EXPECT_EQ(ini.value("Main", "Quoted"), "a b");
    EXPECT_EQ(ini.value("Other", "Key"), "other");
    EXPECT_EQ(ini.value("Main", "Missing"), std::nullopt);
    EXPECT_EQ(ini.value("Nowhere", "Key"), std::nullopt);
}

TEST(IniFile, WritingKeepsCommentsUnknownKeysAndOrder) {
    IniFile ini = parsed("; top\r\n[A]\r\nx=1\r\n; inside\r\nunknown=u\r\n\r\n[B]\r\ny=2\r\n");
    ini.setValue("A", "x", "10");
    ini.setValue("A", "z", "3");  // missing key: appended to its section
    ini.setValue("C", "w", "4");  // missing section: appended to the file
    ini.setValue("b", "Y", "20"); // existing key, other case
    EXPECT_EQ(ini.serialize(), "; top\r\n[A]\r\nx=10\r\n; inside\r\nunknown=u\r\nz=3\r\n\r\n[B]\r\n"
                               "Y=20\r\n[C]\r\nw=4\r\n");
}

TEST(IniFile, LineEndsAndEncodings) {
    // LF files stay LF.
    IniFile lf = parsed("[A]\nx=1\n");
    lf.setValue("A", "y", "2");
    EXPECT_EQ(lf.serialize(), "[A]\nx=1\ny=2\n");
    // Shift-JIS values come out as UTF-8 and go back as Shift-JIS.
    IniFile sjis = parsed("[A]\r\nname=" + enc::toCp932("録音") + "\r\n");
    EXPECT_EQ(sjis.value("A", "name"), "録音");
    EXPECT_EQ(sjis.serialize(), "[A]\r\nname=" + enc::toCp932("録音") + "\r\n");
    // A UTF-8 byte-order mark is dropped; the text behind it is read as UTF-8 when it is UTF-8,
    // otherwise as Shift-JIS.
    EXPECT_EQ(parsed("\xEF\xBB\xBF[A]\r\nname=録音\r\n").value("A", "name"), "録音");
    EXPECT_EQ(parsed("\xEF\xBB\xBF[A]\r\nname=" + enc::toCp932("録音") + "\r\n").value("A", "name"),
              "録音");
}

TEST(IniFile, SaveReplacesTheFileWholeAndLeavesNoTemporaryBehind) {
    auto dir = std::filesystem::temp_directory_path() / ("ini-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = (dir / "a.ini").string();
    IniFile ini = parsed("[A]\r\nx=1\r\n");
    ASSERT_TRUE(ini.save(path));
    ini.setValue("A", "x", "2");
    ASSERT_TRUE(ini.save(path));
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "[A]\r\nx=2\r\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    EXPECT_FALSE(ini.save((dir / "missing" / "a.ini").string()));
    std::filesystem::remove_all(dir);
}

TEST(IniFile, IntegersReadAsTheProfileFunctionsReadThem) {
    struct Case {
        std::optional<std::string> text;
        int expected;
    } cases[] = {
        {std::nullopt, 77},
        {"", 0},
        {"12", 12},
        {" -5", -5},
        {"+7", 7},
        {"12abc", 12},
        {"abc", 0},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readProfileInt(c.text, 77), c.expected) << c.text.value_or("<absent>");
}
