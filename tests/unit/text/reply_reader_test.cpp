// The reply rules of the six line protocols, as sequences of received lines:
// where the reply ends, whether it succeeded, and the code and text of a
// failure. Also the IMAP tags and the per-protocol decisions that are logic
// rather than data (busy exceptions, how SSL starts, disconnect texts).
#include "text/reply_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crv::text {
namespace {

using S = ReplyStatus;
using R = LineRole;

// code and text are the expected code() and errorText(). tag is passed to Begin and used only by
// the IMAP cases.
struct Case {
  const char* name;
  Protocol protocol;
  std::vector<std::string> lines;  // the reply must end at the last one, not before
  S status;
  Rc code = 0;
  std::string text = {};
  ReplyOptions options = {};
  std::string tag = {};
};

// Every line but the last must give kNeedMore and leave the reader incomplete, so each case proves
// that its reply ends exactly at its last line and not before.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    ReplyReader reader(c.protocol);
    reader.Begin(c.options, c.tag);
    ReplyStep step;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      step = reader.Feed(c.lines[i]);
      if (i + 1 < c.lines.size()) {
        ASSERT_EQ(step.status, S::kNeedMore) << c.name << ": ended early at line " << i << " \"" << c.lines[i] << "\"";
        EXPECT_FALSE(reader.complete()) << c.name;
      }
    }
    EXPECT_EQ(step.status, c.status) << c.name;
    // A case expecting kNeedMore never completes, so completion is required only for the others.
    EXPECT_TRUE(reader.complete() || c.status == S::kNeedMore) << c.name;
    EXPECT_EQ(reader.code(), c.code) << c.name;
    EXPECT_EQ(reader.errorText(), c.text) << c.name;
  }
}

TEST(ReplyReader, Smtp) {
  // 1xx lines are waited past and 2xx and 3xx succeed. Any other final line fails with 161 and the
  // text "SMTP protocol error. " + the last line + ".", including an empty line. "5-" lacks a
  // three-digit code, so it is final rather than a continuation.
  RunCases({
      {"multi-line 250", Protocol::kSmtp, {"250-mail.example.org", "250-SIZE 1000", "250 HELP"}, S::kSuccess},
      {"100 then 250", Protocol::kSmtp, {"100 wait", "250 ok"}, S::kSuccess},
      {"354 is success", Protocol::kSmtp, {"354 go ahead"}, S::kSuccess},
      {"550 fails", Protocol::kSmtp, {"550 5.1.1 no such user"}, S::kFailure, 161,
       "SMTP protocol error. 550 5.1.1 no such user."},
      {"failure after continuation", Protocol::kSmtp, {"421-closing", "421 bye"}, S::kFailure, 161,
       "SMTP protocol error. 421 bye."},
      {"bare code", Protocol::kSmtp, {"250"}, S::kSuccess},
      {"empty line is a failure", Protocol::kSmtp, {""}, S::kFailure, 161, "SMTP protocol error. ."},
      {"short text", Protocol::kSmtp, {"5-"}, S::kFailure, 161, "SMTP protocol error. 5-."},
  });
}

TEST(ReplyReader, Ftp) {
  // A block opened by "NNN-" ends only at a line starting with the same code followed by a space,
  // or the bare code. Indented lines, other codes and empty lines stay inside. A failing final
  // line gives 141 and that line as text. With commandWasAbort, a 426 is waited past like a 1xx.
  // With acceptPreliminary, the first 1xx or 426 line ends the reply.
  RunCases({
      {"multi-line 230", Protocol::kFtp, {"230-Welcome", "free text", "230 logged in"}, S::kSuccess},
      {"inner 230- does not end it", Protocol::kFtp, {"230-Welcome", "230-more", " 230 indented", "230 done"},
       S::kSuccess},
      {"bare code ends it", Protocol::kFtp, {"230-Welcome", "text", "230"}, S::kSuccess},
      {"other codes inside", Protocol::kFtp, {"211-Features", "550 not the end", "211 End"}, S::kSuccess},
      {"empty lines inside and outside", Protocol::kFtp, {"", "220-hi", "", "220 ready"}, S::kSuccess},
      {"block that closes with a failure", Protocol::kFtp, {"530-Denied", "details", "530 Login incorrect."},
       S::kFailure, 141, "530 Login incorrect."},
      {"preliminary then success", Protocol::kFtp, {"150 opening", "226 done"}, S::kSuccess},
      {"preliminary block", Protocol::kFtp, {"150-a", "150 b", "226 done"}, S::kSuccess},
      {"ABOR: 426 then 226", Protocol::kFtp, {"426 aborted", "226 closed"}, S::kSuccess, 0, "",
       ReplyOptions{.commandWasAbort = true}},
      {"426 to another command", Protocol::kFtp, {"426 Connection closed; transfer aborted."}, S::kFailure, 141,
       "426 Connection closed; transfer aborted."},
      {"accepted preliminary", Protocol::kFtp, {"150 here it comes"}, S::kSuccess, 0, "",
       ReplyOptions{.acceptPreliminary = true}},
      {"accepted preliminary wins over ABOR's 426 rule", Protocol::kFtp, {"426 x"}, S::kFailure, 141, "426 x",
       ReplyOptions{.acceptPreliminary = true, .commandWasAbort = true}},
      {"500 fails", Protocol::kFtp, {"500 unknown"}, S::kFailure, 141, "500 unknown"},
  });
}

TEST(ReplyReader, NntpSnppPop3) {
  // NNTP failures give 181. SNPP skips 214 help lines and empty lines, accepts 2xx, 860 and 960,
  // and fails anything else with 321. POP3 is always one line: "+OK" and "+ " succeed, and
  // anything else fails with 171 and the line itself as text.
  RunCases({
      {"nntp continuation and 1xx", Protocol::kNntp, {"100-help", "100 help", "211 3 1 3 group"}, S::kSuccess},
      {"nntp 340", Protocol::kNntp, {"340 send article"}, S::kSuccess},
      {"nntp 411", Protocol::kNntp, {"411 no such group"}, S::kFailure, 181, "411 no such group"},
      {"snpp help then greeting", Protocol::kSnpp, {"214 help one", "214-help two", "", "220 ready"}, S::kSuccess},
      {"snpp two-way 860", Protocol::kSnpp, {"860 delivered"}, S::kSuccess},
      {"snpp 960", Protocol::kSnpp, {"960 ok"}, S::kSuccess},
      {"snpp 550", Protocol::kSnpp, {"550 error"}, S::kFailure, 321, "550 error"},
      {"snpp 7xx", Protocol::kSnpp, {"750 no"}, S::kFailure, 321, "750 no"},
      {"snpp no digit", Protocol::kSnpp, {"ok?"}, S::kFailure, 321, "ok?"},
      {"pop3 +OK", Protocol::kPop3, {"+OK ready"}, S::kSuccess},
      {"pop3 continuation request", Protocol::kPop3, {"+ "}, S::kSuccess},
      {"pop3 -ERR", Protocol::kPop3, {"-ERR no such message"}, S::kFailure, 171, "-ERR no such message"},
      {"pop3 is one line", Protocol::kPop3, {"250-looks multi-line"}, S::kFailure, 171, "250-looks multi-line"},
      {"pop3 empty", Protocol::kPop3, {""}, S::kFailure, 171, ""},
  });
}

TEST(ReplyReader, Imap) {
  // The tag includes its trailing space, so a line must start with exactly "x0007 " to count.
  const std::string tag = "x0007 ";
  // Untagged, "+" and older-tag lines are waited past. The status word after the tag is matched
  // without case but must be exactly OK. Any other status fails with 311 and the whole line as
  // text. "x00070", "X0007" and a tag without its space do not match, so that reply is still open.
  // With literalGoAhead, a "+" line ends the reply, while a tagged NO still fails it.
  // firstLineOnly accepts the greeting with no tag.
  RunCases({
      {"untagged then OK", Protocol::kImap, {"* 3 EXISTS", "+ go on", "x0006 OK old", "x0007 OK done"}, S::kSuccess,
       0, "", {}, tag},
      {"lower-case ok", Protocol::kImap, {"x0007 ok"}, S::kSuccess, 0, "", {}, tag},
      {"mixed case, text", Protocol::kImap, {"x0007 oK [READ-WRITE] SELECT completed"}, S::kSuccess, 0, "", {}, tag},
      {"NO", Protocol::kImap, {"x0007 NO [TRYCREATE] no mailbox"}, S::kFailure, 311,
       "x0007 NO [TRYCREATE] no mailbox", {}, tag},
      {"BAD", Protocol::kImap, {"* BAD noise", "x0007 BAD syntax"}, S::kFailure, 311, "x0007 BAD syntax", {}, tag},
      {"OKAY is not OK", Protocol::kImap, {"x0007 OKAY"}, S::kFailure, 311, "x0007 OKAY", {}, tag},
      {"tag without status", Protocol::kImap, {"x0007 "}, S::kFailure, 311, "x0007 ", {}, tag},
      {"other tags are ignored", Protocol::kImap, {"x00070 OK", "X0007 OK", "x0007"}, S::kNeedMore, 0, "", {}, tag},
      {"literal go-ahead", Protocol::kImap, {"* 4 EXISTS", "+ Ready for literal data"}, S::kSuccess, 0, "",
       ReplyOptions{.literalGoAhead = true}, tag},
      {"literal refused", Protocol::kImap, {"x0007 NO [TOOBIG] too large"}, S::kFailure, 311,
       "x0007 NO [TOOBIG] too large", ReplyOptions{.literalGoAhead = true}, tag},
      {"greeting read unjudged", Protocol::kImap, {"* OK IMAP4rev1 ready"}, S::kSuccess, 0, "",
       ReplyOptions{.firstLineOnly = true}},
  });
}

TEST(ReplyReader, FirstLineOnlyIsUnjudgedEverywhere) {
  for (Protocol p : {Protocol::kSmtp, Protocol::kFtp, Protocol::kNntp, Protocol::kSnpp, Protocol::kPop3}) {
    ReplyReader reader(p);
    reader.Begin(ReplyOptions{.firstLineOnly = true});
    // A line that would otherwise open a block or fail ends the reply as success with code 0.
    ReplyStep step = reader.Feed("500-not judged");
    EXPECT_EQ(step.status, S::kSuccess);
    EXPECT_EQ(reader.code(), 0);
  }
}

TEST(ReplyReader, RolesAndTraceOfEachLine) {
  struct RoleCase {
    const char* name;
    Protocol protocol;
    std::vector<std::string> lines;
    std::vector<R> roles;
    std::vector<bool> traced;
    ReplyOptions options = {};
  };
  const RoleCase cases[] = {
      // The address expansion reports continuation lines and the final line.
      {"smtp expn", Protocol::kSmtp, {"250-<a@x>", "100 hm", "250 <b@x>"},
       {R::kContinuation, R::kPreliminary, R::kFinal}, {true, true, true}},
      {"ftp block", Protocol::kFtp, {"", "230-a", "", "230 b"},
       {R::kSkipped, R::kContinuation, R::kContinuation, R::kFinal}, {true, true, true, true}},
      {"ftp abort", Protocol::kFtp, {"426 x", "226 y"}, {R::kPreliminary, R::kFinal}, {true, true},
       ReplyOptions{.commandWasAbort = true}},
      // SNPP leaves empty lines out of the trace.
      {"snpp", Protocol::kSnpp, {"", "214 help", "250 ok"}, {R::kSkipped, R::kSkipped, R::kFinal},
       {false, true, true}},
      {"imap", Protocol::kImap, {"* 1 FETCH (FLAGS ())", "+ dGVzdA==", "x0001 NO", "", "x0002 OK"},
       {R::kUntagged, R::kContinuationRequest, R::kSkipped, R::kSkipped, R::kFinal}, {true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    ReplyReader reader(c.protocol);
    reader.Begin(c.options, "x0002 ");
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      ReplyStep step = reader.Feed(c.lines[i]);
      EXPECT_EQ(step.role, c.roles[i]) << c.name << " line " << i;
      EXPECT_EQ(step.trace, c.traced[i]) << c.name << " line " << i;
    }
  }
}

TEST(ReplyReader, NextReplyStartsCleanAfterACompleteOne) {
  ReplyReader reader(Protocol::kFtp);
  reader.Begin();
  EXPECT_EQ(reader.Feed("550 denied").status, S::kFailure);
  EXPECT_EQ(reader.code(), 141);
  // Without a new Begin the next line is the start of the next reply.
  EXPECT_EQ(reader.Feed("230-x").status, S::kNeedMore);
  EXPECT_EQ(reader.code(), 0);
  EXPECT_EQ(reader.errorText(), "");
  EXPECT_EQ(reader.Feed("230 y").status, S::kSuccess);

  // Begin drops a half-read block.
  reader.Feed("211-open");
  reader.Begin();
  EXPECT_EQ(reader.Feed("220 fresh").status, S::kSuccess);
}

// Next() writes 'x', the counter as four digits with leading zeros, and a space, then increments.
// A counter of 0 or from 9990 up restarts at 1, so 9989 is the last value used as given.
TEST(ImapTags, FormatAndWrap) {
  struct TagCase {
    std::int32_t counter;
    const char* tag;
    std::int32_t after;
  };
  const TagCase cases[] = {{1, "x0001 ", 2},    {42, "x0042 ", 43},  {9989, "x9989 ", 9990},
                        {9990, "x0001 ", 2}, {12345, "x0001 ", 2}, {0, "x0001 ", 2}};
  for (const auto& c : cases) {
    ImapTagCounter tags(c.counter);
    EXPECT_EQ(tags.Next(), c.tag) << c.counter;
    EXPECT_EQ(tags.counter(), c.after) << c.counter;
  }
  ImapTagCounter tags;
  EXPECT_EQ(tags.Next(), "x0001 ");
  EXPECT_EQ(tags.Next(), "x0002 ");

  EXPECT_EQ(ImapLiteralAnnouncement(0), " {0}");
  // The count is written in full even when it needs more than 32 bits, with a leading space before
  // the braces.
  EXPECT_EQ(ImapLiteralAnnouncement(5000000000u), " {5000000000}");
}

TEST(ProtocolConstants, BusyExceptionsSslStartAndTexts) {
  struct BusyCase {
    Protocol protocol;
    int action;
    bool allowed;
  };
  // Only the pairs listed here are checked.
  const BusyCase busy[] = {
      {Protocol::kSmtp, kActionInterrupt, true}, {Protocol::kSmtp, 1, false},
      {Protocol::kFtp, kActionFtpAbort, true},   {Protocol::kFtp, 2, false},
      {Protocol::kImap, kActionImapIdle, false}, {Protocol::kPop3, kActionInterrupt, true},
      {Protocol::kNntp, -1, false},              {Protocol::kSnpp, 64, false},
  };
  for (const auto& b : busy)
    EXPECT_EQ(AllowedWhileBusy(b.protocol, b.action), b.allowed) << ConstantsOf(b.protocol).name << " " << b.action;

  struct SslCase {
    Protocol protocol;
    int mode;
    int port;
    SslStart start;
  };
  // With mode 0 the port decides. The standard implicit ports (465, 587, 995), the IMAP port 25
  // and the SNPP port 0 give implicit, while 25, 110, 143, 21 and 119 give explicit. Modes 1, 2
  // and 3 give implicit on 25, explicit on 465 and none on 993.
  const SslCase ssl[] = {
      {Protocol::kSmtp, 0, 25, SslStart::kExplicit},  {Protocol::kSmtp, 0, 465, SslStart::kImplicit},
      {Protocol::kSmtp, 0, 587, SslStart::kImplicit}, {Protocol::kPop3, 0, 110, SslStart::kExplicit},
      {Protocol::kPop3, 0, 995, SslStart::kImplicit}, {Protocol::kImap, 0, 143, SslStart::kExplicit},
      {Protocol::kImap, 0, 25, SslStart::kImplicit},  {Protocol::kFtp, 0, 21, SslStart::kExplicit},
      {Protocol::kNntp, 0, 119, SslStart::kExplicit}, {Protocol::kSnpp, 0, 0, SslStart::kImplicit},
      {Protocol::kSmtp, 1, 25, SslStart::kImplicit},  {Protocol::kSmtp, 2, 465, SslStart::kExplicit},
      {Protocol::kImap, 3, 993, SslStart::kNone},
  };
  for (const auto& s : ssl)
    EXPECT_EQ(ChooseSslStart(s.protocol, s.mode, s.port), s.start)
        << ConstantsOf(s.protocol).name << " mode " << s.mode << " port " << s.port;

  EXPECT_EQ(DisconnectedText(Protocol::kSmtp, "reset"), "Disconnected reset");
  // The IMAP form puts a colon after "Disconnected" and the SMTP form does not.
  EXPECT_EQ(DisconnectedText(Protocol::kImap, "reset"), "Disconnected: reset");
  EXPECT_EQ(ConnectFailedText("[10061] Connection refused"), "Failed to connect: [10061] Connection refused");
}

}  // namespace
}  // namespace crv::text
