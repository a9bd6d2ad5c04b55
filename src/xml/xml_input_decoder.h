// Turns the input bytes, in any of the accepted encodings, into bytes of the
// object's code page for the tokenizer, keeping partial characters across
// pieces so that splitting the input anywhere changes nothing.
//
// A byte-order mark at the very start is dropped. Malformed input becomes
// U+FFFD (or '?' where the code page has no such character).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "xml/xml_entities.h"

namespace crv::xml {

enum class XmlEncoding : int { kBytes = 0, kUtf8 = 1, kUtf16Le = 2, kUtf16Be = 3 };

class InputDecoder {
 public:
  explicit InputDecoder(const CodePageWriter& writer) : writer_(writer) {}

  void SetEncoding(XmlEncoding encoding) { encoding_ = encoding; }
  XmlEncoding encoding() const { return encoding_; }
  void Reset();

  // The bytes to tokenize for this piece: `in` itself when no conversion is
  // needed, otherwise a buffer valid until the next call.
  std::string_view Decode(std::string_view in);
  // Whatever a partial character or byte-order mark left over at the end.
  std::string_view Finish();

 private:
  bool PassesThrough() const;
  std::string_view StripUtf8Bom(std::string_view in);
  void DecodeUtf8(std::string_view in);
  void DecodeUtf16(std::string_view in);
  void EmitUnits();

  const CodePageWriter& writer_;
  XmlEncoding encoding_ = XmlEncoding::kBytes;
  bool started_ = false;   // the byte-order mark question is settled
  std::string held_;       // leading bytes that may still turn out to be a UTF-8 mark
  std::string out_;
  std::u16string units_;
  // UTF-8 sequence in progress (input in UTF-8, code page not UTF-8).
  char32_t seq_ = 0;
  int seqNeed_ = 0;
  char32_t seqMin_ = 0;
  // UTF-16 unit and surrogate in progress.
  int oddByte_ = -1;
  char16_t high_ = 0;
};

}  // namespace crv::xml
