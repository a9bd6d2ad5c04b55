// Compressed bodies for the tests, made with zlib itself, and a gzip member
// whose header we lay out by hand (optional fields, awkward bytes).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace crv::http::test {

// Deflate data: windowBits -15 raw, 15 zlib-wrapped, 31 gzip (zlib's own header).
inline std::string Deflate(const std::string& data, int windowBits, int level = 6) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline void PutLe32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct GzipLayout {
  bool extra = false;    // FEXTRA with 255 bytes (XLEN holds an 0xFF byte)
  bool name = false;     // FNAME
  bool comment = false;  // FCOMMENT holding CR LF
  bool hcrc = false;     // FHCRC
  bool badCrc = false;   // the trailer's CRC-32 does not match
  bool badSize = false;  // the trailer's ISIZE does not match
};

// A gzip member whose MTIME bytes are CR LF CR LF, so a line-framed delivery
// splits its header.
inline std::string Gzip(const std::string& data, GzipLayout l = {}) {
  std::string g = {'\x1f', '\x8b', '\x08'};
  g.push_back(static_cast<char>((l.hcrc ? 0x02 : 0) | (l.extra ? 0x04 : 0) | (l.name ? 0x08 : 0) | (l.comment ? 0x10 : 0)));
  g.append("\r\n\r\n");  // MTIME
  g.push_back('\0');     // XFL
  g.push_back('\x03');   // OS
  if (l.extra) {
    g.push_back('\xff');
    g.push_back('\x00');
    for (int i = 0; i < 255; ++i) g.push_back(static_cast<char>(i % 7 == 0 ? '\r' : (i % 5 == 0 ? '\n' : 'x')));
  }
  if (l.name) g.append("report.txt").push_back('\0');
  if (l.comment) g.append("made\r\nhere").push_back('\0');
  if (l.hcrc) g.append("\x12\x34");
  g.append(Deflate(data, -15));
  const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  PutLe32(g, l.badCrc ? crc ^ 1u : crc);
  PutLe32(g, static_cast<std::uint32_t>(data.size()) + (l.badSize ? 1 : 0));
  return g;
}

// Text with CR LF, lone CR and lone LF in it, so chunk data framed by CR LF
// has its line breaks restored in every position.
inline std::string AwkwardText(std::size_t n, unsigned seed = 7) {
  std::string s;
  std::uint32_t x = seed;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    switch ((x >> 16) % 23) {
      case 0: s.append("\r\n"); break;
      case 1: s.push_back('\r'); break;
      case 2: s.push_back('\n'); break;
      case 3: s.append("\r\r\n"); break;
      default: s.push_back(static_cast<char>('a' + (x >> 8) % 26));
    }
  }
  s.resize(n);
  return s;
}

// A chunked body: pieces of `chunk` bytes, the zero chunk, then `trailers`
// (each line ending in CR LF) and the empty line.
inline std::string Chunked(const std::string& body, std::size_t chunk, const std::string& trailers = "") {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += chunk) {
    std::string piece = body.substr(i, chunk);
    std::string size;
    for (std::size_t n = piece.size(); n > 0; n /= 16) size.insert(size.begin(), kHex[n % 16]);
    out.append(size).append("\r\n").append(piece).append("\r\n");
  }
  return out + "0\r\n" + trailers + "\r\n";
}

}  // namespace crv::http::test
