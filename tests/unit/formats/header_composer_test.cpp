/*
 * ComposeHeaders turns MessageFields and ComposeOptions into a list of HeaderField plus the full
 * header text ending in an empty line, reporting failures through an Rc and an ErrorState. Compose
 * gathers all four outputs, and ValueOf reads one field back. A "*" date and a generated message
 * id are written back into the MessageFields, so later calls see them. The remaining tests cover
 * refusal of CR and LF, charset encoding, folding checked by Python's email parser, and the
 * recipient list parser and joiner.
 */
#include "formats/header_composer.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "formats/format_codes.h"
#include "formats/header_words.h"
#include "oracle.h"

namespace crv::formats {
namespace {

struct Composed {
  // rc starts at -1, a value no test expects, so a result that was never filled in cannot pass.
  int rc = -1;
  std::vector<HeaderField> fields;
  std::string text;
  ErrorState err;
};

Composed Compose(MessageFields& m, ComposeOptions options = {}) {
  Composed c;
  c.rc = ComposeHeaders(m, options, c.fields, c.text, c.err);
  return c;
}

std::string ValueOf(const Composed& c, const std::string& name) {
  for (const auto& f : c.fields) {
    // The first field whose name matches exactly in case wins; "<absent>" marks no such field.
    if (f.name == name) return f.value;
  }
  return "<absent>";
}

MessageFields Basic() {
  MessageFields m;
  m.from = "Sender <sender@example.com>";
  // The third member is the kind: as the first test shows, kind 0 goes to To, kind 1 to Cc, and
  // kind 2 appears in no header.
  m.recipients = {{"a@example.org", "Ann Example", 0}, {"b@example.org", "", 0}, {"c@example.org", "", 1},
                  {"hidden@example.org", "", 2}};
  m.subject = "Hello";
  return m;
}

TEST(ComposeHeaders, WritesTheFieldsInTheirOrder) {
  MessageFields m = Basic();
  m.date = "Tue, 5 Jan 2010 14:03:07 GMT";
  m.messageId = "<id@example.com>";
  m.replyTo = "reply@example.com";
  m.dispositionNotificationTo = "dnt@example.com";
  m.returnReceiptTo = "rrt@example.com";
  m.priority = kPriorityNonUrgent;
  m.importance = kImportanceNormal;
  m.sensitivity = kSensitivityNone;
  m.otherHeaders = "X-Mailer: test\r\nX-Folded: one\r\n two\r\n";
  Composed c = Compose(m);
  ASSERT_EQ(c.rc, 0) << c.err.text;
  // The order is fixed whatever the order of assignment: To, From, Subject, Reply-To, Date,
  // Message-Id and Cc, then the notification, priority and importance fields, then otherHeaders
  // verbatim. kSensitivityNone and the kind-2 recipient produce nothing, and the folded
  // continuation stays part of X-Folded, which gives 13 fields.
  EXPECT_EQ(c.text,
            "To: \"Ann Example\" <a@example.org>, b@example.org\r\n"
            "From: Sender <sender@example.com>\r\n"
            "Subject: Hello\r\n"
            "Reply-To: reply@example.com\r\n"
            "Date: Tue, 5 Jan 2010 14:03:07 GMT\r\n"
            "Message-Id: <id@example.com>\r\n"
            "Cc: c@example.org\r\n"
            "Disposition-Notification-To: dnt@example.com\r\n"
            "Return-Receipt-To: rrt@example.com\r\n"
            "Priority: Non-Urgent\r\n"
            "Importance: Normal\r\n"
            "X-Mailer: test\r\n"
            "X-Folded: one\r\n two\r\n"
            "\r\n");
  EXPECT_EQ(c.fields.size(), 13u);
}

TEST(ComposeHeaders, EnumeratedHeaders) {
  struct Case {
    int priority, importance, sensitivity;
    std::string p, i, s;
  } cases[] = {
      {1, 1, 1, "Normal", "High", "Personal"},
      {2, 3, 2, "Urgent", "Low", "Private"},
      {3, 2, 3, "Non-Urgent", "Normal", "Company-Confidential"},
      {0, 0, 0, "<absent>", "<absent>", "<absent>"},
      {4, -1, 9, "<absent>", "<absent>", "<absent>"},
  };
  // Values 1 to 3 map to names, and the mapping differs per header: Priority 1 is "Normal", while
  // Importance 1 is "High". Zero, negative and out-of-range values add no field.
  for (const auto& k : cases) {
    MessageFields m = Basic();
    m.priority = k.priority;
    m.importance = k.importance;
    m.sensitivity = k.sensitivity;
    Composed c = Compose(m);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(ValueOf(c, "Priority"), k.p);
    EXPECT_EQ(ValueOf(c, "Importance"), k.i);
    EXPECT_EQ(ValueOf(c, "Sensitivity"), k.s);
  }
}

TEST(ComposeHeaders, StarDateIsMadeOnceAndReused) {
  MessageFields m = Basic();
  m.date = "*";
  Composed first = Compose(m);
  ASSERT_EQ(first.rc, 0);
  std::string date = ValueOf(first, "Date");
  EXPECT_TRUE(std::regex_match(date, std::regex(R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat), [1-9]\d? )"
                                                 R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} )"
                                                 R"(\d\d:\d\d:\d\d GMT)")))
      << date;
  // The generated date is stored back with a leading "*", so the second Compose reuses that exact
  // text instead of reading the clock again.
  EXPECT_EQ(m.date, "*" + date);
  Composed second = Compose(m);
  EXPECT_EQ(ValueOf(second, "Date"), date);
}

TEST(ComposeHeaders, StarMessageIdIsFreshEveryTime) {
  MessageFields m = Basic();
  // Basic sets no messageId, yet each Compose makes a new one whose domain comes from the From
  // address and stores it back as "*" plus the id.
  Composed first = Compose(m);
  Composed second = Compose(m);
  std::string a = ValueOf(first, "Message-Id"), b = ValueOf(second, "Message-Id");
  const std::regex form(R"(<\d+l\.\d+l\d+l\d+l@example\.com>)");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
  EXPECT_EQ(m.messageId, "*" + b);
}

TEST(ComposeHeaders, GivenMessageIdsAreCompleted) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "<abc@example.com>"},
      {"abc@host.example", "<abc@host.example>"},
      {"<abc@host.example>", "<abc@host.example>"},
      {"<abc", "<abc@example.com>"},
  };
  for (const auto& k : cases) {
    MessageFields m = Basic();
    m.messageId = k.in;
    Composed c = Compose(m);
    ASSERT_EQ(c.rc, 0);
    // Missing angle brackets are added, a missing domain is taken from From, and the completed id
    // replaces the caller's value.
    EXPECT_EQ(ValueOf(c, "Message-Id"), k.out);
    EXPECT_EQ(m.messageId, k.out);
  }
  // AddressDomain takes the text after "@" up to ">" or a space, and returns empty when there is
  // no "@".
  EXPECT_EQ(AddressDomain("\"N\" <u@mail.example.com>"), "mail.example.com");
  EXPECT_EQ(AddressDomain("u@example.com (comment)"), "example.com");
  EXPECT_EQ(AddressDomain("nobody"), "");
}

TEST(ComposeHeaders, LeadingLineBreakReplacesTheGeneratedHeaders) {
  MessageFields m = Basic();
  m.otherHeaders = "\r\nFrom: raw@example.com\r\nSubject: raw\r\n";
  Composed c = Compose(m, {true, 0, 72});
  ASSERT_EQ(c.rc, 0);
  // A leading CRLF in otherHeaders replaces every generated header, so the text holds only the
  // given lines and the closing empty line.
  EXPECT_EQ(c.text, "From: raw@example.com\r\nSubject: raw\r\n\r\n");
}

TEST(ComposeHeaders, LineBreaksInValuesAreRefused) {
  struct Case {
    void (*set)(MessageFields&);
    const char* header;
  } cases[] = {
      {[](MessageFields& m) { m.subject = "Hi\r\nBcc: victim@example.net"; }, "Subject"},
      {[](MessageFields& m) { m.from = "a@example.com\nX-Evil: 1"; }, "From"},
      {[](MessageFields& m) { m.recipients[0].name = "Ann\r\nX-Evil: 1"; }, "To"},
      {[](MessageFields& m) { m.recipients[2].address = "c@example.org\r"; }, "Cc"},
      {[](MessageFields& m) { m.messageId = "<a@b>\r\nX: y"; }, "Message-Id"},
      {[](MessageFields& m) { m.date = "*\r\nX: y"; }, "Date"},
  };
  // Each setter puts CR or LF into one value; composing must fail with kErrHeaderLineBreak, name
  // that header in the error, and leave date and messageId unwritten, so nothing is stored back
  // after a refusal.
  for (const auto& k : cases) {
    MessageFields m = Basic();
    k.set(m);
    MessageFields before = m;
    Composed c = Compose(m);
    EXPECT_EQ(c.rc, kErrHeaderLineBreak) << k.header;
    EXPECT_EQ(c.err.text, std::string("Header value may not contain CR or LF: ") + k.header);
    EXPECT_EQ(m.date, before.date);
    EXPECT_EQ(m.messageId, before.messageId);
  }
  // Other header text must be header lines: no stray CR, no line without a name.
  for (const char* other : {"X-A: 1\rX-B: 2", "not a header", ": no name", " continuation first"}) {
    MessageFields m = Basic();
    m.otherHeaders = other;
    EXPECT_EQ(Compose(m).rc, kErrHeaderLineBreak) << other;
  }
  MessageFields blank = Basic();
  // The blank line is dropped instead of written, so the header block ends only at the composer's
  // own closing empty line.
  blank.otherHeaders = "X-A: 1\r\n\r\nX-B: 2\r\n";  // an empty line cannot end the block early
  Composed c = Compose(blank);
  ASSERT_EQ(c.rc, 0);
  EXPECT_NE(c.text.find("X-A: 1\r\nX-B: 2\r\n\r\n"), std::string::npos);
}

TEST(ComposeHeaders, CharsetModeEncodesAndAddsContentType) {
  MessageFields m = Basic();
  m.subject = "会議のお知らせ";
  m.recipients = {{"a@example.jp", "山田", 0}};
  // In this mode non-ASCII text is encoded so that every byte stays below 0x80, DecodeHeaderValue
  // recovers the original, and a Content-Type with the iso-2022-jp charset is added.
  Composed c = Compose(m, {true, 0, 0});
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(ValueOf(c, "Content-Type"), "text/plain; charset=iso-2022-jp");
  EXPECT_EQ(DecodeHeaderValue(ValueOf(c, "Subject"), 0), "会議のお知らせ");
  EXPECT_EQ(DecodeHeaderValue(ValueOf(c, "To"), 0), "\"山田\" <a@example.jp>");
  for (unsigned char ch : c.text) ASSERT_LT(ch, 0x80);

  // A Content-Type in otherHeaders, in any case, stops the generated one, so only the given field
  // remains.
  m.otherHeaders = "content-type: text/html; charset=iso-2022-jp\r\n";
  Composed own = Compose(m, {true, 0, 0});
  EXPECT_EQ(ValueOf(own, "Content-Type"), "<absent>");
  EXPECT_EQ(ValueOf(own, "content-type"), "text/html; charset=iso-2022-jp");
}

TEST(ComposeHeaders, LongLinesFoldAtWhitespaceAndPythonReadsThem) {
  CRV_REQUIRE_PROGRAM(python, "python3");
  crv::test::TempDir dir;
  MessageFields m = Basic();
  m.subject = "A rather long subject line that goes on and on well past the usual limit of a header line";
  for (int i = 0; i < 6; ++i) m.recipients.push_back({"person" + std::to_string(i) + "@example.org", "", 0});
  // No CRLF-delimited line may exceed 72 characters, and Python's compat32 parser must unfold
  // Subject and To back to the same words once whitespace is collapsed.
  Composed c = Compose(m, {false, 0, 72});
  ASSERT_EQ(c.rc, 0);
  std::size_t start = 0, longest = 0;
  for (std::size_t br; (br = c.text.find("\r\n", start)) != std::string::npos; start = br + 2) {
    longest = std::max(longest, br - start);
  }
  EXPECT_LE(longest, 72u);
  auto r = test::RunPython(dir,
                           "import sys, email\n"
                           "from email import policy\n"
                           "msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.compat32)\n"
                           "print(' '.join(msg['Subject'].split()))\n"
                           "print(' '.join(msg['To'].split()))\n",
                           c.text);
  ASSERT_EQ(r.status, 0);
  std::string to;
  for (const auto& f : c.fields) {
    if (f.name == "To") to = f.value;
  }
  EXPECT_EQ(r.out, m.subject + "\n" + to + "\n");
  EXPECT_EQ(FoldHeaderLine("Subject", "short", 72), "Subject: short");
  // A word longer than the limit has no whitespace to fold at, so it stays on one line past 20.
  EXPECT_EQ(FoldHeaderLine("X", std::string(100, 'a'), 20), "X: " + std::string(100, 'a'));
}

TEST(RecipientList, ReadsAddressesAndNamesAndJoinsThemBack) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> entries;  // address, name
    const char* joined;
  } cases[] = {
      {"a@b", {{"a@b", ""}}, "a@b"},
      {" a@b ,c@d,, ", {{"a@b", ""}, {"c@d", ""}}, "a@b, c@d"},
      {"\"Doe, Jane\" <j@d>, Bob <b@o>", {{"j@d", "Doe, Jane"}, {"b@o", "Bob"}}, "\"Doe, Jane\" <j@d>, \"Bob\" <b@o>"},
      {"<x@y>", {{"x@y", ""}}, "x@y"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    // The existing kind-1 entry shows that ParseRecipientList appends entries of the given kind
    // and keeps what is there, and that JoinRecipients joins only the requested kind with ", ",
    // quoting names and leaving a bare address when there is no name.
    std::vector<Recipient> list{{"keep@other", "", 1}};
    ParseRecipientList(c.text, 2, list);
    ASSERT_EQ(list.size(), c.entries.size() + 1) << c.text;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(list[i + 1].address, c.entries[i].first) << c.text;
      EXPECT_EQ(list[i + 1].name, c.entries[i].second) << c.text;
      EXPECT_EQ(list[i + 1].kind, 2) << c.text;
    }
    EXPECT_EQ(JoinRecipients(list, 2), c.joined) << c.text;
    EXPECT_EQ(JoinRecipients(list, 1), "keep@other");
  }
}

}  // namespace
}  // namespace crv::formats
