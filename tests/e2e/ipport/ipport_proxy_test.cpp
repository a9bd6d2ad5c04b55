// The TCP client component through real proxies (tinyproxy with Basic
// credentials, danted for SOCKS4 and SOCKS5, microsocks with a SOCKS5 user),
// set up only through its Firewall properties. Behind the proxy a greeter
// names the address it saw the connection come from, so each case shows the
// connection went through the proxy; then lines cross both ways, plain or
// over TLS to openssl s_server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ipport_host.h"
#include "ipport_peers.h"
#include "peers/proxies/proxy_peers.h"

namespace crv::test {
namespace {

// Chooses both the peer StartProxy launches and the program name ProgramOf gives to the skip
// check. The two switches must cover the same enumerators.
enum class Proxy { kTinyproxyBasic, kDante, kMicrosocks };

// One row of the parameterized suite. The name becomes the test-name suffix, and user and password
// go to the Firewall properties unchanged. The SOCKS4 and plain SOCKS5 rows pass empty strings.
struct ProxyCase {
  const char* name;
  Proxy proxy;
  int firewallType;  // 1 HTTP CONNECT, 2 SOCKS4, 3 SOCKS5
  const char* user;
  const char* password;
};

// Starts the case's proxy; its port, or 0 with `failure` set.
std::unique_ptr<ProxyPeer> StartProxy(Proxy proxy, int& port, std::string& failure) {
  // Port 0 is the failure signal, so it is cleared first. The peer is returned whether or not
  // Start succeeded, so the caller holds it, and a running proxy stays alive until the test ends.
  port = 0;
  switch (proxy) {
    case Proxy::kTinyproxyBasic: {
      auto p = std::make_unique<Tinyproxy>();
      // Only the tinyproxy peer is started with an argument. The other two peers are started with
      // none.
      if (p->Start(true)) port = p->port();
      failure = p->failure();
      return p;
    }
    case Proxy::kDante: {
      auto p = std::make_unique<Dante>();
      if (p->Start()) port = p->port();
      failure = p->failure();
      return p;
    }
    case Proxy::kMicrosocks: {
      auto p = std::make_unique<Microsocks>();
      if (p->Start()) port = p->port();
      failure = p->failure();
      return p;
    }
  }
  // Reached only for a value outside the enumerators. The caller then sees port 0 and a failure
  // text this function left untouched.
  return nullptr;
}

const char* ProgramOf(Proxy proxy) {
  switch (proxy) {
    case Proxy::kTinyproxyBasic: return "tinyproxy";
    case Proxy::kDante: return "danted";
    case Proxy::kMicrosocks: return "microsocks";
  }
  // The empty name is returned only for a value outside the enumerators.
  return "";
}

void UseFirewall(IPPortHost& host, const ProxyCase& c, int port) {
  ASSERT_EQ(host.SetInt(IPPORTS_PROP_FIREWALLTYPE, c.firewallType), 0);
  ASSERT_EQ(host.SetText(IPPORTS_PROP_FIREWALLHOST, "127.0.0.1"), 0) << host.LastError();
  ASSERT_EQ(host.SetInt(IPPORTS_PROP_FIREWALLPORT, port), 0);
  ASSERT_EQ(host.SetText(IPPORTS_PROP_FIREWALLUSER, c.user), 0);
  ASSERT_EQ(host.SetText(IPPORTS_PROP_FIREWALLPASSWORD, c.password), 0);
}

class IPPortProxy : public ::testing::TestWithParam<ProxyCase> {};

// The greeter's first line names the address it saw the connection come from. Matching it with
// kProxyAddress therefore tells a relayed connection from a direct one. The second exchange shows
// the tunnel carries a line both ways.
TEST_P(IPPortProxy, PlainLinesThroughTheProxy) {
  const ProxyCase& c = GetParam();
  CRV_REQUIRE_PROGRAM(socat, "socat");
  CRV_REQUIRE_PROGRAM(proxyProgram, ProgramOf(c.proxy));
  GreeterPeer greeter;
  ASSERT_TRUE(greeter.Start()) << greeter.failure();
  int proxyPort = 0;
  std::string failure;
  auto proxy = StartProxy(c.proxy, proxyPort, failure);
  ASSERT_NE(proxyPort, 0) << failure;

  IPPortHost host;
  UsePlain(host, 5);
  UseFirewall(host, c, proxyPort);
  ASSERT_EQ(host.SetInt(IPPORTS_PROP_SINGLELINEMODE, 1), 0);
  ASSERT_EQ(host.Connect("127.0.0.1", greeter.port()), 0) << host.LastError();
  auto status = host.EventsOf(IPPORTS_EVENT_CONNECTIONSTATUS);
  ASSERT_FALSE(status.empty());
  // The first ConnectionStatus event must be the proxy handshake's completion text. Only after
  // that does the greeter's line count.
  EXPECT_EQ(status[0].texts[0], "Firewall connection complete.");
  std::string line;
  ASSERT_EQ(host.GetLine(line), 0) << host.LastError();
  EXPECT_EQ(line, std::string("peer ") + kProxyAddress) << "the server did not see the proxy's address";
  ASSERT_EQ(host.SendLine("through the tunnel"), 0) << host.LastError();
  ASSERT_EQ(host.GetLine(line), 0) << host.LastError();
  EXPECT_EQ(line, "through the tunnel");
  EXPECT_TRUE(host.EventsOf(IPPORTS_EVENT_ERROR).empty());
  host.Disconnect();
}

// This test sets only the timeout on the host. The reverse server answers each line reversed, so
// "secret" must come back as "terces". Exactly one server-authentication event is expected, for
// the one TLS handshake made through the tunnel.
TEST_P(IPPortProxy, TlsThroughTheProxy) {
  const ProxyCase& c = GetParam();
  CRV_REQUIRE_PROGRAM(openssl, "openssl");
  CRV_REQUIRE_PROGRAM(proxyProgram, ProgramOf(c.proxy));
  ReverseServer server;
  std::string failure;
  ASSERT_TRUE(server.Start(failure)) << failure;
  int proxyPort = 0;
  auto proxy = StartProxy(c.proxy, proxyPort, failure);
  ASSERT_NE(proxyPort, 0) << failure;

  IPPortHost host;
  host.SetInt(IPPORTS_PROP_TIMEOUT, 5);
  UseFirewall(host, c, proxyPort);
  ASSERT_EQ(host.SetInt(IPPORTS_PROP_SINGLELINEMODE, 1), 0);
  ASSERT_EQ(host.Connect("127.0.0.1", server.port()), 0) << host.LastError();
  auto status = host.EventsOf(IPPORTS_EVENT_CONNECTIONSTATUS);
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status[0].texts[0], "Firewall connection complete.");
  EXPECT_EQ(host.EventsOf(IPPORTS_EVENT_SSLSERVERAUTHENTICATION).size(), 1u);
  ASSERT_EQ(host.SendLine("secret"), 0) << host.LastError();
  std::string line;
  ASSERT_EQ(host.GetLine(line), 0) << host.LastError();
  EXPECT_EQ(line, "terces");
  host.Disconnect();
}

// Four rows: tinyproxy with Basic credentials for HTTP CONNECT, danted for SOCKS4 and for SOCKS5
// without a user, and microsocks for SOCKS5 with a user. The lambda turns each row's name into the
// test-name suffix, so names must stay unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, IPPortProxy,
    ::testing::Values(ProxyCase{"HttpConnectWithBasic", Proxy::kTinyproxyBasic, 1, kHttpUser, kHttpPassword},
                      ProxyCase{"Socks4", Proxy::kDante, 2, "", ""},
                      ProxyCase{"Socks5", Proxy::kDante, 3, "", ""},
                      ProxyCase{"Socks5WithUser", Proxy::kMicrosocks, 3, kSocksUser, kSocksPassword}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace crv::test
