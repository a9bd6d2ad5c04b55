// POPS log-ins that need the authentication peers: GSSAPI against dovecot
// with the MIT KDC of the authentication tests (dovecot accepts the POP3/
// principal the client asks for, from its own keytab), and NTLM against a
// scripted POP3 peer whose answers come from the gss-ntlmssp acceptor
// (dovecot as installed here does not offer NTLM).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "../../peers/auth/acceptor.h"
#include "../../peers/auth/kdc_realm.h"
#include "core/base64.h"
#include "pop_host.h"
#include "support/mail/dovecot_peer.h"
#include "support/net/scripted_line_peer.h"
#include "support/ssl/tls_peers.h"

namespace crv::test {
namespace {

// When this configuration is not readable, the NTLM test is skipped, or failed under CI.
constexpr const char* kNtlmMechConfig = "/etc/gss/mech.d/mech.ntlmssp.conf";

// Both cases log in as alice via GSSAPI, and dovecot's log must show the GSSAPI method.
TEST(PopAuthPeer, KerberosAgainstDovecot) {
  CRV_REQUIRE_PROGRAM(dovecot, "dovecot");
  CRV_REQUIRE_PROGRAM(kadmin, "kadmin.local");
  std::string error;
  KdcRealm* realm = KdcRealm::Get(error);
  ASSERT_NE(realm, nullptr) << error;
  const SslTestPki* pki = SslTestPki::Get(error);
  ASSERT_NE(pki, nullptr) << error;
  // The principal the client asks for, in a keytab of dovecot's own.
  TempDir dir;
  // Creates POP3/localhost with a random key in the test realm and exports it into a keytab in the
  // temporary directory. That keytab is passed to dovecot with the realm's krb5.conf.
  const std::string keytab = dir.File("pop.keytab");
  const std::string realmArg = std::string(" -r ") + kRealm + " -q ";
  ASSERT_EQ(std::system((kadmin + realmArg + "'addprinc -randkey POP3/localhost' >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(std::system((kadmin + realmArg + "'ktadd -k " + keytab + " POP3/localhost' >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(chmod(keytab.c_str(), 0644), 0) << "dovecot's auth process does not run as root";
  DovecotPeer peer;
  ASSERT_TRUE(peer.Start(dovecot, pki->Path("server.pem"), pki->Path("server.key"),
                         {.keytab = keytab, .krb5Config = realm->dir() + "/krb5.conf"}))
      << peer.failure();
  ASSERT_TRUE(peer.AddUser("alice", "unused-here"));
  ASSERT_TRUE(peer.Deliver("alice", "Subject: k\n\nkerberos\n"));

  struct Case {
    const char* name;
    std::string user, password;
  };
  // The credentials cache is filled once, before the loop. The first case, with empty user and
  // password, depends on it.
  ASSERT_TRUE(realm->Kinit(kAlicePassword));
  const std::vector<Case> cases = {
      {"the ticket in the credentials cache", "", ""},
      {"user and password, the user as authorization identity", std::string("alice@") + kRealm, kAlicePassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PopHost host;
    host.Point(peer.pop3Port(), 3, c.user, c.password, 6);
    ASSERT_EQ(host.Do(POPS_METHOD_CONNECT), 0) << host.LastError() << peer.Log();
    EXPECT_EQ(host.GetInt(POPS_PROP_MESSAGECOUNT), 1);
    // Each line the client sent must be the AUTH command, a masked token or STAT. Any unmasked
    // token would show up as some other line.
    for (const auto& line : host.Trace(0)) EXPECT_TRUE(line == "AUTH GSSAPI" || line == "****" || line == "STAT") << line;
    EXPECT_EQ(host.Do(POPS_METHOD_DISCONNECT), 0);
  }
  // Shows the log-ins used GSSAPI and not another mechanism dovecot offers.
  EXPECT_NE(peer.Log().find("method=GSSAPI"), std::string::npos);
}

// The scripted peer decodes each client line and feeds it to the acceptor. The acceptor's output
// goes back as a "+ " continuation until the acceptor completes; then the peer records the
// accepted name and sends +OK. A GSS error becomes an "-ERR [AUTH]" reply.
TEST(PopAuthPeer, NtlmAgainstAScriptedPeer) {
  if (access(kNtlmMechConfig, R_OK) != 0) {
    if (InCI()) FAIL() << "gss-ntlmssp is not installed";
    GTEST_SKIP() << "SKIPPED LOUDLY: gss-ntlmssp is not installed";
  }
  TempDir dir;
  // The user file, mode 0600, holds the domain, user and password the right-password pass uses.
  setenv("NTLM_USER_FILE", dir.Write("ntlm_users", "TESTDOM:alice:Passw0rd!\n", 0600).c_str(), 1);
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right password" : "wrong password");
    // A new acceptor for each pass, so the wrong-password run starts a fresh context. The copied
    // lambda shares it through the shared_ptr.
    auto acceptor = std::make_shared<Acceptor>(Acceptor::Mech::kNtlm);
    std::string acceptedAs;
    ScriptedLinePeer peer(
        [acceptor, &acceptedAs, step = 0](const std::string& line) mutable -> std::string {
          if (line == "AUTH NTLM") return "+ \r\n";
          if (line == "QUIT") return "+OK bye\r\n";
          if (line == "STAT") return "+OK 2 20\r\n";
          std::string token, out;
          if (Base64Decode(line, token) != 0) return "-ERR not base64\r\n";
          OM_uint32 major = acceptor->Step(token, out);
          if (GSS_ERROR(major)) return "-ERR [AUTH] " + acceptor->Error() + "\r\n";
          if (acceptor->Complete()) {
            acceptedAs = acceptor->ClientName();
            return "+OK logged in\r\n";
          }
          ++step;
          return "+ " + Base64Encode(out) + "\r\n";
        },
        "+OK ready\r\n");
    PopHost host;
    // The user is written as domain, backslash, user. The wrong pass differs only in the
    // password's last character.
    host.Point(peer.port(), 3, "TESTDOM\\alice", right ? "Passw0rd!" : "Passw0rd?", 2);
    if (right) {
      ASSERT_EQ(host.Do(POPS_METHOD_CONNECT), 0) << host.LastError();
      EXPECT_EQ(host.GetInt(POPS_PROP_MESSAGECOUNT), 2);
    } else {
      // 171 is the same code the dovecot tests expect for a failed log-in. The error text must
      // begin with the peer's "-ERR [AUTH]" reply.
      EXPECT_EQ(host.Do(POPS_METHOD_CONNECT), 171);
      EXPECT_EQ(host.LastError().rfind("-ERR [AUTH]", 0), 0u) << host.LastError();
    }
    // The connection is closed through the Connected property before the peer's received text is
    // read.
    host.SetInt(POPS_PROP_CONNECTED, 0);
    const std::string& received = peer.Received();
    EXPECT_EQ(received.rfind("AUTH NTLM\r\n", 0), 0u) << received;
    // The acceptor's client name is recorded only on completion, so it stays empty when the
    // password is wrong.
    EXPECT_EQ(acceptedAs, right ? "TESTDOM\\alice" : "");
    // Entry 0 is "AUTH NTLM". The next two entries are the client's two NTLM messages, and both
    // must be masked.
    std::vector<std::string> sent = host.Trace(0);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[1], "****");
    EXPECT_EQ(sent[2], "****");
  }
}

}  // namespace
}  // namespace crv::test
