/*
 * Computes MD4 over a string. Md4State gathers input into 64-byte blocks and runs the three-round
 * compression on each full block. Final then appends the padding and the bit length and reads out
 * the four state words little-endian. A state serves one digest: any number of Update calls, then
 * one Final. The destructor wipes the block, word and state buffers.
 */
#include "platform/auth/md4.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace crv::platform::auth {
namespace {

// Every shift used is between 3 and 19, so the right shift never reaches 32.
inline std::uint32_t Rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }

class Md4State {
 public:
  ~Md4State() {
    Wipe(block_, sizeof block_);
    Wipe(x_, sizeof x_);
    Wipe(state_, sizeof state_);
  }

  void Update(const unsigned char* data, std::size_t n) {
    total_ += n;
    while (n > 0) {
      // Fills the block up to 64 bytes; a partial block waits in block_ for the next Update or for
      // Final.
      std::size_t take = std::min(n, sizeof block_ - used_);
      std::memcpy(block_ + used_, data, take);
      used_ += take;
      data += take;
      n -= take;
      if (used_ == sizeof block_) {
        Transform();
        used_ = 0;
      }
    }
  }

  void Final(std::uint8_t out[16]) {
    // Taken before padding, because the padding Updates also add to total_.
    const std::uint64_t bits = total_ * 8;
    static const unsigned char kPad[64] = {0x80};
    // Pads so the byte count falls 8 short of a block boundary. For example, used_ 0 gives 56
    // bytes, and used_ 60 gives 60, reaching 120; the 8 length bytes then complete the second
    // block.
    std::size_t padLen = used_ < 56 ? 56 - used_ : 120 - used_;
    Update(kPad, padLen);
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (8 * i));
    Update(length, sizeof length);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (8 * j));
  }

 private:
  void Transform() {
    for (int i = 0; i < 16; ++i)
      x_[i] = static_cast<std::uint32_t>(block_[4 * i]) | (static_cast<std::uint32_t>(block_[4 * i + 1]) << 8) |
              (static_cast<std::uint32_t>(block_[4 * i + 2]) << 16) |
              (static_cast<std::uint32_t>(block_[4 * i + 3]) << 24);
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];

    // Round 1: F, shifts 3 7 11 19, words in order.
    static const int kS1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = Rotl(a + F(b, c, d) + x_[i], kS1[i % 4]);
      // Rotating the four registers lets one expression serve every step; after 16 steps they are
      // back in their original roles.
      a = d, d = c, c = b, b = t;
    }
    // Round 2: G plus 0x5A827999, shifts 3 5 9 13, words by column.
    static const int kS2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
      // Steps 0-3 take words 0, 4, 8 and 12, steps 4-7 take words 1, 5, 9 and 13, and so on.
      int k = (i % 4) * 4 + i / 4;
      std::uint32_t t = Rotl(a + G(b, c, d) + x_[k] + 0x5A827999u, kS2[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    // Round 3: H plus 0x6ED9EBA1, shifts 3 9 11 15, words in bit-reversed order.
    static const int kS3[4] = {3, 9, 11, 15};
    static const int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = Rotl(a + H(b, c, d) + x_[kOrder3[i]] + 0x6ED9EBA1u, kS3[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
  }

  // The standard MD4 starting values.
  std::uint32_t state_[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  std::uint64_t total_ = 0;
  unsigned char block_[64] = {};
  std::size_t used_ = 0;
  std::uint32_t x_[16] = {};
};

}  // namespace

Key16 Md4(std::string_view data) {
  Md4State state;
  state.Update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  Key16 digest;
  state.Final(digest.data());
  return digest;
}

}  // namespace crv::platform::auth
