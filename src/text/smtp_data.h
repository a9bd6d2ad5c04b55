// The message text of an SMTP DATA phase, made ready for the wire in one
// pass: every line ending of the host's text (CR LF, a bare LF, a bare CR)
// becomes CR LF, and after that a "." that starts a line is doubled
// (RFC 5321 4.5.2). The text may be fed in pieces of any size, split
// anywhere (even between a CR and its LF); the state carries over.
//
//   SmtpDataEncoder enc;
//   std::string wire;
//   enc.Feed(piece1, wire);
//   enc.Feed(piece2, wire);
//   enc.Finish(wire);   // CR LF only when the text did not end a line, then ".\r\n"
//
// No allocation happens per line: the output is appended to the caller's
// buffer, which the caller reuses between pieces.
#pragma once

#include <string>
#include <string_view>

namespace crv::text {

class SmtpDataEncoder {
 public:
  // Appends the prepared form of `text` to `out`. A CR at the very end of
  // `text` is held until the next piece shows whether an LF follows.
  void Feed(std::string_view text, std::string& out);
  // Ends the text: a held CR becomes CR LF, an unfinished last line gets its
  // CR LF, then the terminating "." line. The encoder starts afresh after it.
  void Finish(std::string& out);
  // True when the text so far ended a line (or nothing was fed yet).
  bool atLineStart() const { return atLineStart_ && !pendingCr_; }

 private:
  bool atLineStart_ = true;
  bool pendingCr_ = false;
};

// The whole text prepared at once, with the terminating "." line.
std::string EncodeSmtpData(std::string_view text);

}  // namespace crv::text
