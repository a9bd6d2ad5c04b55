#include "text/smtp_data.h"

#include <cstring>

namespace crv::text {

void SmtpDataEncoder::Feed(std::string_view text, std::string& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  if (p == end) return;
  if (pendingCr_) {
    pendingCr_ = false;
    out += "\r\n";
    atLineStart_ = true;
    if (*p == '\n') ++p;
  }
  while (p < end) {
    if (atLineStart_ && *p == '.') out += '.';
    atLineStart_ = false;
    // The run up to the next line-ending character: LF found first, then a CR
    // looked for only before it, so each byte is scanned about once.
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = lf != nullptr ? lf : end;
    const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(stop - p)));
    if (cr != nullptr) stop = cr;
    out.append(p, static_cast<size_t>(stop - p));
    if (stop == end) break;
    if (*stop == '\r') {
      if (stop + 1 == end) {
        pendingCr_ = true;  // its LF may start the next piece
        return;
      }
      p = stop[1] == '\n' ? stop + 2 : stop + 1;
    } else {
      p = stop + 1;
    }
    out += "\r\n";
    atLineStart_ = true;
  }
}

void SmtpDataEncoder::Finish(std::string& out) {
  if (pendingCr_ || !atLineStart_) out += "\r\n";
  out += ".\r\n";
  pendingCr_ = false;
  atLineStart_ = true;
}

std::string EncodeSmtpData(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 8);
  SmtpDataEncoder enc;
  enc.Feed(text, out);
  enc.Finish(out);
  return out;
}

}  // namespace crv::text
