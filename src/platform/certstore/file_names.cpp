/*
 * Turns names into text made only of letters, digits, '_', '-' and "%XX" escapes, and back. Plain
 * decides which bytes pass through unchanged: with foldCase lower-case letters are first turned to
 * upper case, so Plain admits no lower case on either side. HexValue accepts only the upper-case
 * digits that kHex writes, so "%2e" is refused where "%2E" is read back as '.'.
 */
#include "platform/certstore/file_names.h"

namespace crv::platform::certstore {
namespace {

bool Plain(unsigned char c, bool foldCase) {
  return (c >= 'A' && c <= 'Z') || (!foldCase && c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EscapeFileName(std::string_view name, bool foldCase) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (foldCase && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (Plain(c, foldCase)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // A byte is written as its high and low nibble: '.' (0x2E) gives 2 and 14, so "%2E".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool UnescapeFileName(std::string_view encoded, bool foldCase, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (Plain(static_cast<unsigned char>(c), foldCase)) {
      out += c;
    } else if (c == '%' && i + 2 < encoded.size() && HexValue(encoded[i + 1]) >= 0 && HexValue(encoded[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2]));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace crv::platform::certstore
