#include "formats/quoted_printable.h"

#include <new>

#include "core/ascii.h"
#include "core/codes.h"
#include "core/decode_whole.h"

namespace crv::formats {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
// Whitespace held back while waiting for the line end can grow only this far;
// longer runs cannot be an encoder's padding and are kept as data.
constexpr std::size_t kMaxPendingWhitespace = 1024;

bool IsWs(char c) { return IsBlank(c); }
}  // namespace

void QuotedPrintableEncoder::HardBreak(std::string& out) {
  out.append("\r\n", 2);
  column_ = 0;
}

void QuotedPrintableEncoder::Literal(char c, std::string& out) {
  if (column_ >= kQpMaxLine - 1) {
    out.append("=\r\n", 3);
    column_ = 0;
  }
  out.push_back(c);
  ++column_;
}

void QuotedPrintableEncoder::Escaped(unsigned char c, std::string& out) {
  if (column_ > kQpMaxLine - 4) {
    out.append("=\r\n", 3);
    column_ = 0;
  }
  char e[3] = {'=', kHex[c >> 4], kHex[c & 0xF]};
  out.append(e, 3);
  column_ += 3;
}

void QuotedPrintableEncoder::FlushHeld(bool escape, std::string& out) {
  if (held_ == 0) return;
  if (escape) {
    Escaped(static_cast<unsigned char>(held_), out);
  } else {
    Literal(held_, out);
  }
  held_ = 0;
}

void QuotedPrintableEncoder::Update(std::string_view data, std::string& out) {
  for (char c : data) {
    if (pendingCr_) {
      pendingCr_ = false;
      if (c == '\n') {
        FlushHeld(true, out);
        HardBreak(out);
        continue;
      }
      // A CR on its own is data, so the whitespace before it is not at a line end.
      FlushHeld(false, out);
      Escaped('\r', out);
    }
    if (c == '\r') {
      pendingCr_ = true;
      continue;
    }
    if (c == '\n') {
      FlushHeld(true, out);
      HardBreak(out);
      continue;
    }
    FlushHeld(false, out);
    if (IsWs(c)) {
      held_ = c;
    } else if (c >= 33 && c <= 126 && c != '=') {
      Literal(c, out);
    } else {
      Escaped(static_cast<unsigned char>(c), out);
    }
  }
}

void QuotedPrintableEncoder::Finish(std::string& out) {
  if (pendingCr_) {
    FlushHeld(false, out);
    Escaped('\r', out);
    pendingCr_ = false;
  }
  FlushHeld(true, out);
  column_ = 0;
}

std::string QuotedPrintableEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 8 + 16);
  QuotedPrintableEncoder enc;
  enc.Update(data, out);
  enc.Finish(out);
  return out;
}

// Decodes p[0, n) and returns how much was consumed; the rest needs more input
// to be understood. With `final` everything is consumed.
std::size_t QuotedPrintableDecoder::Decode(const char* p, std::size_t n, bool final, std::string& out) {
  std::size_t i = 0;
  while (i < n) {
    char c = p[i];
    if (c == '=') {
      if (i + 1 == n) {
        if (!final) return i;
        return n;  // "=" at the very end: a soft break
      }
      if (HexDigitValue(p[i + 1]) >= 0) {
        if (i + 2 == n) {
          if (!final) return i;
          out.push_back('=');
          ++i;
          continue;
        }
        int lo = HexDigitValue(p[i + 2]);
        if (lo >= 0) {
          out.push_back(static_cast<char>(HexDigitValue(p[i + 1]) * 16 + lo));
          i += 3;
        } else {
          out.push_back('=');
          ++i;
        }
        continue;
      }
      std::size_t j = i + 1;
      while (j < n && IsWs(p[j])) ++j;
      if (j == n || (p[j] == '\r' && j + 1 == n)) {
        if (final) return n;  // "=" then padding at the very end: a soft break
        if (j - i <= kMaxPendingWhitespace) return i;
        out.push_back('=');
        ++i;
        continue;
      }
      if (p[j] == '\n') {
        i = j + 1;
      } else if (p[j] == '\r' && p[j + 1] == '\n') {
        i = j + 2;
      } else {
        out.push_back('=');
        ++i;
      }
      continue;
    }
    if (IsWs(c)) {
      std::size_t j = i;
      while (j < n && IsWs(p[j])) ++j;
      bool atLineEnd;
      if (j == n || (p[j] == '\r' && j + 1 == n)) {
        if (!final && j - i <= kMaxPendingWhitespace) return i;
        atLineEnd = final && j == n;  // trailing padding at the end of the input
      } else {
        atLineEnd = p[j] == '\n' || (p[j] == '\r' && p[j + 1] == '\n');
      }
      if (!atLineEnd) out.append(p + i, j - i);
      i = j;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && p[j] != '=' && !IsWs(p[j])) ++j;
    out.append(p + i, j - i);
    i = j;
  }
  return n;
}

void QuotedPrintableDecoder::Update(std::string_view text, std::string& out) {
  if (pending_.empty()) {
    std::size_t used = Decode(text.data(), text.size(), false, out);
    pending_.assign(text.substr(used));
    return;
  }
  std::string work = std::move(pending_);
  work.append(text);
  std::size_t used = Decode(work.data(), work.size(), false, out);
  pending_.assign(work, used);
}

void QuotedPrintableDecoder::Finish(std::string& out) {
  Decode(pending_.data(), pending_.size(), true, out);
  pending_.clear();
}

int QuotedPrintableDecode(std::string_view text, std::string& out) { return DecodeWhole<QuotedPrintableDecoder>(text, out); }

}  // namespace crv::formats
