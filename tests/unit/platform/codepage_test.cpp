/*
 * Checks conversion between byte strings in a numbered code page and UTF-16. Each round-trip case
 * must decode to its text and encode back to the same bytes. Input that cannot be mapped gives
 * kErrNoTranslation, and an unknown page gives kErrInvalidCodePage. Code page 0 resolves to the
 * system ANSI code page. That page is 65001 by default and follows SetSystemAnsiCodePageForTesting
 * until that is called with 0.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

namespace crv::platform {
namespace {

struct RoundTrip {
  int codePage;
  std::string bytes;
  std::u16string text;
};

TEST(CodePage, ConvertsBothWays) {
  const RoundTrip cases[] = {
      {0, "plain", u"plain"},
      {0, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00e9\u20ac\U0001F600"},
      {65001, "\xE2\x82\xAC", u"\u20ac"},
      {1252, "\xE9\x80", u"\u00e9\u20ac"},
      {28591, "\xE9", u"\u00e9"},
      {932, "\x82\xA0", u"\u3042"},  // hiragana a in Shift-JIS
      {50220, "\x1B$B$\"\x1B(B", u"\u3042"},
  };
  for (const auto& c : cases) {
    std::u16string wide;
    EXPECT_EQ(ToUtf16(c.codePage, c.bytes, wide), 0) << c.codePage;
    EXPECT_EQ(wide, c.text) << c.codePage;
    std::string narrow;
    EXPECT_EQ(FromUtf16(c.codePage, c.text, narrow), 0) << c.codePage;
    EXPECT_EQ(narrow, c.bytes) << c.codePage;
  }
}

TEST(CodePage, RefusesWhatItCannotConvert) {
  std::u16string wide;
  std::string narrow;
  // These are unprintable, so each failure is told apart by its size in bytes.
  for (std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"})
    EXPECT_EQ(ToUtf16(0, bad, wide), kErrNoTranslation) << bad.size();
  EXPECT_EQ(FromUtf16(0, std::u16string(1, char16_t(0xDC00)), narrow), kErrNoTranslation);
  EXPECT_EQ(FromUtf16(20127, u"\u00e9", narrow), kErrNoTranslation);  // not in ASCII
  EXPECT_EQ(ToUtf16(12345, "x", wide), kErrInvalidCodePage);
  EXPECT_EQ(ConvertCodePage(1252, 0, "\xE9", narrow), 0);
  EXPECT_EQ(narrow, "\xC3\xA9");
}

TEST(CodePage, AnsiCodePageCanBePretended) {
  EXPECT_EQ(SystemAnsiCodePage(), 65001);
  SetSystemAnsiCodePageForTesting(932);
  std::u16string wide;
  EXPECT_EQ(ToUtf16(0, "\x82\xA0", wide), 0);
  EXPECT_EQ(wide, u"\u3042");
  // Passing 0 drops the pretended page. Without this, later tests in the process would decode page
  // 0 as 932.
  SetSystemAnsiCodePageForTesting(0);
  EXPECT_EQ(SystemAnsiCodePage(), 65001);
}

}  // namespace
}  // namespace crv::platform
