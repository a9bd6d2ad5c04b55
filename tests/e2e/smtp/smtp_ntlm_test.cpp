// SMTPS with AuthMethod 2 (AUTH NTLM) against a scripted SMTP server whose
// NTLM check is gss-ntlmssp's, with its users in NTLM_USER_FILE.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "smtp_auth_server.h"
#include "support/mail/smtp_host.h"
#include "support/peer_process.h"

namespace crv::test {
namespace {

// Whether this file is readable decides if the suite runs.
constexpr const char* kMechConfig = "/etc/gss/mech.d/mech.ntlmssp.conf";

class SmtpNtlm : public ::testing::Test {
 protected:
  // Runs once for the suite. It writes the user file with mode 0600 and points NTLM_USER_FILE at
  // it, overwriting any value already set. The acceptor's NTLM mechanism reads its users from that
  // file.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    setenv("NTLM_USER_FILE", dir_->Write("ntlm_users", "TESTDOM:alice:Passw0rd!\n", 0600).c_str(), 1);
    unsetenv("NETBIOS_DOMAIN_NAME");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A missing mechanism fails the test in CI and skips it everywhere else.
  void SetUp() override {
    if (access(kMechConfig, R_OK) != 0) {
      if (InCI()) FAIL() << "gss-ntlmssp is not installed";
      GTEST_SKIP() << "SKIPPED LOUDLY: gss-ntlmssp is not installed";
    }
  }
  // Being inline static, the directory needs no definition outside the class and is shared by
  // every test in the suite.
  inline static TempDir* dir_ = nullptr;
};

// The two passwords differ only in their last character.
TEST_F(SmtpNtlm, RightPasswordSendsAndAWrongOneIsRefused) {
  struct Case {
    const char* password;
    bool accepted;
  } cases[] = {{"Passw0rd!", true}, {"Passw0rd?", false}};
  // Each case builds its own server and host, so a refused log-in cannot carry over into the next
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    SmtpAuthServer server(Acceptor::Mech::kNtlm);
    SmtpHost host;
    host.SetText(SMTPS_PROP_SERVERHOST, "localhost");
    host.SetInt(SMTPS_PROP_SERVERPORT, server.port());
    host.SetInt(SMTPS_PROP_SSLSTARTMODE, 3);
    host.SetInt(SMTPS_PROP_TIMEOUT, 10);
    host.SetInt(SMTPS_PROP_AUTHMETHOD, 2);
    // The user is given in domain-backslash form, and the accepted case expects the server to
    // report that same form as the client name.
    host.SetText(SMTPS_PROP_USER, "TESTDOM\\alice");
    host.SetText(SMTPS_PROP_PASSWORD, c.password);
    host.SetText(SMTPS_PROP_FROM, "alice@example.test");
    host.SetText(SMTPS_PROP_TOLIST, "bob@example.test");
    host.SetText(SMTPS_PROP_MESSAGETEXT, "by NTLM\r\n");
    const int rc = host.Do(SMTPS_METHOD_SEND);
    if (c.accepted) {
      ASSERT_EQ(rc, 0) << host.LastError() << " / server: " << server.failure();
      EXPECT_EQ(server.clientName(), "TESTDOM\\alice");
      EXPECT_NE(server.Received().find("\r\nby NTLM\r\n.\r\n"), std::string::npos);
    } else {
      // A refusal surfaces as rc 161, with the server's 535 reply quoted in the error text.
      EXPECT_EQ(rc, 161);
      EXPECT_EQ(host.LastError(), "SMTP protocol error. 535 5.7.8 Authentication credentials invalid.");
      host.SetInt(SMTPS_PROP_CONNECTED, 0);
      EXPECT_EQ(server.Received().find("MAIL"), std::string::npos);
    }
    // Both cases require the AUTH NTLM line to be traced masked and no sent line to contain the
    // password.
    const auto sent = host.Trace(0);
    EXPECT_NE(std::find(sent.begin(), sent.end(), "AUTH NTLM ****"), sent.end());
    for (const auto& line : sent) EXPECT_EQ(line.find(c.password), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace crv::test
