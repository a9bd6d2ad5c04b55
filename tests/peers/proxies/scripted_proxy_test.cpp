// Tunnels through a scripted proxy (a thread of the test) for the answers real
// proxies will not give on demand: SOCKS refusals, a success reply that shares
// its segment with the server's first bytes, HTTP refusals, an NTLM challenge
// without a body, and a proxy that hangs up mid-negotiation. Each runs through
// the real connection, so the socket's state after the attempt is checked too.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "formats/base64.h"
#include "support/net/one_shot_server.h"
#include "support/net/recording_tcp_client.h"

namespace crv::test {
namespace {

using namespace std::string_literals;

// Reads an HTTP request head, up to and including its empty line.
std::string ReadHead(int fd) {
  std::string head;
  while (head.size() < 65536 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    std::string byte = ReadExactly(fd, 1);
    if (byte.empty()) break;
    head += byte;
  }
  return head;
}

// A well-formed NTLM challenge: no target name, no target information.
std::string NtlmChallenge() {
  std::string m("NTLMSSP\0", 8);
  auto put16 = [&](std::uint16_t v) { m += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  auto put32 = [&](std::uint32_t v) {
    put16(static_cast<std::uint16_t>(v & 0xFFFF));
    put16(static_cast<std::uint16_t>(v >> 16));
  };
  put32(2);                           // message type
  put16(0), put16(0), put32(56);      // target name
  put32(0x00088201);                  // unicode, NTLM, always sign, extended session security
  m += "\x01\x23\x45\x67\x89\xab\xcd\xef"s;  // server challenge
  m += std::string(8, '\0');          // reserved
  put16(0), put16(0), put32(56);      // target information
  m += "\x0a\x00\x63\x45\x00\x00\x00\x0f"s;  // version
  return m;
}

struct Case {
  const char* name;
  int type;
  std::string user, password;
  std::string remoteHost;
  // Plays the proxy; `seen` collects what the client sent.
  std::function<void(int fd, std::string& seen)> proxy;
  std::string expectedSeen;
  Rc result;
  std::string text;          // the error text of a refusal
  std::string firstBytes;    // what the server sent right after the proxy's success reply
};

// Test names and failure messages show the case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ScriptedProxyTest : public ::testing::TestWithParam<Case> {};

constexpr int kRemotePort = 4242;  // never connected: the scripted proxy only plays its part

TEST_P(ScriptedProxyTest, Attempt) {
  const Case& c = GetParam();
  std::string seen;
  OneShotServer proxy([&](int fd) { c.proxy(fd, seen); });
  RecordingTcpClient client;
  ASSERT_EQ(client.Set("FirewallType=" + std::to_string(c.type)), 0);
  ASSERT_EQ(client.Set("FirewallHost=127.0.0.1"), 0);
  ASSERT_EQ(client.Set("FirewallPort=" + std::to_string(proxy.port())), 0);
  ASSERT_EQ(client.Set("FirewallUser=" + c.user), 0);
  ASSERT_EQ(client.Set("FirewallPassword=" + c.password), 0);

  Rc rc = client.Connect(c.remoteHost, kRemotePort);
  EXPECT_EQ(rc, c.result) << client.error().text;
  if (c.result != 0) {
    EXPECT_EQ(client.error().text, c.text);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_FALSE(client.socketOpen()) << "the socket stayed open after a failed tunnel";
    EXPECT_TRUE(client.receivedBytes.empty());
    proxy.Join();
  } else {
    EXPECT_TRUE(client.IsConnected());
    ASSERT_EQ(client.WaitForBytes(c.firstBytes.size()), 0) << client.receivedBytes;
    EXPECT_EQ(client.receivedBytes, c.firstBytes);
    // The tunnel is transparent now: the proxy script echoes one line.
    ASSERT_EQ(client.Send("ping\n"), 0);
    ASSERT_EQ(client.WaitForBytes(c.firstBytes.size() + 5), 0);
    EXPECT_EQ(client.receivedBytes, c.firstBytes + "ping\n");
    proxy.Join();
    client.Close(0);
  }
  EXPECT_EQ(seen, c.expectedSeen);
}

// The end of a successful script: echo one line, then hang up.
void EchoLine(int fd) { WriteAll(fd, ReadExactly(fd, 5)); }

const std::string kPort = "\x10\x92"s;  // 4242

INSTANTIATE_TEST_SUITE_P(
    Tunnel, ScriptedProxyTest,
    ::testing::Values(
        Case{"Socks4Rejected", 2, "bob", "", "127.0.0.1",
             [](int fd, std::string& seen) {
               seen = ReadExactly(fd, 12);
               WriteAll(fd, "\x00\x5b\x00\x00\x00\x00\x00\x00"s);
               ReadUntilClosed(fd);
             },
             "\x04\x01"s + kPort + "\x7f\x00\x00\x01" "bob\x00"s, 118, "firewall request rejected or failed", ""},
        Case{"Socks5NoAcceptableMethod", 3, "", "", "127.0.0.1",
             [](int fd, std::string& seen) {
               seen = ReadExactly(fd, 3);
               WriteAll(fd, "\x05\xff"s);
               ReadUntilClosed(fd);
             },
             "\x05\x01\x00"s, 118, "no acceptable firewall authentication methods", ""},
        Case{"Socks5ReplySharesItsSegmentWithTheGreeting", 3, "u", "p", "*origin.test",
             [](int fd, std::string& seen) {
               seen = ReadExactly(fd, 4);
               WriteAll(fd, "\x05\x02"s);
               seen += ReadExactly(fd, 5);
               WriteAll(fd, "\x01\x00"s);
               seen += ReadExactly(fd, 18);
               WriteAll(fd, "\x05\x00\x00\x04"s + std::string(15, '\0') + "\x01" + kPort + "220 origin ready\r\n");
               EchoLine(fd);
             },
             "\x05\x02\x00\x02" "\x01\x01u\x01p" "\x05\x01\x00\x03\x0borigin.test"s + kPort, 0, "",
             "220 origin ready\r\n"},
        Case{"ConnectForbidden", 1, "", "", "127.0.0.1",
             [](int fd, std::string& seen) {
               seen = ReadHead(fd);
               WriteAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
               ReadUntilClosed(fd);
             },
             "CONNECT 127.0.0.1:4242 HTTP/1.0\r\n\r\n", 118, "Firewall error. HTTP/1.1 403 Forbidden.", ""},
        Case{"ConnectNeedsCredentials", 1, "", "", "::1",
             [](int fd, std::string& seen) {
               seen = ReadHead(fd);
               WriteAll(fd, "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
                            "Content-Length: 0\r\n\r\n");
               ReadUntilClosed(fd);
             },
             "CONNECT [::1]:4242 HTTP/1.0\r\n\r\n", 118, "Firewall error. HTTP/1.0 407 Proxy Authentication Required.",
             ""},
        Case{"ConnectReplySharesItsSegmentWithTheGreeting", 1, "alice", "secret1", "127.0.0.1",
             [](int fd, std::string& seen) {
               seen = ReadHead(fd);
               WriteAll(fd, "HTTP/1.0 200 Connection established\r\nProxy-agent: scripted\r\n\r\n+OK POP3 ready\r\n");
               EchoLine(fd);
             },
             "CONNECT 127.0.0.1:4242 HTTP/1.0\r\nProxy-Authorization: Basic YWxpY2U6c2VjcmV0MQ==\r\n\r\n", 0, "",
             "+OK POP3 ready\r\n"},
        Case{"NtlmChallengeWithoutBody", 4, "TESTDOM\\alice", "Passw0rd!", "127.0.0.1",
             [](int fd, std::string& seen) {
               std::string first = ReadHead(fd);
               WriteAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
                            "Proxy-Authenticate: NTLM " + formats::Base64Encode(NtlmChallenge()) +
                            "\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
               std::string second = ReadHead(fd);
               // What each request carried: the message type of its NTLM token.
               for (const std::string& head : {first, second}) {
                 auto at = head.find("Proxy-Authorization: NTLM ");
                 std::string token;
                 if (at != std::string::npos) {
                   formats::Base64Decode(head.substr(at + 26, head.find("\r\n", at) - at - 26), token);
                 }
                 seen += token.substr(0, 9) + ";";
               }
               WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
               EchoLine(fd);
             },
             "NTLMSSP\0\x01;NTLMSSP\0\x03;"s, 0, "", ""},
        Case{"ProxyHangsUpMidNegotiation", 3, "", "", "127.0.0.1",
             [](int fd, std::string& seen) { seen = ReadExactly(fd, 3); },
             "\x05\x01\x00"s, 118, "firewall host disconnected during the firewall negotiation", ""}),
    [](const ::testing::TestParamInfo<Case>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace crv::test
