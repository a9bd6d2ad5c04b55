// The reply parsers of the tunnel's wire formats: where a reply ends, what a
// head says, and what is not a valid value.
#include "net/tunnel_wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace crv::net::wire {
namespace {

using namespace std::string_literals;

TEST(TunnelWire, DottedQuad) {
  const std::pair<const char*, std::optional<Ipv4>> cases[] = {
      {"127.0.0.1", Ipv4{127, 0, 0, 1}},
      {"255.255.255.255", Ipv4{255, 255, 255, 255}},
      {"010.001.0.9", Ipv4{10, 1, 0, 9}},
      {"256.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1..3.4", std::nullopt},
      {"1000.1.1.1", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseDottedQuad(text), expected) << text;
}

TEST(TunnelWire, Socks5ConnectReplyLengthFollowsTheAddressType) {
  using State = Socks5ConnectReply::State;
  struct Case {
    std::string reply;
    std::size_t length;
  };
  const Case cases[] = {
      {"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50"s, 10},
      {"\x05\x00\x00\x03\x00\x00\x50"s, 7},
      {"\x05\x00\x00\x03\x05" "abcde\x00\x50"s, 12},
      {"\x05\x00\x00\x04"s + std::string(16, '\0') + "\x00\x50"s, 22},
  };
  for (const auto& c : cases) {
    for (std::size_t n = 0; n < c.reply.size(); ++n) {
      EXPECT_EQ(ParseSocks5ConnectReply(c.reply.substr(0, n)).state, State::kIncomplete) << n;
    }
    Socks5ConnectReply whole = ParseSocks5ConnectReply(c.reply + "extra");
    EXPECT_EQ(whole.state, State::kComplete);
    EXPECT_EQ(whole.length, c.length);
  }
  Socks5ConnectReply odd = ParseSocks5ConnectReply("\x05\x05\x00\x09"s);
  EXPECT_EQ(odd.state, State::kUnknownAddressType);
  EXPECT_EQ(odd.result, 5);
  EXPECT_EQ(odd.addressType, 9);
}

TEST(TunnelWire, ConnectRequestBytes) {
  struct Case {
    std::string host;
    int port;
    std::string authorization;
    bool keepAlive;
    std::string expected;
  };
  const Case cases[] = {
      {"h", 443, "", false, "CONNECT h:443 HTTP/1.0\r\n\r\n"},
      {"::1", 8443, "", true, "CONNECT [::1]:8443 HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
      // A value the host gave goes out exactly as given, blanks and all.
      {"h", 443, "Basic  dTpw ", false, "CONNECT h:443 HTTP/1.0\r\nProxy-Authorization: Basic  dTpw \r\n\r\n"},
      {"h", 1, "NTLM TlRMTVNTUAAB", true,
       "CONNECT h:1 HTTP/1.0\r\nProxy-Authorization: NTLM TlRMTVNTUAAB\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectRequest(c.host, c.port, c.authorization, c.keepAlive), c.expected) << c.authorization;
  }
}

TEST(TunnelWire, HeaderValuesWithoutLineBreaksOrNulAreValid) {
  const std::pair<std::string, bool> cases[] = {
      {"Basic dXNlcjpwdw==", true},
      {"", true},
      {"a\tb \x7f\xff", true},
      {"Basic x\r\nX-Injected: 1", false},
      {"x\r", false},
      {"\nx", false},
      {"x\0y"s, false},
  };
  for (const auto& [value, valid] : cases) EXPECT_EQ(IsValidHeaderValue(value), valid) << value;
}

TEST(TunnelWire, HeadEndsAtTheFirstEmptyLine) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 19},
      {"HTTP/1.1 200 OK\n\n", 17},
      {"HTTP/1.1 200 OK\r\n\n", 18},
      {"HTTP/1.1 200 OK\nA: b\r\n\r\nbody\r\n\r\n", 24},
      {"HTTP/1.1 200 OK\r\n", std::string::npos},
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r", std::string::npos},
      {"HTTP/1.1 200 OK\r\r", std::string::npos},
  };
  for (const auto& [bytes, end] : cases) EXPECT_EQ(HttpHeadEnd(bytes), end) << bytes;
}

TEST(TunnelWire, StatusLine) {
  struct Case {
    std::string line;
    int code;
    std::string reason;
    bool success;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n", 200, "Connection established", true},
      {"HTTP/1.0 407 Proxy Authentication Required", 407, "Proxy Authentication Required", false},
      {"HTTP/1.1   204", 204, "", true},
      {"HTTP/1.1 2xx odd", 2, "xx odd", true},
      {"garbage", 0, "", false},
      {"HTTP/1.1 abc", 0, "abc", false},
  };
  for (const auto& c : cases) {
    StatusLine s = ParseStatusLine(c.line);
    EXPECT_EQ(s.code, c.code) << c.line;
    EXPECT_EQ(s.reason, c.reason) << c.line;
    EXPECT_EQ(s.success(), c.success) << c.line;
  }
}

TEST(TunnelWire, ProxyChallengeOfTheMatchingScheme) {
  const std::string head =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"squid\"\r\n"
      "PROXY-AUTHENTICATE:   NTLM   TlRMTVNTUAAC  \r\n"
      "Proxy-Authenticate: Negotiate\r\n"
      "X-Note: Proxy-Authenticate: Kerberos abc\r\n"
      "\r\n"
      "Proxy-Authenticate: Digest nonce=1\r\n";
  EXPECT_EQ(FindProxyChallenge(head, "NTLM"), "TlRMTVNTUAAC");
  EXPECT_EQ(FindProxyChallenge(head, "ntlm"), "TlRMTVNTUAAC");
  EXPECT_EQ(FindProxyChallenge(head, "Negotiate"), "");
  EXPECT_EQ(FindProxyChallenge(head, "Basic"), "realm=\"squid\"");
  EXPECT_EQ(FindProxyChallenge(head, "Kerberos"), std::nullopt);
  EXPECT_EQ(FindProxyChallenge(head, "Digest"), std::nullopt) << "read past the head";
  EXPECT_EQ(FindProxyChallenge(head, "NTL"), std::nullopt);
}

TEST(TunnelWire, ContentLength) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"Content-Length: 3080", 3080},
      {"content-length:0", 0},
      {"Content-Length:   12  ", 12},
      {"Content-Length: 2147483647", 2147483647},
      {"Content-Length: 2147483648", -1},
      {"Content-Length: -1", -1},
      {"Content-Length: 1 2", -1},
      {"Content-Length:", -1},
      {"Content-Length: 5\r\nContent-Length: 7", 7},
      {"Content-Type: text/html", std::nullopt},
  };
  for (const auto& [headers, expected] : cases) {
    EXPECT_EQ(FindContentLength("HTTP/1.1 407 X\r\n" + headers + "\r\n\r\n"), expected) << headers;
  }
}

}  // namespace
}  // namespace crv::net::wire
