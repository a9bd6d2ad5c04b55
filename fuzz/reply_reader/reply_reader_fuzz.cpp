// Fuzz entry for the line protocols' reply readers and the DIGEST-MD5
// challenge parser. The first byte picks the protocol and the reader's
// options, the second the IMAP tag; the rest is split into lines at LF (a CR
// before it is dropped, as the line framer does) and fed to the reader. The
// same bytes are also a DIGEST-MD5 challenge.
//
// Besides memory errors, the reader must keep its promises: a reply ends at
// most once per Begin, a failure carries the protocol's code and its text,
// a success carries neither; and the DIGEST-MD5 response must be one line
// whose directives read back as the challenge's values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/base64.h"
#include "text/reply_reader.h"
#include "text/sasl.h"

namespace {

using namespace crv;
using namespace crv::text;

void Check(bool condition) {
  if (!condition) std::abort();
}

void FuzzReader(std::uint8_t pick, std::uint8_t tagByte, std::string_view in) {
  const auto protocol = static_cast<Protocol>(pick % 6);
  ReplyOptions options;
  options.acceptPreliminary = (pick & 0x08) != 0;
  options.commandWasAbort = (pick & 0x10) != 0;
  options.firstLineOnly = (pick & 0xe0) == 0xe0;
  options.literalGoAhead = (pick & 0x40) != 0 && protocol == Protocol::kImap;
  const std::string tag = ImapTagCounter(tagByte % 16).Next();

  ReplyReader reader(protocol);
  reader.Begin(options, tag);
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::size_t end = in.find('\n', pos);
    if (end == std::string_view::npos) end = in.size();
    std::string_view line = in.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;

    ReplyStep step = reader.Feed(line);
    switch (step.status) {
      case ReplyStatus::kNeedMore:
        Check(!reader.complete() && reader.code() == 0 && reader.errorText().empty());
        break;
      case ReplyStatus::kSuccess:
        Check(reader.complete() && reader.code() == 0 && reader.errorText().empty());
        break;
      case ReplyStatus::kFailure: {
        Check(reader.complete() && reader.code() == ConstantsOf(protocol).replyFailureCode);
        std::string expected(line);
        if (protocol == Protocol::kSmtp) expected = "SMTP protocol error. " + expected + ".";
        Check(reader.errorText() == expected);
        break;
      }
    }
    Check(step.trace || line.empty());
    if (options.firstLineOnly) Check(step.status == ReplyStatus::kSuccess);
  }
}

void FuzzDigest(std::string_view in) {
  DigestChallenge challenge = ParseDigestChallenge(in);
  std::string qop = ChooseDigestQop(challenge.qop);
  Check(qop.empty() || qop == "auth");

  DigestMd5Client client([](std::string& cnonce) {
    cnonce = "Zml4ZWQgY2xpZW50IG5vbmNl";
    return true;
  });
  std::string line;
  Check(client.Respond(formats::Base64Encode(in), {"us\"er", "pw", "authz", "imap/host"}, line) == 0);
  Check(line.find_first_of("\r\n") == std::string::npos);
  std::string decoded;
  Check(formats::Base64Decode(line, decoded) == 0);
  Check(decoded.starts_with("username=\"us\\\"er\",") && decoded.ends_with(",charset=utf-8"));
  // Our own quoting must read back as the values we were given.
  DigestChallenge echo = ParseDigestChallenge(decoded);
  Check(echo.realm == challenge.realm && echo.nonce == challenge.nonce);
  Check(client.StoreFinalChallenge(formats::Base64Encode(in)) == 0);
  client.ServerProofMatches();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  FuzzReader(data[0], data[1], rest);
  FuzzDigest(rest);
  return 0;
}
