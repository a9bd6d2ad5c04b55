// The line framer under random chunking, random end-of-line settings, random
// capacities and pushed-back bytes.
//
// Input layout: byte 0 picks the mode (raw, a fixed end-of-line of 1 to 4
// bytes taken from the input, or split-any-line-break), byte 1 the capacity
// (1 to 256, or the default), then a stream of operations: one control byte
// (low bits: chunk length 1..64; high bit: hand the chunk over with PushBack
// instead of a read) followed by the chunk.
//
// Checks: every piece lies inside the buffer's block; no complete line holds
// its end-of-line; the pieces, with the end-of-line after each complete line,
// give back the input exactly (fixed end-of-line and raw mode); with split-any,
// the pieces hold no CR or LF and give back the input without them; and when
// no line ever filled the buffer, the lines are those of a plain splitter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "net/line_buffer.h"

namespace {

using crv::net::LineBuffer;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Piece {
  std::string bytes;
  bool complete;
};

// The lines of a whole stream, for comparison when no piece was cut short.
std::vector<Piece> Reference(const std::string& s, const std::string& eol, bool splitAny) {
  std::vector<Piece> out;
  if (eol.empty()) return out;
  size_t pos = 0;
  for (;;) {
    size_t at, len;
    if (splitAny) {
      at = s.find_first_of("\r\n", pos);
      if (at == std::string::npos) break;
      len = (at + 1 < s.size() && s[at] + s[at + 1] == '\r' + '\n') ? 2 : 1;
    } else {
      at = s.find(eol, pos);
      if (at == std::string::npos) break;
      len = eol.size();
    }
    out.push_back({s.substr(pos, at - pos), true});
    pos = at + len;
  }
  if (pos < s.size()) out.push_back({s.substr(pos), false});
  return out;
}

class Harness {
 public:
  Harness(LineBuffer& b) : b_(b) {}

  void Take(std::string_view bytes, bool complete) {
    Check(b_.Holds(bytes.data(), bytes.size()));
    pieces.push_back({std::string(bytes), complete});
  }
  void TakeLines() {
    std::string_view line;
    while (b_.NextLine(line)) Take(line, true);
    if (b_.FreeSpace().empty()) {
      cutShort = true;
      Take(b_.TakeAll(), false);
    }
  }
  void Read(std::string_view chunk) {
    while (!chunk.empty()) {
      std::span<char> room = b_.FreeSpace();
      Check(!room.empty());
      size_t n = std::min(room.size(), chunk.size());
      std::memcpy(room.data(), chunk.data(), n);
      b_.Commit(n);
      stream.append(chunk.substr(0, n));
      chunk.remove_prefix(n);
      TakeLines();
    }
  }
  void PushBack(std::string_view chunk) {
    if (b_.PushBack(chunk)) {
      stream.append(chunk);
    } else {
      Check(chunk.size() > b_.capacity() - b_.count());
    }
    TakeLines();
  }
  void End() {
    std::string_view line;
    while (b_.NextLine(line)) Take(line, true);
    if (!b_.empty()) Take(b_.TakeAll(), false);
  }

  std::vector<Piece> pieces;
  std::string stream;  // every byte that went in, in order
  bool cutShort = false;

 private:
  LineBuffer& b_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  uint8_t mode = static_cast<uint8_t>(in[0]) % 3;
  uint8_t cap = static_cast<uint8_t>(in[1]);
  in.remove_prefix(2);

  LineBuffer buffer;
  if (cap != 0) buffer.SetCapacity(cap);
  std::string eol;
  bool splitAny = mode == 2;
  if (mode == 1 && !in.empty()) {
    size_t len = 1 + static_cast<uint8_t>(in[0]) % 4;
    in.remove_prefix(1);
    eol = std::string(in.substr(0, len));
    in.remove_prefix(eol.size());
    if (eol.empty()) return 0;
  }
  if (splitAny) eol = "\r\n";
  buffer.SetEol(eol);
  buffer.SetSplitAnyLineBreak(splitAny);

  Harness h(buffer);
  while (!in.empty()) {
    uint8_t control = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    std::string_view chunk = in.substr(0, 1 + (control & 0x3f));
    in.remove_prefix(chunk.size());
    if (control & 0x80)
      h.PushBack(chunk);
    else
      h.Read(chunk);
  }
  h.End();

  std::string rebuilt;
  for (const Piece& p : h.pieces) {
    if (!eol.empty() && p.complete && !splitAny) Check(p.bytes.find(eol) == std::string::npos);
    rebuilt += p.bytes;
    if (p.complete && !splitAny) rebuilt += eol;
  }
  if (splitAny) {
    std::string stripped;
    for (char c : h.stream)
      if (c != '\r' && c != '\n') stripped += c;
    Check(rebuilt == stripped);
  } else {
    Check(rebuilt == h.stream);
  }
  if (!eol.empty() && !h.cutShort) {
    std::vector<Piece> ref = Reference(h.stream, eol, splitAny);
    Check(ref.size() == h.pieces.size());
    for (size_t i = 0; i < ref.size(); ++i)
      Check(ref[i].bytes == h.pieces[i].bytes && ref[i].complete == h.pieces[i].complete);
  }
  return 0;
}
