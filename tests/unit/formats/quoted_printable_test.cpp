#include "formats/quoted_printable.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "oracle.h"

namespace crv::formats {
namespace {

using namespace std::string_literals;

// The input as a reader sees it after decoding: a bare LF is a line break,
// which the encoder writes as CR LF.
std::string CanonicalLineBreaks(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

std::size_t LongestLine(const std::string& s) {
  std::size_t longest = 0, start = 0;
  while (true) {
    std::size_t br = s.find("\r\n", start);
    std::size_t len = (br == std::string::npos ? s.size() : br) - start;
    longest = std::max(longest, len);
    if (br == std::string::npos) return longest;
    start = br + 2;
  }
}

TEST(QuotedPrintable, EncodesTheCasesThatMatter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a=b", "a=3Db"},
      {"a \nb", "a=20\r\nb"},        // whitespace before a break is escaped
      {"a\t\r\nb", "a=09\r\nb"},     // also before CR LF
      {"a\r\nb", "a\r\nb"},          // CR LF is a line break, not "=0D"
      {"a\nb", "a\r\nb"},
      {"a\rb", "a=0Db"},             // a bare CR is data
      {"a \rb", "a =0Db"},
      {"end ", "end=20"},            // trailing whitespace at the end of the input
      {"a  b", "a  b"},
      {"\x7f\xff\x01"s, "=7F=FF=01"},
      {"\r\n\r\n", "\r\n\r\n"},
      {"x\r", "x=0D"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedPrintableEncode(c.in), c.out) << "input: " << c.in;
}

TEST(QuotedPrintable, SoftBreaksKeepLinesWithin76Characters) {
  std::string longLine(200, 'x');
  std::string enc = QuotedPrintableEncode(longLine);
  EXPECT_EQ(enc.substr(0, 76), std::string(75, 'x') + "=");
  EXPECT_EQ(LongestLine(enc), 76u);

  // Escapes near the end of a line move to the next line whole.
  for (std::size_t prefix = 70; prefix <= 76; ++prefix) {
    std::string in = std::string(prefix, 'y') + "====" + std::string(100, ' ') + "\n";
    std::string out = QuotedPrintableEncode(in);
    EXPECT_LE(LongestLine(out), 76u) << prefix;
    std::string back;
    ASSERT_EQ(QuotedPrintableDecode(out, back), 0);
    EXPECT_EQ(back, CanonicalLineBreaks(in));
  }
}

TEST(QuotedPrintable, PythonDecodesOurOutputBackToTheInput) {
  CRV_REQUIRE_PROGRAM(python, "python3");
  crv::test::TempDir dir;
  std::mt19937 rng(42);
  const std::string alphabet = "ab =\t\r\n.\x7f\x80\xff"s;
  std::string input;
  for (int i = 0; i < 20000; ++i) {
    // Mostly text, with every awkward byte class mixed in.
    input += rng() % 4 ? static_cast<char>('a' + rng() % 26) : alphabet[rng() % alphabet.size()];
  }
  input += " \t";  // ends on whitespace
  std::string enc = QuotedPrintableEncode(input);
  EXPECT_LE(LongestLine(enc), 76u);
  auto r = test::RunPython(dir,
                           "import binascii, sys\n"
                           "sys.stdout.buffer.write(binascii.a2b_qp(open(sys.argv[1], 'rb').read()))\n",
                           enc);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, CanonicalLineBreaks(input));
  std::string ours;
  ASSERT_EQ(QuotedPrintableDecode(enc, ours), 0);
  EXPECT_EQ(ours, CanonicalLineBreaks(input));
}

TEST(QuotedPrintable, DecodesTheCasesThatMatter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a=3Db", "a=b"},
      {"a=3db", "a=b"},                 // lower-case hex from other encoders
      {"soft=\r\nbreak", "softbreak"},
      {"soft=\nbreak", "softbreak"},
      {"soft=  \r\nbreak", "softbreak"},  // padding after the soft break
      {"pad   \r\nnext", "pad\r\nnext"},  // transport padding is dropped
      {"keep  inner", "keep  inner"},
      {"bad=ZZ", "bad=ZZ"},
      {"bad=4", "bad=4"},
      {"end=", "end"},
      {"a=\r", "a"},
      {"=0D=0A", "\r\n"},
      {"tail \t", "tail"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_EQ(QuotedPrintableDecode(c.in, out), 0);
    EXPECT_EQ(out, c.out) << "input: " << c.in;
  }
}

TEST(QuotedPrintable, StreamingGivesTheSameResultForEverySplit) {
  std::string input = "line one \r\nline=two\t\nthird\rline " + std::string(150, 'z') + " \xc3\xa9 end \n";
  std::string whole = QuotedPrintableEncode(input);
  std::string decodedWhole;
  ASSERT_EQ(QuotedPrintableDecode(whole, decodedWhole), 0);
  for (std::size_t piece = 1; piece <= 9; ++piece) {
    QuotedPrintableEncoder enc;
    std::string out;
    for (std::size_t i = 0; i < input.size(); i += piece) enc.Update(std::string_view(input).substr(i, piece), out);
    enc.Finish(out);
    ASSERT_EQ(out, whole) << "piece " << piece;

    QuotedPrintableDecoder dec;
    std::string back;
    for (std::size_t i = 0; i < whole.size(); i += piece) dec.Update(std::string_view(whole).substr(i, piece), back);
    dec.Finish(back);
    ASSERT_EQ(back, decodedWhole) << "piece " << piece;
  }
  EXPECT_EQ(decodedWhole, CanonicalLineBreaks(input));
}

TEST(QuotedPrintable, LongRunOfHighBytesStaysWithinLines) {
  std::string input(10 * 1024, '\xff');
  std::string enc = QuotedPrintableEncode(input);
  EXPECT_LE(LongestLine(enc), 76u);
  std::string back;
  ASSERT_EQ(QuotedPrintableDecode(enc, back), 0);
  EXPECT_EQ(back, input);
}

}  // namespace
}  // namespace crv::formats
