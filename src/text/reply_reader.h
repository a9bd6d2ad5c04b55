// Reads the reply to one command of a line protocol, one received line at a
// time, by that protocol's rule: when the reply is complete, and whether it
// is a success or a failure with the protocol's code and error text.
//
// The rules of all six protocols are rows of one table (reply_reader.cpp);
// the reader itself is the same code for every protocol.
//
//   SMTP  "xyz-" continues; 1xx finals are skipped; 2xx/3xx succeed;
//         else 161 "SMTP protocol error. " + line + "."
//   FTP   "xyz-" opens a block that only "xyz " or a bare "xyz" closes; empty
//         lines and 1xx are skipped (1xx succeeds when a preliminary reply is
//         accepted; 426 is skipped after ABOR); 2xx/3xx succeed; else 141 + line
//   NNTP  "xyz-" continues; 1xx skipped; 2xx/3xx succeed; else 181 + line
//   SNPP  empty lines, "214" help text and 1xx are skipped; first digit 2, 3,
//         8 or 9 succeeds; else 321 + line (empty lines are not traced)
//   POP3  one line: "+" succeeds; else 171 + line
//   IMAP  lines without the command's tag are untagged data ("*"),
//         continuation requests ("+") or skipped; the tagged line succeeds
//         with "OK" (any case) followed by a space or the end; else 311 + line
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/codes.h"
#include "text/protocol_constants.h"

namespace crv::text {

enum class ReplyStatus { kNeedMore, kSuccess, kFailure };

// What a line was to the reader.
enum class LineRole {
  kFinal,                // it decided the reply
  kContinuation,         // a line of a multi-line reply before its last ("250-...")
  kPreliminary,          // a preliminary reply skipped while waiting (1xx; FTP 426 after ABOR)
  kSkipped,              // an empty line, SNPP help text, an IMAP line of no interest
  kUntagged,             // IMAP "*" data, for the IMAP client to parse
  kContinuationRequest,  // IMAP "+" request (SASL challenge, literal go-ahead)
};

struct ReplyStep {
  ReplyStatus status = ReplyStatus::kNeedMore;
  LineRole role = LineRole::kFinal;
  bool trace = true;  // report the line to the protocol trace (received)
};

struct ReplyOptions {
  bool acceptPreliminary = false;    // FTP: a 1xx reply answers the command
  bool commandWasAbort = false;      // FTP: the command was ABOR, so 426 is skipped
  bool firstLineOnly = false;        // the first line ends the reply, unjudged
  bool literalGoAhead = false;       // IMAP: waiting for "+" before sending a literal
};

class ReplyReader {
 public:
  explicit ReplyReader(Protocol protocol);

  // Starts the reply to a new command. `tag` is the IMAP command's tag as
  // sent ("x0001 "); other protocols ignore it.
  void Begin(const ReplyOptions& options = {}, std::string_view tag = {});

  // One received line, without its terminator. After a complete reply the
  // next line starts a new reply with the same options and tag.
  ReplyStep Feed(std::string_view line);

  bool complete() const { return complete_; }
  // 0 after a success; the protocol's reply-failure code after a failure.
  Rc code() const { return code_; }
  // The failure text (empty unless the reply failed).
  const std::string& errorText() const { return errorText_; }
  Protocol protocol() const { return protocol_; }

 private:
  ReplyStep Judge(std::string_view line);
  ReplyStep FeedImap(std::string_view line);
  ReplyStep Finish(ReplyStatus status, LineRole role, std::string_view line);

  Protocol protocol_;
  ReplyOptions options_;
  std::string tag_;
  char blockCode_[3] = {0, 0, 0};  // FTP: the code that opened a multi-line block
  bool inBlock_ = false;
  bool complete_ = false;
  Rc code_ = kOk;
  std::string errorText_;
};

// The error text of a reply that failed by `protocol`'s rule
// ("SMTP protocol error. " + line + "." for SMTP, the line itself for the others).
std::string ReplyFailureText(Protocol protocol, std::string_view line);

// The IMAP command tags: "x0001 " and on; the counter restarts at 1 before it
// would reach 9990.
class ImapTagCounter {
 public:
  explicit ImapTagCounter(std::int32_t next = 1) : counter_(next) {}
  // The tag for the next command (six characters, the last a space).
  std::string Next();
  std::int32_t counter() const { return counter_; }

 private:
  std::int32_t counter_;
};

inline constexpr std::size_t kImapTagLength = 6;
inline constexpr std::int32_t kImapTagWrap = 9990;

// The announcement of a literal of `length` bytes appended to a command line: " {length}".
std::string ImapLiteralAnnouncement(std::size_t length);

}  // namespace crv::text
