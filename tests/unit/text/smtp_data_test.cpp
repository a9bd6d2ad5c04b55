// The message text of the DATA phase: line endings made CR LF, leading dots
// doubled after that, and the terminating "." line with no extra empty line.
#include "text/smtp_data.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace crv::text {
namespace {

// One table row: a name shown on failure, the text handed to EncodeSmtpData and the exact bytes
// expected, terminator included.
struct Case {
  const char* name;
  std::string text;
  std::string wire;
};

// A dot is doubled only when it opens a line after line ends are normalised, so "a\r.\r" gets
// "..". "\r\r\n" is a lone CR followed by a CR LF, giving an empty line between. The last row
// builds its strings with explicit lengths because the NUL byte would otherwise end the literal.
const Case kCases[] = {
    {"empty text", "", ".\r\n"},
    {"one line without an end", "hello", "hello\r\n.\r\n"},
    {"text ending in CR LF gets no extra empty line", "hello\r\n", "hello\r\n.\r\n"},
    {"bare LF", "a\nb\n", "a\r\nb\r\n.\r\n"},
    {"bare CR", "a\rb\r", "a\r\nb\r\n.\r\n"},
    {"LF CR is two line ends", "a\n\rb", "a\r\n\r\nb\r\n.\r\n"},
    {"CR CR LF is an empty line", "a\r\r\nb", "a\r\n\r\nb\r\n.\r\n"},
    {"leading dot of the text", ".x\r\n", "..x\r\n.\r\n"},
    {"a line of one dot", "a\r\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
    {"dot after a bare CR", "a\r.\rRSET", "a\r\n..\r\nRSET\r\n.\r\n"},
    {"dot after a bare LF", "a\n.b", "a\r\n..b\r\n.\r\n"},
    {"dots inside a line stay", "a.b .c\r\n", "a.b .c\r\n.\r\n"},
    {"two dots at a line start become three", "..\r\n", "...\r\n.\r\n"},
    {"empty lines are kept", "\r\n\r\n", "\r\n\r\n.\r\n"},
    {"8-bit and NUL bytes pass", std::string("\xe4\0\xff", 3), std::string("\xe4\0\xff\r\n.\r\n", 8)},
};

TEST(SmtpDataEncoder, PreparesEachLineEndingAndDot) {
  for (const Case& c : kCases) {
    EXPECT_EQ(EncodeSmtpData(c.text), c.wire) << c.name;
  }
}

// Splitting the text anywhere, even between CR and LF or before a dot,
// gives the same bytes as feeding it whole.
TEST(SmtpDataEncoder, PiecesSplitAnywhereGiveTheSameBytes) {
  // Every boundary kind in one text; traced: ".a" gives "..a", "\r\n" stays, ".b" gives "..b", the
  // bare "\r" gives CR LF, "c\r\n" stays, "\r" gives an empty line, ".\n" gives "..\r\n", and the
  // trailing "..\r" gives "...\r\n" before the final "." line.
  const std::string text = ".a\r\n.b\rc\r\n\r.\n..\r";
  const std::string whole = EncodeSmtpData(text);
  ASSERT_EQ(whole, "..a\r\n..b\r\nc\r\n\r\n..\r\n...\r\n.\r\n");
  // Every pair i <= j is tried, including empty pieces at the start, middle and end, so a pending
  // CR and the line-start state must carry across Feed calls.
  for (size_t i = 0; i <= text.size(); ++i) {
    for (size_t j = i; j <= text.size(); ++j) {
      SmtpDataEncoder enc;
      std::string out;
      enc.Feed(std::string_view(text).substr(0, i), out);
      enc.Feed(std::string_view(text).substr(i, j - i), out);
      enc.Feed(std::string_view(text).substr(j), out);
      // Finish is what adds a missing final line end and the "." line.
      enc.Finish(out);
      ASSERT_EQ(out, whole) << "split at " << i << " and " << j;
    }
  }
}

// A byte-at-a-time reference over random texts of the characters that matter.
std::string Reference(const std::string& text) {
  // First pass: CR LF stays one line end, any other CR or LF becomes CR LF; a CR swallows only an
  // LF directly after it, so LF CR counts as two line ends.
  std::string normal;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normal += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      normal += "\r\n";
    } else {
      normal += text[i];
    }
  }
  std::string out;
  // Second pass: start is true at the beginning and after each LF, the only places where a dot
  // gets doubled.
  bool start = true;
  for (char ch : normal) {
    if (start && ch == '.') out += '.';
    out += ch;
    start = ch == '\n';
  }
  // An unterminated last line gets CR LF before the "." line; empty text leaves start true and
  // yields just ".\r\n".
  if (!start) out += "\r\n";
  return out + ".\r\n";
}

TEST(SmtpDataEncoder, AgreesWithAByteByByteReference) {
  // A fixed seed keeps every round reproducible; lengths run from 0 to 23 over the three bytes the
  // encoder treats specially plus 'x' as ordinary content.
  std::mt19937 rng(7);
  const char alphabet[] = {'.', '\r', '\n', 'x'};
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 24, 'x');
    for (char& ch : text) ch = alphabet[rng() % 4];
    SmtpDataEncoder enc;
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
      // Pieces of 1 to 5 bytes, clipped to what remains.
      size_t n = std::min<size_t>(text.size() - pos, 1 + rng() % 5);
      enc.Feed(std::string_view(text).substr(pos, n), out);
      pos += n;
    }
    enc.Finish(out);
    ASSERT_EQ(out, Reference(text)) << "text of " << text.size() << " bytes, round " << round;
  }
}

TEST(SmtpDataEncoder, StartsAfreshAfterFinish) {
  SmtpDataEncoder enc;
  std::string out;
  enc.Feed("a\r", out);
  // After "a\r" the encoder is not at a line start; Finish resets it, so the next message's
  // leading dot is doubled, as the expected "..b" shows.
  EXPECT_FALSE(enc.atLineStart());
  enc.Finish(out);
  EXPECT_TRUE(enc.atLineStart());
  enc.Feed(".b", out);
  enc.Finish(out);
  EXPECT_EQ(out, "a\r\n.\r\n..b\r\n.\r\n");
}

}  // namespace
}  // namespace crv::text
