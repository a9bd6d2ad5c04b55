/*
 * Decides, line by line, when a command's reply is complete and whether it succeeded, using one
 * row of a per-protocol rule table. Feed routes each line: first-line-only mode finishes at once,
 * IMAP goes to FeedImap, an open FTP block waits for its closing code, and other lines pass the
 * continuation rule before Judge classifies them by first character. Every decision ends in
 * Finish, which marks the reply complete and, on failure, records the protocol's failure code and
 * error text. Begin starts each command; a line fed after completion restarts with the same
 * options and tag.
 */
#include "text/reply_reader.h"

#include <array>
#include <cstdio>

#include "core/ascii.h"

namespace crv::text {

namespace {

// How a reply continues over more than one line.
enum class Continuation {
  kNone,          // one line (POP3)
  kFourthDash,    // "xyz-" lines continue (SMTP, NNTP)
  kMatchingCode,  // "xyz-" opens a block closed by "xyz " or "xyz" (FTP)
  kHelpText,      // "214" help lines come before the reply (SNPP)
  kTagged,        // everything until the command's tagged line (IMAP)
};

struct ReplyRule {
  Protocol protocol;
  Continuation continuation;
  // An empty set, as for POP3 and IMAP, makes no line preliminary, because FirstCharIn finds no
  // match in it.
  const char* preliminary;  // first characters skipped while waiting
  const char* success;      // first characters of a successful final line
  bool skipEmpty;           // empty lines are neither final nor failures
  bool traceEmpty;          // empty lines go to the trace
  const char* failurePrefix;
  const char* failureSuffix;
};

// Indexed by Protocol. IMAP's success is the tagged "OK"; see FeedImap.
constexpr std::array<ReplyRule, 6> kRules = {{
    {.protocol = Protocol::kSmtp,
     .continuation = Continuation::kFourthDash,
     .preliminary = "1",
     .success = "23",
     .skipEmpty = false,
     .traceEmpty = true,
     .failurePrefix = "SMTP protocol error. ",
     .failureSuffix = "."},
    {.protocol = Protocol::kFtp,
     .continuation = Continuation::kMatchingCode,
     .preliminary = "1",
     .success = "23",
     .skipEmpty = true,
     .traceEmpty = true,
     .failurePrefix = "",
     .failureSuffix = ""},
    {.protocol = Protocol::kNntp,
     .continuation = Continuation::kFourthDash,
     .preliminary = "1",
     .success = "23",
     .skipEmpty = false,
     .traceEmpty = true,
     .failurePrefix = "",
     .failureSuffix = ""},
    {.protocol = Protocol::kSnpp,
     .continuation = Continuation::kHelpText,
     .preliminary = "1",
     .success = "2389",
     .skipEmpty = true,
     .traceEmpty = false,
     .failurePrefix = "",
     .failureSuffix = ""},
    {.protocol = Protocol::kPop3,
     .continuation = Continuation::kNone,
     .preliminary = "",
     .success = "+",
     .skipEmpty = false,
     .traceEmpty = true,
     .failurePrefix = "",
     .failureSuffix = ""},
    {.protocol = Protocol::kImap,
     .continuation = Continuation::kTagged,
     .preliminary = "",
     .success = "",
     .skipEmpty = false,
     .traceEmpty = true,
     .failurePrefix = "",
     .failureSuffix = ""},
}};

// The table is indexed by the enum's value, so these checks stop the build if a row falls out of
// the enum's order.
static_assert(kRules[static_cast<int>(Protocol::kSmtp)].protocol == Protocol::kSmtp);
static_assert(kRules[static_cast<int>(Protocol::kFtp)].protocol == Protocol::kFtp);
static_assert(kRules[static_cast<int>(Protocol::kNntp)].protocol == Protocol::kNntp);
static_assert(kRules[static_cast<int>(Protocol::kSnpp)].protocol == Protocol::kSnpp);
static_assert(kRules[static_cast<int>(Protocol::kPop3)].protocol == Protocol::kPop3);
static_assert(kRules[static_cast<int>(Protocol::kImap)].protocol == Protocol::kImap);

const ReplyRule& RuleOf(Protocol p) { return kRules[static_cast<std::size_t>(p)]; }

// False for an empty line, so an empty line that reaches Judge is never preliminary or successful:
// for SMTP, NNTP and POP3 it fails the reply.
bool FirstCharIn(std::string_view line, const char* set) {
  return !line.empty() && std::string_view(set).find(line[0]) != std::string_view::npos;
}

// Only the fourth character counts: "250-" continues, while "250 " or a bare "250" does not.
bool FourthIsDash(std::string_view line) { return line.size() >= 4 && line[3] == '-'; }

ReplyStep Step(ReplyStatus status, LineRole role, bool trace) { return ReplyStep{status, role, trace}; }

}  // namespace

// For SMTP, "550 No mailbox" gives "SMTP protocol error. 550 No mailbox."; the other protocols
// return the line unchanged.
std::string ReplyFailureText(Protocol protocol, std::string_view line) {
  const ReplyRule& rule = RuleOf(protocol);
  return std::string(rule.failurePrefix).append(line).append(rule.failureSuffix);
}

ReplyReader::ReplyReader(Protocol protocol) : protocol_(protocol) {}

void ReplyReader::Begin(const ReplyOptions& options, std::string_view tag) {
  options_ = options;
  tag_.assign(tag);
  inBlock_ = false;
  complete_ = false;
  code_ = kOk;
  errorText_.clear();
}

// A success leaves code_ at the kOk set by Begin. The trace flag is false only for an empty line
// under a rule with traceEmpty off, which is SNPP.
ReplyStep ReplyReader::Finish(ReplyStatus status, LineRole role, std::string_view line) {
  const ReplyRule& rule = RuleOf(protocol_);
  complete_ = true;
  if (status == ReplyStatus::kFailure) {
    code_ = ConstantsOf(protocol_).replyFailureCode;
    errorText_ = ReplyFailureText(protocol_, line);
  }
  return Step(status, role, !line.empty() || rule.traceEmpty);
}

ReplyStep ReplyReader::Feed(std::string_view line) {
  // The tag is copied into a new string first because Begin reassigns tag_ from the view it
  // receives.
  if (complete_) Begin(options_, std::string(tag_));
  const ReplyRule& rule = RuleOf(protocol_);
  const bool trace = !line.empty() || rule.traceEmpty;

  if (options_.firstLineOnly) return Finish(ReplyStatus::kSuccess, LineRole::kFinal, line);
  if (rule.continuation == Continuation::kTagged) return FeedImap(line);

  // An FTP block opened by "230-Welcome" passes over "230-more" and "231 x" alike; only "230 done"
  // or a bare "230" closes it, and that closing line is then judged like a single-line reply.
  if (inBlock_) {
    const bool closes = line.size() >= 3 && line.compare(0, 3, std::string_view(blockCode_, 3)) == 0 &&
                        (line.size() == 3 || line[3] == ' ');
    if (!closes) return Step(ReplyStatus::kNeedMore, LineRole::kContinuation, trace);
    inBlock_ = false;
    return Judge(line);
  }
  // Outside a block, empty lines are skipped only for FTP and SNPP; for the other protocols they
  // fall through to Judge.
  if (line.empty() && rule.skipEmpty) return Step(ReplyStatus::kNeedMore, LineRole::kSkipped, trace);

  switch (rule.continuation) {
    case Continuation::kFourthDash:
      if (FourthIsDash(line)) return Step(ReplyStatus::kNeedMore, LineRole::kContinuation, trace);
      break;
    case Continuation::kMatchingCode:
      if (FourthIsDash(line)) {
        line.copy(blockCode_, 3);
        inBlock_ = true;
        return Step(ReplyStatus::kNeedMore, LineRole::kContinuation, trace);
      }
      break;
    case Continuation::kHelpText:
      if (line.starts_with("214")) return Step(ReplyStatus::kNeedMore, LineRole::kSkipped, trace);
      break;
    case Continuation::kNone:
    case Continuation::kTagged:
      break;
  }
  return Judge(line);
}

ReplyStep ReplyReader::Judge(std::string_view line) {
  const ReplyRule& rule = RuleOf(protocol_);
  const bool trace = !line.empty() || rule.traceEmpty;
  // With acceptPreliminary a 1xx line answers the command as a success; without it the reader
  // keeps waiting for a final reply.
  if (FirstCharIn(line, rule.preliminary)) {
    if (options_.acceptPreliminary) return Finish(ReplyStatus::kSuccess, LineRole::kFinal, line);
    return Step(ReplyStatus::kNeedMore, LineRole::kPreliminary, trace);
  }
  // After ABOR, "426 Closed" followed by "226 Aborted" has the 426 passed over, so the 226 decides
  // the reply.
  if (options_.commandWasAbort && !options_.acceptPreliminary && line.starts_with("426"))
    return Step(ReplyStatus::kNeedMore, LineRole::kPreliminary, trace);
  if (FirstCharIn(line, rule.success)) return Finish(ReplyStatus::kSuccess, LineRole::kFinal, line);
  return Finish(ReplyStatus::kFailure, LineRole::kFinal, line);
}

ReplyStep ReplyReader::FeedImap(std::string_view line) {
  if (options_.literalGoAhead) {
    if (line.starts_with("+")) return Finish(ReplyStatus::kSuccess, LineRole::kContinuationRequest, line);
    // Untagged data may come at any time, also before the go-ahead.
    if (line.starts_with("*")) return Step(ReplyStatus::kNeedMore, LineRole::kUntagged, true);
    return Finish(ReplyStatus::kFailure, LineRole::kFinal, line);
  }
  // The tag includes its trailing space, so "x0001 OK done" leaves status "OK done" and succeeds,
  // as does "x0001 ok"; "x0001 OKAY" and "x0001 NO denied" fail.
  if (tag_.size() == kImapTagLength && line.size() >= kImapTagLength && line.starts_with(tag_)) {
    std::string_view status = line.substr(kImapTagLength);
    const bool ok = status.size() >= 2 && EqualsNoCase(status.substr(0, 2), "OK") &&
                    (status.size() == 2 || status[2] == ' ');
    return Finish(ok ? ReplyStatus::kSuccess : ReplyStatus::kFailure, LineRole::kFinal, line);
  }
  // IMAP lines are always traced, empty ones included, whatever the rule's traceEmpty says.
  if (line.starts_with("*")) return Step(ReplyStatus::kNeedMore, LineRole::kUntagged, true);
  if (line.starts_with("+")) return Step(ReplyStatus::kNeedMore, LineRole::kContinuationRequest, true);
  return Step(ReplyStatus::kNeedMore, LineRole::kSkipped, true);
}

std::string ImapTagCounter::Next() {
  // A counter of 9989 gives "x9989 " and the next call restarts at "x0001 "; a counter below 1
  // also restarts at 1.
  if (counter_ >= kImapTagWrap || counter_ < 1) counter_ = 1;
  char tag[16];
  std::snprintf(tag, sizeof tag, "x%04d ", static_cast<int>(counter_));
  ++counter_;
  return tag;
}

// A literal of 42 bytes gives " {42}", placed after the command text.
std::string ImapLiteralAnnouncement(std::size_t length) {
  char text[32];
  std::snprintf(text, sizeof text, " {%zu}", length);
  return text;
}

}  // namespace crv::text
