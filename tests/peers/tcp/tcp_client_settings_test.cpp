// The connection's settings and the checks made before any socket exists.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "platform/sock.h"
#include "support/net/recording_tcp_client.h"

namespace crv::test {
namespace {

namespace sock = platform::sock;

// All cases run in order on one client, so each read sees every earlier write; the first block
// reads the defaults before anything is set.
TEST(TcpClientSettings, ReadBackAndDefaults) {
  RecordingTcpClient client;
  struct Case {
    const char* request;  // applied first when it has a value
    const char* name;
    const char* expected;
  } cases[] = {
      {"", "MaxLineLength", "2048"},
      {"", "SocketHandle", "-1"},
      {"", "InBufferSize", "65536"},
      {"", "OutBufferSize", "65536"},
      {"", "TcpNoDelay", "False"},
      {"", "SplitCRLF", "False"},
      {"", "FirewallType", "0"},
      {"", "FirewallPort", "0"},
      {"", "FirewallHost", ""},
      {"", "GracefullyShutDownSSL", "False"},
      {"maxlinelength=100", "MaxLineLength", "100"},
      {"MaxLineLength=100000", "MaxLineLength", "65536"},
      {"MaxLineLength=1", "MaxLineLength", "1"},
      {"FirewallType=1", "FirewallPort", "80"},
      {"FirewallType=2", "FirewallPort", "1080"},
      {"FirewallType=3", "FirewallPort", "1080"},
      {"FirewallType=4", "FirewallPort", "80"},
      {"FirewallType=5", "FirewallPort", "80"},
      {"FirewallType=6", "FirewallPort", "0"},
      {"FirewallPort=3128", "FirewallPort", "3128"},
      {"FirewallHost=127.0.0.9", "FirewallHost", "127.0.0.9"},
      {"FirewallUser=alice", "FirewallUser", "alice"},
      {"FirewallData=anything", "FirewallData", ""},
      {"InBufferSize=8192", "InBufferSize", "8192"},
      {"TcpNoDelay=yes", "TcpNoDelay", "True"},
      {"GracefullyShutDownSSL=1", "GracefullyShutDownSSL", "True"},
      {"FirewallAutoDetect=false", "FirewallAutoDetect", "False"},
      // SocketBase's settings come after the connection's own.
      {"SelectWaitMillis=7", "SelectWaitMillis", "7"},
  };
  // An empty request only reads. Worked cases: a lower-case name is accepted; 100000 reads back as
  // 65536, the top of the range; FirewallType sets a default port (80 for 1, 4 and 5; 1080 for 2
  // and 3; 0 for 6) until FirewallPort is written; FirewallData is accepted but reads back empty.
  for (const auto& c : cases) {
    if (*c.request != '\0') {
      EXPECT_EQ(client.Set(c.request), 0) << c.request;
    }
    EXPECT_EQ(client.Get(c.name), c.expected) << c.request << " -> " << c.name;
  }
}

TEST(TcpClientSettings, RefusedWrites) {
  RecordingTcpClient client;
  struct Case {
    const char* request;
    Rc code;
    const char* text;
  } cases[] = {
      // No room at all would make the receive routine spin forever.
      {"MaxLineLength=0", sock::kWsaEInval, "MaxLineLength must be between 1 and 65536."},
      {"MaxLineLength=-5", sock::kWsaEInval, "MaxLineLength must be between 1 and 65536."},
      {"SocketHandle=5", kErrUnknownSetting, "Unknown config setting."},
      {"NoSuchSetting=1", kErrUnknownSetting, "Unknown config setting."},
  };
  for (const auto& c : cases) {
    // Clearing first makes each error text come from its own request.
    client.ClearError();
    EXPECT_EQ(client.Set(c.request), c.code) << c.request;
    EXPECT_EQ(client.error().text, c.text) << c.request;
  }
  // Refused writes change nothing: MaxLineLength keeps its default 2048, and SocketHandle, which
  // cannot be written, still reads -1.
  EXPECT_EQ(client.GetMaxLineLength(), 2048);
  EXPECT_EQ(client.Get("SocketHandle"), "-1");
}

// The setting drives two things: true puts CR LF in the EOL and makes the line buffer split on any
// line break, false empties the EOL and turns that splitting off.
TEST(TcpClientSettings, SplitCrlfSetsTheLineEnd) {
  RecordingTcpClient client;
  ASSERT_EQ(client.Set("SplitCRLF=true"), 0);
  EXPECT_EQ(client.GetEOL(), "\r\n");
  EXPECT_TRUE(client.lineBuffer().splitAnyLineBreak());
  ASSERT_EQ(client.Set("SplitCRLF=false"), 0);
  EXPECT_EQ(client.GetEOL(), "");
  EXPECT_FALSE(client.lineBuffer().splitAnyLineBreak());
}

// Checks made before any socket is created.
TEST(TcpClientSettings, ConnectNeedsAnAddressAndAPort) {
  struct Case {
    const char* name;
    const char* firewallType;  // nullptr: direct
    const char* host;
    int port;
    Rc code;
    const char* text;
  } cases[] = {
      {"no host", nullptr, "", 80, 102, "The RemoteHost address is invalid (0.0.0.0)."},
      {"host 0.0.0.0", nullptr, "0.0.0.0", 80, 102, "The RemoteHost address is invalid (0.0.0.0)."},
      {"port 0", nullptr, "127.0.0.1", 0, 116, "RemotePort can't be zero. Please specify a valid service port number."},
      {"no firewall host", "2", "127.0.0.1", 80, 102, "The FirewallHost address is invalid (0.0.0.0)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client per case, so a firewall setting from one case cannot leak into the next.
    RecordingTcpClient client;
    if (c.firewallType != nullptr) {
      ASSERT_EQ(client.Set(std::string("FirewallType=") + c.firewallType), 0);
    }
    ASSERT_EQ(client.SetRemoteHost(c.host), 0);
    ASSERT_EQ(client.SetRemotePort(c.port), 0);
    // Each case must fail before a socket exists, which the checks on socketOpen and SocketHandle
    // below confirm.
    EXPECT_EQ(client.StartConnect(true), c.code);
    EXPECT_EQ(client.error().text, c.text);
    EXPECT_FALSE(client.socketOpen());
    EXPECT_EQ(client.Get("SocketHandle"), "-1");
  }
  // A firewall whose port was set to 0 after its type.
  RecordingTcpClient client;
  // Type 3 would default the port to 1080; writing 0 afterwards overrides that default, and
  // StartConnect then refuses with 116, the code a zero RemotePort also gives.
  ASSERT_EQ(client.Set("FirewallType=3"), 0);
  ASSERT_EQ(client.Set("FirewallHost=127.0.0.1"), 0);
  ASSERT_EQ(client.Set("FirewallPort=0"), 0);
  ASSERT_EQ(client.SetRemoteHost("some.name"), 0);  // kept for the proxy, not resolved
  ASSERT_EQ(client.SetRemotePort(25), 0);
  EXPECT_EQ(client.StartConnect(true), 116);
  EXPECT_EQ(client.error().text, "The FirewallPort is invalid (0).");
  // The refused connect leaves the unresolved name in place.
  EXPECT_EQ(client.GetRemoteHost(), "some.name");
}

TEST(TcpClientSettings, RemoteHostForms) {
  RecordingTcpClient client;
  ASSERT_EQ(client.SetRemoteHost("10.1.2.3"), 0);
  EXPECT_EQ(client.GetRemoteHost(), "10.1.2.3");
  // An empty host clears both the shown host and remoteHostText.
  ASSERT_EQ(client.SetRemoteHost(""), 0);
  EXPECT_EQ(client.GetRemoteHost(), "");
  EXPECT_EQ(client.remoteHostText(), "");

  ASSERT_EQ(client.Set("UseIPv6=true"), 0);
  // With UseIPv6 on, the %7 zone suffix of this link-local literal becomes scope id 7 in the
  // stored address.
  ASSERT_EQ(client.SetRemoteHost("fe80::1%7"), 0);
  const sock::Address& a = client.remoteAddress();
  ASSERT_EQ(a.family(), AF_INET6);
  // Reading storage as sockaddr_in6 relies on the family check just above.
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6&>(a.storage).sin6_scope_id, 7u);
  ASSERT_EQ(client.SetRemoteHost("::1"), 0);
  EXPECT_EQ(client.GetRemoteHost(), "::1");
}

}  // namespace
}  // namespace crv::test
