// The SMTPS component through its C functions against exim4 started once for
// the suite on loopback: each TLS mode and AUTH mechanism exim offers, the
// delivered bytes checked exactly in the recipient's Maildir, the envelope
// rules, line breaks refused before anything is sent, and the queue folder.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/mail/exim_peer.h"
#include "support/mail/smtp_host.h"
#include "support/peer_process.h"
#include "support/ssl/tls_peers.h"

namespace crv::test {
namespace {

// A fixed date, so the header text read before Send is the same one that is delivered.
constexpr const char* kDate = "Sun, 13 Dec 2026 10:00:00 +0000";

class SmtpExim : public ::testing::Test {
 protected:
  // Runs once for the suite. If exim4 is missing, nothing is started and exim_ stays null. A
  // failure of the PKI or of exim is kept in startFailure_, so each test reports it instead of
  // using a peer that is not running.
  static void SetUpTestSuite() {
    if (FindProgram("exim4").empty()) return;
    std::string error;
    pki_ = SslTestPki::Get(error);
    if (pki_ == nullptr) {
      startFailure_ = error;
      return;
    }
    exim_ = new EximPeer();
    // exim's TLS listeners use the server certificate and key from the shared test PKI.
    if (!exim_->Start(pki_->Path("server.pem"), pki_->Path("server.key"))) startFailure_ = exim_->failure();
  }
  // Frees the peer and resets the pointer, so exim_ is null again once the suite ends.
  static void TearDownTestSuite() {
    delete exim_;
    exim_ = nullptr;
  }
  void SetUp() override {
    // Must come before any use of exim_, which stays null when exim4 is missing.
    CRV_REQUIRE_PROGRAM(exim, "exim4");
    ASSERT_TRUE(startFailure_.empty()) << startFailure_;
    host_.SetText(SMTPS_PROP_SERVERHOST, "localhost");
    host_.SetInt(SMTPS_PROP_TIMEOUT, 20);
    // Each fixture host starts with the same server, a 20-second timeout and the same HELO name;
    // tests add the port and TLS mode.
    host_.Config("Hello=client.test");
  }

  // A message with a fixed date and identifier, so that its header block is
  // known before it is sent.
  void Message(const std::string& to, const std::string& text) {
    host_.SetText(SMTPS_PROP_FROM, "Ann Sender <ann@example.test>");
    host_.SetText(SMTPS_PROP_TOLIST, to);
    host_.SetText(SMTPS_PROP_SUBJECT, "Greetings");
    host_.SetText(SMTPS_PROP_MESSAGEDATE, kDate);
    host_.SetText(SMTPS_PROP_MESSAGEID, "<fixed.1@example.test>");
    host_.SetText(SMTPS_PROP_MESSAGETEXT, text);
  }
  // The component builds the header block from the current properties, so tests read it before
  // Send and expect it verbatim at the start of the delivered file.
  std::string Headers() { return host_.GetText(SMTPS_PROP_MESSAGEHEADERSTEXT); }
  std::string SentLines() {
    std::string all;
    for (const auto& line : host_.Trace(0)) all += line + "\n";
    return all;
  }

  inline static EximPeer* exim_ = nullptr;
  inline static const SslTestPki* pki_ = nullptr;
  inline static std::string startFailure_;
  SmtpHost host_;
};

// Every way in exim offers: the message arrives byte for byte, the log shows
// the TLS and the authenticated user, and no secret reaches the trace.
TEST_F(SmtpExim, EachTlsModeAndAuthMechanismDelivers) {
  struct Case {
    const char* name;
    // These codes index exim's three listeners; see the mapping below.
    int port;  // 0 plain, 1 implicit TLS, 2 authentication required
    int sslStartMode;
    int authMethod;  // -1: no user
    const char* user;
    const char* password;
    bool tls;
  } cases[] = {
      {"plain, no TLS, no login", 0, 3, -1, "", "", false},
      {"STARTTLS, LOGIN", 0, 2, 0, "alice", "alicepw", true},
      {"STARTTLS, CRAM-MD5", 0, 2, 1, "bob", "s3cret pw", true},
      {"implicit TLS, LOGIN", 1, 1, 0, "bob", "s3cret pw", true},
      {"implicit TLS chosen automatically on a port other than 25, CRAM-MD5", 1, 0, 1, "alice", "alicepw", true},
      {"submission port without TLS, CRAM-MD5", 2, 3, 1, "alice", "alicepw", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpHost host;
    host.SetText(SMTPS_PROP_SERVERHOST, "localhost");
    host.Config("Hello=client.test");
    // Maps Case.port to the plain, implicit-TLS or submission listener of this exim instance.
    const int port = c.port == 0 ? exim_->plainPort() : c.port == 1 ? exim_->tlsPort() : exim_->authPort();
    host.SetInt(SMTPS_PROP_SERVERPORT, port);
    host.SetInt(SMTPS_PROP_SSLSTARTMODE, c.sslStartMode);
    // With authMethod -1 no user is set, so no AUTH is attempted.
    if (c.authMethod >= 0) {
      host.SetInt(SMTPS_PROP_AUTHMETHOD, c.authMethod);
      host.SetText(SMTPS_PROP_USER, c.user);
      host.SetText(SMTPS_PROP_PASSWORD, c.password);
    }
    // A distinct recipient per case, so WaitForMessages finds exactly this case's delivery.
    const std::string to = "mode" + std::to_string(++n) + "@example.test";
    host.SetText(SMTPS_PROP_FROM, "ann@example.test");
    host.SetText(SMTPS_PROP_TOLIST, to);
    host.SetText(SMTPS_PROP_MESSAGEDATE, kDate);
    host.SetText(SMTPS_PROP_MESSAGEID, "<m" + std::to_string(n) + "@example.test>");
    host.SetText(SMTPS_PROP_MESSAGETEXT, "Line one\r\nLine two\r\n");
    const std::string headers = host.GetText(SMTPS_PROP_MESSAGEHEADERSTEXT);
    ASSERT_EQ(host.Do(SMTPS_METHOD_SEND), 0) << host.LastError();
    // Send on a disconnected host connects by itself, and it is expected to leave the host
    // disconnected afterwards.
    EXPECT_FALSE(host.GetInt(SMTPS_PROP_CONNECTED)) << "Send connected by itself and logs out again";
    auto got = exim_->WaitForMessages(to, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], headers + "Line one\r\nLine two\r\n");

    std::string sent;
    for (const auto& line : host.Trace(0)) sent += line + "\n";
    EXPECT_NE(sent.find("MAIL FROM:<ann@example.test>\n"), std::string::npos) << sent;
    // For the implicit-TLS cases (modes 1 and 0), STARTTLS must not appear in the sent trace.
    EXPECT_EQ(sent.find(c.tls ? "STARTTLS" : "no such line"), c.sslStartMode == 2 ? sent.find("STARTTLS") : std::string::npos);
    if (c.authMethod >= 0) {
      // Neither the password nor the base64 of the user name may appear in the trace. LOGIN shows
      // two masked lines (user, then password), and CRAM-MD5 shows one (the response).
      EXPECT_EQ(sent.find(c.password), std::string::npos) << sent;
      EXPECT_EQ(sent.find("YWxpY2U"), std::string::npos) << "base64 of the user name: " << sent;
      EXPECT_NE(sent.find(c.authMethod == 0 ? "AUTH LOGIN\n****\n****\n" : "AUTH CRAM-MD5\n****\n"), std::string::npos)
          << sent;
    }
    const std::string log = exim_->MainLog();
    std::smatch line;
    // Finds exim's arrival line ("<=") for this recipient. On that line, X=TLS marks an encrypted
    // session, and A= names the authenticator and the user.
    ASSERT_TRUE(std::regex_search(log, line, std::regex("<= ann@example.test .* for " + to))) << log;
    EXPECT_EQ(line.str().find(" X=TLS") != std::string::npos, c.tls) << line.str();
    if (c.authMethod >= 0) {
      EXPECT_NE(line.str().find(std::string(c.authMethod == 0 ? "A=LOGIN:" : "A=CRAM_MD5:") + c.user),
                std::string::npos)
          << line.str();
    }
  }
}

TEST_F(SmtpExim, RefusedLogInAndMissingLogIn) {
  host_.SetInt(SMTPS_PROP_SERVERPORT, exim_->authPort());
  host_.SetInt(SMTPS_PROP_SSLSTARTMODE, 3);
  host_.SetInt(SMTPS_PROP_AUTHMETHOD, 1);
  host_.SetText(SMTPS_PROP_USER, "alice");
  host_.SetText(SMTPS_PROP_PASSWORD, "wrong");
  // A wrong password gives 161 with the server's reply text, but the connection stays open and has
  // to be closed explicitly.
  EXPECT_EQ(host_.Do(SMTPS_METHOD_CONNECT), 161);
  EXPECT_EQ(host_.LastError(), "SMTP protocol error. 535 Incorrect authentication data.");
  EXPECT_TRUE(host_.GetInt(SMTPS_PROP_CONNECTED)) << "a refused log-in leaves the connection open";
  EXPECT_EQ(host_.Do(SMTPS_METHOD_DISCONNECT), 0);

  // Without a user there is no AUTH, and the submission port refuses the sender.
  SmtpHost anonymous;
  anonymous.SetText(SMTPS_PROP_SERVERHOST, "localhost");
  anonymous.SetInt(SMTPS_PROP_SERVERPORT, exim_->authPort());
  anonymous.SetInt(SMTPS_PROP_SSLSTARTMODE, 3);
  anonymous.SetText(SMTPS_PROP_FROM, "a@example.test");
  anonymous.SetText(SMTPS_PROP_TOLIST, "b@example.test");
  // With no user the client sends no AUTH, and the submission port answers MAIL with 530, which is
  // reported as 161.
  EXPECT_EQ(anonymous.Do(SMTPS_METHOD_SEND), 161);
  EXPECT_EQ(anonymous.LastError(), "SMTP protocol error. 530 5.7.0 Authentication required.");
}

// Line endings of every kind become CR LF, dots at line starts survive the
// server's unstuffing, and no empty line is added before the end.
TEST_F(SmtpExim, TextArrivesWithItsLinesAndDotsExactly) {
  host_.SetInt(SMTPS_PROP_SERVERPORT, exim_->plainPort());
  host_.SetInt(SMTPS_PROP_SSLSTARTMODE, 3);
  struct Case {
    const char* name;
    std::string text;
    std::string delivered;
  } cases[] = {
      {"leading dot and a dot line", ".first\r\n.\r\n..two\r\nend\r\n", ".first\r\n.\r\n..two\r\nend\r\n"},
      {"bare LF and bare CR", "a\nb\rc\r\n", "a\r\nb\r\nc\r\n"},
      {"a dot after a bare CR would have ended the data", "x\r.\rMAIL FROM:<evil@x>\r", "x\r\n.\r\nMAIL FROM:<evil@x>\r\n"},
      {"no line end at the end", "last line", "last line\r\n"},
      {"empty text", "", ""},
      {"8-bit text", "gr\xc3\xbc\xc3\x9f" "e\r\n", "gr\xc3\xbc\xc3\x9f" "e\r\n"},
  };
  // One connection serves every case; the check after the loop confirms that Send reused it.
  ASSERT_EQ(host_.Do(SMTPS_METHOD_CONNECT), 0) << host_.LastError();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = "text" + std::to_string(++n) + "@example.test";
    Message(to, c.text);
    const std::string headers = Headers();
    ASSERT_EQ(host_.Do(SMTPS_METHOD_SEND), 0) << host_.LastError();
    auto got = exim_->WaitForMessages(to, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], headers + c.delivered);
  }
  EXPECT_TRUE(host_.GetInt(SMTPS_PROP_CONNECTED)) << "messages go on the open connection";
  EXPECT_EQ(host_.Do(SMTPS_METHOD_DISCONNECT), 0);
}

TEST_F(SmtpExim, ProgressIsReportedPerPieceOfText) {
  host_.SetInt(SMTPS_PROP_SERVERPORT, exim_->plainPort());
  host_.SetInt(SMTPS_PROP_SSLSTARTMODE, 3);
  std::string text;
  // The lines are 61 bytes, and every seventh line starting with the first gets a leading dot. The
  // loop stops at 24702 bytes. Events then fall at each 8192 bytes and at the end: 8192*100/24702
  // = 33, then 66, 99, 100 percent.
  for (int i = 0; text.size() < 3 * 8192 + 100; ++i) text += (i % 7 == 0 ? "." : "") + std::string(60, 'a' + i % 26) + "\n";
  Message("progress@example.test", text);
  ASSERT_EQ(host_.Do(SMTPS_METHOD_SEND), 0) << host_.LastError();
  auto transfers = host_.EventsOf(SMTPS_EVENT_TRANSFER);
  ASSERT_EQ(transfers.size(), 4u);
  // The counts are in bytes of the text as given, before CR LF conversion or dot stuffing, since
  // the last one equals text.size().
  const std::vector<intptr_t> bytes{8192, 16384, 24576, static_cast<intptr_t>(text.size())};
  for (size_t i = 0; i < transfers.size(); ++i) {
    EXPECT_EQ(transfers[i].numbers[1], bytes[i]);
    EXPECT_EQ(transfers[i].numbers[2], bytes[i] * 100 / static_cast<intptr_t>(text.size()));
  }
  EXPECT_EQ(host_.EventsOf(SMTPS_EVENT_STARTTRANSFER).size(), 1u);
  EXPECT_EQ(host_.EventsOf(SMTPS_EVENT_ENDTRANSFER).size(), 1u);
  ASSERT_EQ(exim_->WaitForMessages("progress@example.test", 1).size(), 1u);
}

// A refused blind copy is reported and the message still goes to the others;
// a refused "To" recipient ends the send before DATA.
TEST_F(SmtpExim, RefusedRecipients) {
  host_.SetInt(SMTPS_PROP_SERVERPORT, exim_->plainPort());
  host_.SetInt(SMTPS_PROP_SSLSTARTMODE, 3);
  Message("kept@example.test", "hello\r\n");
  host_.SetText(SMTPS_PROP_BCCLIST, "reject-bcc@example.test, copy@example.test");
  // A refused blind copy does not fail Send: it returns 0 and reports the refusal as an Error
  // event.
  ASSERT_EQ(host_.Do(SMTPS_METHOD_SEND), 0) << host_.LastError();
  auto errors = host_.EventsOf(SMTPS_EVENT_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].numbers[0], 161);
  EXPECT_EQ(errors[0].texts[0],
            "SMTP protocol error. 550 5.1.1 Recipient address rejected: reject-bcc@example.test.");
  EXPECT_EQ(exim_->WaitForMessages("kept@example.test", 1).size(), 1u);
  const auto copy = exim_->WaitForMessages("copy@example.test", 1);
  ASSERT_EQ(copy.size(), 1u);
  // The delivered blind copy has no copy of its own address anywhere, not even in a header.
  EXPECT_EQ(copy[0].find("copy@"), std::string::npos) << "a blind copy is not written in the headers";

  host_.ClearEvents();
  host_.SetText(SMTPS_PROP_BCCLIST, "");
  host_.SetText(SMTPS_PROP_TOLIST, "reject-to@example.test, never@example.test");
  // A refused To address stops the send with 161 before DATA, and the second To is never offered
  // as a recipient.
  EXPECT_EQ(host_.Do(SMTPS_METHOD_SEND), 161);
  EXPECT_EQ(host_.LastError(),
            "SMTP protocol error. 550 5.1.1 Recipient address rejected: reject-to@example.test.");
  const std::string sent = SentLines();
  EXPECT_EQ(sent.find("DATA"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("never@"), std::string::npos) << sent;
  // A short wait of 300 ms confirms that nothing arrives for the address that was never offered.
  EXPECT_TRUE(exim_->WaitForMessages("never@example.test", 1, std::chrono::milliseconds(300)).empty());
}

TEST_F(SmtpExim, EnvelopeFromDisplayNameReturnPathAndParameters) {
  host_.SetInt(SMTPS_PROP_SERVERPORT, exim_->plainPort());
  host_.SetInt(SMTPS_PROP_SSLSTARTMODE, 3);
  Message("env@example.test", "x\r\n");
  // Raising the count to 2 adds an entry at index 1 beside the To from Message. Its parameters are
  // appended after the address in its RCPT TO line.
  ASSERT_EQ(host_.SetInt(SMTPS_PROP_RECIPIENTCOUNT, 2), 0);
  host_.SetText(SMTPS_PROP_RECIPIENTADDRESS, "dsn@example.test", 1);
  host_.SetInt(SMTPS_PROP_RECIPIENTKIND, 1, 1);
  host_.SetText(SMTPS_PROP_RECIPIENTPARAMETERS, "NOTIFY=NEVER", 1);
  ASSERT_EQ(host_.Do(SMTPS_METHOD_SEND), 0) << host_.LastError();
  std::string sent = SentLines();
  EXPECT_NE(sent.find("MAIL FROM:<ann@example.test>\nRCPT TO:<env@example.test>\nRCPT TO:<dsn@example.test> "
                      "NOTIFY=NEVER\nDATA\n"),
            std::string::npos)
      << sent;
  ASSERT_EQ(exim_->WaitForMessages("dsn@example.test", 1).size(), 1u);

  host_.ClearEvents();
  // ReturnPath changes only the MAIL FROM address; the log's arrival line shows it as the envelope
  // sender.
  host_.Config("ReturnPath=bounces@example.test");
  ASSERT_EQ(host_.Do(SMTPS_METHOD_SEND), 0) << host_.LastError();
  EXPECT_NE(SentLines().find("MAIL FROM:<bounces@example.test>\n"), std::string::npos) << SentLines();
  EXPECT_NE(exim_->MainLog().find("<= bounces@example.test"), std::string::npos);
}

// No CR, LF or NUL from a property reaches the server: the send fails before
// anything is sent (no connection is even made).
TEST_F(SmtpExim, LineBreaksInPropertiesAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    int prop;
    std::string value;
    int code;
  } cases[] = {
      {"From", SMTPS_PROP_FROM, "a@example.test>\r\nRCPT TO:<victim@example.test", 10022},
      {"To address", SMTPS_PROP_TOLIST, "b@example.test\rDATA", 10022},
      {"Return path", -1, "ReturnPath=x@y\nRSET", 10022},
      {"Recipient parameters", SMTPS_PROP_RECIPIENTPARAMETERS, "NOTIFY=NEVER\r\nRSET", 10022},
      {"Subject smuggling an end of data", SMTPS_PROP_SUBJECT, "hi\r\n.\r\nRSET", 286},
      {"Reply-To", SMTPS_PROP_REPLYTO, "r@x\nBcc: victim@example.test", 286},
      {"Hello", -2, "Hello=client\r\nMAIL FROM:<x@y>", 10022},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpHost host;
    host.SetText(SMTPS_PROP_SERVERHOST, "localhost");
    host.SetInt(SMTPS_PROP_SERVERPORT, exim_->plainPort());
    host.SetInt(SMTPS_PROP_SSLSTARTMODE, 3);
    host.SetText(SMTPS_PROP_FROM, "a@example.test");
    host.SetText(SMTPS_PROP_TOLIST, "b@example.test");
    if (c.prop > 0) host.SetText(c.prop, c.value);
    else host.Config(c.value);
    // Whatever the code, the error text must be set and nothing may have been sent or connected.
    EXPECT_EQ(host.Do(SMTPS_METHOD_SEND), c.code) << host.LastError();
    EXPECT_FALSE(host.LastError().empty());
    EXPECT_TRUE(host.Trace(0).empty()) << "sent: " << host.Trace(0).front();
    EXPECT_FALSE(host.GetInt(SMTPS_PROP_CONNECTED));
  }
  SmtpHost host;
  host.SetText(SMTPS_PROP_SERVERHOST, "localhost");
  host.SetInt(SMTPS_PROP_SERVERPORT, exim_->plainPort());
  host.SetInt(SMTPS_PROP_SSLSTARTMODE, 3);
  host.SetText(SMTPS_PROP_USER, "alice\r\nRSET");
  host.SetText(SMTPS_PROP_PASSWORD, "alicepw");
  // A CR or LF in the user name is refused on CONNECT itself, before any connection is made.
  EXPECT_EQ(host.Do(SMTPS_METHOD_CONNECT), 10022);
  EXPECT_EQ(host.LastError(), "A user name or password may not contain CR, LF or NUL characters.");
  EXPECT_TRUE(host.Trace(0).empty()) << "sent: " << host.Trace(0).front();
  EXPECT_FALSE(host.GetInt(SMTPS_PROP_CONNECTED));
}

TEST_F(SmtpExim, MissingSenderOrRecipient) {
  // With no From the send fails with 164. A Bcc alone does not count as a To, giving 165. Neither
  // check connects.
  EXPECT_EQ(host_.Do(SMTPS_METHOD_SEND), 164);
  EXPECT_EQ(host_.LastError(), "Please specify a sender (From).");
  host_.SetText(SMTPS_PROP_FROM, "a@example.test");
  host_.SetText(SMTPS_PROP_BCCLIST, "onlybcc@example.test");
  EXPECT_EQ(host_.Do(SMTPS_METHOD_SEND), 165);
  EXPECT_EQ(host_.LastError(), "Please specify a recipient (To).");
  EXPECT_TRUE(host_.Trace(0).empty());

  host_.SetInt(SMTPS_PROP_SERVERPORT, exim_->plainPort());
  host_.SetInt(SMTPS_PROP_SSLSTARTMODE, 3);
  // AllowEmptyTo lets a message go to blind copies only, and the delivered copy then has no To
  // header.
  host_.Config("AllowEmptyTo=true");
  host_.SetText(SMTPS_PROP_MESSAGETEXT, "to a blind copy only\r\n");
  ASSERT_EQ(host_.Do(SMTPS_METHOD_SEND), 0) << host_.LastError();
  auto got = exim_->WaitForMessages("onlybcc@example.test", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].find("To:"), std::string::npos);
}

TEST_F(SmtpExim, VerifyExpandRawCommandAndClosingWithoutQuit) {
  host_.SetInt(SMTPS_PROP_SERVERPORT, exim_->plainPort());
  host_.SetInt(SMTPS_PROP_SSLSTARTMODE, 3);
  ASSERT_EQ(host_.Do(SMTPS_METHOD_VERIFY, "vrfy@example.test"), 0) << host_.LastError();
  EXPECT_EQ(host_.GetText(SMTPS_PROP_LASTREPLY), "250 <vrfy@example.test> is deliverable");
  // The address replaced the "To" list, and the server's answer was added.
  ASSERT_EQ(host_.GetInt(SMTPS_PROP_RECIPIENTCOUNT), 2);
  EXPECT_EQ(host_.GetText(SMTPS_PROP_RECIPIENTADDRESS, 1), "vrfy@example.test");
  EXPECT_EQ(host_.GetInt(SMTPS_PROP_RECIPIENTKIND, 1), 0);

  // exim refuses EXPN, so the call returns 161 and fires no ExpandResult event.
  EXPECT_EQ(host_.Do(SMTPS_METHOD_EXPAND, "alice@example.test"), 161);
  EXPECT_EQ(host_.LastError(), "SMTP protocol error. 550 Administrative prohibition.");
  EXPECT_TRUE(host_.EventsOf(SMTPS_EVENT_EXPANDRESULT).empty());

  EXPECT_EQ(host_.SetText(SMTPS_PROP_COMMAND, "NOOP"), 0) << host_.LastError();
  EXPECT_EQ(host_.GetText(SMTPS_PROP_LASTREPLY).substr(0, 3), "250");

  ASSERT_TRUE(host_.GetInt(SMTPS_PROP_CONNECTED));
  // Setting CONNECTED to 0 drops the connection without sending QUIT, as the loop below checks.
  EXPECT_EQ(host_.SetInt(SMTPS_PROP_CONNECTED, 0), 0);
  EXPECT_FALSE(host_.GetInt(SMTPS_PROP_CONNECTED));
  for (const auto& line : host_.Trace(0)) EXPECT_NE(line, "QUIT");
}

TEST_F(SmtpExim, RecipientArraysAndHeaderPairs) {
  // The quoted display name holds a comma but stays one recipient; with the Cc entry there are
  // three.
  host_.SetText(SMTPS_PROP_TOLIST, "\"Doe, Jane\" <jane@example.test>, bob@example.test");
  host_.SetText(SMTPS_PROP_CCLIST, "cc@example.test");
  EXPECT_EQ(host_.GetInt(SMTPS_PROP_RECIPIENTCOUNT), 3);
  EXPECT_EQ(host_.GetText(SMTPS_PROP_RECIPIENTNAME, 0), "Doe, Jane");
  EXPECT_EQ(host_.GetText(SMTPS_PROP_TOLIST), "\"Doe, Jane\" <jane@example.test>, bob@example.test");
  // Index 3 is one past the last recipient: setters return 432, CheckIndex returns 280, and index
  // 2 is accepted.
  EXPECT_EQ(host_.SetText(SMTPS_PROP_RECIPIENTADDRESS, "x@y", 3), 432);
  EXPECT_EQ(host_.SetInt(SMTPS_PROP_RECIPIENTKIND, 1, 3), 432);
  EXPECT_EQ(SMTPS_CheckIndex(host_.obj(), SMTPS_PROP_RECIPIENTADDRESS, 3), 280);
  EXPECT_EQ(SMTPS_CheckIndex(host_.obj(), SMTPS_PROP_RECIPIENTADDRESS, 2), 0);

  host_.SetText(SMTPS_PROP_FROM, "ann@example.test");
  host_.SetText(SMTPS_PROP_MESSAGEDATE, kDate);
  host_.SetText(SMTPS_PROP_MESSAGEID, "<id@example.test>");
  const std::string headers = Headers();
  const int count = static_cast<int>(host_.GetInt(SMTPS_PROP_MESSAGEHEADERCOUNT));
  ASSERT_GE(count, 4);
  std::string rebuilt;
  for (int i = 0; i < count; ++i) {
    rebuilt += host_.GetText(SMTPS_PROP_MESSAGEHEADERFIELD, i) + ": " + host_.GetText(SMTPS_PROP_MESSAGEHEADERVALUE, i) + "\r\n";
  }
  // The field and value pairs, each joined by ": " and ended with CR LF, plus a blank line,
  // rebuild the header text exactly.
  EXPECT_EQ(rebuilt + "\r\n", headers);
  EXPECT_EQ(SMTPS_CheckIndex(host_.obj(), SMTPS_PROP_MESSAGEHEADERFIELD, count), 280);

  // After RESETMESSAGE the recipients, From and message id are empty, and the date goes back to
  // "*".
  ASSERT_EQ(host_.Do(SMTPS_METHOD_RESETMESSAGE), 0);
  EXPECT_EQ(host_.GetInt(SMTPS_PROP_RECIPIENTCOUNT), 0);
  EXPECT_EQ(host_.GetText(SMTPS_PROP_FROM), "");
  EXPECT_EQ(host_.GetText(SMTPS_PROP_MESSAGEDATE), "*");
  EXPECT_EQ(host_.GetText(SMTPS_PROP_MESSAGEID), "");
}

std::string ToJis(const std::string& utf8) {
  // Builds the expected body by converting UTF-8 to ISO-2022-JP with iconv. The output buffer gets
  // four times the input plus 16 bytes.
  iconv_t cd = iconv_open("ISO-2022-JP", "UTF-8");
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* o = out.data();
  size_t outLeft = out.size();
  iconv(cd, &in, &inLeft, &o, &outLeft);
  // An iconv call with no input writes the sequence that ends the current shift state, so the
  // result ends in the initial state.
  iconv(cd, nullptr, nullptr, &o, &outLeft);
  iconv_close(cd);
  // Cuts the buffer down to the bytes that iconv wrote.
  out.resize(out.size() - outLeft);
  return out;
}

// Charset mode: the subject as an ISO-2022-JP encoded word, the text in
// ISO-2022-JP, and the content type saying so.
TEST_F(SmtpExim, CharsetModeSendsIso2022Jp) {
  host_.SetInt(SMTPS_PROP_SERVERPORT, exim_->plainPort());
  host_.SetInt(SMTPS_PROP_SSLSTARTMODE, 3);
  // CharsetMode is set before the headers are read, so the header block and the body both follow
  // it.
  host_.Config("CharsetMode=1");
  const std::string text = "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf\r\n.\xe6\x97\xa5\r\n";
  Message("jis@example.test", text);
  host_.SetText(SMTPS_PROP_SUBJECT, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e");
  const std::string headers = Headers();
  EXPECT_NE(headers.find("Subject: =?ISO-2022-JP?B?"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Content-Type: text/plain; charset=iso-2022-jp\r\n"), std::string::npos) << headers;
  ASSERT_EQ(host_.Do(SMTPS_METHOD_SEND), 0) << host_.LastError();
  auto got = exim_->WaitForMessages("jis@example.test", 1);
  ASSERT_EQ(got.size(), 1u);
  const std::string jis = ToJis(text);
  // The conversion must change the text, or the delivered comparison could pass without any
  // conversion taking place.
  ASSERT_NE(jis, text);
  EXPECT_EQ(got[0], headers + jis);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // Returns just the permission bits, or 0 when stat fails.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::vector<std::string> FolderFiles(const TempDir& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // If the folder can't be opened, ec is set and the list is left empty. The names are sorted so
  // that comparisons do not depend on directory order.
  for (const auto& e : std::filesystem::directory_iterator(dir.path(), ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Queued messages are private files named by the pattern, never one over
// another; replaying the folder sends each, then deletes it, keeps it as
// ".sent", or marks it ".failed".
TEST_F(SmtpExim, QueueThenProcessQueue) {
  TempDir folder;
  host_.SetInt(SMTPS_PROP_SERVERPORT, exim_->plainPort());
  host_.SetInt(SMTPS_PROP_SSLSTARTMODE, 3);
  Message("queued@example.test", ".dotted\nline\n");
  const std::string headers = Headers();
  std::string first, second, third;
  // QUEUE takes the folder and returns the full path of the file it wrote through the pointer
  // argument.
  ASSERT_EQ(host_.Do(SMTPS_METHOD_QUEUE, folder.path(), &first), 0) << host_.LastError();
  ASSERT_EQ(host_.Do(SMTPS_METHOD_QUEUE, folder.path(), &second), 0) << host_.LastError();
  EXPECT_NE(first, second) << "two messages queued at once are both kept";
  const std::regex pattern(folder.path() + "/[0-9]+l_[0-9]+l0\\.queued");
  EXPECT_TRUE(std::regex_match(first, pattern)) << first;
  EXPECT_TRUE(std::regex_match(second, pattern)) << second;
  EXPECT_EQ(ModeOf(first), 0600u);
  // The file holds the envelope commands, the headers and the body. The body's LF endings become
  // CR LF, a leading dot is doubled, and a dot line ends it.
  EXPECT_EQ(ReadFile(first),
            "MAIL FROM:<ann@example.test>\r\nRCPT TO:<queued@example.test>\r\nDATA\r\n" + headers +
                "..dotted\r\nline\r\n.\r\n");
  EXPECT_TRUE(host_.Trace(0).empty()) << "queueing sends nothing";
  // A message that the server will refuse.
  host_.SetText(SMTPS_PROP_TOLIST, "reject-queued@example.test");
  ASSERT_EQ(host_.Do(SMTPS_METHOD_QUEUE, folder.path(), &third), 0) << host_.LastError();

  // The refused third file makes PROCESSQUEUE return 161, while the first two are still delivered
  // and deleted.
  EXPECT_EQ(host_.Do(SMTPS_METHOD_PROCESSQUEUE, folder.path()), 161);
  auto got = exim_->WaitForMessages("queued@example.test", 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], headers + ".dotted\r\nline\r\n");
  EXPECT_EQ(got[1], got[0]);
  std::vector<std::string> left = FolderFiles(folder);
  ASSERT_EQ(left.size(), 1u);
  // Removing the 7 characters of ".queued" and adding ".failed" gives the only name left in the
  // folder.
  EXPECT_EQ(folder.File(left[0]), third.substr(0, third.size() - 7) + ".failed");
  const auto notes = host_.Trace(2);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "Queue file deleted."), 2);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "Error while sending queued file."), 1);
  EXPECT_FALSE(host_.GetInt(SMTPS_PROP_CONNECTED));

  // With KeepQueue the sent file stays under ".sent"; an empty folder is no work.
  TempDir kept;
  host_.Config("KeepQueue=true");
  host_.SetText(SMTPS_PROP_TOLIST, "kept-queue@example.test");
  std::string name;
  // The folder is given with a trailing slash. The name drops the folder, its slash and ".queued",
  // which is the path size plus 8 characters, before ".sent" is added.
  ASSERT_EQ(host_.Do(SMTPS_METHOD_QUEUE, kept.path() + "/", &name), 0) << host_.LastError();
  ASSERT_EQ(host_.Do(SMTPS_METHOD_PROCESSQUEUE, kept.path()), 0) << host_.LastError();
  EXPECT_EQ(FolderFiles(kept), std::vector<std::string>{name.substr(kept.path().size() + 1, name.size() - kept.path().size() - 8) + ".sent"});
  EXPECT_EQ(exim_->WaitForMessages("kept-queue@example.test", 1).size(), 1u);
  // A folder that does not exist gives 302 both when processing and when queueing into it.
  EXPECT_EQ(host_.Do(SMTPS_METHOD_PROCESSQUEUE, folder.File("none")), 302);
  EXPECT_EQ(host_.LastError(), "Can't open queue folder");
  EXPECT_EQ(host_.Do(SMTPS_METHOD_QUEUE, folder.File("none"), &name), 302);
  EXPECT_EQ(host_.LastError().rfind("Can't open queue file [", 0), 0u) << host_.LastError();
}

}  // namespace
}  // namespace crv::test
