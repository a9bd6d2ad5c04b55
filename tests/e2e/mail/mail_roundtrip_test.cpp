// A message sent by SMTPS through exim4 and read back by POPS from dovecot,
// both through the C functions: what the receiving side hands the host is
// byte for byte what the sending side put on the wire (leading dots, every
// kind of line end, a line longer than the line buffer, 8-bit text, an
// attachment, an ISO-2022-JP subject).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../pop/pop_host.h"
#include "support/mail/dovecot_peer.h"
#include "support/mail/exim_peer.h"
#include "support/mail/smtp_host.h"
#include "support/peer_process.h"
#include "support/ssl/tls_peers.h"

namespace crv::test {
namespace {

// The text as it goes out: every line end CR LF, ended by one.
std::string OnTheWire(const std::string& text) {
  // A CR alone, an LF alone and a CR LF each become one CR LF. For example, "a\rb\nc" gives
  // "a\r\nb\r\nc\r\n", and an empty text gives just "\r\n".
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // A CR followed by LF is consumed as a single pair, so it yields one CR LF, not two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

// Base64-encodes 1024 bytes counting 0 to 255 four times, by hand. That makes 342 groups of four
// characters. The last group ends in "==" because 1024 = 3·341 + 1. A CR LF is added whenever the
// length is 76 more than a multiple of 78, which is after every 76 characters.
std::string Attachment() {
  std::string bytes;
  for (int i = 0; i < 1024; ++i) bytes.push_back(static_cast<char>(i & 0xff));
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Packs up to three bytes into 24 bits. The unsigned char casts keep bytes 0x80 to 0xff from
    // sign-extending into the high bits.
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    if (out.size() % 78 == 76) out += "\r\n";
  }
  return out + "\r\n";
}

// exim and dovecot are started once for the whole suite. A start failure is kept in startFailure_
// and reported by SetUp in each test. If either program is missing, the suite setup returns early
// and leaves the pointers null.
class MailRoundTrip : public ::testing::Test {
 protected:
  // The servers start in order: exim, then dovecot, then the dovecot user. Each later step runs
  // only if the earlier one succeeded, and the first failure text is kept.
  static void SetUpTestSuite() {
    if (FindProgram("exim4").empty() || FindProgram("dovecot").empty()) return;
    std::string error;
    pki_ = SslTestPki::Get(error);
    if (pki_ == nullptr) {
      startFailure_ = error;
      return;
    }
    exim_ = new EximPeer();
    dovecot_ = new DovecotPeer();
    if (!exim_->Start(pki_->Path("server.pem"), pki_->Path("server.key"))) {
      startFailure_ = exim_->failure();
    } else if (!dovecot_->Start(FindProgram("dovecot"), pki_->Path("server.pem"), pki_->Path("server.key"))) {
      startFailure_ = dovecot_->failure();
    } else if (!dovecot_->AddUser("carol", "carol-pw")) {
      startFailure_ = "could not add the dovecot user";
    }
  }
  // Deleting a null pointer does nothing, so this also works after an early return from the suite
  // setup.
  static void TearDownTestSuite() {
    delete exim_;
    delete dovecot_;
    exim_ = nullptr;
    dovecot_ = nullptr;
  }
  void SetUp() override {
    CRV_REQUIRE_PROGRAM(exim, "exim4");
    CRV_REQUIRE_PROGRAM(dovecot, "dovecot");
    ASSERT_TRUE(startFailure_.empty()) << startFailure_;
  }

  // Sends through exim over STARTTLS with AUTH CRAM-MD5 and returns the
  // message as exim stored it.
  std::string Send(SmtpHost& smtp, const std::string& to) {
    // The server port is exim's plain port. The Send comment describes the STARTTLS upgrade and
    // CRAM-MD5 log-in.
    smtp.SetText(SMTPS_PROP_SERVERHOST, "localhost");
    smtp.SetInt(SMTPS_PROP_SERVERPORT, exim_->plainPort());
    smtp.SetInt(SMTPS_PROP_SSLSTARTMODE, 2);
    smtp.SetInt(SMTPS_PROP_TIMEOUT, 20);
    smtp.SetText(SMTPS_PROP_USER, "alice");
    smtp.SetText(SMTPS_PROP_PASSWORD, "alicepw");
    smtp.SetInt(SMTPS_PROP_AUTHMETHOD, 1);
    smtp.SetText(SMTPS_PROP_FROM, "Ann Sender <ann@example.test>");
    smtp.SetText(SMTPS_PROP_TOLIST, to);
    smtp.SetText(SMTPS_PROP_MESSAGEDATE, "Sun, 13 Dec 2026 10:00:00 +0000");
    // The Message-ID is built from the recipient, so each test's message is distinct. The same
    // address then selects the message in WaitForMessages.
    smtp.SetText(SMTPS_PROP_MESSAGEID, "<" + to + ">");
    EXPECT_EQ(smtp.Do(SMTPS_METHOD_SEND), 0) << smtp.LastError();
    auto got = exim_->WaitForMessages(to, 1);
    // Anything other than exactly one stored message for the address gives an empty string. The
    // caller's comparison then fails.
    return got.size() == 1 ? got[0] : std::string();
  }

  // Puts the stored message into carol's mailbox and retrieves it with POPS
  // over pop3s into a file, headers included; the file's bytes.
  std::string Receive(PopHost& pop, const std::string& stored) {
    // carol's mailbox is shared by the suite's tests.
    EXPECT_TRUE(dovecot_->Deliver("carol", stored));
    // The count on disk right after delivery is used as the number of the message to retrieve.
    const int number = dovecot_->CountOnDisk("carol");
    TempDir dir;
    pop.Point(dovecot_->pop3sPort(), 1, "carol", "carol-pw", 5);  // DIGEST-MD5
    pop.Config("AutoDecodeSubject=true");
    pop.SetInt(POPS_PROP_INCLUDEHEADERS, 1);
    pop.SetText(POPS_PROP_LOCALFILE, dir.File("message.eml"));
    pop.SetInt(POPS_PROP_MESSAGENUMBER, number);
    EXPECT_EQ(pop.Do(POPS_METHOD_RETRIEVE), 0) << pop.LastError();
    return ReadFile(dir.File("message.eml"));
  }

  // Suite-wide state. exim_ and dovecot_ are created in SetUpTestSuite and deleted in
  // TearDownTestSuite. pki_ is only borrowed from SslTestPki::Get.
  inline static EximPeer* exim_ = nullptr;
  inline static DovecotPeer* dovecot_ = nullptr;
  inline static const SslTestPki* pki_ = nullptr;
  inline static std::string startFailure_;
};

// The text mixes CR LF, bare LF and bare CR line ends, lines starting with one or two dots, a
// 5000-character line, 8-bit bytes and a base64 attachment.
TEST_F(MailRoundTrip, WhatIsSentIsReadBackByteForByte) {
  const std::string longLine(5000, 'L');
  const std::string attachment = Attachment();
  const std::string text =
      "This is a multi-part message.\r\n"
      "--b1\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\n"
      "\r\n"
      ".\r\n"
      "..two dots\n"
      ".x\r"
      "Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\x93 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\r\n" +
      longLine + "\r\n"
      "--b1\r\n"
      "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
      "\r\n" +
      attachment + "--b1--";

  SmtpHost smtp;
  // The multipart Content-Type with boundary b1 is supplied through OtherHeaders. The "--b1" lines
  // in the text then delimit the parts.
  smtp.Config("OtherHeaders=MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"");
  smtp.SetText(SMTPS_PROP_SUBJECT, "Round trip");
  smtp.SetText(SMTPS_PROP_MESSAGETEXT, text);
  const std::string stored = Send(smtp, "carol1@example.test");
  // What exim stored must equal the headers the SMTP component reports followed by the text with
  // every line end turned into CR LF.
  ASSERT_EQ(stored, smtp.GetText(SMTPS_PROP_MESSAGEHEADERSTEXT) + OnTheWire(text));

  PopHost pop;
  const std::string received = Receive(pop, stored);
  EXPECT_EQ(received.size(), stored.size());
  // Compared with == rather than EXPECT_EQ, so a failure prints the short message instead of both
  // full messages.
  EXPECT_TRUE(received == stored) << "the retrieved message differs from what was sent";
  EXPECT_TRUE(pop.GetText(POPS_PROP_MESSAGETEXT) == stored) << "the message text differs from what was sent";
  EXPECT_EQ(pop.GetText(POPS_PROP_MESSAGESUBJECT), "Round trip");
  EXPECT_EQ(pop.GetText(POPS_PROP_MESSAGEFROM), "Ann Sender <ann@example.test>");
}

// With CharsetMode=1 the stored Subject must be an ISO-2022-JP B encoded word. Receive turns on
// AutoDecodeSubject, so the subject read back must equal the original UTF-8 bytes.
TEST_F(MailRoundTrip, AnIso2022JpSubjectComesBackAsItWasWritten) {
  const std::string subject = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe4\xbb\xb6\xe5\x90\x8d";
  SmtpHost smtp;
  smtp.Config("CharsetMode=1");
  smtp.SetText(SMTPS_PROP_SUBJECT, subject);
  smtp.SetText(SMTPS_PROP_MESSAGETEXT, "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf\r\n");
  const std::string stored = Send(smtp, "carol2@example.test");
  ASSERT_NE(stored.find("Subject: =?ISO-2022-JP?B?"), std::string::npos) << stored;

  PopHost pop;
  const std::string received = Receive(pop, stored);
  EXPECT_EQ(received, stored);
  EXPECT_EQ(pop.GetText(POPS_PROP_MESSAGESUBJECT), subject);
}

}  // namespace
}  // namespace crv::test
