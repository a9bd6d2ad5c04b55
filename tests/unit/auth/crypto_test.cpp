// MD4 and RC4 against their published test vectors.
#include <gtest/gtest.h>

#include <string>

#include "hex.h"
#include "platform/auth/md4.h"
#include "platform/auth/rc4.h"

namespace crv::platform::auth {
namespace {

using test::FromHex;
using test::ToHex;

struct Md4Case {
  std::string input;
  const char* digest;
};

// RFC 1320, appendix A.5 (the whole suite; the 62- and 80-byte inputs take
// the padding across a block boundary).
TEST(Md4, MatchesRfc1320Suite) {
  const Md4Case cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(Md4(c.input).view()), c.digest) << "input \"" << c.input << "\"";
}

TEST(Md4, NtHashOfPublishedPassword) {
  // The NT hash (MD4 of the UTF-16LE password) of "Password", as the NTLM
  // protocol definition publishes it.
  const std::string password = FromHex("50 00 61 00 73 00 73 00 77 00 6f 00 72 00 64 00");
  EXPECT_EQ(ToHex(Md4(password).view()), "a4f49c406510bdcab6824ee7c30fd852");
}

struct Rc4Case {
  const char* key;
  const char* stream;  // first 16 bytes of the key stream
};

// RFC 6229, offset 0, for a 40-bit and a 128-bit key.
TEST(Rc4, MatchesRfc6229KeyStreams) {
  const Rc4Case cases[] = {
      {"0102030405", "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b97"},
  };
  for (const auto& c : cases) {
    std::string data(16, '\0');
    Rc4(FromHex(c.key), reinterpret_cast<std::uint8_t*>(data.data()), data.size());
    EXPECT_EQ(ToHex(data), c.stream) << "key " << c.key;
    Rc4(FromHex(c.key), reinterpret_cast<std::uint8_t*>(data.data()), data.size());
    EXPECT_EQ(data, std::string(16, '\0')) << "decrypting must restore the input";
  }
}

}  // namespace
}  // namespace crv::platform::auth
