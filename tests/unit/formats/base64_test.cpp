/*
 * Base64Encode and Base64Decode are checked against OpenSSL's EVP_EncodeBlock and by round trips,
 * both one-shot and through the streaming Base64Encoder and Base64Decoder. With its line flag set,
 * the encoder breaks lines with CRLF after every 64 characters. The decoder skips any character
 * outside the alphabet, ignores everything from the first "=" on, and never reports an error for
 * such input.
 */
#include "formats/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

namespace crv::formats {
namespace {

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string EvpEncode(const std::string& d) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a NUL, so 4 input bytes need
  // 4*2+1 = 9 bytes; the resize to its returned count drops the NUL.
  std::string ref(4 * ((d.size() + 2) / 3) + 1, '\0');
  int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(ref.data()),
                          reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size()));
  ref.resize(static_cast<std::size_t>(k));
  return ref;
}

TEST(Base64, MatchesOpenSslForLengths0To200) {
  for (std::size_t n = 0; n <= 200; ++n) {
    // The seed is the length itself, so each length gets fixed but different bytes.
    std::string data = RandomBytes(n, static_cast<unsigned>(n));
    std::string enc = Base64Encode(data);
    ASSERT_EQ(enc, EvpEncode(data)) << "length " << n;
    std::string back;
    ASSERT_EQ(Base64Decode(enc, back), 0);
    ASSERT_EQ(back, data) << "length " << n;
  }
}

TEST(Base64, LineBreaksEvery64CharactersWithoutTrailingBreak) {
  // 48 bytes encode to exactly one full 64-character line, so 47, 48 and 49 test the edge; 97
  // bytes give 132 characters, laid out as lines of 64, 64 and 4.
  for (std::size_t n : {0u, 47u, 48u, 49u, 96u, 97u, 1000u}) {
    std::string data = RandomBytes(n, 7);
    std::string enc = Base64Encode(data, true);
    EXPECT_EQ(enc.size(), Base64EncodedSize(n, true));
    std::string unwrapped;
    std::size_t pos = 0;
    while (true) {
      std::size_t br = enc.find("\r\n", pos);
      std::string line = enc.substr(pos, br == std::string::npos ? std::string::npos : br - pos);
      // Only lines followed by a break must be full; the last line may be shorter and carries no
      // trailing CRLF.
      if (br != std::string::npos) {
        EXPECT_EQ(line.size(), 64u) << "length " << n;
      }
      unwrapped += line;
      if (br == std::string::npos) break;
      pos = br + 2;
    }
    EXPECT_EQ(unwrapped, Base64Encode(data)) << "length " << n;
    std::string back;
    ASSERT_EQ(Base64Decode(enc, back), 0);
    EXPECT_EQ(back, data);
  }
}

TEST(Base64, DecoderSkipsForeignCharactersAndStopsAtPadding) {
  struct Case {
    const char* text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TW\r\nFu", "Man"},
      {" T W F u ", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TQ==TWFu", "M"},     // nothing after the first "="
      {"TWFuT", "Man"},      // a lone sextet makes no byte
      {"TW*Fu!", "Man"},
      {"=TWFu", ""},
  };
  for (const auto& c : cases) {
    // out starts non-empty, so the expected values show that Decode replaces the output rather
    // than appending to it.
    std::string out = "stale";
    EXPECT_EQ(Base64Decode(c.text, out), 0);
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

TEST(Base64, LongInputsWithForeignCharactersAnywhere) {
  // Long enough for the block paths; a stray character at every position of
  // the first blocks sends decoding through the careful path and back.
  std::string data = RandomBytes(3000, 11);
  std::string enc = Base64Encode(data);
  ASSERT_EQ(enc, EvpEncode(data));
  for (std::size_t at = 0; at < 140; ++at) {
    for (const char* junk : {"\r\n", " ", "*", "\xff"}) {
      std::string text = enc;
      text.insert(at, junk);
      std::string back;
      ASSERT_EQ(Base64Decode(text, back), 0);
      ASSERT_EQ(back, data) << "junk at " << at;
    }
  }
  // 2999 bytes are 999 full groups plus 2 bytes, so the encoding ends in a single "="; the newline
  // inserted before it is skipped, and the "QUJD" after the padding adds nothing.
  std::string padded = Base64Encode(data.substr(0, 2999));  // ends in "="
  padded.insert(padded.size() - 1, "\n");
  std::string back;
  ASSERT_EQ(Base64Decode(padded + "QUJD", back), 0);
  EXPECT_EQ(back, data.substr(0, 2999));
}

TEST(Base64, StreamingMatchesOneShotForEverySplit) {
  std::string data = RandomBytes(130, 3);
  for (bool lines : {false, true}) {
    std::string whole = Base64Encode(data, lines);
    // Piece sizes 1 to 50 put the splits at every offset relative to 3-byte groups and
    // 64-character lines, so both streaming classes must carry partial groups between Update calls
    // until Finish flushes them.
    for (std::size_t piece = 1; piece <= 50; ++piece) {
      Base64Encoder enc(lines);
      std::string out;
      for (std::size_t i = 0; i < data.size(); i += piece) enc.Update(std::string_view(data).substr(i, piece), out);
      enc.Finish(out);
      ASSERT_EQ(out, whole) << "piece " << piece;

      Base64Decoder dec;
      std::string back;
      for (std::size_t i = 0; i < whole.size(); i += piece) dec.Update(std::string_view(whole).substr(i, piece), back);
      dec.Finish(back);
      ASSERT_EQ(back, data) << "piece " << piece;
    }
  }
}

}  // namespace
}  // namespace crv::formats
