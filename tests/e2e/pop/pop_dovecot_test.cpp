// POPS through its C functions against dovecot on loopback: every log-in
// method dovecot offers over plain, STLS and implicit TLS; crafted messages
// retrieved to memory and to a file byte for byte (dot-stuffed lines, an
// over-long line, 8-bit text, an ISO-2022-JP subject, a message without a
// body); TOP; the listings; the STAT and LIST caches; DELE, RSET and QUIT.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pop_host.h"
#include "support/mail/dovecot_peer.h"
#include "support/peer_process.h"
#include "support/ssl/tls_peers.h"

namespace crv::test {
namespace {

// Passwords of the two seeded users. alice holds the three crafted messages; dave starts empty.
constexpr const char* kAlicePw = "alice-pw";
constexpr const char* kDavePw = "dave-pw";

// The long line starts with a dot and has another where the line buffer cuts it.
std::string LongLine() { return "." + std::string(998, 'a') + "." + std::string(4000, 'b'); }

// Written with bare LF line ends; Crlf makes the form expected back. It has seven header fields,
// counting the folded X-Folded as one. Its three recipients come from To and Cc.
std::string Crafted() {
  return "From: Sender <sender@example.com>\n"
         "To: \"Lee, Ann\" <ann@example.com>, bob@example.com\n"
         "Cc: Carol <carol@example.com>\n"
         "Reply-To: replies@example.com\n"
         "Date: Tue, 05 Jan 2010 14:03:07 -0500\n"
         "Subject: =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=\n"
         "X-Folded: first\n"
         " second\n"
         "\n"
         "first line\n"
         ".\n"
         "..two dots\n"
         ".leading dot\n" +
         LongLine() + "\n" +
         "8-bit: caf\xc3\xa9 \xff\xfe\n"
         "last line\n";
}
// Has no blank line, so this message has headers and no body.
constexpr const char* kHeaderOnly = "Subject: only headers\nFrom: x@example.com\n";
constexpr const char* kThird = "Subject: third\n\nhello\n";

// Inserts a CR before every LF without checking for one already there, so input must use bare LF.
// For example, "a\nb\n" gives "a\r\nb\r\n".
std::string Crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}
// Everything after the first blank line, in CR LF form.
std::string BodyOf(const std::string& lf) { return Crlf(lf.substr(lf.find("\n\n") + 2)); }

class PopDovecot : public ::testing::Test {
 protected:
  // Seeding order fixes the message numbers the tests use: 1 crafted, 2 header-only, 3 third. Only
  // dave's mailbox is ever deleted from, so alice's stays intact for every test.
  static void SetUpTestSuite() {
    const std::string dovecot = FindProgram("dovecot");
    if (dovecot.empty()) return;
    pki_ = SslTestPki::Get(failure_);
    if (pki_ == nullptr) return;
    peer_ = new DovecotPeer();
    if (!peer_->Start(dovecot, pki_->Path("server.pem"), pki_->Path("server.key"))) {
      failure_ = peer_->failure();
      return;
    }
    bool ok = peer_->AddUser("alice", kAlicePw) && peer_->AddUser("dave", kDavePw) && peer_->Deliver("alice", Crafted()) &&
              peer_->Deliver("alice", kHeaderOnly) && peer_->Deliver("alice", kThird);
    if (!ok) failure_ = "cannot seed the mailboxes";
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    CRV_REQUIRE_PROGRAM(dovecot, "dovecot");
    ASSERT_TRUE(failure_.empty()) << failure_;
    ASSERT_NE(peer_, nullptr);
  }
  // alice over plain POP3 with USER/PASS, connected.
  void ConnectAlice(PopHost& host) {
    host.Point(peer_->pop3Port(), 3, "alice", kAlicePw);
    ASSERT_EQ(host.Do(POPS_METHOD_CONNECT), 0) << host.LastError();
  }

  inline static DovecotPeer* peer_ = nullptr;
  inline static const SslTestPki* pki_ = nullptr;
  inline static std::string failure_;
  // A fresh temporary directory per test for the retrieved files.
  TempDir dir_;
};

// Each case connects as alice on the plain or pop3s port.
TEST_F(PopDovecot, LogsInEveryWayDovecotOffers) {
  struct Case {
    const char* name;
    int authMethod;
    bool implicitTls;
    int sslStartMode;  // 1 implicit, 2 explicit (STLS), 3 none
  };
  const std::vector<Case> cases = {
      {"USER/PASS plain", 0, false, 3},     {"USER/PASS after STLS", 0, false, 2},
      {"USER/PASS on pop3s", 0, true, 1},   {"APOP", 3, false, 3},
      {"CRAM-MD5", 1, false, 3},            {"PLAIN after STLS", 4, false, 2},
      {"DIGEST-MD5", 5, false, 3},          {"DIGEST-MD5 on pop3s", 5, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PopHost host;
    host.Point(c.implicitTls ? peer_->pop3sPort() : peer_->pop3Port(), c.sslStartMode, "alice", kAlicePw,
               c.authMethod);
    ASSERT_EQ(host.Do(POPS_METHOD_CONNECT), 0) << host.LastError();
    EXPECT_EQ(host.GetInt(POPS_PROP_CONNECTED), 1);
    EXPECT_EQ(host.GetInt(POPS_PROP_MESSAGECOUNT), 3);
    // A case counts as TLS unless its start mode is 3. Then a server certificate or an SSL status
    // event must exist; without TLS there may be neither.
    const bool tls = c.sslStartMode != 3;
    EXPECT_EQ(!host.GetText(POPS_PROP_SSLSERVERCERT).empty() || !host.EventsOf(POPS_EVENT_SSLSTATUS).empty(), tls);
    for (const auto& line : host.Trace(0)) EXPECT_EQ(line.find(kAlicePw), std::string::npos) << line;
    // For USER/PASS the password must appear in the sent trace only as "PASS ****".
    if (c.authMethod == 0) {
      std::vector<std::string> sent = host.Trace(0);
      EXPECT_NE(std::find(sent.begin(), sent.end(), "PASS ****"), sent.end());
    }
    EXPECT_EQ(host.Do(POPS_METHOD_DISCONNECT), 0);
    EXPECT_EQ(host.GetInt(POPS_PROP_CONNECTED), 0);
  }
}

TEST_F(PopDovecot, WrongPasswordIsTheServersReply) {
  // dovecot delays failures from an address that failed before: each case
  // comes from its own loopback address.
  int address = 10;
  for (int method : {0, 1, 3, 4, 5}) {
    SCOPED_TRACE(method);
    PopHost host;
    host.Point(peer_->pop3Port(), 3, "alice", "wrong", method);
    host.SetText(POPS_PROP_LOCALHOST, "127.0.0." + std::to_string(address++));
    EXPECT_EQ(host.Do(POPS_METHOD_CONNECT), 171);
    // LastError is dovecot's failure reply word for word, whatever the method.
    EXPECT_EQ(host.LastError(), "-ERR [AUTH] Authentication failed.");
  }
}

TEST_F(PopDovecot, RetrievesTheWholeMessageToAFileByteForByte) {
  PopHost host;
  host.recordTransfers = false;
  // Lines longer than this arrive in pieces and must still be written whole.
  ASSERT_EQ(host.Config("MaxLineLength=1000"), 0);
  // Retrieves message 1 with headers into a file. Both the file and MessageText must equal the
  // crafted text in CR LF form.
  ConnectAlice(host);
  const std::string file = dir_.File("m1.eml");
  host.SetText(POPS_PROP_LOCALFILE, file);
  host.SetInt(POPS_PROP_INCLUDEHEADERS, 1);
  host.SetInt(POPS_PROP_MESSAGENUMBER, 1);
  ASSERT_EQ(host.Do(POPS_METHOD_RETRIEVE), 0) << host.LastError();
  const std::string expected = Crlf(Crafted());
  EXPECT_EQ(ReadFile(file), expected);
  EXPECT_EQ(host.GetText(POPS_PROP_MESSAGETEXT), expected);
  // MessageSize, the transfer byte count and the file length are all the same CR LF length.
  EXPECT_EQ(host.GetInt(POPS_PROP_MESSAGESIZE), static_cast<intptr_t>(expected.size()));
  EXPECT_EQ(host.EventsOf(POPS_EVENT_STARTTRANSFER).size(), 1u);
  EXPECT_EQ(host.EventsOf(POPS_EVENT_ENDTRANSFER).size(), 1u);
  EXPECT_EQ(host.lastTransferBytes, static_cast<int64_t>(expected.size()));

  // The header pairs and the fields made from them.
  EXPECT_EQ(host.GetInt(POPS_PROP_MESSAGEHEADERCOUNT), 7);
  // X-Folded is header index 6. Its continuation line is unfolded to "first second". Index 7 is
  // past the seven headers and gives 280.
  EXPECT_EQ(host.GetText(POPS_PROP_MESSAGEHEADERFIELD, 6), "X-Folded");
  EXPECT_EQ(host.GetText(POPS_PROP_MESSAGEHEADERVALUE, 6), "first second");
  EXPECT_EQ(host.CheckIndex(POPS_PROP_MESSAGEHEADERVALUE, 7), 280);
  EXPECT_EQ(host.EventsOf(POPS_EVENT_HEADER).size(), 7u);
  EXPECT_EQ(host.GetText(POPS_PROP_MESSAGEFROM), "Sender <sender@example.com>");
  EXPECT_EQ(host.GetText(POPS_PROP_MESSAGEREPLYTO), "replies@example.com");
  EXPECT_EQ(host.GetText(POPS_PROP_MESSAGEDATE), "Tue, 05 Jan 2010 14:03:07 -0500");
  EXPECT_EQ(host.GetText(POPS_PROP_MESSAGESUBJECT), "=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=");
  // "Lee, Ann" keeps its comma and is not split into two addresses. Recipients from To have kind
  // 0; Carol, from Cc, has kind 1.
  ASSERT_EQ(host.GetInt(POPS_PROP_MESSAGERECIPIENTCOUNT), 3);
  const std::vector<std::vector<std::string>> recipients = {
      {"ann@example.com", "Lee, Ann", "0"}, {"bob@example.com", "", "0"}, {"carol@example.com", "Carol", "1"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(host.GetText(POPS_PROP_MESSAGERECIPIENTADDRESS, i), recipients[i][0]);
    EXPECT_EQ(host.GetText(POPS_PROP_MESSAGERECIPIENTNAME, i), recipients[i][1]);
    EXPECT_EQ(std::to_string(host.GetInt(POPS_PROP_MESSAGERECIPIENTKIND, i)), recipients[i][2]);
  }
  // One past the last recipient gives the same 280 as one past the last header.
  EXPECT_EQ(host.CheckIndex(POPS_PROP_MESSAGERECIPIENTADDRESS, 3), 280);

  // With AutoDecodeSubject the encoded words are decoded (code page 0: UTF-8).
  ASSERT_EQ(host.Config("AutoDecodeSubject=true"), 0);
  // An empty LocalFile makes this retrieve go to memory only.
  host.SetText(POPS_PROP_LOCALFILE, "");
  host.SetInt(POPS_PROP_MESSAGENUMBER, 1);
  EXPECT_EQ(host.GetText(POPS_PROP_MESSAGESUBJECT), "") << "setting the number clears the message";
  ASSERT_EQ(host.Do(POPS_METHOD_RETRIEVE), 0) << host.LastError();
  EXPECT_EQ(host.GetText(POPS_PROP_MESSAGESUBJECT), "日本語");
  EXPECT_EQ(host.Do(POPS_METHOD_DISCONNECT), 0);
}

// Without IncludeHeaders, only the body goes to the file and to MessageText, but each header still
// raises a Header event. Message 2 yields an empty body with two headers.
TEST_F(PopDovecot, BodyOnlyAndAMessageWithoutBody) {
  PopHost host;
  ConnectAlice(host);
  struct Case {
    int number;
    std::string body;
    size_t headers;
  };
  for (const Case& c : {Case{1, BodyOf(Crafted()), 7}, Case{2, "", 2}, Case{3, "hello\r\n", 1}}) {
    SCOPED_TRACE(c.number);
    // Events are cleared on each pass, so the counts are for one message.
    host.ClearEvents();
    const std::string file = dir_.File("body" + std::to_string(c.number));
    host.SetText(POPS_PROP_LOCALFILE, file);
    host.SetInt(POPS_PROP_MESSAGENUMBER, c.number);
    ASSERT_EQ(host.Do(POPS_METHOD_RETRIEVE), 0) << host.LastError();
    EXPECT_EQ(ReadFile(file), c.body);
    EXPECT_EQ(host.GetText(POPS_PROP_MESSAGETEXT), c.body);
    EXPECT_EQ(host.EventsOf(POPS_EVENT_HEADER).size(), c.headers);
    EXPECT_EQ(host.EventsOf(POPS_EVENT_ENDTRANSFER).size(), 1u);
  }
  // The connection is still in step: the next command gets its own reply.
  EXPECT_EQ(host.GetInt(POPS_PROP_MESSAGECOUNT), 3);
}

TEST_F(PopDovecot, TopAndRetrieveHeaders) {
  PopHost host;
  ConnectAlice(host);
  const std::string file = dir_.File("untouched");
  host.SetText(POPS_PROP_LOCALFILE, file);
  host.SetInt(POPS_PROP_MESSAGENUMBER, 1);
  // With MaxLines 2, RETRIEVE sends "TOP 1 2" and returns the first two body lines. The lone "."
  // line comes back as a single dot.
  host.SetInt(POPS_PROP_MAXLINES, 2);
  ASSERT_EQ(host.Do(POPS_METHOD_RETRIEVE), 0) << host.LastError();
  EXPECT_EQ(host.GetText(POPS_PROP_MESSAGETEXT), "first line\r\n.\r\n");
  EXPECT_EQ(ReadFile(file), "") << "TOP does not write the local file";

  host.SetInt(POPS_PROP_MAXLINES, 0);
  // RETRIEVEHEADERS sends "TOP 1 1" even with MaxLines 0. The one body line TOP returns becomes
  // the message text, next to all seven headers.
  ASSERT_EQ(host.Do(POPS_METHOD_RETRIEVEHEADERS), 0) << host.LastError();
  EXPECT_EQ(host.GetText(POPS_PROP_MESSAGETEXT), "first line\r\n");
  EXPECT_EQ(host.GetInt(POPS_PROP_MESSAGEHEADERCOUNT), 7);
  EXPECT_EQ(host.GetInt(POPS_PROP_MAXLINES), 0) << "MaxLines is only changed for the call";
  std::vector<std::string> sent = host.Trace(0);
  EXPECT_NE(std::find(sent.begin(), sent.end(), "TOP 1 2"), sent.end());
  EXPECT_NE(std::find(sent.begin(), sent.end(), "TOP 1 1"), sent.end());
}

TEST_F(PopDovecot, ListingsAndTheirCaches) {
  PopHost host;
  ConnectAlice(host);
  ASSERT_EQ(host.Do(POPS_METHOD_LISTMESSAGESIZES), 0) << host.LastError();
  auto sizes = host.EventsOf(POPS_EVENT_MESSAGELISTENTRY);
  ASSERT_EQ(sizes.size(), 3u);
  int64_t total = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sizes[i].numbers[0], i + 1);
    EXPECT_EQ(sizes[i].texts[0], "");
    total += sizes[i].numbers[1];
  }
  // LIST sizes match the CR LF lengths of what was delivered; messages 1 and 3 are checked.
  EXPECT_EQ(sizes[0].numbers[1], static_cast<intptr_t>(Crlf(Crafted()).size()));
  EXPECT_EQ(sizes[2].numbers[1], static_cast<intptr_t>(Crlf(kThird).size()));

  host.ClearEvents();
  ASSERT_EQ(host.Do(POPS_METHOD_LISTMESSAGEUIDS), 0) << host.LastError();
  auto uids = host.EventsOf(POPS_EVENT_MESSAGELISTENTRY);
  ASSERT_EQ(uids.size(), 3u);
  EXPECT_EQ(uids[1].numbers[0], 2);
  // A UIDL entry has 0 as its second number and the UID as its text. MessageUID for number 2 must
  // equal that text.
  EXPECT_EQ(uids[1].numbers[1], 0);
  host.SetInt(POPS_PROP_MESSAGENUMBER, 2);
  EXPECT_FALSE(uids[1].texts[0].empty());
  EXPECT_EQ(host.GetText(POPS_PROP_MESSAGEUID), uids[1].texts[0]);

  host.ClearEvents();
  // The count and the size are each read twice, yet the trace holds one STAT and one "LIST 2".
  // MailboxSize must equal the sum of the listed sizes.
  EXPECT_EQ(host.GetInt(POPS_PROP_MESSAGECOUNT), 3);
  EXPECT_EQ(host.GetInt(POPS_PROP_MESSAGECOUNT), 3);
  EXPECT_EQ(host.GetInt64(POPS_PROP_MAILBOXSIZE), total);
  EXPECT_EQ(host.GetInt(POPS_PROP_MESSAGESIZE), sizes[1].numbers[1]);
  EXPECT_EQ(host.GetInt(POPS_PROP_MESSAGESIZE), sizes[1].numbers[1]);
  std::vector<std::string> sent = host.Trace(0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "STAT"), 1) << "the count is kept";
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "LIST 2"), 1) << "the size is kept for its number";
}

TEST_F(PopDovecot, DeleteResetAndQuit) {
  // dave's mailbox is filled here, so this test owns its two messages.
  ASSERT_TRUE(peer_->Deliver("dave", "Subject: one\n\n1\n"));
  ASSERT_TRUE(peer_->Deliver("dave", "Subject: two\n\n2\n"));
  PopHost host;
  host.Point(peer_->pop3Port(), 3, "dave", kDavePw);
  ASSERT_EQ(host.Do(POPS_METHOD_CONNECT), 0) << host.LastError();
  EXPECT_EQ(host.GetInt(POPS_PROP_MESSAGECOUNT), 2);
  host.SetInt(POPS_PROP_MESSAGENUMBER, 1);
  ASSERT_EQ(host.Do(POPS_METHOD_DELETE), 0) << host.LastError();
  EXPECT_EQ(host.GetInt(POPS_PROP_MESSAGECOUNT), 1) << "STAT is asked again after DELE";
  // Retrieving the deleted message fails with 171, and LastErrorCode keeps that code.
  EXPECT_EQ(host.Do(POPS_METHOD_RETRIEVE), 171);
  EXPECT_EQ(host.LastErrorCode(), 171);
  ASSERT_EQ(host.Do(POPS_METHOD_RESET), 0) << host.LastError();
  EXPECT_EQ(host.GetInt(POPS_PROP_MESSAGECOUNT), 2) << "RSET undeletes";
  ASSERT_EQ(host.Do(POPS_METHOD_DELETE), 0) << host.LastError();
  ASSERT_EQ(host.Do(POPS_METHOD_DISCONNECT), 0);
  // The deletion takes effect only at QUIT. After that the disk holds one message.
  EXPECT_EQ(peer_->CountOnDisk("dave"), 1) << "gone after QUIT";

  // On reconnecting, the remaining message "two" is now number 1.
  ASSERT_EQ(host.Do(POPS_METHOD_CONNECT), 0) << host.LastError();
  EXPECT_EQ(host.GetInt(POPS_PROP_MESSAGECOUNT), 1);
  host.SetInt(POPS_PROP_MESSAGENUMBER, 1);
  ASSERT_EQ(host.Do(POPS_METHOD_RETRIEVEHEADERS), 0) << host.LastError();
  EXPECT_EQ(host.GetText(POPS_PROP_MESSAGESUBJECT), "two");
}

TEST_F(PopDovecot, RawCommandAndToLocalDate) {
  PopHost host;
  ConnectAlice(host);
  // Setting Command sends the line as given. LastReply holds the server's reply without its line
  // end.
  EXPECT_EQ(host.SetText(POPS_PROP_COMMAND, "NOOP"), 0) << host.LastError();
  EXPECT_EQ(host.GetText(POPS_PROP_LASTREPLY), "+OK");
  EXPECT_EQ(host.SetText(POPS_PROP_COMMAND, "BOGUS"), 171);
  EXPECT_EQ(host.GetText(POPS_PROP_LASTREPLY).rfind("-ERR", 0), 0u);
  std::string local;
  // A text that is not a date fails with a nonzero code and this error text.
  EXPECT_NE(host.ToLocalDate("not a date", local), 0);
  EXPECT_EQ(host.LastError(), "Input date is not RFC822 compliant.");
}

}  // namespace
}  // namespace crv::test
