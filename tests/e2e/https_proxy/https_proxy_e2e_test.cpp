// The HTTPS component through real proxies (tinyproxy and squid) in front of
// nginx: absolute-form requests for http URLs, CONNECT tunnels for https URLs
// with the origin's certificate checked end to end, Basic and NTLM proxy
// credentials that reach only the proxy, kept-alive proxy connections, the
// proxy taken from the environment, and `crv get --proxy`.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "origin_peer.h"
#include "peers/proxies/proxy_peers.h"
#include "support/http/https_host.h"
#include "support/http/peer_suite.h"
#include "support/peer_process.h"
#include "support/ssl/tls_peers.h"

namespace crv::test {
namespace {

// The value of "name=" in the origin's /headers answer (one field a line).
std::string Field(const std::string& body, const std::string& name) {
  const std::string key = name + "=";
  for (std::size_t pos = 0; pos < body.size();) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    if (body.compare(pos, key.size(), key) == 0) return body.substr(pos + key.size(), end - pos - key.size());
    pos = end + 1;
  }
  return "<missing " + name + ">";
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

// The proxy credentials never show up at the origin: every request line in
// its log has no Proxy-Authorization ("-" is nginx's empty value).
void ExpectNoProxyCredentialsAtOrigin(const std::string& accessLog) {
  EXPECT_FALSE(accessLog.empty());
  EXPECT_EQ(Count(accessLog, "pa=\"-\""), Count(accessLog, "\n")) << accessLog;
  EXPECT_FALSE(Contains(accessLog, "Basic ")) << accessLog;
  EXPECT_FALSE(Contains(accessLog, "NTLM ")) << accessLog;
}

// Polls `check` for up to five seconds: log lines are written when a server
// is done with a request, a moment after the client has the answer.
bool Eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 250; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return check();
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What a test needs to know of one running proxy.
struct ProxyUnderTest {
  const char* name;
  int port;
  const char* viaName;  // the name it puts in Via
  const ProxyPeer* peer;
  const char* log;      // the log that names each request it got
};

// One nginx origin and the proxies, started once for the suite; each test
// makes its own component objects.
class HttpsProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startFailure_ = StartNginxPeer(origin_, pki_); }
  static void TearDownTestSuite() {
    for (auto* slot : {&squidMain_, &squidNtlm_, &squidTls_, &tinyOpen_, &tinyBasic_}) {
      delete *slot;
      *slot = nullptr;
    }
    delete origin_;
    origin_ = nullptr;
  }
  void SetUp() override {
    CRV_REQUIRE_PROGRAM(nginx, "nginx");
    CRV_REQUIRE_PROGRAM(squid, "squid");
    CRV_REQUIRE_PROGRAM(tinyproxy, "tinyproxy");
    CRV_REQUIRE_PROGRAM(htpasswd, "htpasswd");
    ASSERT_TRUE(startFailure_.empty()) << startFailure_;
    ASSERT_NE(origin_, nullptr);
  }

  // Each proxy starts when a test first asks for it and runs until the suite
  // ends, so a test run on its own starts (and stops) only what it uses. A
  // proxy that did not start fails the test that asked for it.
  template <typename Peer, typename Start>
  static Peer& Started(ProxyPeer*& slot, Start start) {
    if (slot == nullptr) {
      auto* peer = new Peer();
      slot = peer;
      if (!start(*peer)) peer->startFailed = true;
    }
    auto& peer = static_cast<Peer&>(*slot);
    if (peer.startFailed) ADD_FAILURE() << "the proxy did not start: " << peer.failure();
    return peer;
  }
  struct TestSquid : Squid {
    bool startFailed = false;
  };
  struct TestTinyproxy : Tinyproxy {
    bool startFailed = false;
  };
  static TestSquid& MainSquid() {
    return Started<TestSquid>(squidMain_, [](TestSquid& p) { return p.StartOpenAndBasic(); });
  }
  static TestSquid& NtlmSquid() {
    return Started<TestSquid>(squidNtlm_, [](TestSquid& p) { return p.StartNtlm(); });
  }
  static TestSquid& TlsSquid() {
    return Started<TestSquid>(squidTls_, [](TestSquid& p) {
      return p.StartTls(pki_->Path("server.pem"), pki_->Path("server.key"), pki_->Path("ca.pem"));
    });
  }

  static ProxyUnderTest TinyOpen() {
    auto& tiny = Started<TestTinyproxy>(tinyOpen_, [](TestTinyproxy& p) { return p.Start(false); });
    return {"tinyproxy", tiny.port(), "tinyproxy-test", &tiny, kTinyLog};
  }
  static ProxyUnderTest TinyBasic() {
    auto& tiny = Started<TestTinyproxy>(tinyBasic_, [](TestTinyproxy& p) { return p.Start(true); });
    return {"tinyproxy Basic", tiny.port(), "tinyproxy-test", &tiny, kTinyLog};
  }
  static ProxyUnderTest SquidOpen() {
    return {"squid", MainSquid().openPort(), "squid-test", &MainSquid(), "squid-main/access.log"};
  }
  static ProxyUnderTest SquidBasic() {
    return {"squid Basic", MainSquid().basicPort(), "squid-test", &MainSquid(), "squid-main/access.log"};
  }
  static ProxyUnderTest SquidNtlm() {
    return {"squid NTLM", NtlmSquid().ntlmPort(), "squid-test", &NtlmSquid(), "squid-ntlm/access.log"};
  }
  static ProxyUnderTest SquidTls() {
    return {"squid TLS", TlsSquid().tlsPort(), "squid-test", &TlsSquid(), "squid-tls/access.log"};
  }
  static ProxyUnderTest SquidTlsPlain() {
    return {"squid", TlsSquid().tlsPlainPort(), "squid-test", &TlsSquid(), "squid-tls/access.log"};
  }

  // A fresh object that sends through `proxy` with `proxySsl`.
  static std::unique_ptr<HttpsHost> Through(const ProxyUnderTest& proxy, int proxySsl) {
    auto host = std::make_unique<HttpsHost>();
    host->SetInt(HTTPS_PROP_TIMEOUT, 20);
    host->SetText(HTTPS_PROP_PROXYSERVER, "127.0.0.1");
    host->SetInt(HTTPS_PROP_PROXYPORT, proxy.port);
    host->SetInt(HTTPS_PROP_PROXYSSL, proxySsl);
    return host;
  }

  static std::string ProxyLog(const ProxyUnderTest& proxy) { return proxy.peer->ReadLog(proxy.log); }
  // The proxies write a request's log line when they are done with it, which
  // may be a moment after the client has its answer. `from` skips what the
  // log held before.
  static bool ProxyLogShows(const ProxyUnderTest& proxy, const std::string& text, size_t from = 0) {
    return Eventually([&] {
      const std::string log = ProxyLog(proxy);
      return log.size() > from && Contains(log.substr(from), text);
    });
  }

  static constexpr const char* kTinyLog = "tinyproxy/tinyproxy.log";
  static OriginPeer* origin_;
  static ProxyPeer* squidMain_;
  static ProxyPeer* squidNtlm_;
  static ProxyPeer* squidTls_;
  static ProxyPeer* tinyOpen_;
  static ProxyPeer* tinyBasic_;
  static const SslTestPki* pki_;
  static std::string startFailure_;
};

OriginPeer* HttpsProxyTest::origin_ = nullptr;
ProxyPeer* HttpsProxyTest::squidMain_ = nullptr;
ProxyPeer* HttpsProxyTest::squidNtlm_ = nullptr;
ProxyPeer* HttpsProxyTest::squidTls_ = nullptr;
ProxyPeer* HttpsProxyTest::tinyOpen_ = nullptr;
ProxyPeer* HttpsProxyTest::tinyBasic_ = nullptr;
const SslTestPki* HttpsProxyTest::pki_ = nullptr;
std::string HttpsProxyTest::startFailure_;

TEST_F(HttpsProxyTest, HttpUrlGoesToTheProxyInAbsoluteFormAndTheProxyCarriesIt) {
  for (const ProxyUnderTest& proxy : {TinyOpen(), SquidOpen()}) {
    SCOPED_TRACE(proxy.name);
    auto host = Through(proxy, 0);
    const std::string url = origin_->HttpUrl("/headers?via=" + std::string(proxy.viaName));
    ASSERT_EQ(host->Call(HTTPS_METHOD_GET, url), 0) << host->LastError() << "\n" << proxy.peer->Logs();
    const std::string body = host->GetBytes(HTTPS_PROP_TRANSFERREDDATA);
    // The proxy opened the origin connection from its own address and
    // rewrote the target into origin form.
    EXPECT_EQ(Field(body, "remote"), kProxyAddress) << body;
    EXPECT_EQ(Field(body, "request"), "GET /headers?via=" + std::string(proxy.viaName) + " HTTP/1.1") << body;
    EXPECT_EQ(Field(body, "host"), "localhost:" + std::to_string(origin_->httpPort())) << body;
    EXPECT_TRUE(Contains(Field(body, "via"), proxy.viaName)) << body;
    // What the proxy received was the absolute form of the URL (squid logs
    // it without the query).
    EXPECT_TRUE(ProxyLogShows(proxy, "GET " + origin_->HttpUrl("/headers"))) << ProxyLog(proxy);
    // The answer passed the proxy on its way back.
    bool viaInAnswer = false;
    for (int i = 0; i < host->GetInt(HTTPS_PROP_PARSEDHEADERCOUNT); ++i) {
      if (host->GetText(HTTPS_PROP_PARSEDHEADERFIELD, i) == "Via") {
        viaInAnswer = Contains(host->GetText(HTTPS_PROP_PARSEDHEADERVALUE, i), proxy.viaName);
      }
    }
    EXPECT_TRUE(viaInAnswer) << host->GetText(HTTPS_PROP_TRANSFERREDHEADERS);
  }
}

TEST_F(HttpsProxyTest, HttpsUrlGoesThroughATunnelWithTheOriginCertificateChecked) {
  struct Mode {
    int proxySsl;
    bool tls;  // an https URL
  } modes[] = {{0, true}, {3, true}, {3, false}};
  for (const ProxyUnderTest& proxy : {TinyOpen(), SquidOpen()}) {
    for (const Mode& mode : modes) {
      SCOPED_TRACE(std::string(proxy.name) + " ProxySSL " + std::to_string(mode.proxySsl) +
                   (mode.tls ? " https" : " http"));
      auto host = Through(proxy, mode.proxySsl);
      const std::string path = "/headers?tunnel=" + std::to_string(mode.proxySsl);
      const std::string url = mode.tls ? origin_->HttpsUrl(path) : origin_->HttpUrl(path);
      ASSERT_EQ(host->Call(HTTPS_METHOD_GET, url), 0) << host->LastError() << "\n" << proxy.peer->Logs();
      // With TLS the certificate was the origin's, and it passed the chain check.
      auto offered = host->EventsOf(HTTPS_EVENT_SSLSERVERAUTHENTICATION);
      ASSERT_EQ(offered.size(), mode.tls ? 1u : 0u);
      if (mode.tls) {
        EXPECT_EQ(offered[0].texts[3], "OK");
        EXPECT_TRUE(Contains(offered[0].texts[1], "localhost")) << offered[0].texts[1];
      }
      const std::string body = host->GetBytes(HTTPS_PROP_TRANSFERREDDATA);
      EXPECT_EQ(Field(body, "remote"), kProxyAddress) << body;
      // Inside the tunnel the proxy saw records only: the request is the
      // client's own, with no Via added.
      EXPECT_EQ(Field(body, "request"), "GET " + path + " HTTP/1.1") << body;
      EXPECT_EQ(Field(body, "via"), "") << body;
      const int port = mode.tls ? origin_->httpsPort() : origin_->httpPort();
      EXPECT_TRUE(ProxyLogShows(proxy, "CONNECT localhost:" + std::to_string(port))) << ProxyLog(proxy);
    }
  }
}

TEST_F(HttpsProxyTest, ProxySslAlwaysSpeaksTlsToTheProxyAndNeverKeepsItPlain) {
  // squid's TLS port and its plain port; squid itself reaches https origins.
  const ProxyUnderTest tlsPort = SquidTls();
  const ProxyUnderTest plainPort = SquidTlsPlain();
  struct Case {
    ProxyUnderTest proxy;
    int proxySsl;
    bool tls;  // an https URL
  };
  const std::vector<Case> cases = {{tlsPort, 1, false}, {tlsPort, 1, true}, {plainPort, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proxy.name) + " ProxySSL " + std::to_string(c.proxySsl) + (c.tls ? " https" : " http"));
    auto host = Through(c.proxy, c.proxySsl);
    const std::string path = "/headers?mode=" + std::to_string(c.proxySsl);
    const std::string url = c.tls ? origin_->HttpsUrl(path) : origin_->HttpUrl(path);
    ASSERT_EQ(host->Call(HTTPS_METHOD_GET, url), 0) << host->LastError() << "\n" << c.proxy.peer->Logs();
    // Only the proxy's own certificate is offered, and only on its TLS port.
    auto offered = host->EventsOf(HTTPS_EVENT_SSLSERVERAUTHENTICATION);
    ASSERT_EQ(offered.size(), c.proxySsl == 1 ? 1u : 0u);
    if (c.proxySsl == 1) {
      EXPECT_EQ(offered[0].texts[3], "OK");
    }
    // The proxy got the absolute URL with its scheme, and made the request itself.
    const std::string base = c.tls ? origin_->HttpsUrl("/headers") : origin_->HttpUrl("/headers");
    EXPECT_TRUE(ProxyLogShows(c.proxy, "GET " + base)) << ProxyLog(c.proxy);
    const std::string body = host->GetBytes(HTTPS_PROP_TRANSFERREDDATA);
    EXPECT_EQ(Field(body, "request"), "GET " + path + " HTTP/1.1") << body;
    EXPECT_TRUE(Contains(Field(body, "via"), "squid-test")) << body;
  }
}

TEST_F(HttpsProxyTest, UntrustedOriginCertificateIsRefusedThroughTheTunnel) {
  for (const ProxyUnderTest& proxy : {TinyOpen(), SquidOpen()}) {
    for (int accept : {0, 1}) {
      SCOPED_TRACE(std::string(proxy.name) + " accept " + std::to_string(accept));
      SServer server;
      ASSERT_TRUE(server.Start({"-cert", pki_->Path("untrusted.pem"), "-key", pki_->Path("untrusted.key"), "-www"}))
          << server.failure();
      auto host = Through(proxy, 0);
      host->onEvent = [&](int id, void** params, int*) {
        if (id == HTTPS_EVENT_SSLSERVERAUTHENTICATION) params[4] = reinterpret_cast<void*>(intptr_t{accept});
      };
      int rc = host->Call(HTTPS_METHOD_GET, "https://localhost:" + std::to_string(server.port()) + "/");
      auto offered = host->EventsOf(HTTPS_EVENT_SSLSERVERAUTHENTICATION);
      ASSERT_EQ(offered.size(), 1u) << host->LastError();
      EXPECT_NE(offered[0].texts[3], "OK");
      if (accept == 0) {
        EXPECT_NE(rc, 0);
        EXPECT_TRUE(host->EventsOf(HTTPS_EVENT_STATUS).empty());
      } else {
        // The host's acceptance is what lets it through; the request then
        // reaches the server behind the proxy.
        EXPECT_EQ(rc, 0) << host->LastError();
        EXPECT_EQ(host->GetText(HTTPS_PROP_STATUSLINE).rfind("HTTP/1.0 200", 0), 0u);
      }
    }
  }
}

TEST_F(HttpsProxyTest, BasicProxyCredentialsReachOnlyTheProxy) {
  struct Case {
    ProxyUnderTest proxy;
    bool tls;
    const char* password;
    int code;          // 0 for success
    const char* text;  // the error text otherwise
  };
  const std::vector<Case> cases = {
      {SquidBasic(), false, kHttpPassword, 0, ""},
      {SquidBasic(), true, kHttpPassword, 0, ""},
      {SquidBasic(), false, "wrong", 151, "HTTP protocol error. 407 Proxy Authentication Required."},
      {SquidBasic(), false, "", 151, "HTTP protocol error. 407 Proxy Authentication Required."},
      {SquidBasic(), true, "wrong", 118, "Firewall error. HTTP/1.1 407 Proxy Authentication Required."},
      {TinyBasic(), false, kHttpPassword, 0, ""},
      {TinyBasic(), true, kHttpPassword, 0, ""},
      // tinyproxy answers wrong credentials with 401, not 407.
      {TinyBasic(), false, "wrong", 151, "HTTP protocol error. 401 Unauthorized."},
      {TinyBasic(), false, "", 151, "HTTP protocol error. 407 Proxy Authentication Required."},
      {TinyBasic(), true, "wrong", 118, "Firewall error. HTTP/1.0 401 Unauthorized."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proxy.name) + (c.tls ? " https" : " http") + " password '" + c.password + "'");
    auto host = Through(c.proxy, 0);
    if (*c.password != '\0') {
      host->SetText(HTTPS_PROP_PROXYUSER, kHttpUser);
      host->SetText(HTTPS_PROP_PROXYPASSWORD, c.password);
    }
    const std::string url = c.tls ? origin_->HttpsUrl("/headers") : origin_->HttpUrl("/headers");
    int rc = host->Call(HTTPS_METHOD_GET, url);
    EXPECT_EQ(rc, c.code) << host->LastError();
    EXPECT_EQ(host->LastErrorCode(), c.code);
    if (c.code != 0) {
      EXPECT_EQ(host->LastError(), c.text);
      continue;
    }
    const std::string body = host->GetBytes(HTTPS_PROP_TRANSFERREDDATA);
    EXPECT_EQ(Field(body, "remote"), kProxyAddress) << body;
    EXPECT_EQ(Field(body, "proxy-authorization"), "") << body;
    EXPECT_EQ(Field(body, "authorization"), "") << body;
  }
  ExpectNoProxyCredentialsAtOrigin(origin_->AccessLog());
}

TEST_F(HttpsProxyTest, HostSuppliedProxyAuthorizationGoesToTheProxyAsGiven) {
  auto host = Through(SquidBasic(), 0);
  ASSERT_EQ(host->SetInt(HTTPS_PROP_PROXYAUTHSCHEME, 2), 0);
  for (const char* value : {"Basic YWxpY2U6c2VjcmV0MQ==", "Basic d3Jvbmc6d3Jvbmc="}) {  // alice:secret1, wrong:wrong
    SCOPED_TRACE(value);
    ASSERT_EQ(host->Config(std::string("ProxyAuthorization=") + value), 0);
    const bool right = Contains(value, "YWxp");
    EXPECT_EQ(host->Call(HTTPS_METHOD_GET, origin_->HttpUrl("/headers?supplied")), right ? 0 : 151) << host->LastError();
    if (right) {
      EXPECT_EQ(Field(host->GetBytes(HTTPS_PROP_TRANSFERREDDATA), "proxy-authorization"), "");
    } else {
      EXPECT_EQ(host->LastError(), "HTTP protocol error. 407 Proxy Authentication Required.");
    }
    // The proxy's challenge leaves the host's value alone.
    std::string kept;
    ASSERT_EQ(host->Config("ProxyAuthorization", &kept), 0);
    EXPECT_EQ(kept, value);
  }
}

// An https URL with ProxySSL 0 goes through a tunnel; the host's own value
// rides on the CONNECT request. ProxySSL 3 takes only the schemes the tunnel
// computes itself.
TEST_F(HttpsProxyTest, HostSuppliedProxyAuthorizationOpensTheTunnelForAnHttpsUrl) {
  struct Case {
    int proxySsl;
    std::string value;
    int code;
    const char* text;
  };
  const std::string right = "Basic YWxpY2U6c2VjcmV0MQ==";  // alice:secret1
  const std::vector<Case> cases = {
      {0, right, 0, ""},
      {0, "Basic d3Jvbmc6d3Jvbmc=", 118, "Firewall error. HTTP/1.1 407 Proxy Authentication Required."},
      {0, "", 118, "Firewall error. HTTP/1.1 407 Proxy Authentication Required."},
      // Refused before the proxy is connected to, as any request field.
      {0, right + "\r\nX-Injected: 1", 155, "Request field may not contain CR, LF or NUL: ProxyAuthorization."},
      {3, right, 153, "Unknown proxy authentication scheme."},
  };
  const ProxyUnderTest proxy = SquidBasic();
  for (const Case& c : cases) {
    SCOPED_TRACE("ProxySSL " + std::to_string(c.proxySsl) + " value '" + c.value + "'");
    auto host = Through(proxy, c.proxySsl);
    ASSERT_EQ(host->SetInt(HTTPS_PROP_PROXYAUTHSCHEME, 2), 0);
    ASSERT_EQ(host->Config("ProxyAuthorization=" + c.value), 0);
    const size_t logBefore = ProxyLog(proxy).size();
    EXPECT_EQ(host->Call(HTTPS_METHOD_GET, origin_->HttpsUrl("/headers?supplied-tunnel")), c.code)
        << host->LastError();
    EXPECT_EQ(host->LastErrorCode(), c.code);
    if (c.code != 0) {
      EXPECT_EQ(host->LastError(), c.text);
      EXPECT_TRUE(host->EventsOf(HTTPS_EVENT_SSLSERVERAUTHENTICATION).empty()) << "TLS started without a tunnel";
      continue;
    }
    const std::string body = host->GetBytes(HTTPS_PROP_TRANSFERREDDATA);
    EXPECT_EQ(Field(body, "remote"), kProxyAddress) << body;
    EXPECT_EQ(Field(body, "request"), "GET /headers?supplied-tunnel HTTP/1.1") << body;
    EXPECT_EQ(Field(body, "proxy-authorization"), "") << body;
    auto offered = host->EventsOf(HTTPS_EVENT_SSLSERVERAUTHENTICATION);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].texts[3], "OK");
    // squid names the user it accepted on the CONNECT line of its log.
    EXPECT_TRUE(ProxyLogShows(proxy, "CONNECT localhost:" + std::to_string(origin_->httpsPort()) + " alice", logBefore))
        << ProxyLog(proxy);
  }
  ExpectNoProxyCredentialsAtOrigin(origin_->AccessLog());
}

TEST_F(HttpsProxyTest, NtlmProxyAnswersItsChallengeOnOneConnection) {
  const ProxyUnderTest proxy = SquidNtlm();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https (tunnel)" : "http");
    auto host = Through(proxy, 0);
    ASSERT_EQ(host->SetInt(HTTPS_PROP_PROXYAUTHSCHEME, 4), 0);
    ASSERT_EQ(host->SetText(HTTPS_PROP_PROXYUSER, "TESTDOM\\alice"), 0) << host->LastError();
    ASSERT_EQ(host->SetText(HTTPS_PROP_PROXYPASSWORD, "Passw0rd!"), 0) << host->LastError();
    const std::string url = tls ? origin_->HttpsUrl("/headers?ntlm") : origin_->HttpUrl("/headers?ntlm");
    ASSERT_EQ(host->Call(HTTPS_METHOD_GET, url), 0) << host->LastError() << "\n" << ProxyLog(proxy);
    const std::string body = host->GetBytes(HTTPS_PROP_TRANSFERREDDATA);
    EXPECT_EQ(Field(body, "remote"), kProxyAddress) << body;
    EXPECT_EQ(Field(body, "proxy-authorization"), "") << body;
    // Both rounds of the exchange ran on one connection to the proxy.
    EXPECT_EQ(host->EventsOf(HTTPS_EVENT_CONNECTED).size(), 1u);
    if (!tls) {
      // The challenge came back as a 407 before the request went through.
      auto status = host->EventsOf(HTTPS_EVENT_STATUS);
      ASSERT_EQ(status.size(), 2u);
      EXPECT_EQ(status[0].numbers[0], 407);
      EXPECT_EQ(status[1].numbers[0], 200);
    }
  }
  EXPECT_TRUE(ProxyLogShows(proxy, "TCP_DENIED/407")) << ProxyLog(proxy);
  ExpectNoProxyCredentialsAtOrigin(origin_->AccessLog());
}

TEST_F(HttpsProxyTest, NtlmProxyConnectionServesTheNextRequestsOfTheObject) {
  const ProxyUnderTest proxy = SquidNtlm();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https (tunnel)" : "http");
    auto host = Through(proxy, 0);
    ASSERT_EQ(host->SetInt(HTTPS_PROP_PROXYAUTHSCHEME, 4), 0);
    host->SetText(HTTPS_PROP_PROXYUSER, "TESTDOM\\alice");
    host->SetText(HTTPS_PROP_PROXYPASSWORD, "Passw0rd!");
    for (const char* path : {"/headers?one", "/headers?two", "/headers?three"}) {
      SCOPED_TRACE(path);
      const std::string url = tls ? origin_->HttpsUrl(path) : origin_->HttpUrl(path);
      ASSERT_EQ(host->Call(HTTPS_METHOD_GET, url), 0) << host->LastError() << "\n" << ProxyLog(proxy);
      EXPECT_EQ(Field(host->GetBytes(HTTPS_PROP_TRANSFERREDDATA), "request"), "GET " + std::string(path) + " HTTP/1.1");
    }
    // NTLM turned KeepAlive on: every request went on the first connection.
    EXPECT_EQ(host->EventsOf(HTTPS_EVENT_CONNECTED).size(), 1u);
  }
}

TEST_F(HttpsProxyTest, PutThroughAnNtlmProxySendsItsBodyWithTheAnsweringRound) {
  const ProxyUnderTest proxy = SquidNtlm();
  auto host = Through(proxy, 0);
  ASSERT_EQ(host->SetInt(HTTPS_PROP_PROXYAUTHSCHEME, 4), 0);
  host->SetText(HTTPS_PROP_PROXYUSER, "TESTDOM\\alice");
  host->SetText(HTTPS_PROP_PROXYPASSWORD, "Passw0rd!");
  const std::string content(40000, 'n');
  ASSERT_EQ(host->SetBytes(HTTPS_PROP_POSTDATA, content), 0);
  ASSERT_EQ(host->Call(HTTPS_METHOD_PUT, origin_->HttpUrl("/dav/ntlm.txt")), 0) << host->LastError();
  EXPECT_EQ(host->GetText(HTTPS_PROP_STATUSLINE).substr(0, 12), "HTTP/1.1 201");
  EXPECT_TRUE(origin_->DavFile("ntlm.txt") == content) << "the origin stored " << origin_->DavFile("ntlm.txt").size()
                                                       << " bytes";

  // The next PUT of the object goes on the connection the proxy already
  // accepted: its body goes with the one request the origin gets.
  const std::string second(30000, 's');
  ASSERT_EQ(host->SetBytes(HTTPS_PROP_POSTDATA, second), 0);
  ASSERT_EQ(host->Call(HTTPS_METHOD_PUT, origin_->HttpUrl("/dav/ntlm-second.txt")), 0) << host->LastError();
  EXPECT_TRUE(origin_->DavFile("ntlm-second.txt") == second);
  EXPECT_EQ(host->EventsOf(HTTPS_EVENT_CONNECTED).size(), 1u);
  const std::string put = "\"PUT /dav/ntlm-second.txt HTTP/1.1\"";
  EXPECT_TRUE(Eventually([&] { return Contains(origin_->AccessLog(), put); }));
  EXPECT_EQ(Count(origin_->AccessLog(), put), 1u) << origin_->AccessLog();
}

TEST_F(HttpsProxyTest, RefusalsByTheProxyReachTheHostAsErrors) {
  const int closedPort = FreeLoopbackPort();
  const std::string closed = "localhost:" + std::to_string(closedPort);
  const std::string blocked = std::string(kBlockedAddress) + ":" + std::to_string(origin_->httpPort());
  struct Case {
    ProxyUnderTest proxy;
    std::string url;
    int code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {SquidOpen(), "http://" + closed + "/", 151, "HTTP protocol error. 503 Service Unavailable."},
      {SquidOpen(), "https://" + closed + "/", 118, "Firewall error. HTTP/1.1 503 Service Unavailable."},
      {SquidOpen(), "http://" + blocked + "/", 151, "HTTP protocol error. 403 Forbidden."},
      {SquidOpen(), "https://" + blocked + "/", 118, "Firewall error. HTTP/1.1 403 Forbidden."},
      {TinyOpen(), "http://" + closed + "/", 151, "HTTP protocol error. 500 Unable to connect."},
      {TinyOpen(), "https://" + closed + "/", 118, "Firewall error. HTTP/1.0 500 Unable to connect."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proxy.name) + " " + c.url);
    auto host = Through(c.proxy, 0);
    EXPECT_EQ(host->Call(HTTPS_METHOD_GET, c.url), c.code);
    EXPECT_EQ(host->LastErrorCode(), c.code);
    EXPECT_EQ(host->LastError(), c.text);
    // The proxy's error page of a plain request is kept like any other body.
    if (c.code == 151) {
      EXPECT_FALSE(host->GetBytes(HTTPS_PROP_TRANSFERREDDATA).empty());
    }
  }
}

TEST_F(HttpsProxyTest, ProxyConnectionKeptAfterARefusalCarriesTheCorrectedRequest) {
  // squid keeps the connection after its 407; its error page must be read to
  // the end before the next request goes out on the same connection.
  auto host = Through(SquidBasic(), 0);
  ASSERT_EQ(host->Config("KeepAlive=true"), 0);
  host->SetText(HTTPS_PROP_PROXYUSER, kHttpUser);
  host->SetText(HTTPS_PROP_PROXYPASSWORD, "wrong");
  EXPECT_EQ(host->Call(HTTPS_METHOD_GET, origin_->HttpUrl("/headers?refused")), 151);
  EXPECT_EQ(host->LastError(), "HTTP protocol error. 407 Proxy Authentication Required.");
  host->SetText(HTTPS_PROP_PROXYPASSWORD, kHttpPassword);
  ASSERT_EQ(host->Call(HTTPS_METHOD_GET, origin_->HttpUrl("/headers?corrected")), 0) << host->LastError();
  EXPECT_EQ(Field(host->GetBytes(HTTPS_PROP_TRANSFERREDDATA), "request"), "GET /headers?corrected HTTP/1.1");
  EXPECT_EQ(host->EventsOf(HTTPS_EVENT_CONNECTED).size(), 1u);
}

TEST_F(HttpsProxyTest, RedirectFromHttpToHttpsMovesFromTheProxyRequestToATunnel) {
  for (const ProxyUnderTest& proxy : {SquidBasic(), TinyBasic()}) {
    SCOPED_TRACE(proxy.name);
    auto host = Through(proxy, 0);
    host->SetText(HTTPS_PROP_PROXYUSER, kHttpUser);
    host->SetText(HTTPS_PROP_PROXYPASSWORD, kHttpPassword);
    ASSERT_EQ(host->SetInt(HTTPS_PROP_FOLLOWREDIRECTS, 1), 0);
    ASSERT_EQ(host->Call(HTTPS_METHOD_GET, origin_->HttpUrl("/to-https")), 0) << host->LastError();
    ASSERT_EQ(host->EventsOf(HTTPS_EVENT_REDIRECT).size(), 1u);
    // The second leg went through the tunnel, with the proxy's credentials
    // on the CONNECT and the origin's certificate checked.
    auto offered = host->EventsOf(HTTPS_EVENT_SSLSERVERAUTHENTICATION);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].texts[3], "OK");
    const std::string body = host->GetBytes(HTTPS_PROP_TRANSFERREDDATA);
    EXPECT_EQ(Field(body, "request"), "GET /headers?moved HTTP/1.1") << body;
    EXPECT_EQ(Field(body, "remote"), kProxyAddress) << body;
    EXPECT_EQ(Field(body, "proxy-authorization"), "") << body;
    EXPECT_EQ(host->GetText(HTTPS_PROP_PROXYUSER), kHttpUser);
  }
  ExpectNoProxyCredentialsAtOrigin(origin_->AccessLog());
}

TEST_F(HttpsProxyTest, LargeBinaryBodyArrivesWholeThroughEachProxyAndTunnel) {
  // Bytes of every value with CR LF pairs scattered, so a body read as lines
  // anywhere on the way shows.
  std::string body(3 * 1024 * 1024 + 17, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : body) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  for (size_t i = 0; i + 1 < body.size(); i += 4093) body.replace(i, 2, "\r\n");
  origin_->WriteDoc("big.bin", body);
  for (const ProxyUnderTest& proxy : {TinyOpen(), SquidOpen()}) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::string(proxy.name) + (tls ? " https" : " http"));
      auto host = Through(proxy, 0);
      host->SetInt64(HTTPS_PROP_TRANSFERREDDATALIMIT, 0);
      ASSERT_EQ(host->Call(HTTPS_METHOD_GET, tls ? origin_->HttpsUrl("/big.bin") : origin_->HttpUrl("/big.bin")), 0)
          << host->LastError();
      const std::string got = host->GetBytes(HTTPS_PROP_TRANSFERREDDATA);
      EXPECT_EQ(got.size(), body.size());
      EXPECT_TRUE(got == body) << "the body differs";
      auto transfers = host->EventsOf(HTTPS_EVENT_TRANSFER);
      ASSERT_FALSE(transfers.empty());
      EXPECT_EQ(transfers.back().numbers[1], static_cast<intptr_t>(body.size()));
    }
  }
}

TEST_F(HttpsProxyTest, CookiesBelongToTheOriginNotToTheProxy) {
  for (const ProxyUnderTest& proxy : {TinyOpen(), SquidOpen()}) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::string(proxy.name) + (tls ? " https" : " http"));
      auto host = Through(proxy, 0);
      ASSERT_EQ(host->Call(HTTPS_METHOD_GET, tls ? origin_->HttpsUrl("/cookie") : origin_->HttpUrl("/cookie")), 0)
          << host->LastError();
      auto set = host->EventsOf(HTTPS_EVENT_SETCOOKIE);
      ASSERT_EQ(set.size(), 1u);
      EXPECT_EQ(set[0].texts[0], "seen");
      ASSERT_EQ(host->Call(HTTPS_METHOD_GET, tls ? origin_->HttpsUrl("/headers") : origin_->HttpUrl("/headers")), 0)
          << host->LastError();
      EXPECT_EQ(Field(host->GetBytes(HTTPS_PROP_TRANSFERREDDATA), "cookie"), "seen=1");
    }
  }
}

TEST_F(HttpsProxyTest, KeptAliveProxyConnectionCarriesTheNextRequest) {
  struct Case {
    ProxyUnderTest proxy;
    bool tls;
    size_t connections;  // tinyproxy closes after every answer
  };
  const std::vector<Case> cases = {
      {SquidOpen(), false, 1}, {SquidOpen(), true, 1}, {TinyOpen(), false, 2}, {TinyOpen(), true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proxy.name) + (c.tls ? " https" : " http"));
    auto host = Through(c.proxy, 0);
    ASSERT_EQ(host->Config("KeepAlive=true"), 0);
    for (const char* path : {"/headers?first", "/headers?second"}) {
      SCOPED_TRACE(path);
      const std::string url = c.tls ? origin_->HttpsUrl(path) : origin_->HttpUrl(path);
      ASSERT_EQ(host->Call(HTTPS_METHOD_GET, url), 0) << host->LastError();
      const std::string body = host->GetBytes(HTTPS_PROP_TRANSFERREDDATA);
      EXPECT_EQ(Field(body, "request"), "GET " + std::string(path) + " HTTP/1.1") << body;
      EXPECT_EQ(Field(body, "remote"), kProxyAddress) << body;
    }
    EXPECT_EQ(host->EventsOf(HTTPS_EVENT_CONNECTED).size(), c.connections);
  }
}

TEST_F(HttpsProxyTest, ConnectingAheadOpensTheTunnelThatTheRequestThenUses) {
  auto host = Through(SquidBasic(), 0);
  host->SetText(HTTPS_PROP_PROXYUSER, kHttpUser);
  host->SetText(HTTPS_PROP_PROXYPASSWORD, kHttpPassword);
  ASSERT_EQ(host->Config("KeepAlive=true"), 0);
  const std::string url = origin_->HttpsUrl("/headers?ahead");
  ASSERT_EQ(host->SetText(HTTPS_PROP_URL, url), 0);
  ASSERT_EQ(host->SetInt(HTTPS_PROP_CONNECTED, 1), 0) << host->LastError();
  EXPECT_EQ(host->GetInt(HTTPS_PROP_CONNECTED), 1);
  // The tunnel and the TLS session are up before any request (squid logs a
  // tunnel only when it closes).
  EXPECT_EQ(host->EventsOf(HTTPS_EVENT_SSLSERVERAUTHENTICATION).size(), 1u);
  EXPECT_TRUE(host->EventsOf(HTTPS_EVENT_STATUS).empty());
  ASSERT_EQ(host->Call(HTTPS_METHOD_GET, url), 0) << host->LastError();
  EXPECT_EQ(Field(host->GetBytes(HTTPS_PROP_TRANSFERREDDATA), "request"), "GET /headers?ahead HTTP/1.1");
  EXPECT_EQ(host->EventsOf(HTTPS_EVENT_CONNECTED).size(), 1u);
  EXPECT_EQ(host->EventsOf(HTTPS_EVENT_SSLSERVERAUTHENTICATION).size(), 1u);
}

TEST_F(HttpsProxyTest, ProxyAutoDetectTakesTheProxyForTheSchemeFromTheEnvironment) {
  const std::string squidProxy = "http://127.0.0.1:" + std::to_string(SquidOpen().port) + "/";
  const std::string tinyProxy = "127.0.0.1:" + std::to_string(TinyOpen().port);
  ScopedEnv httpProxy("http_proxy", squidProxy.c_str());
  ScopedEnv httpsProxy("https_proxy", tinyProxy.c_str());
  ScopedEnv allProxy("all_proxy", nullptr);
  struct Case {
    bool tls;
    ProxyUnderTest proxy;
  } cases[] = {{false, SquidOpen()}, {true, TinyOpen()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tls ? "https_proxy" : "http_proxy");
    HttpsHost host;
    host.SetInt(HTTPS_PROP_TIMEOUT, 20);
    const std::string url = c.tls ? origin_->HttpsUrl("/headers?auto") : origin_->HttpUrl("/headers?auto");
    ASSERT_EQ(host.SetText(HTTPS_PROP_URL, url), 0);
    ASSERT_EQ(host.SetInt(HTTPS_PROP_PROXYAUTODETECT, 1), 0);
    EXPECT_EQ(host.GetText(HTTPS_PROP_PROXYSERVER), "127.0.0.1");
    EXPECT_EQ(host.GetInt(HTTPS_PROP_PROXYPORT), c.proxy.port);
    ASSERT_EQ(host.Call(HTTPS_METHOD_GET, url), 0) << host.LastError();
    const std::string body = host.GetBytes(HTTPS_PROP_TRANSFERREDDATA);
    EXPECT_EQ(Field(body, "remote"), kProxyAddress) << body;
    EXPECT_EQ(Field(body, "via"), c.tls ? "" : "1.1 squid-test (squid/5.7)") << body;
  }
}

TEST_F(HttpsProxyTest, CrvGetThroughSquidWithProxyCredentials) {
  const ProxyUnderTest squid = SquidBasic();
  const size_t logBefore = ProxyLog(squid).size();
  const std::string url = origin_->HttpUrl("/headers");
  const std::string command = std::string(CRV_TOOL_PATH) + " get '" + url + "' --proxy 127.0.0.1:" +
                              std::to_string(squid.port) + " --proxy-user " + kHttpUser + ":" +
                              kHttpPassword + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::string out;
  char buffer[512];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  int status = ::pclose(pipe.release());
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(Field(out, "remote"), kProxyAddress) << out;
  EXPECT_TRUE(Contains(Field(out, "via"), "squid-test")) << out;
  EXPECT_EQ(Field(out, "proxy-authorization"), "") << out;
  // squid logs the user it let through.
  EXPECT_TRUE(ProxyLogShows(squid, "GET " + url + " " + kHttpUser + " HIER_DIRECT", logBefore)) << ProxyLog(squid);
}

}  // namespace
}  // namespace crv::test
