// SMTPS with AuthMethod 6 (Kerberos, AUTH GSSAPI) against a scripted SMTP
// server whose GSSAPI acceptor checks the token with the service keytab of a
// MIT KDC started by the test, then the security-layer answer.
#include <gtest/gtest.h>

#include "peers/auth/kdc_realm.h"
#include "smtp_auth_server.h"
#include "support/mail/smtp_host.h"

namespace crv::test {
namespace {

// Each test first requires the krb5kdc, kdb5_util and kadmin.local programs, then asks
// KdcRealm::Get for the realm and fails with the error text Get filled in when it returns null.
class SmtpKerberos : public ::testing::Test {
 protected:
  void SetUp() override {
    CRV_REQUIRE_PROGRAM(kdc, "krb5kdc");
    CRV_REQUIRE_PROGRAM(util, "kdb5_util");
    CRV_REQUIRE_PROGRAM(admin, "kadmin.local");
    std::string error;
    ASSERT_NE(KdcRealm::Get(error), nullptr) << error;
  }
};

// Puts every setting one send needs on the host. The file's header ties AuthMethod 6 to AUTH
// GSSAPI. The user and password are passed through unchanged, so an empty pair reaches the
// component as empty properties.
void Prepare(SmtpHost& host, int port, const std::string& user, const std::string& password) {
  host.SetText(SMTPS_PROP_SERVERHOST, "localhost");  // the service principal is SMTP/localhost
  host.SetInt(SMTPS_PROP_SERVERPORT, port);
  host.SetInt(SMTPS_PROP_SSLSTARTMODE, 3);
  host.SetInt(SMTPS_PROP_TIMEOUT, 10);
  host.SetInt(SMTPS_PROP_AUTHMETHOD, 6);
  host.SetText(SMTPS_PROP_USER, user);
  host.SetText(SMTPS_PROP_PASSWORD, password);
  host.SetText(SMTPS_PROP_FROM, "alice@example.test");
  host.SetText(SMTPS_PROP_TOLIST, "bob@example.test");
  host.SetText(SMTPS_PROP_MESSAGETEXT, "by Kerberos\r\n");
}

// The client principal must come back with the realm appended, while the authorization identity is
// the bare user name. The AUTH line must carry a token after its trailing space, and the body must
// end with the dot terminator.
TEST_F(SmtpKerberos, AuthGssapiWithAPasswordAndTheSecurityLayer) {
  SmtpAuthServer server(Acceptor::Mech::kDefault);
  SmtpHost host;
  Prepare(host, server.port(), "alice", kAlicePassword);
  ASSERT_EQ(host.Do(SMTPS_METHOD_SEND), 0) << host.LastError() << " / server: " << server.failure();
  EXPECT_TRUE(server.authenticated());
  EXPECT_EQ(server.clientName(), std::string("alice@") + kRealm);
  EXPECT_EQ(server.authorizationIdentity(), "alice");
  const std::string& got = server.Received();
  EXPECT_NE(got.find("AUTH GSSAPI "), std::string::npos);
  EXPECT_NE(got.find("MAIL FROM:<alice@example.test>\r\n"), std::string::npos);
  EXPECT_NE(got.find("\r\nby Kerberos\r\n.\r\n"), std::string::npos);
  // Trace(0) holds the lines the client sent. At least one of them must be exactly the masked AUTH
  // line, and no line may contain the password.
  bool masked = false;
  for (const auto& line : host.Trace(0)) {
    masked = masked || line == "AUTH GSSAPI ****";
    EXPECT_EQ(line.find(kAlicePassword), std::string::npos);
  }
  EXPECT_TRUE(masked) << "the token line is traced masked";
}

// Has two phases: a ticket put in the cache by Kinit and used with an empty user, then a wrong
// password that must be refused.
TEST_F(SmtpKerberos, CurrentCredentialsFromTheCacheAndAWrongPassword) {
  const KdcRealm* realm = nullptr;
  std::string error;
  realm = KdcRealm::Get(error);
  ASSERT_TRUE(realm->Kinit(kAlicePassword));
  {
    SmtpAuthServer server(Acceptor::Mech::kDefault);
    SmtpHost host;
    Prepare(host, server.port(), "", "");  // no user: the ticket in the cache
    ASSERT_EQ(host.Do(SMTPS_METHOD_SEND), 0) << host.LastError() << " / server: " << server.failure();
    EXPECT_EQ(server.clientName(), std::string("alice@") + kRealm);
  }
  SmtpAuthServer server(Acceptor::Mech::kDefault);
  SmtpHost host;
  Prepare(host, server.port(), "alice", "wrong-Secret9");
  EXPECT_NE(host.Do(SMTPS_METHOD_SEND), 0);
  // The failure text must not echo the rejected password.
  EXPECT_EQ(host.LastError().find("wrong-Secret9"), std::string::npos) << host.LastError();
  // The connection is dropped before the server's state is read.
  host.SetInt(SMTPS_PROP_CONNECTED, 0);
  EXPECT_FALSE(server.authenticated());
  // No MAIL command means nothing was sent after the refused log-in.
  EXPECT_EQ(server.Received().find("MAIL"), std::string::npos);
}

}  // namespace
}  // namespace crv::test
