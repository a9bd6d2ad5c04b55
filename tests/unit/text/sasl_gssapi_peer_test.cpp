// The SASL GSSAPI steps against a real server: the Cyrus SASL library's
// GSSAPI server (in this process, with the service keytab) and a MIT KDC
// started by the test. The whole exchange runs as a mail server sees it:
// our Kerberos token, the server's security-layer offer (some servers send an
// empty challenge before it, answered with an empty line), our answer with
// the authorization identity.
#include <gtest/gtest.h>
#include <sasl/sasl.h>

#include <string>

#include "formats/base64.h"
#include "net/auth/sspi_auth.h"
#include "support/peer_process.h"
#include "text/sasl.h"
#include "peers/auth/kdc_realm.h"

namespace crv::text {
namespace {

using formats::Base64Decode;
using formats::Base64Encode;

// The callback table stores every callback as int(*)(); the library casts it
// back by the callback's id. Going through void(*)() says that on purpose.
template <typename F>
int (*AsCallback(F* f))() {
  return reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(f));
}

int AllowSelf(sasl_conn_t* conn, void*, const char* requested, unsigned rlen, const char* authenticated,
              unsigned alen, const char*, unsigned, struct propctx*) {
  std::string who(authenticated, alen), as(requested, rlen);
  if (who == as || who.rfind(as + "@", 0) == 0) return SASL_OK;
  sasl_seterror(conn, 0, "not allowed");
  return SASL_NOAUTHZ;
}

class GssapiPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    CRV_REQUIRE_PROGRAM(kdc, "krb5kdc");
    CRV_REQUIRE_PROGRAM(util, "kdb5_util");
    CRV_REQUIRE_PROGRAM(admin, "kadmin.local");
    std::string error;
    ASSERT_NE(test::KdcRealm::Get(error), nullptr) << error;
    static sasl_callback_t callbacks[] = {
        {SASL_CB_PROXY_POLICY, AsCallback(&AllowSelf), nullptr},
        {SASL_CB_LIST_END, nullptr, nullptr},
    };
    static const int init = sasl_server_init(callbacks, "crv-text-gssapi-test");
    ASSERT_EQ(init, SASL_OK);
    ASSERT_EQ(sasl_server_new("SMTP", "localhost", nullptr, nullptr, nullptr, nullptr, 0, &conn_), SASL_OK);
  }
  void TearDown() override { sasl_dispose(&conn_); }

  // Hands the server our base64 line (starting the mechanism first when
  // `start`); its next challenge as base64.
  int ToServer(const std::string& line, bool start, std::string& challenge) {
    std::string raw;
    EXPECT_EQ(Base64Decode(line, raw), 0);
    const char* out = nullptr;
    unsigned len = 0;
    int rc = start ? sasl_server_start(conn_, "GSSAPI", raw.data(), static_cast<unsigned>(raw.size()), &out, &len)
                   : sasl_server_step(conn_, raw.data(), static_cast<unsigned>(raw.size()), &out, &len);
    challenge = out != nullptr ? Base64Encode(std::string_view(out, len)) : std::string();
    return rc;
  }
  std::string ServerError() { return sasl_errdetail(conn_); }

  sasl_conn_t* conn_ = nullptr;
};

TEST_F(GssapiPeer, FullExchangeThroughTheSecurityLayer) {
  net::SspiAuth auth;
  SaslGssapi gssapi(auth);
  std::string token, challenge, line;
  ASSERT_EQ(gssapi.First("alice", test::kAlicePassword, SaslGssapi::Target("", "SMTP", "localhost"), token), 0)
      << gssapi.ErrorText();

  // Servers differ in whether an empty challenge comes before the offer;
  // either way the exchange ends within the empty round and the layer round.
  int rc = ToServer(token, true, challenge);
  int rounds = 0;
  while (rc == SASL_CONTINUE && rounds < 3) {
    ++rounds;
    ASSERT_EQ(gssapi.Answer(challenge, "alice", line), 0) << gssapi.ErrorText();
    EXPECT_EQ(line.empty(), challenge.empty()) << "only an empty challenge gets an empty answer";
    rc = ToServer(line, false, challenge);
  }
  ASSERT_EQ(rc, SASL_OK) << ServerError();
  EXPECT_LE(rounds, 2);

  const void* user = nullptr;
  ASSERT_EQ(sasl_getprop(conn_, SASL_USERNAME, &user), SASL_OK);
  EXPECT_EQ(std::string(static_cast<const char*>(user)).rfind("alice", 0), 0u) << static_cast<const char*>(user);
}

TEST_F(GssapiPeer, TamperedLayerOfferIsRefused) {
  net::SspiAuth auth;
  SaslGssapi gssapi(auth);
  std::string token, challenge, line;
  ASSERT_EQ(gssapi.First("alice", test::kAlicePassword, "SMTP/localhost", token), 0) << gssapi.ErrorText();
  ASSERT_EQ(ToServer(token, true, challenge), SASL_CONTINUE) << ServerError();
  if (challenge.empty()) {
    ASSERT_EQ(gssapi.Answer(challenge, "alice", line), 0);
    ASSERT_EQ(ToServer(line, false, challenge), SASL_CONTINUE) << ServerError();
  }
  std::string offer;
  ASSERT_EQ(Base64Decode(challenge, offer), 0);
  ASSERT_FALSE(offer.empty());
  offer.back() = static_cast<char>(offer.back() ^ 0x01);
  EXPECT_EQ(gssapi.Answer(Base64Encode(offer), "alice", line), net::kErrAuthDecrypt);
  EXPECT_EQ(line, "");
}

TEST_F(GssapiPeer, UnknownServicePrincipalFailsOnOurSide) {
  net::SspiAuth auth;
  SaslGssapi gssapi(auth);
  std::string token;
  EXPECT_EQ(gssapi.First("alice", test::kAlicePassword, SaslGssapi::Target("", "IMAP4", "localhost"), token),
            net::kErrAuthInitContext);
  EXPECT_EQ(token, "");
  EXPECT_NE(gssapi.ErrorText().find("Could not initialize security context"), std::string::npos)
      << gssapi.ErrorText();
}

}  // namespace
}  // namespace crv::text
