/*
 * Implements the base64 codec declared in core/base64.h with lookup tables built at compile time.
 * The encoder splits each 3-byte group into two 12-bit halves looked up as character pairs, holds
 * up to two bytes between Update calls and counts emitted bytes in offset_ to place CR LF; Finish
 * pads the held bytes. The decoder converts four clean characters per step through pre-shifted
 * tables and falls back to one sextet at a time for anything else; Base64Encode and Base64Decode
 * run one Update and one Finish.
 */
#include "formats/base64.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "core/codes.h"

namespace crv::formats {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value: one lookup per half group.
struct EncodeTable {
  char pair[4096][2];
};
constexpr EncodeTable MakeEncodeTable() {
  EncodeTable t{};
  for (int v = 0; v < 4096; ++v) {
    // The high 6 bits of v pick the first character and the low 6 bits the second, so pair[v] is
    // the encoding of the 12-bit value v.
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
    // Byte 0 is s0's six bits then s1's top two, byte 1 is s1's low four then s2's top four, byte
    // 2 is s2's low two then s3; each shift puts its piece at that place in the 24-bit word, and
    // kBad at bit 24 never overlaps data bits.
    t.d[0][c] = s << 2;
    t.d[1][c] = (s >> 4) | ((s & 0xF) << 12);
    t.d[2][c] = ((s >> 2) << 8) | ((s & 0x3) << 22);
    t.d[3][c] = s << 16;
  }
  return t;
}
constexpr DecodeTable kDecode = MakeDecodeTable();

// Encodes n bytes (a multiple of 3) into 4n/3 characters.
void EncodeGroups(const unsigned char* in, std::size_t n, char* out) {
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
  // One byte gives two characters and "==", two bytes give three characters and "=".
  std::uint32_t v = std::uint32_t{in[0]} << 16;
  if (n == 2) v |= std::uint32_t{in[1]} << 8;
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
}

}  // namespace

std::size_t Base64EncodedSize(std::size_t n, bool lineBreaks) {
  // For 100 bytes: 34 groups make 136 characters, and with line breaks (100-1)/48 = 2 CR LF pairs
  // add 4, 140 in all; 96 bytes get only (96-1)/48 = 1, since no break follows the last line.
  std::size_t chars = (n + 2) / 3 * 4;
  if (lineBreaks && n > kBase64LineBytes) chars += (n - 1) / kBase64LineBytes * 2;
  return chars;
}

void Base64Encoder::EmitGroups(const unsigned char* in, std::size_t n, std::string& out) {
  while (n > 0) {
    std::size_t take = n;
    if (lineBreaks_) {
      // offset_ grows only by whole groups and 48 is a multiple of 3, so col stays a multiple of 3
      // and each take ends at a line end or the end of the data.
      std::size_t col = offset_ % kBase64LineBytes;
      // The break is written before a line rather than after one, so the output never ends in CR
      // LF.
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
  // The held partial group is completed first; when the new data cannot complete it, all of it is
  // held and nothing is written.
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
  // Up to two leftover bytes wait for the next Update or for Finish.
  for (std::size_t i = whole; i < n; ++i) carry_[carryLen_++] = in[i];
}

void Base64Encoder::Finish(std::string& out) {
  if (carryLen_ > 0) {
    // A tail that starts a new line needs the CR LF that EmitGroups would have written before it.
    if (lineBreaks_ && offset_ > 0 && offset_ % kBase64LineBytes == 0) out.append("\r\n", 2);
    char tail[4];
    EncodeTail(carry_, carryLen_, tail);
    out.append(tail, 4);
  }
  carryLen_ = 0;
  // Resetting offset_ lets the same encoder start another text at column 0.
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
  // Sized for the most output possible, counting every character as a sextet plus those already
  // held: 3 held and 5 new give 8/4*3 = 6 bytes; the string is cut back to what was written at the
  // end.
  out.resize(old + (text.size() + quadLen_) / 4 * 3);
  auto o = reinterpret_cast<unsigned char*>(out.data() + old);
  while (p != end) {
    // Whole clean groups: one check per four characters.
    if (quadLen_ == 0) {
      while (end - p >= 4) {
        std::uint32_t v = kDecode.d[0][p[0]] | kDecode.d[1][p[1]] | kDecode.d[2][p[2]] | kDecode.d[3][p[3]];
        // A group with any character outside the alphabet, "=" and line breaks included, is left
        // to the one-at-a-time path, which skips or stops on it.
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
  // On "=" the partial group is flushed at once, and later Update calls return early, adding
  // nothing.
  if (ended_) Finish(out);
}

void Base64Decoder::Finish(std::string& out) {
  // Two sextets make one byte, three make two; a lone sextet makes none.
  if (quadLen_ == 2) {
    // Two sextets are 12 bits whose top 8 form one byte; three are 18 bits, whose top 16 form two
    // bytes.
    out.push_back(static_cast<char>(quad_ >> 4));
  } else if (quadLen_ == 3) {
    out.push_back(static_cast<char>(quad_ >> 10));
    out.push_back(static_cast<char>((quad_ >> 2) & 0xFF));
  }
  quad_ = 0;
  quadLen_ = 0;
}

int Base64Decode(std::string_view text, std::string& out) {
  try {
    out.clear();
    Base64Decoder dec;
    dec.Update(text, out);
    dec.Finish(out);
  } catch (const std::bad_alloc&) {
    out.clear();
    return kErrNoMemory;
  }
  return kOk;
}

}  // namespace crv::formats
