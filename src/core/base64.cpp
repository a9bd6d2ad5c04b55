#include "core/base64.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/codes.h"
#include "core/decode_whole.h"

namespace crv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value: one lookup per half group.
struct EncodeTable {
  char pair[4096][2];
};
constexpr EncodeTable MakeEncodeTable() {
  EncodeTable t{};
  for (int v = 0; v < 4096; ++v) {
    t.pair[v][0] = kAlphabet[v >> 6];
    t.pair[v][1] = kAlphabet[v & 63];
  }
  return t;
}
constexpr EncodeTable kEncode = MakeEncodeTable();

// Four tables, one per position in a group, whose entries are already shifted
// to their place in the 24 decoded bits (byte 0 lowest). Characters outside the
// alphabet carry kBad, so one OR and one test check a whole group.
constexpr std::uint32_t kBad = 0x01000000;
struct DecodeTable {
  std::uint32_t d[4][256];
  std::int8_t sextet[256];  // -1 outside the alphabet
};
constexpr DecodeTable MakeDecodeTable() {
  DecodeTable t{};
  for (int c = 0; c < 256; ++c) {
    t.sextet[c] = -1;
    for (int k = 0; k < 4; ++k) t.d[k][c] = kBad;
  }
  for (std::uint32_t s = 0; s < 64; ++s) {
    auto c = static_cast<unsigned char>(kAlphabet[s]);
    t.sextet[c] = static_cast<std::int8_t>(s);
    t.d[0][c] = s << 2;
    t.d[1][c] = (s >> 4) | ((s & 0xF) << 12);
    t.d[2][c] = ((s >> 2) << 8) | ((s & 0x3) << 22);
    t.d[3][c] = s << 16;
  }
  return t;
}
constexpr DecodeTable kDecode = MakeDecodeTable();

#if defined(__x86_64__)
#define CRV_BASE64_AVX2 1

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// 24 bytes into 32 characters a step (the vector method of W. Mula and
// D. Lemire). Returns the input bytes consumed, a multiple of 24.
__attribute__((target("avx2"))) std::size_t EncodeAvx2(const unsigned char* in, std::size_t n, char* out) {
  const __m256i shuffle = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                           1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i lut = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                       65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  std::size_t done = 0;
  // Each 16-byte load reads 4 bytes past its 12: keep 32 bytes of input ahead.
  while (n - done >= 32) {
    __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12)), 1);
    v = _mm256_shuffle_epi8(v, shuffle);
    const __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i sextets = _mm256_or_si256(t1, t3);
    __m256i idx = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    idx = _mm256_sub_epi8(idx, _mm256_cmpgt_epi8(sextets, _mm256_set1_epi8(25)));
    const __m256i chars = _mm256_add_epi8(sextets, _mm256_shuffle_epi8(lut, idx));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
    done += 24;
    out += 32;
  }
  return done;
}

// 32 characters into 24 bytes a step while every character is in the
// alphabet; stops at the first block that is not. Writes 32 bytes per step,
// so the caller keeps 8 bytes of room beyond the 24. Returns characters consumed.
__attribute__((target("avx2"))) std::size_t DecodeAvx2(const unsigned char* in, std::size_t n, unsigned char* out) {
  const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t done = 0;
  while (n - done >= 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(v, mask2F);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    if (!_mm256_testz_si256(lo, hi)) break;  // a character outside the alphabet
    const __m256i eq2F = _mm256_cmpeq_epi8(v, mask2F);
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(eq2F, hiNibbles));
    v = _mm256_add_epi8(v, roll);
    v = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    v = _mm256_madd_epi16(v, _mm256_set1_epi32(0x00011000));
    v = _mm256_shuffle_epi8(v, pack);
    v = _mm256_permutevar8x32_epi32(v, lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    done += 32;
    out += 24;
  }
  return done;
}
#endif

std::uint64_t LoadBigEndian64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Encodes n bytes (a multiple of 3) into 4n/3 characters.
void EncodeGroups(const unsigned char* in, std::size_t n, char* out) {
#ifdef CRV_BASE64_AVX2
  if (n >= 32 && HasAvx2()) {
    std::size_t done = EncodeAvx2(in, n, out);
    in += done;
    out += done / 3 * 4;
    n -= done;
  }
#endif
  // Six bytes (two groups) a step: one 8-byte load, four 12-bit lookups, one 8-byte store.
  if constexpr (std::endian::native == std::endian::little) {
    while (n >= 8) {
      std::uint64_t v = LoadBigEndian64(in);
      std::uint16_t a, b, c, d;
      std::memcpy(&a, kEncode.pair[(v >> 52) & 0xFFF], 2);
      std::memcpy(&b, kEncode.pair[(v >> 40) & 0xFFF], 2);
      std::memcpy(&c, kEncode.pair[(v >> 28) & 0xFFF], 2);
      std::memcpy(&d, kEncode.pair[(v >> 16) & 0xFFF], 2);
      std::uint64_t w = std::uint64_t{a} | (std::uint64_t{b} << 16) | (std::uint64_t{c} << 32) | (std::uint64_t{d} << 48);
      std::memcpy(out, &w, 8);
      in += 6;
      out += 8;
      n -= 6;
    }
  }
  const unsigned char* end = in + n;
  while (in != end) {
    std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, kEncode.pair[v >> 12], 2);
    std::memcpy(out + 2, kEncode.pair[v & 0xFFF], 2);
    in += 3;
    out += 4;
  }
}

// The last one or two bytes, padded with "=".
void EncodeTail(const unsigned char* in, std::size_t n, char* out) {
  std::uint32_t v = std::uint32_t{in[0]} << 16;
  if (n == 2) v |= std::uint32_t{in[1]} << 8;
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
}

}  // namespace

std::size_t Base64EncodedSize(std::size_t n, bool lineBreaks) {
  std::size_t chars = (n + 2) / 3 * 4;
  if (lineBreaks && n > kBase64LineBytes) chars += (n - 1) / kBase64LineBytes * 2;
  return chars;
}

void Base64Encoder::EmitGroups(const unsigned char* in, std::size_t n, std::string& out) {
  while (n > 0) {
    std::size_t take = n;
    if (lineBreaks_) {
      std::size_t col = offset_ % kBase64LineBytes;
      if (col == 0 && offset_ > 0) out.append("\r\n", 2);
      take = std::min(n, kBase64LineBytes - col);
    }
    std::size_t old = out.size();
    out.resize(old + take / 3 * 4);
    EncodeGroups(in, take, out.data() + old);
    offset_ += take;
    in += take;
    n -= take;
  }
}

void Base64Encoder::Update(std::string_view data, std::string& out) {
  auto in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  if (carryLen_ > 0) {
    while (carryLen_ < 3 && n > 0) {
      if (carryLen_ == 2) {
        unsigned char group[3] = {carry_[0], carry_[1], *in};
        ++in;
        --n;
        carryLen_ = 0;
        EmitGroups(group, 3, out);
        break;
      }
      carry_[carryLen_++] = *in++;
      --n;
    }
    if (carryLen_ > 0) return;
  }
  std::size_t whole = n - n % 3;
  EmitGroups(in, whole, out);
  for (std::size_t i = whole; i < n; ++i) carry_[carryLen_++] = in[i];
}

void Base64Encoder::Finish(std::string& out) {
  if (carryLen_ > 0) {
    if (lineBreaks_ && offset_ > 0 && offset_ % kBase64LineBytes == 0) out.append("\r\n", 2);
    char tail[4];
    EncodeTail(carry_, carryLen_, tail);
    out.append(tail, 4);
  }
  carryLen_ = 0;
  offset_ = 0;
}

std::string Base64Encode(std::string_view data, bool lineBreaks) {
  std::string out;
  out.reserve(Base64EncodedSize(data.size(), lineBreaks));
  Base64Encoder enc(lineBreaks);
  enc.Update(data, out);
  enc.Finish(out);
  return out;
}

std::string Base64Encode(std::string_view data) { return Base64Encode(data, false); }

void Base64Decoder::Update(std::string_view text, std::string& out) {
  if (ended_) return;
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  std::size_t old = out.size();
  out.resize(old + (text.size() + quadLen_) / 4 * 3);
  auto o = reinterpret_cast<unsigned char*>(out.data() + old);
  while (p != end) {
    // Whole clean groups: one check per four characters.
    if (quadLen_ == 0) {
#ifdef CRV_BASE64_AVX2
      // 24 bytes written per 32 characters plus 8 bytes of store overhang:
      // 48 characters left leave at least 36 bytes of room behind `o`.
      if (end - p >= 48 && HasAvx2()) {
        std::size_t used = DecodeAvx2(p, static_cast<std::size_t>(end - p) - 16, o);
        p += used;
        o += used / 4 * 3;
      }
#endif
      // Eight characters a step, stored as one 8-byte write of which 6 bytes
      // count; at least 16 characters left guarantee the room behind `o`.
      if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 16) {
          std::uint32_t v0 = kDecode.d[0][p[0]] | kDecode.d[1][p[1]] | kDecode.d[2][p[2]] | kDecode.d[3][p[3]];
          std::uint32_t v1 = kDecode.d[0][p[4]] | kDecode.d[1][p[5]] | kDecode.d[2][p[6]] | kDecode.d[3][p[7]];
          if ((v0 | v1) & kBad) break;
          std::uint64_t w = std::uint64_t{v0} | (std::uint64_t{v1} << 24);
          std::memcpy(o, &w, 8);
          o += 6;
          p += 8;
        }
      }
      while (end - p >= 4) {
        std::uint32_t v = kDecode.d[0][p[0]] | kDecode.d[1][p[1]] | kDecode.d[2][p[2]] | kDecode.d[3][p[3]];
        if (v & kBad) break;
        o[0] = static_cast<unsigned char>(v);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v >> 16);
        o += 3;
        p += 4;
      }
      if (p == end) break;
    }
    // One character at a time across anything else.
    unsigned char c = *p++;
    if (c == '=') {
      ended_ = true;
      break;
    }
    int s = kDecode.sextet[c];
    if (s < 0) continue;
    quad_ = (quad_ << 6) | static_cast<unsigned>(s);
    if (++quadLen_ == 4) {
      o[0] = static_cast<unsigned char>(quad_ >> 16);
      o[1] = static_cast<unsigned char>(quad_ >> 8);
      o[2] = static_cast<unsigned char>(quad_);
      o += 3;
      quad_ = 0;
      quadLen_ = 0;
    }
  }
  out.resize(static_cast<std::size_t>(reinterpret_cast<char*>(o) - out.data()));
  if (ended_) Flush(out);
}

void Base64Decoder::Finish(std::string& out) {
  Flush(out);
  ended_ = false;
}

void Base64Decoder::Flush(std::string& out) {
  // Two sextets make one byte, three make two; a lone sextet makes none.
  if (quadLen_ == 2) {
    out.push_back(static_cast<char>(quad_ >> 4));
  } else if (quadLen_ == 3) {
    out.push_back(static_cast<char>(quad_ >> 10));
    out.push_back(static_cast<char>((quad_ >> 2) & 0xFF));
  }
  quad_ = 0;
  quadLen_ = 0;
}

int Base64Decode(std::string_view text, std::string& out) { return DecodeWhole<Base64Decoder>(text, out); }

}  // namespace crv
