/*
 * Checks header word encoding and decoding against outside references: iconv supplies the expected
 * ISO-2022-JP bytes and the Shift_JIS inputs, and Python's email package reads encoded values
 * back. Each test that needs one of those programs first calls CRV_REQUIRE_PROGRAM, and the
 * helpers pass their input through a TempDir. Values go through EncodeHeaderWord,
 * EncodeHeaderValue or EncodeParameterValue, which take the source bytes, a mode flag and a code
 * page. Each result is compared with the reference and with DecodeHeaderValue's own round trip.
 */
#include "formats/header_words.h"

#include <gtest/gtest.h>

#include <string>

#include "formats/base64.h"
#include "oracle.h"

namespace crv::formats {
namespace {

// The tests pass 0 for UTF-8 input and 932 for the Shift_JIS bytes that iconv produces with its
// CP932 table.
constexpr int kUtf8 = 0;
constexpr int kShiftJis = 932;

// Decodes a header value with Python's email package into UTF-8.
std::string PythonDecode(const crv::test::TempDir& dir, const std::string& value) {
  // The script reads the value from the file named by its first argument and decodes it as ASCII,
  // so any non-ASCII byte left in an encoded value makes Python fail and trips the status check.
  auto r = test::RunPython(dir,
                           "import sys\n"
                           "from email.header import decode_header, make_header\n"
                           "v = open(sys.argv[1], 'rb').read().decode('ascii')\n"
                           "sys.stdout.buffer.write(str(make_header(decode_header(v))).encode('utf-8'))\n",
                           value);
  // A nonzero status is reported but not fatal, so the caller still compares whatever was printed.
  EXPECT_EQ(r.status, 0) << value;
  return r.out;
}

// Gives the Shift_JIS form of a UTF-8 string. It is used both as encoder input and as the expected
// result of decoding with code page 932.
std::string ToShiftJis(const crv::test::TempDir& dir, const std::string& utf8) {
  auto r = test::RunIconv(dir, "UTF-8", "CP932", utf8);
  EXPECT_EQ(r.status, 0);
  return r.out;
}

// The mode flag is false here, yet EncodeHeaderWord still builds a word. The word must be the same
// whether the source is UTF-8 or Shift_JIS, because both are converted to ISO-2022-JP before
// base64.
TEST(HeaderWords, WordIsBase64OfIso2022Jp) {
  CRV_REQUIRE_PROGRAM(iconv, "iconv");
  crv::test::TempDir dir;
  auto jis = test::RunIconv(dir, "UTF-8", "ISO-2022-JP", "日本語");
  ASSERT_EQ(jis.status, 0);
  std::string word;
  ASSERT_EQ(EncodeHeaderWord("日本語", false, kUtf8, word), 0);
  EXPECT_EQ(word, "=?ISO-2022-JP?B?" + Base64Encode(jis.out) + "?=");
  std::string fromSjis;
  ASSERT_EQ(EncodeHeaderWord(ToShiftJis(dir, "日本語"), false, kShiftJis, fromSjis), 0);
  EXPECT_EQ(fromSjis, word);
}

// With the mode off, a non-ASCII value passes through raw. With it on, a pure ASCII value, quotes
// included, is left alone.
TEST(HeaderWords, ValuesUnchangedWhenModeOffOrAscii) {
  std::string out;
  ASSERT_EQ(EncodeHeaderValue("日本語", false, kUtf8, out), 0);
  EXPECT_EQ(out, "日本語");
  ASSERT_EQ(EncodeHeaderValue("plain \"quoted\" text", true, kUtf8, out), 0);
  EXPECT_EQ(out, "plain \"quoted\" text");
}

TEST(HeaderWords, PythonReadsEncodedValuesBack) {
  CRV_REQUIRE_PROGRAM(python, "python3");
  crv::test::TempDir dir;
  const std::string values[] = {
      "Re: 日本語 test",
      "\"山田 太郎\" <yamada@example.jp>",
      "日本 語",  // the space between runs survives
      "会議の議題について、ご確認をお願いいたします。来週の月曜日までにご返信ください。",
      "ソ表",
  };
  // Each value faces four checks: only 7-bit bytes, Python decodes it back to the original, every
  // encoded word is short enough, and our own decoder round-trips it.
  for (const auto& v : values) {
    std::string enc;
    ASSERT_EQ(EncodeHeaderValue(v, true, kUtf8, enc), 0) << v;
    for (unsigned char c : enc) ASSERT_LT(c, 0x80) << enc;
    EXPECT_EQ(PythonDecode(dir, enc), v) << enc;
    // Each word stays within the 75 characters readers accept.
    std::size_t at = 0;
    while ((at = enc.find("=?", at)) != std::string::npos) {
      // The search for the closing ?= starts 16 bytes on, which is the length of the
      // "=?ISO-2022-JP?B?" prefix, so a '?' inside that prefix is never taken as the end.
      std::size_t end = enc.find("?=", at + 16);
      ASSERT_NE(end, std::string::npos);
      // end + 2 - at is the full word length, both delimiters included.
      EXPECT_LE(end + 2 - at, 75u) << enc;
      at = end + 2;
    }
    EXPECT_EQ(DecodeHeaderValue(enc, kUtf8), v);
  }
  std::string quoted;
  ASSERT_EQ(EncodeHeaderValue("\"山田\" <y@example.jp>", true, kUtf8, quoted), 0);
  // The quoted display name becomes an encoded word while the bracketed address stays plain text
  // after it. 17 is the length of the closing ?= plus a space and that address.
  EXPECT_EQ(quoted.substr(quoted.size() - 17), "?= <y@example.jp>");
  EXPECT_EQ(quoted.substr(0, 16), "=?ISO-2022-JP?B?");
}

TEST(HeaderWords, ShiftJisTrailBytesInTheAsciiRangeStayWithTheirCharacter) {
  CRV_REQUIRE_PROGRAM(python, "python3");
  crv::test::TempDir dir;
  // Both characters end in 0x5C, a backslash when read alone.
  const std::string utf8 = "件名 ソ表 確認 ok";
  std::string enc;
  // Splitting the value into runs must treat a 0x5C byte as the trail of its character. Otherwise
  // the character is cut in two and Python's decode no longer matches.
  ASSERT_EQ(EncodeHeaderValue(ToShiftJis(dir, utf8), true, kShiftJis, enc), 0);
  EXPECT_EQ(PythonDecode(dir, enc), utf8);
  // With code page 932 the decoder returns Shift_JIS bytes, not UTF-8.
  EXPECT_EQ(DecodeHeaderValue(enc, kShiftJis), ToShiftJis(dir, utf8));
}

TEST(HeaderWords, ParameterValuesSplitAt36ThenAt46Bytes) {
  CRV_REQUIRE_PROGRAM(python, "python3");
  crv::test::TempDir dir;
  std::string utf8;
  for (int i = 0; i < 30; ++i) utf8 += "漢";  // 3 bytes each in UTF-8, 2 in Shift_JIS
  // 30 characters make 90 bytes in UTF-8 and 60 in Shift_JIS. In UTF-8, 12×3=36 bytes fill the
  // first word, 15×3=45 go in the second (a 16th would pass 46), and 3 are left. In Shift_JIS,
  // 18×2=36, then the remaining 12.
  struct Case {
    int codePage;
    std::string value;
    std::vector<std::size_t> chars;  // characters per word
  } cases[] = {
      {kUtf8, utf8, {12, 15, 3}},
      {kShiftJis, ToShiftJis(dir, utf8), {18, 12}},
  };
  for (const auto& c : cases) {
    std::string enc;
    ASSERT_EQ(EncodeParameterValue(c.value, true, c.codePage, enc), 0);
    std::vector<std::string> words;
    std::size_t start = 0;
    while (true) {
      // Words are separated by CRLF followed by a tab, the folding used in parameter values.
      std::size_t br = enc.find("\r\n\t", start);
      words.push_back(enc.substr(start, br == std::string::npos ? std::string::npos : br - start));
      if (br == std::string::npos) break;
      start = br + 3;
    }
    ASSERT_EQ(words.size(), c.chars.size()) << enc;
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::string expected;
      for (std::size_t k = 0; k < c.chars[i]; ++k) expected += "漢";
      EXPECT_EQ(PythonDecode(dir, words[i]), expected) << "code page " << c.codePage << " word " << i;
    }
  }
  std::string ascii;
  // An ASCII parameter value stays unencoded even with the mode on.
  ASSERT_EQ(EncodeParameterValue("report.pdf", true, kUtf8, ascii), 0);
  EXPECT_EQ(ascii, "report.pdf");
}

TEST(HeaderWords, DecodesWordsLeniently) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=", "日本語"},
      {"=?iso-2022-jp?b?GyRCRnxLXDhsGyhC?=", "日本語"},
      {"Re: =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?= test", "Re: 日本語 test"},
      {"=?utf-8?q?caf=C3=A9_au_lait?=", "café au lait"},
      {"=?UTF-8?B?w6k=?= =?UTF-8?B?w6k=?=", "éé"},       // whitespace between words dropped
      {"=?UTF-8?B?w6k=?=\r\n =?UTF-8?B?w6k=?=", "éé"},   // also a folded line break
      {"=?UTF-8*en?Q?a?=", "a"},                          // language suffix
      {"=?no-such-charset?B?w6k=?=", "=?no-such-charset?B?w6k=?="},
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"=?UTF-8?B?abc", "=?UTF-8?B?abc"},
      {"=??B?abc?=", "=??B?abc?="},
      {"a =?UTF-8?Q?b?= c", "a b c"},
      {"plain", "plain"},
  };
  // The cases show lowercase charset and encoding letters are accepted, Q encoding turns '_' into
  // a space, and a '*' language suffix is ignored. Whitespace, including a fold, between adjacent
  // words is dropped, while malformed words and unknown charsets are left verbatim.
  for (const auto& c : cases) EXPECT_EQ(DecodeHeaderValue(c.in, kUtf8), c.out) << c.in;
  // HasJisEncodedWord ignores the case of the charset name and does not match other charsets.
  EXPECT_TRUE(HasJisEncodedWord("x =?iso-2022-jp?B?abc?="));
  EXPECT_FALSE(HasJisEncodedWord("=?utf-8?B?abc?="));
}

}  // namespace
}  // namespace crv::formats
