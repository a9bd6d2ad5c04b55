/*
 * Turns Config request texts into a ConfigRequest and their values into booleans and 32-bit
 * integers, and fills a ConfigAnswer for reads. ParseConfigRequest only slices the request, so its
 * views point into the caller's text and live no longer than it; both integer parsers fall back on
 * ParseDecimal.
 */
#include "core/config.h"

#include <charconv>

namespace crv {
namespace {

// Sign and decimal digits; stops at the first other character.
int32_t ParseDecimal(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  // A sign counts only as the very first character; "+" or "-" alone gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  // Negating in unsigned 64 bits and keeping the low 32 bits gives the usual result for small
  // values: "-1" becomes 2^64-1, whose low half reads back as -1, and "4294967297" keeps only its
  // low half, 1.
  if (negative) value = 0 - value;
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

ConfigRequest ParseConfigRequest(std::string_view request) {
  ConfigRequest req;
  // The first "=" splits head from value, so the value may itself contain "=": "A=b=c" writes
  // "b=c" to "A".
  size_t eq = request.find('=');
  std::string_view head = request.substr(0, eq);
  if (eq != std::string_view::npos) {
    req.isWrite = true;
    req.value = request.substr(eq + 1);
  }
  // Either bracket kind opens the index and either kind closes it; with no closing bracket the
  // rest of the head is the index, and "Name[]" has index 0 with hasIndex set.
  size_t open = head.find_first_of("[(");
  if (open == std::string_view::npos) {
    req.name = head;
    return req;
  }
  req.name = head.substr(0, open);
  size_t close = head.find_first_of("])", open + 1);
  req.hasIndex = true;
  req.index = ParseDecimal(head.substr(open + 1, close == std::string_view::npos ? std::string_view::npos
                                                                                  : close - open - 1));
  return req;
}

bool ParseConfigBool(std::string_view text) {
  return EqualsNoCase(text, "true") || EqualsNoCase(text, "yes") || text == "1";
}

int32_t ParseConfigInt(std::string_view text) { return ParseDecimal(text); }

int32_t ParseConfigIntOrHex(std::string_view text) {
  // Anything not starting with "0x" or "0X", including "0" alone, takes the decimal path.
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return ParseDecimal(text);
  uint64_t value = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    char c = text[i];
    unsigned digit;
    if (IsDigit(c))
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      break;
    // Lower-case a-f ends the digits like any other character, so "0xff" is 0; "0xFFFFFFFF" keeps
    // 32 bits and reads back as -1.
    value = (value << 4) | digit;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

void ConfigAnswer::SetInt(int64_t value) {
  char digits[24];
  // 24 characters hold any int64 in decimal, sign included.
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  buffer_.assign(digits, static_cast<size_t>(end - digits));
  // Clearing constant_ makes c_str return the buffer just written, replacing whatever error text
  // it held.
  constant_ = nullptr;
}

void ConfigAnswer::SetText(std::string_view text) {
  buffer_.assign(text);
  constant_ = nullptr;
}

}  // namespace crv
