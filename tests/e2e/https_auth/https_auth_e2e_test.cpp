// HTTP authentication of the HTTPS component as a host sees it, against a
// real apache: Digest checked by mod_auth_digest, Negotiate with a ticket from
// a real KDC, NTLM with the password checked by gss-ntlmssp. Over plain HTTP
// and TLS, through the C interface only.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "apache_peer.h"
#include "peers/auth/kdc_realm.h"
#include "support/http/https_host.h"
#include "support/http/scripted_http.h"
#include "support/peer_process.h"
#include "support/ssl/tls_peers.h"

namespace crv::test {
namespace {

constexpr int kDigest = 1;
constexpr int kNtlm = 4;
constexpr int kNegotiate = 5;

// One apache, one realm and one test PKI for the whole suite.
class HttpsAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* program : {"apache2", "krb5kdc", "kdb5_util", "kadmin.local", "kinit"}) {
      if (FindProgram(program).empty()) {
        missing_ = program;
        return;
      }
    }
    // The GSSAPI module and the NTLM mechanism come in packages of their own.
    for (const char* file : {"/usr/lib/apache2/modules/mod_auth_gssapi.so",
                             "/etc/gss/mech.d/mech.ntlmssp.conf"}) {
      if (::access(file, R_OK) != 0) {
        missing_ = file;
        return;
      }
    }
    std::string error;
    realm_ = KdcRealm::Get(error);
    if (realm_ == nullptr) {
      startFailure_ = "KDC: " + error;
      return;
    }
    pki_ = SslTestPki::Get(error);
    if (pki_ == nullptr) {
      startFailure_ = "PKI: " + error;
      return;
    }
    peer_ = new ApachePeer();
    if (!peer_->Start(FindProgram("apache2"), pki_->Path("server.pem"), pki_->Path("server.key"),
                      realm_->dir() + "/service.keytab", realm_->dir() + "/krb5.conf")) {
      startFailure_ = peer_->failure();
      return;
    }
    // alice's ticket, in the credentials cache KRB5CCNAME names for this process.
    if (!realm_->Kinit(kAlicePassword)) startFailure_ = "kinit alice failed";
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    if (!missing_.empty()) {
      if (InCI()) FAIL() << "required program or module not installed: " << missing_;
      GTEST_SKIP() << "SKIPPED LOUDLY: " << missing_ << " is not installed";
    }
    ASSERT_TRUE(startFailure_.empty()) << startFailure_;
    Prepare(host_);
  }

  // The challenge and its answer go over one kept connection, as they do for
  // NTLM and Negotiate by default.
  static void Prepare(HttpsHost& host) {
    host.SetInt(HTTPS_PROP_TIMEOUT, 15);
    ASSERT_EQ(host.Config("KeepAlive=true"), 0);
  }

  std::string Url(bool tls, const std::string& path) const {
    return tls ? peer_->HttpsUrl(path) : peer_->HttpUrl(path);
  }

  // The scheme first: choosing one clears the credentials.
  void UseCredentials(HttpsHost& host, int scheme, const std::string& user, const std::string& password) {
    ASSERT_EQ(host.SetInt(HTTPS_PROP_AUTHSCHEME, scheme), 0) << host.LastError();
    ASSERT_EQ(host.SetText(HTTPS_PROP_USER, user), 0) << host.LastError();
    ASSERT_EQ(host.SetText(HTTPS_PROP_PASSWORD, password), 0) << host.LastError();
  }

  // The value of a header of the last response; empty when absent.
  static std::string ResponseHeader(HttpsHost& host, const std::string& field) {
    for (intptr_t i = 0; i < host.GetInt(HTTPS_PROP_PARSEDHEADERCOUNT); ++i) {
      if (host.GetText(HTTPS_PROP_PARSEDHEADERFIELD, static_cast<int>(i)) == field)
        return host.GetText(HTTPS_PROP_PARSEDHEADERVALUE, static_cast<int>(i));
    }
    return {};
  }

  // The requests apache logged for `path` after its first `from` entries, in
  // order. apache logs a request once its response has gone, so the last
  // entry may trail the client's return: wait until `expected` entries are
  // there, then a moment more for any unexpected extra one.
  static std::vector<ApachePeer::Access> AccessesFor(const std::string& path, std::size_t from,
                                                     std::size_t expected) {
    std::vector<ApachePeer::Access> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool settled = false;
    for (;;) {
      std::vector<ApachePeer::Access> all = peer_->AccessLog();
      out.clear();
      for (std::size_t i = from; i < all.size(); ++i)
        if (all[i].request.find(" " + path + " ") != std::string::npos) out.push_back(all[i]);
      if (settled || std::chrono::steady_clock::now() > deadline) return out;
      if (out.size() >= expected) settled = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(settled ? 200 : 20));
    }
  }

  static std::vector<int> Statuses(const std::vector<ApachePeer::Access>& entries) {
    std::vector<int> s;
    for (const auto& e : entries) s.push_back(e.status);
    return s;
  }
  // Requests on different connections may be logged in either order.
  static std::vector<int> SortedStatuses(const std::vector<ApachePeer::Access>& entries) {
    std::vector<int> s = Statuses(entries);
    std::sort(s.begin(), s.end());
    return s;
  }

  static ApachePeer* peer_;
  static KdcRealm* realm_;
  static const SslTestPki* pki_;
  static std::string startFailure_;
  static std::string missing_;
  HttpsHost host_;
};

ApachePeer* HttpsAuthTest::peer_ = nullptr;
KdcRealm* HttpsAuthTest::realm_ = nullptr;
const SslTestPki* HttpsAuthTest::pki_ = nullptr;
std::string HttpsAuthTest::startFailure_;
std::string HttpsAuthTest::missing_;

TEST_F(HttpsAuthTest, DigestGetAndPostAnswerTheChallengeOnce) {
  // Without KeepAlive the answer goes on a new connection, which may be given
  // the descriptor of the one the challenge came on.
  struct Case {
    bool tls;
    bool keepAlive;
  } cases[] = {{false, true}, {true, true}, {false, false}, {true, false}};
  for (const Case& c : cases) {
    const bool tls = c.tls;
    SCOPED_TRACE(std::string(tls ? "https" : "http") + (c.keepAlive ? ", kept alive" : ", a connection per request"));
    ASSERT_EQ(host_.Config(c.keepAlive ? "KeepAlive=true" : "KeepAlive=false"), 0);
    UseCredentials(host_, kDigest, ApachePeer::kDigestUser, ApachePeer::kDigestPassword);
    std::size_t mark = peer_->AccessLog().size();
    ASSERT_EQ(host_.Call(HTTPS_METHOD_GET, Url(tls, "/digest/hello.txt")), 0) << host_.LastError();
    EXPECT_EQ(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA), ApachePeer::kHello);
    EXPECT_EQ(ResponseHeader(host_, "X-Remote-User"), "alice");
    // The first request has no nonce to answer; the second answers the 401.
    auto legs = AccessesFor("/digest/hello.txt", mark, 2);
    EXPECT_EQ(SortedStatuses(legs), (std::vector<int>{200, 401}));
    if (!c.keepAlive && legs.size() == 2) {
      EXPECT_NE(legs[0].clientPort, legs[1].clientPort) << "the answer went on the challenge's connection";
    }
    // Both statuses reached the host, the 401 first.
    auto status = host_.EventsOf(HTTPS_EVENT_STATUS);
    ASSERT_GE(status.size(), 2u);
    EXPECT_EQ(status[status.size() - 2].numbers[0], 401);
    EXPECT_EQ(status.back().numbers[0], 200);

    // A body goes with the answered request: the echo returns it whole.
    const std::string body = "name=alice&note=" + std::string(20000, 'x');
    host_.SetBytes(HTTPS_PROP_POSTDATA, body);
    host_.SetText(HTTPS_PROP_CONTENTTYPE, "application/x-www-form-urlencoded");
    host_.SetInt64(HTTPS_PROP_TRANSFERREDDATALIMIT, 0);
    mark = peer_->AccessLog().size();
    ASSERT_EQ(host_.Call(HTTPS_METHOD_POST, Url(tls, "/digest/echo")), 0) << host_.LastError();
    EXPECT_TRUE(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA) == body) << "echoed body differs";
    EXPECT_EQ(ResponseHeader(host_, "X-Remote-User"), "alice");
    EXPECT_EQ(SortedStatuses(AccessesFor("/digest/echo", mark, 2)), (std::vector<int>{200, 401}));
    host_.SetBytes(HTTPS_PROP_POSTDATA, "");
    host_.ClearEvents();
  }
}

TEST_F(HttpsAuthTest, WrongCredentialsEndAfterOneRetryWithTheProtocolError) {
  struct Case {
    const char* name;
    int scheme;
    const char* user;
    const char* password;
    const char* path;
    bool tls;
    bool keepAlive = true;  // false: the retry goes on a new connection
  } cases[] = {
      {"digest, wrong password", kDigest, ApachePeer::kDigestUser, "not-the-password", "/digest/hello.txt", false},
      {"digest, unknown user", kDigest, "mallory", ApachePeer::kDigestPassword, "/digest/hello.txt", true},
      {"digest, wrong password, a connection per request", kDigest, ApachePeer::kDigestUser, "not-the-password",
       "/digest/hello.txt", false, false},
      {"digest, unknown user over TLS, a connection per request", kDigest, "mallory", ApachePeer::kDigestPassword,
       "/digest/hello.txt", true, false},
      {"ntlm, wrong password", kNtlm, ApachePeer::kNtlmUser, "not-the-password", "/ntlm/hello.txt", false},
      {"ntlm, wrong password over TLS", kNtlm, ApachePeer::kNtlmUser, "not-the-password", "/ntlm/hello.txt", true},
      {"ntlm, unknown user", kNtlm, "TESTDOM\\mallory", ApachePeer::kNtlmPassword, "/ntlm/hello.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsHost host;
    Prepare(host);
    if (!c.keepAlive) {
      ASSERT_EQ(host.Config("KeepAlive=false"), 0);
    }
    UseCredentials(host, c.scheme, c.user, c.password);
    const std::size_t mark = peer_->AccessLog().size();
    EXPECT_EQ(host.Call(HTTPS_METHOD_GET, Url(c.tls, c.path)), 151);
    EXPECT_EQ(host.LastErrorCode(), 151);
    EXPECT_EQ(host.LastError(), "HTTP protocol error. 401 Unauthorized.");
    EXPECT_EQ(host.GetText(HTTPS_PROP_STATUSLINE), "HTTP/1.1 401 Unauthorized");
    const auto legs = AccessesFor(c.path, mark, 2);
    EXPECT_EQ(Statuses(legs), (std::vector<int>{401, 401})) << "exactly one retry";
    if (!c.keepAlive && legs.size() == 2) {
      EXPECT_NE(legs[0].clientPort, legs[1].clientPort) << "the retry went on the first request's connection";
    }
  }
}

TEST_F(HttpsAuthTest, NegotiateWithTheTicketAuthenticatesTheFirstRequest) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // No user and password: the ticket in the credentials cache is used.
    ASSERT_EQ(host_.SetInt(HTTPS_PROP_AUTHSCHEME, kNegotiate), 0);
    const std::size_t mark = peer_->AccessLog().size();
    ASSERT_EQ(host_.Call(HTTPS_METHOD_GET, Url(tls, "/negotiate/hello.txt")), 0) << host_.LastError();
    EXPECT_EQ(host_.GetBytes(HTTPS_PROP_TRANSFERREDDATA), ApachePeer::kHello);
    EXPECT_EQ(ResponseHeader(host_, "X-Remote-User"), std::string("alice@") + kRealm);
    // The token went with the first request: no 401 round.
    EXPECT_EQ(Statuses(AccessesFor("/negotiate/hello.txt", mark, 1)), (std::vector<int>{200}));
  }
}

TEST_F(HttpsAuthTest, NegotiateAsksForTheServiceOfTheUrlHostUnlessKerberosSpnNamesOne) {
  // By address the URL names no service the realm knows; "KerberosSPN" does.
  const std::string url = peer_->HttpUrl("/negotiate/hello.txt");
  const std::string byAddress = "http://127.0.0.1" + url.substr(url.find(':', 5));
  struct Case {
    const char* spn;
    int rc;
  } cases[] = {{"", 882}, {"HTTP/localhost", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("KerberosSPN=") + c.spn);
    HttpsHost host;
    Prepare(host);
    ASSERT_EQ(host.Config(std::string("KerberosSPN=") + c.spn), 0);
    ASSERT_EQ(host.SetInt(HTTPS_PROP_AUTHSCHEME, kNegotiate), 0);
    const std::size_t mark = peer_->AccessLog().size();
    EXPECT_EQ(host.Call(HTTPS_METHOD_GET, byAddress), c.rc) << host.LastError();
    if (c.rc == 0) {
      EXPECT_EQ(ResponseHeader(host, "X-Remote-User"), std::string("alice@") + kRealm);
      EXPECT_EQ(Statuses(AccessesFor("/negotiate/hello.txt", mark, 1)), (std::vector<int>{200}));
    } else {
      EXPECT_EQ(host.LastError().rfind("Could not initialize security context (0x", 0), 0u) << host.LastError();
      EXPECT_NE(host.LastError().find("HTTP/127.0.0.1@"), std::string::npos) << host.LastError();
      EXPECT_TRUE(AccessesFor("/negotiate/hello.txt", mark, 0).empty()) << "a request went out";
    }
  }
}

TEST_F(HttpsAuthTest, NegotiateWithoutATicketNeedsThePassword) {
  // A process whose credentials cache is empty: only a password gets a ticket.
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    int rc;
  } cases[] = {
      {"no credentials", "", "", 880},
      // Kerberos refuses the password; with gss-ntlmssp installed SPNEGO then
      // offers NTLM, which this location does not take: the answer to its
      // refusal fails.
      {"wrong password", "alice", "not-the-password", 881},
      {"alice's password", "alice", kAlicePassword, 0},
  };
  TempDir empty;
  const char* current = std::getenv("KRB5CCNAME");
  const std::string saved = current != nullptr ? current : "";
  setenv("KRB5CCNAME", ("FILE:" + empty.File("ccache")).c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsHost host;
    Prepare(host);
    UseCredentials(host, kNegotiate, c.user, c.password);
    const std::size_t mark = peer_->AccessLog().size();
    EXPECT_EQ(host.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/negotiate/hello.txt")), c.rc) << host.LastError();
    if (c.rc == 0) {
      EXPECT_EQ(ResponseHeader(host, "X-Remote-User"), std::string("alice@") + kRealm);
      EXPECT_EQ(Statuses(AccessesFor("/negotiate/hello.txt", mark, 1)), (std::vector<int>{200}));
    } else if (c.rc == 880) {
      EXPECT_EQ(host.LastError().rfind("Could not acquire security credentials (0x", 0), 0u) << host.LastError();
      EXPECT_TRUE(AccessesFor("/negotiate/hello.txt", mark, 0).empty()) << "a request went out";
    } else {
      EXPECT_EQ(host.LastError().rfind("Error consuming security token (0x", 0), 0u) << host.LastError();
      EXPECT_EQ(Statuses(AccessesFor("/negotiate/hello.txt", mark, 1)), (std::vector<int>{401}));
    }
  }
  setenv("KRB5CCNAME", saved.c_str(), 1);
  EXPECT_TRUE(std::string(ReadFile(empty.File("ccache"))).empty()) << "a password exchange wrote the cache";
}

TEST_F(HttpsAuthTest, NtlmLegsShareOneConnectionAndThePasswordIsChecked) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    HttpsHost host;
    Prepare(host);
    UseCredentials(host, kNtlm, ApachePeer::kNtlmUser, ApachePeer::kNtlmPassword);
    std::string keepAlive;
    host.Config("KeepAlive", &keepAlive);
    EXPECT_EQ(keepAlive, "True") << "NTLM keeps the connection for its second leg";

    const std::size_t mark = peer_->AccessLog().size();
    ASSERT_EQ(host.Call(HTTPS_METHOD_GET, Url(tls, "/ntlm/hello.txt")), 0) << host.LastError();
    EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA), ApachePeer::kHello);
    EXPECT_EQ(ResponseHeader(host, "X-Remote-User"), ApachePeer::kNtlmUser);
    auto legs = AccessesFor("/ntlm/hello.txt", mark, 2);
    ASSERT_EQ(Statuses(legs), (std::vector<int>{401, 200}));
    EXPECT_EQ(legs[0].clientPort, legs[1].clientPort) << "the two legs came over different connections";
  }
}

// apache binds an NTLM-authenticated connection to its user and refuses a
// second exchange on it: the next request on that connection goes without
// one, and a new connection runs the exchange again.
TEST_F(HttpsAuthTest, NtlmRequestAfterAnAuthenticatedOneOnItsConnectionNeedsNoNewExchange) {
  struct Case {
    const char* name;
    bool tls;
    bool newConnection;             // the host closes the connection between the requests
    std::vector<int> postStatuses;  // as apache logged the POST's requests
  } cases[] = {
      {"same connection", false, false, {200}},
      {"same connection over TLS", true, false, {200}},
      {"new connection", false, true, {401, 200}},
      {"new connection over TLS", true, true, {401, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsHost host;
    Prepare(host);
    UseCredentials(host, kNtlm, ApachePeer::kNtlmUser, ApachePeer::kNtlmPassword);
    std::size_t mark = peer_->AccessLog().size();
    ASSERT_EQ(host.Call(HTTPS_METHOD_GET, Url(c.tls, "/ntlm/hello.txt")), 0) << host.LastError();
    const auto get = AccessesFor("/ntlm/hello.txt", mark, 2);
    ASSERT_EQ(Statuses(get), (std::vector<int>{401, 200}));
    if (c.newConnection) {
      ASSERT_EQ(host.SetInt(HTTPS_PROP_CONNECTED, 0), 0);
    }

    // A body larger than one piece; on a new connection it waits for the leg
    // that carries the answer.
    const std::string body(50000, 'n');
    host.SetBytes(HTTPS_PROP_POSTDATA, body);
    host.SetInt64(HTTPS_PROP_TRANSFERREDDATALIMIT, 0);
    mark = peer_->AccessLog().size();
    ASSERT_EQ(host.Call(HTTPS_METHOD_POST, Url(c.tls, "/ntlm/echo")), 0) << host.LastError();
    EXPECT_TRUE(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA) == body) << "echoed body differs";
    EXPECT_EQ(ResponseHeader(host, "X-Remote-User"), ApachePeer::kNtlmUser);
    const auto post = AccessesFor("/ntlm/echo", mark, c.postStatuses.size());
    ASSERT_EQ(Statuses(post), c.postStatuses);
    EXPECT_EQ(post.front().clientPort, post.back().clientPort);
    if (c.newConnection) {
      EXPECT_NE(post.front().clientPort, get.back().clientPort);
    } else {
      EXPECT_EQ(post.front().clientPort, get.back().clientPort) << "the POST did not reuse the GET's connection";
    }
  }
}

// The connection apache bound to alice stays hers: when the host changes the
// credentials, the next request authenticates them on a new connection
// instead of going as alice on the old one.
TEST_F(HttpsAuthTest, NtlmNewCredentialsAreNotCarriedByTheOldUsersConnection) {
  struct Case {
    const char* name;
    const char* user;  // empty: only the password changes
    const char* password;
    int rc;
    const char* remoteUser;  // when rc is 0
  } cases[] = {
      {"another user", ApachePeer::kNtlmUser2, ApachePeer::kNtlmPassword2, 0, ApachePeer::kNtlmUser2},
      {"a wrong password", "", "not-the-password", 151, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsHost host;
    Prepare(host);
    UseCredentials(host, kNtlm, ApachePeer::kNtlmUser, ApachePeer::kNtlmPassword);
    std::size_t mark = peer_->AccessLog().size();
    ASSERT_EQ(host.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/ntlm/hello.txt")), 0) << host.LastError();
    EXPECT_EQ(ResponseHeader(host, "X-Remote-User"), ApachePeer::kNtlmUser);
    const auto first = AccessesFor("/ntlm/hello.txt", mark, 2);
    ASSERT_EQ(Statuses(first), (std::vector<int>{401, 200}));

    if (*c.user != '\0') {
      ASSERT_EQ(host.SetText(HTTPS_PROP_USER, c.user), 0) << host.LastError();
    }
    ASSERT_EQ(host.SetText(HTTPS_PROP_PASSWORD, c.password), 0) << host.LastError();
    mark = peer_->AccessLog().size();
    EXPECT_EQ(host.Call(HTTPS_METHOD_GET, peer_->HttpUrl("/ntlm/hello.txt")), c.rc) << host.LastError();
    if (c.rc == 0) {
      EXPECT_EQ(ResponseHeader(host, "X-Remote-User"), c.remoteUser);
    }
    const auto second = AccessesFor("/ntlm/hello.txt", mark, 2);
    ASSERT_EQ(Statuses(second), (std::vector<int>{401, static_cast<int>(c.rc == 0 ? 200 : 401)}));
    EXPECT_NE(second.front().clientPort, first.back().clientPort) << "the old user's connection carried the request";
    EXPECT_EQ(second.front().clientPort, second.back().clientPort);
  }
}

// The value of the Authorization field of a request head; empty when absent.
std::string AuthorizationOf(const std::string& request) {
  const std::string field = "\r\nAuthorization: ";
  const std::size_t at = request.find(field);
  if (at == std::string::npos) return {};
  const std::size_t from = at + field.size();
  return request.substr(from, request.find("\r\n", from) - from);
}

std::string BodyOf(const std::string& request) {
  const std::size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

// A server that asks again on a connection it had authenticated (apache does
// not): the request that went without an exchange is answered 401, and the
// exchange then runs from its first leg on the same connection, the body
// waiting for the last leg as it does on a new connection.
TEST(HttpsAuthScripted, NtlmServerThatAsksAgainGetsAWholeNewExchange) {
  // A challenge message: NTLM, Unicode, extended session security, no target
  // information, server challenge 01..08.
  const std::string challenge =
      "WWW-Authenticate: NTLM TlRMTVNTUAACAAAAAAAAADAAAAABAggAAQIDBAUGBwgAAAAAAAAAAAAAAAAwAAAA\r\n";
  const std::string bare = "WWW-Authenticate: NTLM\r\n";
  const std::string replies[] = {
      "HTTP/1.1 401 Unauthorized\r\n" + challenge + "Content-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
      "HTTP/1.1 401 Unauthorized\r\n" + bare + "Content-Length: 0\r\n\r\n",
      "HTTP/1.1 401 Unauthorized\r\n" + challenge + "Content-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond",
  };
  std::vector<std::string> requests;
  OneShotServer server([&](int fd) {
    for (const std::string& reply : replies) {
      requests.push_back(ReadRequest(fd));
      if (requests.back().empty() || !WriteAll(fd, reply)) return;
    }
  });
  HttpsHost host;
  host.SetInt(HTTPS_PROP_TIMEOUT, 15);
  ASSERT_EQ(host.SetInt(HTTPS_PROP_AUTHSCHEME, kNtlm), 0);
  ASSERT_EQ(host.SetText(HTTPS_PROP_USER, "DOM\\alice"), 0);
  ASSERT_EQ(host.SetText(HTTPS_PROP_PASSWORD, "secret"), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(host.Call(HTTPS_METHOD_GET, base + "/first"), 0) << host.LastError();
  EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "first");
  host.SetBytes(HTTPS_PROP_POSTDATA, "the body");
  ASSERT_EQ(host.Call(HTTPS_METHOD_POST, base + "/second"), 0) << host.LastError();
  EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "second");
  server.Join();

  // All five on the one connection the server accepted.
  ASSERT_EQ(requests.size(), 5u);
  struct Leg {
    const char* authorization;  // the start of the value; empty: no field
    const char* body;
  } legs[] = {
      {"NTLM TlRMTVNTUAABAAAA", ""},          // negotiate
      {"NTLM TlRMTVNTUAADAAAA", ""},          // authenticate
      {"", "the body"},                       // no new exchange on the bound connection
      {"NTLM TlRMTVNTUAABAAAA", ""},          // asked again: negotiate, the body held back
      {"NTLM TlRMTVNTUAADAAAA", "the body"},  // authenticate with the body
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1) + ":\n" + requests[i]);
    const std::string value = AuthorizationOf(requests[i]);
    if (*legs[i].authorization == '\0') {
      EXPECT_EQ(value, "");
    } else {
      EXPECT_EQ(value.rfind(legs[i].authorization, 0), 0u) << value;
    }
    EXPECT_EQ(BodyOf(requests[i]), legs[i].body);
  }
}

// crv, the command-line host, with each scheme.
TEST_F(HttpsAuthTest, CommandLineGetWithEachScheme) {
  struct Case {
    const char* scheme;
    std::string credentials;  // empty: no --user
    const char* path;
    int exitCode;
  } cases[] = {
      {"digest", std::string(ApachePeer::kDigestUser) + ":" + ApachePeer::kDigestPassword, "/digest/hello.txt", 0},
      {"ntlm", std::string(ApachePeer::kNtlmUser) + ":" + ApachePeer::kNtlmPassword, "/ntlm/hello.txt", 0},
      {"negotiate", "", "/negotiate/hello.txt", 0},
      {"digest", std::string(ApachePeer::kDigestUser) + ":wrong", "/digest/hello.txt", 1},
  };
  TempDir out;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " " + c.credentials);
    std::string command = std::string(CRV_TOOL) + " get '" + peer_->HttpsUrl(c.path) + "' --auth " + c.scheme;
    if (!c.credentials.empty()) command += " --user '" + c.credentials + "'";
    command += " >" + out.File("stdout") + " 2>" + out.File("stderr");
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << ReadFile(out.File("stderr"));
    if (c.exitCode == 0) {
      EXPECT_EQ(ReadFile(out.File("stdout")), ApachePeer::kHello);
    } else {
      EXPECT_NE(ReadFile(out.File("stderr")).find("HTTP protocol error. 401 Unauthorized."), std::string::npos)
          << ReadFile(out.File("stderr"));
    }
  }
}

}  // namespace
}  // namespace crv::test
