// Content transfer encodings of a MIME part, and the automatic choice of
// encoding and content type for data or a file.
#pragma once

#include <string>
#include <string_view>

#include "formats/base64.h"
#include "formats/quoted_printable.h"

namespace crv::formats {

enum TransferEncoding : int {
  kEncoding7Bit = 0,
  kEncodingQuotedPrintable = 1,
  kEncodingBase64 = 2,
  kEncoding8Bit = 3,
  kEncodingBinary = 4,
  kEncodingUnknown = 5,
};

// The text written after "Content-Transfer-Encoding: " ("unknown" for values out of range).
const char* TransferEncodingName(int encoding);
// The value for a header text, letter case and surrounding blanks ignored;
// kEncodingUnknown for anything not in the list.
int TransferEncodingFromName(std::string_view name);

struct ContentChoice {
  int encoding;
  const char* contentType;
};

// Data whose bytes include a control (other than tab, CR, LF) or any byte of
// 0x80 or more is base64 application/octet-stream; else a DEL makes it
// quoted-printable text/plain; else 7bit text/plain.
ContentChoice ChooseForData(std::string_view data);

// Base64 application/octet-stream, overridden by the file extension (letter
// case ignored) for the few types mail readers show inline.
ContentChoice ChooseForFileName(std::string_view fileName);

// The file name without its folder: the text after the last "/" or "\".
std::string_view BaseFileName(std::string_view path);

// Encodes part content with one transfer encoding, piece by piece. Encodings
// other than base64 and quoted-printable copy the bytes.
class ContentEncoder {
 public:
  explicit ContentEncoder(int encoding) : encoding_(encoding), base64_(true) {}
  void Update(std::string_view data, std::string& out);
  void Finish(std::string& out);

 private:
  int encoding_;
  Base64Encoder base64_;
  QuotedPrintableEncoder qp_;
};

// The inverse, chosen by the part's encoding.
class ContentDecoder {
 public:
  explicit ContentDecoder(int encoding) : encoding_(encoding) {}
  void Update(std::string_view text, std::string& out);
  void Finish(std::string& out);

 private:
  int encoding_;
  Base64Decoder base64_;
  QuotedPrintableDecoder qp_;
};

// Upper bound of the encoded size, used to reserve memory (a hint: output
// buffers still grow if it is exceeded).
std::size_t EstimateEncodedSize(int encoding, std::size_t size);

}  // namespace crv::formats
