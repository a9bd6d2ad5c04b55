// Inflate streams and CRC-32 on ISA-L's deflate decoder, whose streaming
// inflate is several times faster than zlib's. The HTTP engine reads
// compressed bodies through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace crv::platform {

enum class InflateFormat {
  kRaw,   // bare deflate data (RFC 1951)
  kZlib,  // deflate data inside the zlib wrapper (RFC 1950), Adler-32 checked
};

enum class InflateStatus {
  kOk,         // progress made, or more input needed
  kStreamEnd,  // the compressed data ended; the rest of the input is not its own
  kError,      // corrupt data
};

class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Starts a new stream, ending any earlier one. False when the decoder's
  // state cannot be allocated.
  bool Init(InflateFormat format);
  // Inflates from the front of `in` into out[0, capacity): consumed input is
  // removed from `in`, `produced` tells how many bytes were written. Output
  // never exceeds `capacity`, so a small input cannot make memory grow.
  // kError comes with no output: what earlier calls produced is all there is
  // before the corruption, and how far that reaches depends on how the input
  // was split.
  InflateStatus Inflate(std::string_view& in, char* out, std::size_t capacity, std::size_t& produced);
  // After kStreamEnd: the bytes after the end of the stream that the decoder
  // had already taken from its input (at most 8; they may come from earlier
  // calls). They precede whatever is still in `in`.
  std::string TakeBytesAfterEnd();
  void End();
  bool active() const { return active_; }

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;  // made by the first Init and kept
  bool active_ = false;
  std::string afterEnd_;
};

// CRC-32 (the gzip trailer's checksum) of `data`, continuing from `crc` (0 to start).
std::uint32_t Crc32(std::uint32_t crc, std::string_view data);

}  // namespace crv::platform
