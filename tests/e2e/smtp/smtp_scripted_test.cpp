// The SMTPS component against scripted line servers, for the replies exim
// will not give: EHLO refused (then HELO), a preliminary 1xx reply, 421 after
// the message data, STARTTLS refused (the connection must close), VRFY 251
// and 252, and a multi-line EXPN.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/mail/smtp_host.h"
#include "support/net/scripted_line_peer.h"

namespace crv::test {
namespace {

// A small SMTP server script: `replies` answers commands by their first
// word (case as sent); DATA switches to reading the message until ".", which
// is answered with `endOfData`. Unlisted commands get "250 ok".
struct SmtpScript {
  // Pairs of command word and full reply, CRLFs included. A reply may hold several lines, such as
  // a 1xx followed by a final reply. The first pair whose word matches wins.
  std::vector<std::pair<std::string, std::string>> replies;
  std::string endOfData = "250 queued\r\n";
  // Set by DATA and cleared by the lone "." line.
  bool inData = false;

  // While in data, every line except "." gets an empty reply. QUIT always gets 221, even when it
  // is listed. DATA sets inData before the list is searched, so a listed DATA reply replaces 354
  // but the message is still read.
  std::string operator()(const std::string& line) {
    if (inData) {
      if (line != ".") return "";
      inData = false;
      return endOfData;
    }
    // Takes the text up to the first space, or the whole line when there is none: "MAIL
    // FROM:<a@b>" gives "MAIL", and "QUIT" gives "QUIT".
    const std::string word = line.substr(0, line.find(' '));
    if (word == "DATA") inData = true;
    if (word == "QUIT") return "221 bye\r\n";
    for (const auto& [command, reply] : replies) {
      if (command == word) return reply;
    }
    return word == "DATA" ? "354 go ahead\r\n" : "250 ok\r\n";
  }
};

// The Hello setting is the name sent in EHLO and HELO, as the expected transcripts show.
void Point(SmtpHost& host, int port) {
  host.SetText(SMTPS_PROP_SERVERHOST, "localhost");
  host.SetInt(SMTPS_PROP_SERVERPORT, port);
  host.SetInt(SMTPS_PROP_SSLSTARTMODE, 3);
  host.SetInt(SMTPS_PROP_TIMEOUT, 10);
  host.Config("Hello=client.test");
}

// The 500 reply to EHLO leads to HELO and then RSET. The 150 before MAIL's 250 must be skipped,
// and the 421 after the dot ends the send with rc 161.
TEST(SmtpScripted, HeloAfterRefusedEhloPreliminaryRepliesAnd421AfterData) {
  SmtpScript script{.replies = {{"EHLO", "500 EHLO not understood\r\n"},
                                {"HELO", "250 hello\r\n"},
                                {"MAIL", "150 thinking\r\n250 sender ok\r\n"}},
                    .endOfData = "421 shutting down\r\n"};
  ScriptedLinePeer peer([&](const std::string& line) { return script(line); });
  SmtpHost host;
  Point(host, peer.port());
  host.SetText(SMTPS_PROP_FROM, "Ann <ann@example.test>");
  host.SetText(SMTPS_PROP_TOLIST, "bob@example.test");
  host.SetText(SMTPS_PROP_MESSAGETEXT, "hi\r\n");
  EXPECT_EQ(host.Do(SMTPS_METHOD_SEND), 161);
  EXPECT_EQ(host.LastError(), "SMTP protocol error. 421 shutting down.");
  host.SetInt(SMTPS_PROP_CONNECTED, 0);
  const std::string& got = peer.Received();
  // rfind with position 0 tests for a prefix, so the command order must hold from the very first
  // line.
  EXPECT_EQ(got.rfind("EHLO client.test\r\nHELO client.test\r\nRSET\r\nMAIL FROM:<ann@example.test>\r\n"
                      "RCPT TO:<bob@example.test>\r\nDATA\r\n",
                      0),
            0u)
      << got;
  // The empty line separates the headers from the body "hi".
  EXPECT_NE(got.find("\r\n\r\nhi\r\n.\r\n"), std::string::npos) << got;
  // Trace(1) holds the lines received from the server.
  const auto received = host.Trace(1);
  EXPECT_NE(std::find(received.begin(), received.end(), "150 thinking"), received.end())
      << "the preliminary reply is traced and skipped";
}

// A refused STARTTLS ends the connection: no log-in and no mail in plain text.
TEST(SmtpScripted, RefusedStartTlsClosesTheConnection) {
  SmtpScript script{.replies = {{"STARTTLS", "454 TLS not available\r\n"}}};
  ScriptedLinePeer peer([&](const std::string& line) { return script(line); });
  SmtpHost host;
  Point(host, peer.port());
  // With start mode 2 the client sends STARTTLS right after EHLO, as the expected transcript
  // shows.
  host.SetInt(SMTPS_PROP_SSLSTARTMODE, 2);
  host.SetText(SMTPS_PROP_USER, "alice");
  host.SetText(SMTPS_PROP_PASSWORD, "secret");
  host.SetText(SMTPS_PROP_FROM, "ann@example.test");
  host.SetText(SMTPS_PROP_TOLIST, "bob@example.test");
  EXPECT_EQ(host.Do(SMTPS_METHOD_SEND), 161);
  EXPECT_EQ(host.LastError(), "SMTP protocol error. 454 TLS not available.");
  EXPECT_FALSE(host.GetInt(SMTPS_PROP_CONNECTED));
  // An exact match: no AUTH, MAIL or QUIT follows the refusal.
  EXPECT_EQ(peer.Received(), "EHLO client.test\r\nSTARTTLS\r\n");
}

TEST(SmtpScripted, VerifyAddsOnlyAnAddressTheServerVouchedFor) {
  // Each VRFY takes the next answer in order through `next`.
  std::vector<std::string> answers = {"252 Cannot VRFY user, but will accept message and attempt delivery\r\n",
                                      "251 User not local; will forward to <fwd@remote.test>\r\n",
                                      "250 alice is here but gives no address\r\n"};
  size_t next = 0;
  ScriptedLinePeer peer([&](const std::string& line) -> std::string {
    if (line.rfind("VRFY ", 0) == 0) return answers[next++];
    return line == "QUIT" ? "221 bye\r\n" : "250 ok\r\n";
  });
  SmtpHost host;
  Point(host, peer.port());
  // Each VRFY starts the recipient list afresh. A 252 leaves only one entry. A 251 adds the
  // address found in angle brackets as a second entry, and a 250 without brackets drops the count
  // back to 1.
  ASSERT_EQ(host.Do(SMTPS_METHOD_VERIFY, "alice@example.test"), 0) << host.LastError();
  EXPECT_EQ(host.GetInt(SMTPS_PROP_RECIPIENTCOUNT), 1) << "252 vouches for nothing";
  ASSERT_EQ(host.Do(SMTPS_METHOD_VERIFY, "carol@example.test"), 0) << host.LastError();
  ASSERT_EQ(host.GetInt(SMTPS_PROP_RECIPIENTCOUNT), 2);
  EXPECT_EQ(host.GetText(SMTPS_PROP_RECIPIENTADDRESS, 0), "carol@example.test");
  EXPECT_EQ(host.GetText(SMTPS_PROP_RECIPIENTADDRESS, 1), "fwd@remote.test");
  ASSERT_EQ(host.Do(SMTPS_METHOD_VERIFY, "alice"), 0) << host.LastError();
  EXPECT_EQ(host.GetInt(SMTPS_PROP_RECIPIENTCOUNT), 1) << "no angle brackets, no address";
  // Disconnect sends QUIT, which the transcript check expects last.
  EXPECT_EQ(host.Do(SMTPS_METHOD_DISCONNECT), 0);
  EXPECT_NE(peer.Received().find("VRFY alice@example.test\r\nVRFY carol@example.test\r\nVRFY alice\r\nQUIT\r\n"),
            std::string::npos)
      << peer.Received();
}

TEST(SmtpScripted, ExpandReportsEachAddressLine) {
  ScriptedLinePeer peer([](const std::string& line) -> std::string {
    // Two continuation lines with "250-" and a final line with "250 ". Each yields one
    // ExpandResult event whose text is the line without its code and separator.
    if (line.rfind("EXPN ", 0) == 0) return "250-Ann <ann@example.test>\r\n250-Bob <bob@example.test>\r\n250 <cy@example.test>\r\n";
    return line == "QUIT" ? "221 bye\r\n" : "250 ok\r\n";
  });
  SmtpHost host;
  Point(host, peer.port());
  ASSERT_EQ(host.Do(SMTPS_METHOD_EXPAND, "staff@example.test"), 0) << host.LastError();
  std::vector<std::string> lines;
  for (const auto& e : host.EventsOf(SMTPS_EVENT_EXPANDRESULT)) lines.push_back(e.texts[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{"Ann <ann@example.test>", "Bob <bob@example.test>", "<cy@example.test>"}));
  EXPECT_EQ(host.Do(SMTPS_METHOD_DISCONNECT), 0);
  EXPECT_NE(peer.Received().find("EXPN staff@example.test\r\n"), std::string::npos);
}

// A method started from an event while another runs is refused as busy and
// sends nothing; the interrupt from an event ends the running one.
TEST(SmtpScripted, BusyAndInterruptFromAnEvent) {
  // "250-" marks a continuation, so the client keeps waiting for a final line that never arrives.
  ScriptedLinePeer peer([](const std::string& line) -> std::string {
    if (line == "NOOP") return "250-still thinking\r\n";  // the final line never comes
    return line == "QUIT" ? "221 bye\r\n" : "250 ok\r\n";
  });
  SmtpHost host;
  Point(host, peer.port());
  int busy = -1;
  // Acts only on a received-line trace (params[0] == 1) of the continuation. The CONNECT started
  // there must return 166 as busy, and the INTERRUPT that follows ends the waiting NOOP.
  host.onEvent = [&](int id, void** params, int*) {
    if (id != SMTPS_EVENT_PROTOCOLTRACE || reinterpret_cast<intptr_t>(params[0]) != 1) return;
    if (std::string(static_cast<const char*>(params[1])) != "250-still thinking") return;
    busy = SMTPS_Do(host.obj(), SMTPS_METHOD_CONNECT, 0, nullptr, nullptr);
    SMTPS_Do(host.obj(), SMTPS_METHOD_INTERRUPT, 0, nullptr, nullptr);
  };
  // Setting the Command property runs NOOP, and it returns 301 once interrupted.
  EXPECT_EQ(host.SetText(SMTPS_PROP_COMMAND, "NOOP"), 301);
  EXPECT_EQ(host.LastError(), "Interrupted.");
  EXPECT_EQ(busy, 166);
  EXPECT_TRUE(host.GetInt(SMTPS_PROP_IDLE));
  // The handler is cleared before the close, so the close's own events cannot trigger it.
  host.onEvent = nullptr;
  host.SetInt(SMTPS_PROP_CONNECTED, 0);
  // The busy CONNECT added nothing to what the server received.
  EXPECT_EQ(peer.Received(), "EHLO client.test\r\nNOOP\r\n");
}

// The host stops a long message from its Transfer event.
TEST(SmtpScripted, InterruptFromATransferEventStopsTheText) {
  SmtpScript script;
  ScriptedLinePeer peer([&](const std::string& line) { return script(line); });
  SmtpHost host;
  Point(host, peer.port());
  host.SetText(SMTPS_PROP_FROM, "ann@example.test");
  host.SetText(SMTPS_PROP_TOLIST, "bob@example.test");
  // 4 << 20 is 4,194,304 bytes, large enough that Transfer events fire before the text is
  // finished.
  host.SetText(SMTPS_PROP_MESSAGETEXT, std::string(4 << 20, 'x'));
  // Interrupts at the first Transfer event.
  host.onEvent = [&](int id, void**, int*) {
    if (id == SMTPS_EVENT_TRANSFER) SMTPS_Do(host.obj(), SMTPS_METHOD_INTERRUPT, 0, nullptr, nullptr);
  };
  EXPECT_EQ(host.Do(SMTPS_METHOD_SEND), 301);
  EXPECT_EQ(host.LastError(), "Interrupted.");
  // numbers[1] of the last Transfer event stays below the full 4,194,304 bytes, and no EndTransfer
  // event is raised.
  EXPECT_LT(host.EventsOf(SMTPS_EVENT_TRANSFER).back().numbers[1], 4 << 20);
  EXPECT_TRUE(host.EventsOf(SMTPS_EVENT_ENDTRANSFER).empty());
  host.onEvent = nullptr;
  host.SetInt(SMTPS_PROP_CONNECTED, 0);
}

}  // namespace
}  // namespace crv::test
