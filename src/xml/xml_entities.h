// Entity references and the object's code page.
//
// Only the five predefined entities and numeric character references are
// ever decoded. Entities a document declares (in its DOCTYPE or elsewhere) are
// never loaded or expanded: their references stay literal text, so neither an
// external entity nor a chain of nested entities can be used against the host.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace crv::xml {

// The longest entity name the parser collects; a longer one stays literal text.
inline constexpr std::size_t kMaxEntityName = 32;

// Writes Unicode characters as bytes of the object's code page.
class CodePageWriter {
 public:
  explicit CodePageWriter(int codePage = 0) { SetCodePage(codePage); }
  void SetCodePage(int codePage);
  int codePage() const { return codePage_; }
  bool utf8() const { return utf8_; }

  // Appends one code point (1..0x10FFFF, not a surrogate). Returns false and
  // appends nothing when the code page has no such character.
  bool AppendCodePoint(char32_t c, std::string& out) const;
  // Appends UTF-16 text; a character the code page lacks becomes '?'.
  void AppendUtf16(std::u16string_view text, std::string& out) const;


 private:
  int codePage_ = 0;
  bool utf8_ = true;
};

// Appends the text of the reference "&name;" (terminated) or "&name"
// (interrupted by a byte that cannot be part of a name). With decoding on,
// "lt", "gt", "amp", "apos", "quot" give their character and "#ddd" / "#xhh"
// the character with that code (nothing when the code is 0, a surrogate or
// above 0x10FFFF). Everything else, and everything with decoding off, is kept
// literally: the ampersand, the name and the semicolon when there was one.
void ResolveEntity(std::string_view name, bool terminated, bool decode, const CodePageWriter& writer,
                   std::string& out);

// Appends text with the five markup characters written as "&amp;", "&lt;",
// "&gt;", "&quot;" and "&apos;".
void AppendEscaped(std::string_view text, std::string& out);
std::string XmlEscape(std::string_view text);

}  // namespace crv::xml
