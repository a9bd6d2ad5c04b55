// Base64 (RFC 4648 alphabet, "=" padding), one-shot and streaming.
//
// The decoder is lenient the way mail readers must be: every character outside
// the alphabet (line breaks, spaces, stray bytes) is skipped, and decoding stops
// at the first "=". A trailing group of fewer than two characters carries no
// whole byte and is dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace crv {

// Characters per encoded line when line breaks are on, and the input bytes
// that make one such line.
inline constexpr std::size_t kBase64LineChars = 64;
inline constexpr std::size_t kBase64LineBytes = 48;

// One line, no line breaks.
std::string Base64Encode(std::string_view data);
// With lineBreaks on, CR LF goes before every group that starts at a positive
// multiple of 48 input bytes (64 characters a line, no CR LF at the end).
std::string Base64Encode(std::string_view data, bool lineBreaks);

// Returns 0, or kErrNoMemory when the output cannot be allocated; `out` is replaced.
int Base64Decode(std::string_view text, std::string& out);

// Size of Base64Encode(data, lineBreaks) for `n` input bytes.
std::size_t Base64EncodedSize(std::size_t n, bool lineBreaks);

// Streaming encoder: feed pieces of any size, then Finish once. Output is
// appended to `out`; the result equals the one-shot form of the whole input.
class Base64Encoder {
 public:
  explicit Base64Encoder(bool lineBreaks = false) : lineBreaks_(lineBreaks) {}
  void Update(std::string_view data, std::string& out);
  void Finish(std::string& out);

 private:
  void EmitGroups(const unsigned char* in, std::size_t n, std::string& out);

  bool lineBreaks_;
  unsigned char carry_[2] = {0, 0};
  std::size_t carryLen_ = 0;
  std::size_t offset_ = 0;  // input bytes already emitted as whole groups
};

// Streaming decoder with the same leniency as Base64Decode. Output is appended.
class Base64Decoder {
 public:
  void Update(std::string_view text, std::string& out);
  void Finish(std::string& out);  // also makes the decoder ready for a new text
  bool Ended() const { return ended_; }  // an "=" was seen; later input is ignored

 private:
  void Flush(std::string& out);  // the bytes of a partial group

  unsigned quad_ = 0;     // sextets collected so far, high bits first
  int quadLen_ = 0;
  bool ended_ = false;
};

}  // namespace crv
