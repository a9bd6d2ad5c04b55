// A zlib inflate stream with its lifetime tied to the object, and CRC-32.
// The HTTP engine reads compressed bodies through it.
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
  kError,      // corrupt data (message() says why)
};

class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Starts a new stream, ending any earlier one. False when zlib cannot set up.
  bool Init(InflateFormat format);
  // Inflates from the front of `in` into out[0, capacity): consumed input is
  // removed from `in`, `produced` tells how many bytes were written. Output
  // never exceeds `capacity`, so a small input cannot make memory grow.
  InflateStatus Inflate(std::string_view& in, char* out, std::size_t capacity, std::size_t& produced);
  void End();
  bool active() const { return active_; }
  // zlib's description of the last error, or "".
  std::string message() const;

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  bool active_ = false;
};

// CRC-32 (the gzip trailer's checksum) of `data`, continuing from `crc` (0 to start).
std::uint32_t Crc32(std::uint32_t crc, std::string_view data);

}  // namespace crv::platform
