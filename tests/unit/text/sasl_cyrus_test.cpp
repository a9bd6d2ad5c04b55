// Our SASL client lines against a real server implementation: the Cyrus SASL
// library's server side (in this process, users in a sasldb file of a temp
// directory). It checks what the reference vectors cannot: that a server
// accepts DIGEST-MD5 with and without an authorization identity, that its
// rspauth is the proof we expect, and that CRAM-MD5, PLAIN and LOGIN pass.
#include <gtest/gtest.h>
#include <sasl/sasl.h>

#include <cstring>
#include <string>

#include "formats/base64.h"
#include "support/peer_process.h"
#include "text/sasl.h"

namespace crv::text {
namespace {

using formats::Base64Encode;

constexpr const char* kHost = "mail.example.test";
constexpr const char* kRealm = "EXAMPLE.TEST";

std::string gSasldbPath;  // the option callback answers from here

int GetOption(void*, const char*, const char* option, const char** result, unsigned* len) {
  static const std::string kPwcheck = "auxprop", kAuxprop = "sasldb";
  const std::string* value = nullptr;
  if (std::strcmp(option, "sasldb_path") == 0) value = &gSasldbPath;
  if (std::strcmp(option, "pwcheck_method") == 0) value = &kPwcheck;
  if (std::strcmp(option, "auxprop_plugin") == 0) value = &kAuxprop;
  if (value == nullptr) return SASL_FAIL;
  *result = value->c_str();
  if (len != nullptr) *len = static_cast<unsigned>(value->size());
  return SASL_OK;
}

// Lets "alice" act for "bob" and nobody else act for anyone.
int Authorize(sasl_conn_t* conn, void*, const char* requested, unsigned rlen, const char* authenticated,
              unsigned alen, const char*, unsigned, struct propctx*) {
  std::string who(authenticated, alen), as(requested, rlen);
  if (who == as || (who.rfind("alice", 0) == 0 && as.rfind("bob", 0) == 0)) return SASL_OK;
  sasl_seterror(conn, 0, "not allowed");
  return SASL_NOAUTHZ;
}

// The callback table stores every callback as int(*)(); the library casts it
// back by the callback's id. Going through void(*)() says that on purpose.
template <typename F>
int (*AsCallback(F* f))() {
  return reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(f));
}

class CyrusServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    gSasldbPath = dir_->File("sasldb");
    static sasl_callback_t callbacks[] = {
        {SASL_CB_GETOPT, AsCallback(&GetOption), nullptr},
        {SASL_CB_PROXY_POLICY, AsCallback(&Authorize), nullptr},
        {SASL_CB_LIST_END, nullptr, nullptr},
    };
    initResult_ = sasl_server_init(callbacks, "crv-text-test");
    if (initResult_ != SASL_OK) return;
    sasl_conn_t* conn = nullptr;
    if (sasl_server_new("imap", kHost, kRealm, nullptr, nullptr, nullptr, 0, &conn) != SASL_OK) return;
    for (const char* user : {"alice", "bob"})
      setPassResult_ = sasl_setpass(conn, user, kPassword.data(), static_cast<unsigned>(kPassword.size()), nullptr, 0,
                                    SASL_SET_CREATE);
    sasl_dispose(&conn);
  }
  // The library stays initialised until the process ends: its clean-up
  // unloads the plugins and leaks what one of them still holds.
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    ASSERT_EQ(initResult_, SASL_OK) << "Cyrus SASL server did not start";
    ASSERT_EQ(setPassResult_, SASL_OK) << "could not create the sasldb users";
    ASSERT_EQ(sasl_server_new("imap", kHost, kRealm, nullptr, nullptr, nullptr, 0, &conn_), SASL_OK);
  }
  void TearDown() override { sasl_dispose(&conn_); }

  // Starts `mech`; the first challenge as base64 (empty for none).
  int Start(const char* mech, std::string& challenge) {
    const char* out = nullptr;
    unsigned len = 0;
    int rc = sasl_server_start(conn_, mech, nullptr, 0, &out, &len);
    challenge = out != nullptr ? Base64Encode(std::string_view(out, len)) : std::string();
    return rc;
  }
  // Hands the server our base64 line; its next challenge as base64.
  int Step(const std::string& line, std::string& challenge) {
    std::string raw;
    EXPECT_EQ(formats::Base64Decode(line, raw), 0);
    const char* out = nullptr;
    unsigned len = 0;
    int rc = sasl_server_step(conn_, raw.data(), static_cast<unsigned>(raw.size()), &out, &len);
    challenge = out != nullptr ? Base64Encode(std::string_view(out, len)) : std::string();
    return rc;
  }
  std::string AuthorizedUser() {
    const void* name = nullptr;
    if (sasl_getprop(conn_, SASL_USERNAME, &name) != SASL_OK || name == nullptr) return {};
    return static_cast<const char*>(name);
  }
  std::string ServerError() { return sasl_errdetail(conn_); }

  static inline test::TempDir* dir_ = nullptr;
  static inline int initResult_ = SASL_FAIL;
  static inline int setPassResult_ = SASL_FAIL;
  static inline const std::string kPassword = "s\xc3\xa9" "cret\"pw";
  sasl_conn_t* conn_ = nullptr;
};

TEST_F(CyrusServer, DigestMd5WithAndWithoutAuthorizationIdentity) {
  struct Case {
    const char* authzid;
    const char* password;
    int result;
    const char* user;  // who the session is for, as the server names it
  };
  const Case cases[] = {
      {"", kPassword.c_str(), SASL_OK, "alice@EXAMPLE.TEST"},
      {"bob", kPassword.c_str(), SASL_OK, "bob@EXAMPLE.TEST"},
      {"", "wrong", SASL_BADAUTH, ""},
  };
  for (const auto& c : cases) {
    sasl_dispose(&conn_);
    ASSERT_EQ(sasl_server_new("imap", kHost, kRealm, nullptr, nullptr, nullptr, 0, &conn_), SASL_OK);
    std::string challenge;
    ASSERT_EQ(Start("DIGEST-MD5", challenge), SASL_CONTINUE) << ServerError();
    DigestMd5Client client;
    std::string line;
    const std::string uri = std::string("imap/") + kHost;
    ASSERT_EQ(client.Respond(challenge, {"alice", c.password, c.authzid, uri}, line), 0);
    EXPECT_EQ(client.qop(), "auth") << client.challenge().qop;
    int rc = Step(line, challenge);
    if (c.result != SASL_OK) {
      EXPECT_EQ(rc, c.result) << c.authzid;
      continue;
    }
    ASSERT_EQ(rc, SASL_CONTINUE) << "authzid \"" << c.authzid << "\": " << ServerError();
    ASSERT_EQ(client.StoreFinalChallenge(challenge), 0);
    EXPECT_NE(client.finalChallenge().find("rspauth="), std::string::npos);
    EXPECT_TRUE(client.ServerProofMatches()) << client.finalChallenge();
    EXPECT_EQ(Step("", challenge), SASL_OK) << ServerError();
    EXPECT_EQ(AuthorizedUser(), c.user);
  }
}

TEST_F(CyrusServer, CramMd5PlainAndLogin) {
  std::string challenge, line;
  ASSERT_EQ(Start("CRAM-MD5", challenge), SASL_CONTINUE) << ServerError();
  ErrorState err;
  ASSERT_EQ(SaslCramMd5Line(challenge, "alice", kPassword, line, err), 0);
  EXPECT_EQ(Step(line, challenge), SASL_OK) << ServerError();
  EXPECT_EQ(AuthorizedUser(), "alice@EXAMPLE.TEST");

  sasl_dispose(&conn_);
  ASSERT_EQ(sasl_server_new("imap", kHost, kRealm, nullptr, nullptr, nullptr, 0, &conn_), SASL_OK);
  ASSERT_EQ(Start("PLAIN", challenge), SASL_CONTINUE) << ServerError();
  EXPECT_EQ(Step(SaslPlainLine("bob", "alice", kPassword), challenge), SASL_OK) << ServerError();
  EXPECT_EQ(AuthorizedUser(), "bob@EXAMPLE.TEST");

  sasl_dispose(&conn_);
  ASSERT_EQ(sasl_server_new("imap", kHost, kRealm, nullptr, nullptr, nullptr, 0, &conn_), SASL_OK);
  ASSERT_EQ(Start("LOGIN", challenge), SASL_CONTINUE) << ServerError();
  ASSERT_EQ(Step(SaslLoginLine("alice"), challenge), SASL_CONTINUE) << ServerError();
  EXPECT_EQ(Step(SaslLoginLine(kPassword), challenge), SASL_OK) << ServerError();
}

}  // namespace
}  // namespace crv::text
