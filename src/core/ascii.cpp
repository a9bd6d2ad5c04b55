/*
 * Holds the non-inline ASCII helpers declared in ascii.h. They are copies with the case folded,
 * case-insensitive equality, a prefix test and a search built on EqualsNoCase, and two trimming
 * functions that return views into their input.
 */
#include "core/ascii.h"

namespace crv {

std::string AsciiLowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpperCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

// Differing lengths fail at once, so the loop may index both views with the same i.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// A `from` past the end makes the loop condition false at once, so the result is npos. For
// example, a text of 5 with a needle of 2 and from 6 returns npos. Each position runs a full
// comparison, so the work grows with text length times needle length.
std::size_t FindNoCase(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (EqualsNoCase(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  // Empty or all-whitespace input returns an empty view.
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n");
  // For example, "  ab\r\n" gives b = 2 and e = 3, so the result is substr(2, 2), which is "ab".
  return s.substr(b, e - b + 1);
}

// Unlike Trim, CR and LF stay, so a text ending in "\r\n" keeps its line break.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace crv
