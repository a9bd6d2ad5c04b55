/*
 * Maps transfer encodings to and from their header names, and picks an encoding and content type
 * for raw data or for a file name. It also routes part content through the base64 or
 * quoted-printable streaming coders. ContentEncoder and ContentDecoder each hold both coders but
 * use only the one matching the encoding set at construction. Every other encoding passes bytes
 * through unchanged.
 */
#include "formats/transfer_encoding.h"

#include "core/ascii.h"

namespace crv::formats {
namespace {

// Indexed by the TransferEncoding values, so the order must match the enum.
constexpr const char* kEncodingNames[] = {"7bit", "quoted-printable", "base64", "8bit", "binary", "unknown"};

struct ExtensionRule {
  const char* extension;
  ContentChoice choice;
};

// Searched in order against the text after the last dot, with letter case ignored.
constexpr ExtensionRule kExtensions[] = {
    {"txt", {kEncodingQuotedPrintable, "text/plain"}},
    {"htm", {kEncodingQuotedPrintable, "text/html"}},
    {"html", {kEncodingQuotedPrintable, "text/html"}},
    {"gif", {kEncodingBase64, "image/gif"}},
    {"jpg", {kEncodingBase64, "image/jpeg"}},
    {"jpeg", {kEncodingBase64, "image/jpeg"}},
    {"png", {kEncodingBase64, "image/png"}},
    {"bmp", {kEncodingBase64, "image/bmp"}},
    {"exe", {kEncodingBase64, "application/octet-stream"}},
    {"css", {kEncodingQuotedPrintable, "text/css"}},
};

}  // namespace

const char* TransferEncodingName(int encoding) {
  if (encoding < kEncoding7Bit || encoding > kEncodingUnknown) return kEncodingNames[kEncodingUnknown];
  return kEncodingNames[encoding];
}

int TransferEncodingFromName(std::string_view name) {
  name = Trim(name);
  // The loop stops before kEncodingUnknown, so the text "unknown" also falls through to
  // kEncodingUnknown.
  for (int e = kEncoding7Bit; e < kEncodingUnknown; ++e) {
    if (EqualsNoCase(name, kEncodingNames[e])) return e;
  }
  return kEncodingUnknown;
}

ContentChoice ChooseForData(std::string_view data) {
  bool del = false;
  for (char ch : data) {
    // The signed cast makes bytes 0x80 and above negative, so they fall under c < 32: 0xE9 becomes
    // -23 and the data goes to base64. The scan stops at the first such byte.
    auto c = static_cast<signed char>(ch);
    if (c < 32 && c != '\t' && c != '\r' && c != '\n') return {kEncodingBase64, "application/octet-stream"};
    if (c == 127) del = true;
  }
  if (del) return {kEncodingQuotedPrintable, "text/plain"};
  return {kEncoding7Bit, "text/plain"};
}

std::string_view BaseFileName(std::string_view path) {
  // Both separators count: "C:\mail/a.txt" gives "a.txt". Without a separator the whole path is
  // returned.
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

ContentChoice ChooseForFileName(std::string_view fileName) {
  std::string_view base = BaseFileName(fileName);
  // Only the last dot counts: "a.tar.gz" gives "gz", which is not in the table, so the default
  // applies. A name without a dot gets the default too.
  std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = base.substr(dot + 1);
    for (const auto& rule : kExtensions) {
      if (EqualsNoCase(ext, rule.extension)) return rule.choice;
    }
  }
  return {kEncodingBase64, "application/octet-stream"};
}

void ContentEncoder::Update(std::string_view data, std::string& out) {
  switch (encoding_) {
    case kEncodingBase64: base64_.Update(data, out); break;
    case kEncodingQuotedPrintable: qp_.Update(data, out); break;
    // 7bit, 8bit, binary and unknown all copy the bytes.
    default: out.append(data); break;
  }
}

void ContentEncoder::Finish(std::string& out) {
  // Other encodings keep no state, so nothing is flushed.
  if (encoding_ == kEncodingBase64) base64_.Finish(out);
  if (encoding_ == kEncodingQuotedPrintable) qp_.Finish(out);
}

void ContentDecoder::Update(std::string_view text, std::string& out) {
  switch (encoding_) {
    case kEncodingBase64: base64_.Update(text, out); break;
    case kEncodingQuotedPrintable: qp_.Update(text, out); break;
    default: out.append(text); break;
  }
}

void ContentDecoder::Finish(std::string& out) {
  if (encoding_ == kEncodingBase64) base64_.Finish(out);
  if (encoding_ == kEncodingQuotedPrintable) qp_.Finish(out);
}

std::size_t EstimateEncodedSize(int encoding, std::size_t size) {
  switch (encoding) {
    case kEncodingBase64: return Base64EncodedSize(size, true);
    // Worst case: every byte escaped, plus a soft break every 25 escapes.
    case kEncodingQuotedPrintable: return size * 3 + size / 8 + 5;
    // Copying encodings produce exactly the input size.
    default: return size;
  }
}

}  // namespace crv::formats
