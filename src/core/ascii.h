// ASCII text helpers shared by every layer: case folding and comparison that
// ignore the host's locale, blank trimming and hexadecimal digits. Bytes of
// 0x80 and above are never letters, digits or blanks here, so UTF-8 and the
// host's code page pass through unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace crv {

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
inline bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// A space or a tab.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// 0-15 for a hexadecimal digit of either case, else -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// `s` with 'A'-'Z' folded to lower (upper) case.
std::string AsciiLowerCopy(std::string_view s);
std::string AsciiUpperCopy(std::string_view s);

bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// Position of `needle` in `text` at or after `from`, ignoring ASCII case, or npos.
std::size_t FindNoCase(std::string_view text, std::string_view needle, std::size_t from = 0);

// Without leading and trailing spaces, tabs, CR and LF.
std::string_view Trim(std::string_view s);
// Without leading and trailing spaces and tabs only (line breaks stay).
std::string_view TrimBlanks(std::string_view s);
// True when `s` holds a CR or an LF.
inline bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace crv
