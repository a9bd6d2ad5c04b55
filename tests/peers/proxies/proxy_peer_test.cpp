// Connections through real proxies: tinyproxy and squid (CONNECT with no,
// Basic and NTLM authentication), dante (SOCKS4 and SOCKS5) and microsocks
// (SOCKS5 with user name and password). Behind each proxy a greeter speaks
// first with the address it saw, then echoes, so every test checks that the
// connection really went through the proxy, that the server's first bytes
// arrive, and that data crosses both ways. Refusals by the real proxies end
// the attempt with 118, their text, and the socket closed.
#include <gtest/gtest.h>

#include <string>

#include "peers/proxies/proxy_peers.h"
#include "support/net/recording_tcp_client.h"

namespace crv::test {
namespace {

// The client, set up for one firewall.
struct Firewall {
  int type;
  int port;
  std::string user, password;
};

void Configure(RecordingTcpClient& client, const Firewall& fw) {
  ASSERT_EQ(client.Set("FirewallType=" + std::to_string(fw.type)), 0);
  ASSERT_EQ(client.Set("FirewallHost=127.0.0.1"), 0);
  ASSERT_EQ(client.Set("FirewallPort=" + std::to_string(fw.port)), 0);
  ASSERT_EQ(client.Set("FirewallUser=" + fw.user), 0);
  ASSERT_EQ(client.Set("FirewallPassword=" + fw.password), 0);
}

// On a connection through the proxy to the greeter: the greeting names the
// proxy's address, and data crosses both ways.
void ExpectExchange(RecordingTcpClient& client) {
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.statuses.front(), (std::pair<std::string, Rc>{"Firewall connection complete.", 0}));
  const std::string greeting = "peer " + std::string(kProxyAddress) + "\n";
  ASSERT_EQ(client.WaitForBytes(greeting.size()), 0) << client.receivedBytes;
  EXPECT_EQ(client.receivedBytes, greeting) << "the server did not see the proxy's address";
  ASSERT_EQ(client.Send("ping through the tunnel\n"), 0);
  ASSERT_EQ(client.WaitForBytes(greeting.size() + 24), 0) << client.receivedBytes;
  EXPECT_EQ(client.receivedBytes, greeting + "ping through the tunnel\n");
  EXPECT_TRUE(client.errors.empty()) << client.errors.front().second;
  client.Close(0);
}

// Connects through the firewall to the greeter and exchanges data both ways.
void ExpectTunnel(const Firewall& fw, const GreeterPeer& greeter, const std::string& remoteHost = "127.0.0.1") {
  RecordingTcpClient client;
  Configure(client, fw);
  ASSERT_EQ(client.Connect(remoteHost, greeter.port()), 0) << client.error().text;
  ExpectExchange(client);
}

// The proxy refuses: 118 with `text`, never connected, the socket closed.
void ExpectRefused(const Firewall& fw, const std::string& remoteHost, int remotePort, const std::string& text) {
  RecordingTcpClient client;
  Configure(client, fw);
  EXPECT_EQ(client.Connect(remoteHost, remotePort), 118);
  EXPECT_EQ(client.error().text, text);
  ASSERT_EQ(client.errors.size(), 1u);
  EXPECT_EQ(client.errors[0].first, 118);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_FALSE(client.socketOpen()) << "the socket stayed open after a failed tunnel";
  EXPECT_TRUE(client.receivedBytes.empty());
  EXPECT_TRUE(client.closeCodes.empty());
}

class ProxyPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CRV_REQUIRE_PROGRAM(socatProgram, "socat");
    ASSERT_TRUE(greeter_.Start()) << greeter_.failure();
  }
  GreeterPeer greeter_;
};

TEST_F(ProxyPeerTest, TinyproxyConnect) {
  CRV_REQUIRE_PROGRAM(tinyproxyProgram, "tinyproxy");
  Tinyproxy open, basic;
  ASSERT_TRUE(open.Start(false)) << open.failure();
  ASSERT_TRUE(basic.Start(true)) << basic.failure();

  ExpectTunnel({1, open.port(), "", ""}, greeter_);
  ExpectTunnel({1, basic.port(), kHttpUser, kHttpPassword}, greeter_);
  ExpectRefused({1, basic.port(), "", ""}, "127.0.0.1", greeter_.port(),
                "Firewall error. HTTP/1.0 407 Proxy Authentication Required.");
  // tinyproxy answers wrong credentials with 401 rather than 407.
  ExpectRefused({1, basic.port(), kHttpUser, "wrong"}, "127.0.0.1", greeter_.port(),
                "Firewall error. HTTP/1.0 401 Unauthorized.");
}

TEST_F(ProxyPeerTest, SquidConnectOpenAndBasic) {
  CRV_REQUIRE_PROGRAM(squidProgram, "squid");
  CRV_REQUIRE_PROGRAM(htpasswdProgram, "htpasswd");
  Squid squid;
  ASSERT_TRUE(squid.StartOpenAndBasic()) << squid.failure();

  ExpectTunnel({1, squid.openPort(), "", ""}, greeter_);
  ExpectTunnel({1, squid.basicPort(), kHttpUser, kHttpPassword}, greeter_);
  ExpectRefused({1, squid.basicPort(), "", ""}, "127.0.0.1", greeter_.port(),
                "Firewall error. HTTP/1.1 407 Proxy Authentication Required.");
  ExpectRefused({1, squid.basicPort(), kHttpUser, "wrong"}, "127.0.0.1", greeter_.port(),
                "Firewall error. HTTP/1.1 407 Proxy Authentication Required.");
  ExpectRefused({1, squid.openPort(), "", ""}, kBlockedAddress, greeter_.port(), "Firewall error. HTTP/1.1 403 Forbidden.");
}

TEST_F(ProxyPeerTest, SquidConnectWithNtlm) {
  CRV_REQUIRE_PROGRAM(squidProgram, "squid");
  Squid squid;
  ASSERT_TRUE(squid.StartNtlm()) << squid.failure();

  // The rule refusing the destination comes before authentication.
  ExpectRefused({4, squid.ntlmPort(), "TESTDOM\\alice", "Passw0rd!"}, kBlockedAddress, greeter_.port(),
                "Firewall error: 403 Forbidden");

  // Two rounds on one kept-alive connection: the 407 carries the challenge and
  // a body that is skipped by its length before the second request.
  RecordingTcpClient client;
  Configure(client, {4, squid.ntlmPort(), "TESTDOM\\alice", "Passw0rd!"});
  Rc rc = client.Connect("127.0.0.1", greeter_.port());
  if (rc == 118 && client.error().text.find("(malformed NTLM challenge)") != std::string::npos) {
    // ntlm_fake_auth's challenge names a target name field outside the
    // message; the NTLM package refuses it. The same two-round exchange runs
    // against the scripted proxy with a well-formed challenge.
    GTEST_SKIP() << "SKIPPED LOUDLY: the NTLM package refuses ntlm_fake_auth's challenge: " << client.error().text;
  }
  ASSERT_EQ(rc, 0) << client.error().text;
  ExpectExchange(client);
}

TEST_F(ProxyPeerTest, DanteSocks4AndSocks5) {
  CRV_REQUIRE_PROGRAM(dantedProgram, "danted");
  Dante dante;
  ASSERT_TRUE(dante.Start()) << dante.failure();

  ExpectTunnel({2, dante.port(), "", ""}, greeter_);
  ExpectTunnel({3, dante.port(), "", ""}, greeter_);
  // The proxy resolves a name given with "*".
  ExpectTunnel({3, dante.port(), "", ""}, greeter_, "*localhost");
  // A user without a password offers no user name method; dante takes "none".
  ExpectTunnel({3, dante.port(), "someone", ""}, greeter_);

  ExpectRefused({2, dante.port(), "", ""}, kBlockedAddress, greeter_.port(), "firewall request rejected or failed");
  ExpectRefused({3, dante.port(), "", ""}, kBlockedAddress, greeter_.port(), "connection not allowed by ruleset");
  const int closedPort = FreeLoopbackPort();
  ExpectRefused({3, dante.port(), "", ""}, "127.0.0.1", closedPort, "connection refused");
}

TEST_F(ProxyPeerTest, MicrosocksUserNameAndPassword) {
  CRV_REQUIRE_PROGRAM(microsocksProgram, "microsocks");
  Microsocks socks;
  ASSERT_TRUE(socks.Start()) << socks.failure();

  ExpectTunnel({3, socks.port(), kSocksUser, kSocksPassword}, greeter_);
  ExpectTunnel({3, socks.port(), kSocksUser, kSocksPassword}, greeter_, "*localhost");
  ExpectRefused({3, socks.port(), kSocksUser, "wrong"}, "127.0.0.1", greeter_.port(),
                "firewall authentication failed: 2");
  ExpectRefused({3, socks.port(), "", ""}, "127.0.0.1", greeter_.port(),
                "no acceptable firewall authentication methods");
}

}  // namespace
}  // namespace crv::test
