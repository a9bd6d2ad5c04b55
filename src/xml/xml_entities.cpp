/*
 * Turns entity references into bytes of the object's code page and escapes markup characters for
 * output. CodePageWriter decides once, in SetCodePage, whether output is UTF-8; if it is not,
 * characters go through the platform's UTF-16 conversion. ResolveEntity decodes only the five
 * predefined names and numeric references through that writer, and writes everything else back as
 * it was written.
 */
#include "xml/xml_entities.h"

#include <cstring>

#include "platform/codepage.h"

namespace crv::xml {
namespace {

// A numeric reference's value, or -1 when the text after '#' is not a
// well-formed number; values above 0x10FFFF saturate at 0x110000.
long NumericValue(std::string_view digits) {
  int base = 10;
  // Only a lowercase 'x' selects hexadecimal; "#X41" fails as a decimal number and stays literal.
  if (!digits.empty() && digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return -1;
  long value = 0;
  for (char ch : digits) {
    int d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      d = ch - 'a' + 10;
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      d = ch - 'A' + 10;
    } else {
      return -1;
    }
    value = value * base + d;
    // Saturating keeps the value from overflowing on long digit runs while it still reads as out
    // of range; "x41" gives 65.
    if (value > 0x10FFFF) value = 0x110000;
  }
  return value;
}

// The semicolon is written back only when the reference had one, so an interrupted reference keeps
// its original spelling.
void AppendLiteral(std::string_view name, bool terminated, std::string& out) {
  out.push_back('&');
  out.append(name);
  if (terminated) out.push_back(';');
}

}  // namespace

void CodePageWriter::SetCodePage(int codePage) {
  codePage_ = codePage;
  const char* charset = platform::CodePageCharset(codePage);
  // A code page with no charset name is treated as UTF-8.
  utf8_ = charset == nullptr || std::strcmp(charset, "UTF-8") == 0;
}

bool CodePageWriter::AppendCodePoint(char32_t c, std::string& out) const {
  if (utf8_) {
    platform::AppendUtf8(c, out);
    return true;
  }
  std::u16string units;
  // The code point is split into a surrogate pair for the converter; U+1F600 gives 0xF600 after
  // subtracting 0x10000, so the units are 0xD83D and 0xDE00.
  if (c >= 0x10000) {
    units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  } else {
    units.push_back(static_cast<char16_t>(c));
  }
  std::string bytes;
  // A conversion that yields no bytes is taken to mean the code page lacks the character.
  if (platform::FromUtf16(codePage_, units, bytes) != 0 || bytes.empty()) return false;
  out.append(bytes);
  return true;
}

void CodePageWriter::AppendUtf16(std::u16string_view text, std::string& out) const {
  // Whole-string conversion is tried first. UTF-8 output, or a failed conversion, goes character
  // by character so that only the characters that cannot be written become '?'.
  if (!utf8_) {
    std::string bytes;
    if (platform::FromUtf16(codePage_, text, bytes) == 0) {
      out.append(bytes);
      return;
    }
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one is combined into one code point; a surrogate without
    // its partner becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (!AppendCodePoint(c, out)) out.push_back('?');
  }
}

void ResolveEntity(std::string_view name, bool terminated, bool decode, const CodePageWriter& writer,
                   std::string& out) {
  if (decode) {
    if (name == "lt") return out.push_back('<');
    if (name == "gt") return out.push_back('>');
    if (name == "amp") return out.push_back('&');
    if (name == "apos") return out.push_back('\'');
    if (name == "quot") return out.push_back('"');
    if (!name.empty() && name[0] == '#') {
      long value = NumericValue(name.substr(1));
      if (value >= 0) {
        // Codes that cannot be characters produce no output at all, not even the literal
        // reference.
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return;
        // A character the code page cannot hold is kept as its reference, so nothing is lost.
        if (writer.AppendCodePoint(static_cast<char32_t>(value), out)) return;
      }
    }
  }
  // Reached for unknown names, malformed numbers, unwritable characters and any reference when
  // decoding is off.
  AppendLiteral(name, terminated, out);
}

void AppendEscaped(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      case '\'': out.append("&apos;"); break;
      default: out.push_back(c);
    }
  }
}

// The reserve covers the unescaped length; each escaped character adds more.
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(text, out);
  return out;
}

}  // namespace crv::xml
