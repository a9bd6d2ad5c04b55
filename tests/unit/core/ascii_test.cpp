// The ASCII helpers every layer shares: no locale, no byte above 0x7F folded.
#include "core/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace crv {
namespace {

TEST(Ascii, CompareAndFindIgnoreOnlyAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: bytes above 0x7F are never folded
      {"[", "{", false},                // 0x5B and 0x7B differ by 0x20 but are no letters
      {"@", "`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal);
  }
  EXPECT_TRUE(StartsWithNoCase("Basic dXNlcg==", "BASIC "));
  EXPECT_FALSE(StartsWithNoCase("Bas", "basic"));
  EXPECT_EQ(FindNoCase("a BOUNDARY=x; boundary=y", "boundary="), 2u);
  EXPECT_EQ(FindNoCase("a BOUNDARY=x; boundary=y", "boundary=", 3), 14u);
  EXPECT_EQ(FindNoCase("short", "longer needle"), std::string_view::npos);
  EXPECT_EQ(AsciiLowerCopy("MiXeD-\xC3\x89"), "mixed-\xC3\x89");
  EXPECT_EQ(AsciiUpperCopy("realm.example"), "REALM.EXAMPLE");
}

TEST(Ascii, TrimmingAndDigits) {
  EXPECT_EQ(Trim(" \t\r\nvalue \r\n"), "value");
  EXPECT_EQ(Trim(" \r\n "), "");
  EXPECT_EQ(TrimBlanks(" \tvalue\r\n\t "), "value\r\n");
  EXPECT_EQ(TrimBlanks("\t \t"), "");
  EXPECT_TRUE(HasLineBreak("a\rb"));
  EXPECT_FALSE(HasLineBreak("a\tb"));
  const std::pair<char, int> hex[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'G', -1}, {' ', -1}};
  for (const auto& [c, v] : hex) EXPECT_EQ(HexDigitValue(c), v) << c;
  EXPECT_TRUE(IsDigit('7'));
  EXPECT_FALSE(IsDigit('a'));
  EXPECT_TRUE(IsBlank('\t'));
  EXPECT_FALSE(IsBlank('\n'));
}

}  // namespace
}  // namespace crv
