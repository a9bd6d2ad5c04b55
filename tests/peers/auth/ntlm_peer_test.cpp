// NTLM exchanges of SspiAuth verified by an independent implementation: the
// gss-ntlmssp mechanism as acceptor, with its users in NTLM_USER_FILE.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "acceptor.h"
#include "net/auth/sspi_auth.h"
#include "support/peer_process.h"

namespace crv::test {
namespace {

using net::SspiAuth;

constexpr const char* kMechConfig = "/etc/gss/mech.d/mech.ntlmssp.conf";

class NtlmPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The acceptor reads its users at each authentication; this process's
    // environment must name the file before the first GSSAPI call.
    dir_ = new TempDir;
    setenv("NTLM_USER_FILE",
           dir_->Write("ntlm_users", "TESTDOM:alice:Passw0rd!\nTESTDOM:bob:B0b-secret\n", 0600).c_str(), 1);
    unsetenv("NETBIOS_DOMAIN_NAME");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (access(kMechConfig, R_OK) != 0) {
      if (InCI()) FAIL() << "gss-ntlmssp is not installed";
      GTEST_SKIP() << "SKIPPED LOUDLY: gss-ntlmssp is not installed";
    }
  }

  static TempDir* dir_;
};

TempDir* NtlmPeer::dir_ = nullptr;

TEST_F(NtlmPeer, AcceptsRightPasswordsAndRefusesWrongOnes) {
  struct Case {
    const char* user;
    const char* password;
    const char* acceptedAs;  // nullptr: must be refused
  };
  const Case cases[] = {
      {"TESTDOM\\alice", "Passw0rd!", "TESTDOM\\alice"},
      {"alice", "Passw0rd!", "alice"},  // no domain: matches the file entry of any domain
      {"TESTDOM\\bob", "B0b-secret", "TESTDOM\\bob"},
      {"TESTDOM\\alice", "Passw0rd?", nullptr},
      {"TESTDOM\\alice", "", nullptr},
      {"TESTDOM\\mallory", "Passw0rd!", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    SspiAuth auth;
    ASSERT_EQ(auth.Start("NTLM", c.user, c.password), 0) << auth.ErrorText();
    Acceptor server(Acceptor::Mech::kNtlm);
    ExchangeResult r = RunExchange(auth, server, "localhost");
    ASSERT_EQ(r.clientRc, 0) << r.clientError;
    EXPECT_EQ(r.clientTokens, 2) << "negotiate and authenticate";
    if (c.acceptedAs != nullptr) {
      EXPECT_TRUE(r.accepted) << r.acceptorError;
      EXPECT_EQ(server.ClientName(), c.acceptedAs);
    } else {
      EXPECT_FALSE(r.accepted);
      EXPECT_TRUE(GSS_ERROR(r.acceptorMajor)) << "the verifier must refuse";
    }
  }
}

TEST_F(NtlmPeer, IntegrityCodeIsVerified) {
  // The same right password twice: as sent, and with one byte of the MIC
  // changed in flight (the verifier checks it because our response says a
  // MIC is present).
  for (bool tamper : {false, true}) {
    SCOPED_TRACE(tamper ? "MIC changed" : "as sent");
    SspiAuth auth;
    ASSERT_EQ(auth.Start("NTLM", "TESTDOM\\alice", "Passw0rd!"), 0);
    Acceptor server(Acceptor::Mech::kNtlm);
    auto changeMic = [](std::string& token, int index) {
      if (index == 1) token[72 + 5] ^= 0x01;
    };
    ExchangeResult r = RunExchange(auth, server, "localhost", tamper ? +changeMic : nullptr);
    ASSERT_EQ(r.clientRc, 0) << r.clientError;
    EXPECT_EQ(r.accepted, !tamper) << r.acceptorError;
    EXPECT_EQ(GSS_ERROR(r.acceptorMajor) != 0, tamper);
  }
}

TEST_F(NtlmPeer, CurrentUserComesFromTheUserFile) {
  SspiAuth auth;
  ASSERT_EQ(auth.Start("NTLM", "", ""), 0) << auth.ErrorText();
  Acceptor server(Acceptor::Mech::kNtlm);
  ExchangeResult r = RunExchange(auth, server, "localhost");
  ASSERT_EQ(r.clientRc, 0) << r.clientError;
  EXPECT_TRUE(r.accepted) << r.acceptorError;
  EXPECT_EQ(server.ClientName(), "TESTDOM\\alice");
}

}  // namespace
}  // namespace crv::test
