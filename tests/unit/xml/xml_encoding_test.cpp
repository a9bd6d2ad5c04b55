// Input encodings, the object's code page and the settings by name.
#include <gtest/gtest.h>

#include "core/config.h"
#include "xml/xml_config.h"
#include "xml/xml_errors.h"
#include "xml_test_support.h"

namespace crv::xml {
namespace {

// Writes each UTF-16 code unit as two bytes, low byte first when little is set and high byte first
// otherwise, after an optional byte order mark; for example 'a' becomes 61 00 in little endian and
// 00 61 in big endian.
std::string Utf16(std::u16string_view text, bool little, bool bom) {
  std::string out;
  if (bom) out = little ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t u : text) {
    char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out.push_back(little ? lo : hi);
    out.push_back(little ? hi : lo);
  }
  return out;
}

struct Parsed {
  int rc;
  std::string events;
};

// Uses a fresh parser for each case, setting encoding and code page before any input, and returns
// the parse result with the handler's log of start (S), text (T) and end (E) events.
Parsed Parse(std::string_view doc, XmlEncoding encoding, int codePage) {
  XmlParser parser;
  test::EventLog log;
  parser.SetHandler(&log);
  parser.SetEncoding(encoding);
  parser.SetCodePage(codePage);
  int rc = test::ParseInPieces(parser, doc, 3);
  return {rc, log.log};
}

// With code page 0, every encoding gives the same UTF-8 events, and a leading byte order mark is
// dropped whether the input is declared UTF-8 or bytes; the character reference gives the same
// bytes as the literal letter; code page 1252 turns a character it lacks into '?'; malformed input
// is replaced and the characters after it survive.
TEST(XmlEncoding, EveryInputEncodingReachesTheHandlerInTheCodePage) {
  const std::u16string text = u"<a v='\u20AC'>caf\u00E9 \U0001F600 &#233;</a>";
  const std::string utf8Events = "S a v=\xE2\x82\xAC\nT caf\xC3\xA9 \xF0\x9F\x98\x80 \xC3\xA9\nE a\n";
  const std::string utf8Doc = "<a v='\xE2\x82\xAC'>caf\xC3\xA9 \xF0\x9F\x98\x80 &#233;</a>";
  struct Case {
    const char* what;
    std::string doc;
    XmlEncoding encoding;
    int codePage;
    std::string events;
  };
  const Case cases[] = {
      {"bytes as they are", utf8Doc, XmlEncoding::kBytes, 0, utf8Events},
      {"UTF-8 with a mark", "\xEF\xBB\xBF" + utf8Doc, XmlEncoding::kUtf8, 0, utf8Events},
      {"bytes with a UTF-8 mark", "\xEF\xBB\xBF" + utf8Doc, XmlEncoding::kBytes, 0, utf8Events},
      {"UTF-16LE with a mark", Utf16(text, true, true), XmlEncoding::kUtf16Le, 0, utf8Events},
      {"UTF-16LE without a mark", Utf16(text, true, false), XmlEncoding::kUtf16Le, 0, utf8Events},
      {"UTF-16BE with a mark", Utf16(text, false, true), XmlEncoding::kUtf16Be, 0, utf8Events},
      // Windows-1252 has the euro sign and e-acute but no emoji.
      {"UTF-8 into 1252", utf8Doc, XmlEncoding::kUtf8, 1252, "S a v=\x80\nT caf\xE9 ? \xE9\nE a\n"},
      {"UTF-16 into 1252", Utf16(text, true, true), XmlEncoding::kUtf16Le, 1252,
       "S a v=\x80\nT caf\xE9 ? \xE9\nE a\n"},
      {"malformed UTF-16: a lone surrogate", Utf16(u"<a>\xD800x</a>", true, false), XmlEncoding::kUtf16Le, 0,
       "S a\nT \xEF\xBF\xBDx\nE a\n"},
      {"malformed UTF-8 into 1252", "<a>\xC3(</a>", XmlEncoding::kUtf8, 1252, "S a\nT ?(\nE a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parsed p = Parse(c.doc, c.encoding, c.codePage);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.events, c.events);
  }
}

// A reference the code page can represent is converted (&#65; to "A"), while one it cannot is kept
// as literal text instead of becoming '?'.
TEST(XmlEncoding, CharacterReferencesTheCodePageLacksStayLiteral) {
  Parsed p = Parse("<a>&#233;&#x4E2D;&#65;</a>", XmlEncoding::kBytes, 1252);
  EXPECT_EQ(p.events, "S a\nT \xE9&#x4E2D;A\nE a\n");
}

// Runs one request such as "Name" or "Name=value" and returns the answer text; when XmlConfig
// returns no code the setting is unknown, which is reported as kErrUnknownSetting.
std::string Config(XmlParser& parser, std::string_view request, Rc* rc = nullptr) {
  std::string buffer;
  ConfigAnswer answer(buffer);
  std::optional<Rc> r = XmlConfig(parser, ParseConfigRequest(request), answer);
  if (rc != nullptr) *rc = r.value_or(kErrUnknownSetting);
  return answer.c_str();
}

// Setting names match in any letter case; a boolean becomes true for yes, TRUE, true or 1 and
// false for other words, and a read answers True or False.
TEST(XmlConfig, SettingsByName) {
  XmlParser parser;
  EXPECT_EQ(Config(parser, "AllowMoreThanOneRoot"), "False");
  Config(parser, "allowmorethanoneroot=yes");
  Config(parser, "IgnoreBadElementPrefixes=TRUE");
  EXPECT_EQ(parser.flags(), XmlParser::kAllowMoreThanOneRoot | XmlParser::kIgnoreBadElementPrefixes);
  Config(parser, "AllowMoreThanOneRoot=on");  // not a true word: clears the bit
  EXPECT_EQ(parser.flags(), XmlParser::kIgnoreBadElementPrefixes);
  Config(parser, "IgnoreBadAttributePrefixes=1");
  Config(parser, "AllowTextOutsideRoot=1");
  EXPECT_EQ(parser.flags(), 1 | 2 | 8);

  // CacheContent sets the same value that KeepOriginalText reads back.
  Config(parser, "CacheContent=true");
  EXPECT_EQ(Config(parser, "KeepOriginalText"), "True");
  Config(parser, "HTMLComments=1");
  EXPECT_EQ(Config(parser, "htmlcomments"), "True");

  // Each AddSGMLTag adds a name; reading it returns every name added, each padded with spaces.
  Config(parser, "AddSGMLTag=br");
  Config(parser, "AddSGMLTag=hr");
  EXPECT_EQ(Config(parser, "AddSGMLTag"), " br  hr ");

  // ASCII is the default; a known name reads back in canonical form, and an unknown one such as
  // latin1 falls back to ASCII.
  EXPECT_EQ(Config(parser, "UseEncoding"), "ASCII");
  Config(parser, "UseEncoding=utf-16le");
  EXPECT_EQ(Config(parser, "UseEncoding"), "UTF-16LE");
  Config(parser, "UseEncoding=latin1");
  EXPECT_EQ(Config(parser, "UseEncoding"), "ASCII");

  Rc rc = 0;
  Config(parser, "NoSuchSetting", &rc);
  EXPECT_EQ(rc, kErrUnknownSetting);
}

// XSubTree and XContents read the current element's original text, with rc kXmlErrNoDom and an
// empty answer before any parse; a value given to them is ignored and still returns 0.
TEST(XmlConfig, RawTextReads) {
  XmlParser parser;
  Rc rc = 0;
  EXPECT_EQ(Config(parser, "XSubTree", &rc), "");
  EXPECT_EQ(rc, kXmlErrNoDom);
  Config(parser, "KeepOriginalText=true");
  ASSERT_EQ(test::ParseInPieces(parser, "<a><b>x</b></a>", 0), 0);
  ASSERT_EQ(parser.SetXPath("/a/b"), 0);
  EXPECT_EQ(Config(parser, "XSubTree", &rc), "<b>x</b>");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Config(parser, "XContents", &rc), "x");
  Config(parser, "XContents=ignored", &rc);
  EXPECT_EQ(rc, 0);

  XmlParser plain;
  ASSERT_EQ(test::ParseInPieces(plain, "<a/>", 0), 0);
  EXPECT_EQ(Config(plain, "XContents", &rc), "");
  EXPECT_EQ(rc, kXmlErrNoSubtree);
  EXPECT_EQ(plain.error().text, "Subtree not available unless KeepOriginalText is set.");
}

// All five characters are replaced by their entity names.
TEST(XmlEscape, FiveCharacters) {
  EXPECT_EQ(XmlEscape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
}

}  // namespace
}  // namespace crv::xml
