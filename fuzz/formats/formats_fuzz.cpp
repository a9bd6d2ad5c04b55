// Fuzz entry for the message-format readers. The first byte picks the reader;
// the rest is its input. Besides memory errors, each reader's streaming form
// must agree with its one-shot form however the input is split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/base64.h"
#include "formats/header_words.h"
#include "formats/mime_message.h"
#include "formats/multipart_parser.h"
#include "formats/quoted_printable.h"
#include "formats/rfc822_date.h"

namespace {

using namespace crv::formats;

struct Collect : MultipartSink {
  std::string log;
  int OnPartStart(std::string_view headers) override {
    log += "<S";
    log += headers;
    return 0;
  }
  int OnPartData(std::string_view data) override {
    log += data;
    return 0;
  }
  int OnPartEnd() override {
    log += "E>";
    return 0;
  }
};

// Feeds `body` in pieces whose sizes come from `seed`; returns the log and code.
std::string Split(std::string_view boundary, std::string_view body, unsigned seed, int& rc) {
  Collect sink;
  MultipartParser parser(boundary, sink);
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t n = 1 + seed % 61;
    seed = seed * 1103515245u + 12345u;
    parser.Feed(body.substr(i, n));
    i += n;
  }
  crv::ErrorState err;
  rc = parser.Finish(err);
  return sink.log;
}

void FuzzMultipart(std::string_view in, std::uint8_t flags) {
  MimeMessage msg;
  msg.spaceAroundBoundary = flags & 1;
  msg.requireVersionHeader = flags & 2;
  crv::ErrorState err;
  msg.DecodeMemory(in, err);

  // The first line names the boundary; the rest is a body.
  std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl == 0 || nl > 70) return;
  std::string_view boundary = in.substr(0, nl);
  std::string_view body = in.substr(nl + 1);
  Collect once;
  MultipartParser parser(boundary, once);
  parser.Feed(body);
  crv::ErrorState e1;
  int rcWhole = parser.Finish(e1);
  int rcSplit = 0;
  std::string split = Split(boundary, body, flags * 7919u + 1, rcSplit);
  if (once.log != split || rcWhole != rcSplit) std::abort();
}

void FuzzCodecs(std::string_view in) {
  std::string a, b;
  QuotedPrintableDecode(in, a);
  QuotedPrintableDecoder dec;
  for (std::size_t i = 0; i < in.size(); i += 3) dec.Update(in.substr(i, 3), b);
  dec.Finish(b);
  if (a != b) std::abort();

  std::string enc = QuotedPrintableEncode(in);
  QuotedPrintableEncoder qe;
  std::string enc2;
  for (std::size_t i = 0; i < in.size(); i += 5) qe.Update(in.substr(i, 5), enc2);
  qe.Finish(enc2);
  if (enc != enc2) std::abort();

  std::string raw;
  Base64Decode(in, raw);
  std::string back;
  Base64Decode(Base64Encode(in, true), back);
  if (back != in) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: FuzzMultipart(in, static_cast<std::uint8_t>(data[0] >> 2)); break;
    case 1:
      DecodeHeaderValue(in, 0);
      DecodeHeaderValue(in, 932);
      break;
    case 2: {
      Rfc822DateConverter c;
      c.now = 1262304000;  // a fixed present keeps runs repeatable
      c.useExtendedDst = data[0] & 4;
      std::string result;
      crv::ErrorState err;
      c.Convert(in, result, err);
      break;
    }
    default: FuzzCodecs(in); break;
  }
  return 0;
}
