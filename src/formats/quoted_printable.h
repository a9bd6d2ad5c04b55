// Quoted-printable transfer encoding, one-shot and streaming.
//
// Encoder: lines never exceed 76 characters before their CR LF. CR LF and a
// bare LF in the input are line breaks (written as CR LF); a bare CR, "=",
// DEL, controls and bytes of 0x80 or more are escaped as "=XX"; a space or tab
// that would end a line (before a break or at the end of the input) is escaped.
//
// Decoder: "=XX" (either letter case) gives the byte, "=" before a line end is a
// soft break, whitespace before a line end is dropped (transport padding), and
// anything malformed is kept as it stands. Line ends are kept as they come.
#pragma once

#include <string>
#include <string_view>

namespace crv::formats {

inline constexpr int kQpMaxLine = 76;

std::string QuotedPrintableEncode(std::string_view data);
// Returns 0 or kErrNoMemory; `out` is replaced.
int QuotedPrintableDecode(std::string_view text, std::string& out);

// Streaming forms: feed pieces of any size, then Finish once; output is appended.
// The result is the same however the input is split.
class QuotedPrintableEncoder {
 public:
  void Update(std::string_view data, std::string& out);
  void Finish(std::string& out);

 private:
  void Literal(char c, std::string& out);
  void Escaped(unsigned char c, std::string& out);
  void FlushHeld(bool escape, std::string& out);
  void HardBreak(std::string& out);

  int column_ = 0;
  char held_ = 0;  // a space or tab not yet known to end a line (0: none)
  bool pendingCr_ = false;
};

class QuotedPrintableDecoder {
 public:
  void Update(std::string_view text, std::string& out);
  void Finish(std::string& out);

 private:
  std::size_t Decode(const char* p, std::size_t n, bool final, std::string& out);

  std::string pending_;  // an unresolved tail: "=", "=X", or whitespace awaiting what follows
};

}  // namespace crv::formats
