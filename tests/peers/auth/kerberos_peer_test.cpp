// Kerberos and Negotiate exchanges of SspiAuth against a real MIT KDC, with
// a GSSAPI acceptor holding the services' keytab on the other side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "acceptor.h"
#include "formats/base64.h"
#include "kdc_realm.h"
#include "net/auth/sspi_auth.h"

namespace crv::test {
namespace {

using formats::Base64Decode;
using formats::Base64Encode;
using net::SspiAuth;

// Each test takes the process-wide realm from KdcRealm::Get, so its environment is set before any
// SspiAuth or Acceptor makes a GSSAPI call.
class KerberosPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are the programs KdcRealm runs to build the realm and to run kinit.
    CRV_REQUIRE_PROGRAM(kdc, "krb5kdc");
    CRV_REQUIRE_PROGRAM(util, "kdb5_util");
    CRV_REQUIRE_PROGRAM(admin, "kadmin.local");
    CRV_REQUIRE_PROGRAM(kinit, "kinit");
    std::string error;
    realm_ = KdcRealm::Get(error);
    ASSERT_NE(realm_, nullptr) << error;
  }

  // An exchange that must succeed, as alice.
  void ExpectAccepted(SspiAuth& auth, Acceptor& acceptor, const std::string& target) {
    // Besides both sides finishing without error, the acceptor must name the client with its
    // realm, which shows the ticket really was alice's.
    ExchangeResult r = RunExchange(auth, acceptor, target);
    ASSERT_EQ(r.clientRc, 0) << r.clientError;
    ASSERT_FALSE(GSS_ERROR(r.acceptorMajor)) << r.acceptorError;
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(acceptor.ClientName(), "alice@TEST.CORVANE");
  }

  KdcRealm* realm_ = nullptr;
};

TEST_F(KerberosPeer, PasswordExchangeAndSaslSecurityLayer) {
  SspiAuth auth;
  ASSERT_EQ(auth.Start("Kerberos", "alice", kAlicePassword), 0) << auth.ErrorText();
  Acceptor server;
  ExchangeResult r = RunExchange(auth, server, "SMTP/localhost");
  ASSERT_EQ(r.clientRc, 0) << r.clientError;
  ASSERT_TRUE(r.accepted) << r.acceptorError;
  EXPECT_EQ(r.clientTokens, 1) << "one token, no mutual-authentication round";
  EXPECT_EQ(server.ClientName(), "alice@TEST.CORVANE");

  // RFC 4752: the server offers its layers (all three) signed; we take none.
  std::string offer = server.Wrap(std::string("\x07\x00\x10\x00", 4), false);
  ASSERT_FALSE(offer.empty()) << server.Error();
  std::string answer;
  ASSERT_EQ(auth.GssapiLayerAnswer(Base64Encode(offer), "alice", answer), 0) << auth.ErrorText();
  std::string wrapped, plain;
  bool encrypted = true;
  ASSERT_EQ(Base64Decode(answer, wrapped), 0);
  ASSERT_TRUE(server.Unwrap(wrapped, plain, encrypted)) << server.Error();
  // The answer must be 4 bytes followed by the authorization name, 4 + 5 = 9 bytes, and must not
  // be encrypted.
  EXPECT_EQ(plain, std::string("\x01\x00\x00\x00" "alice", 9));
  EXPECT_FALSE(encrypted);

  // Protected messages both ways.
  ASSERT_EQ(auth.WrapBase64("to the server", false, 1, answer), 0);
  ASSERT_EQ(Base64Decode(answer, wrapped), 0);
  ASSERT_TRUE(server.Unwrap(wrapped, plain, encrypted)) << server.Error();
  EXPECT_EQ(plain, "to the server");
  EXPECT_TRUE(encrypted);
  // Unwrap's last argument comes out true when the message was not encrypted, so it must be the
  // opposite of what the server chose.
  for (bool encrypt : {true, false}) {
    bool noEncrypt = encrypt;
    ASSERT_EQ(auth.Unwrap(server.Wrap("to the client", encrypt), 0, plain, noEncrypt), 0) << auth.ErrorText();
    EXPECT_EQ(plain, "to the client");
    EXPECT_EQ(noEncrypt, !encrypt);
  }

  // A tampered message is refused.
  std::string tampered = server.Wrap("to the client", true);
  // Flipping one bit three bytes from the end must fail the check. Unwrap then returns
  // kErrAuthDecrypt and leaves plain empty.
  tampered[tampered.size() - 3] ^= 0x40;
  bool noEncrypt = false;
  EXPECT_EQ(auth.Unwrap(tampered, 0, plain, noEncrypt), net::kErrAuthDecrypt);
  EXPECT_EQ(auth.ErrorText().rfind("Could not decrypt message data (0x", 0), 0u) << auth.ErrorText();
  EXPECT_EQ(plain, "");
}

TEST_F(KerberosPeer, DomainPartIsTheRealm) {
  SspiAuth auth;
  // The lower-case domain still names the realm, and the acceptor reports the upper-case realm in
  // the client name.
  ASSERT_EQ(auth.Start("Kerberos", "test.corvane\\alice", kAlicePassword), 0) << auth.ErrorText();
  Acceptor server;
  ExpectAccepted(auth, server, "HTTP/localhost");
}

TEST_F(KerberosPeer, NegotiateExchangeWithPassword) {
  SspiAuth auth;
  ASSERT_EQ(auth.Start("Negotiate", "alice", kAlicePassword), 0) << auth.ErrorText();
  Acceptor server;
  ExpectAccepted(auth, server, "HTTP/localhost");

  std::string wrapped, plain;
  bool encrypted = false;
  // Wrap gives raw bytes, unlike WrapBase64 above, so the acceptor reads them without decoding.
  ASSERT_EQ(auth.Wrap("over spnego", false, 0, wrapped), 0) << auth.ErrorText();
  ASSERT_TRUE(server.Unwrap(wrapped, plain, encrypted)) << server.Error();
  EXPECT_EQ(plain, "over spnego");
  EXPECT_TRUE(encrypted);
}

TEST_F(KerberosPeer, WrongPasswordIsRefusedWithoutShowingIt) {
  const std::string prefix = "Could not acquire security credentials (0x8009030c): ";
  SspiAuth kerberos;
  // The error text must carry the fixed prefix and code, but never the password that was tried.
  EXPECT_EQ(kerberos.Start("Kerberos", "alice", "wrong-Secret9"), net::kErrAuthCredentials);
  EXPECT_EQ(kerberos.ErrorText().rfind(prefix, 0), 0u) << kerberos.ErrorText();
  EXPECT_EQ(kerberos.ErrorText().find("wrong-Secret9"), std::string::npos);

  // Negotiate fails the same way, unless another mechanism (NTLM, when
  // gss-ntlmssp is installed) takes the password instead; then it is the
  // server that refuses.
  SspiAuth negotiate;
  int rc = negotiate.Start("Negotiate", "alice", "wrong-Secret9");
  if (rc != 0) {
    EXPECT_EQ(rc, net::kErrAuthCredentials);
    EXPECT_EQ(negotiate.ErrorText().rfind(prefix, 0), 0u) << negotiate.ErrorText();
    EXPECT_EQ(negotiate.ErrorText().find("wrong-Secret9"), std::string::npos);
  } else {
    Acceptor server;
    ExchangeResult r = RunExchange(negotiate, server, "HTTP/localhost");
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.clientError.find("wrong-Secret9"), std::string::npos);
  }
}

TEST_F(KerberosPeer, UnknownServiceFailsTheFirstToken) {
  SspiAuth auth;
  ASSERT_EQ(auth.Start("Kerberos", "alice", kAlicePassword), 0) << auth.ErrorText();
  // The token starts with a value so the test shows that a failed NextToken clears it.
  // HTTP/nohost.test has no principal in the realm.
  std::string token = "stale";
  EXPECT_EQ(auth.NextToken("", "HTTP/nohost.test", token), net::kErrAuthInitContext);
  EXPECT_EQ(token, "");
  EXPECT_EQ(auth.ErrorText().rfind("Could not initialize security context (0x80090303): ", 0), 0u)
      << auth.ErrorText();
}

TEST_F(KerberosPeer, CurrentCredentialsComeFromTheCache) {
  // With the cache file gone, an empty user and password mean current credentials, and there are
  // none, so both packages fail at Start. After Kinit fills the cache, both authenticate as alice.
  unlink(realm_->CcachePath().c_str());
  for (const char* package : {"Kerberos", "Negotiate"}) {
    SspiAuth auth;
    EXPECT_EQ(auth.Start(package, "", ""), net::kErrAuthCredentials) << package;
    EXPECT_EQ(auth.ErrorText().rfind("Could not acquire security credentials (0x8009030e): ", 0), 0u)
        << auth.ErrorText();
  }
  ASSERT_TRUE(realm_->Kinit(kAlicePassword));
  for (const char* package : {"Kerberos", "Negotiate"}) {
    SspiAuth auth;
    ASSERT_EQ(auth.Start(package, "", ""), 0) << auth.ErrorText();
    Acceptor server;
    ExpectAccepted(auth, server, "HTTP/localhost");
  }
}

}  // namespace
}  // namespace crv::test
