// The bytes a client exchanges with a firewall or proxy before the tunnel is
// up: SOCKS4 and SOCKS5 requests and replies, and the HTTP CONNECT request
// and the head of the proxy's answer. Pure functions over bytes, so every
// format can be checked and fuzzed without a socket.
//
// Reply parsers take the bytes gathered so far and say whether they hold a
// whole reply yet; they never read past what they were given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crv::net::wire {

using Ipv4 = std::array<std::uint8_t, 4>;

// "a.b.c.d" with four decimal parts of 0-255 and nothing else.
std::optional<Ipv4> ParseDottedQuad(std::string_view text);

// A remote host text that may go into a CONNECT line or a SOCKS5 name: not
// empty, no control character, no space, no DEL. Anything else could end the
// request line early and smuggle headers to the proxy.
bool IsValidRequestHost(std::string_view host);

// A header value given whole by the host (a Proxy-Authorization it computed
// itself) that may go into a request as it stands: no CR, LF or NUL, which
// would end the header early or cut the request.
bool IsValidHeaderValue(std::string_view value);

// --- SOCKS4 ------------------------------------------------------------------
inline constexpr std::size_t kSocks4ReplySize = 8;
inline constexpr std::uint8_t kSocks4Granted = 90;
inline constexpr std::uint8_t kSocks4Rejected = 91;
inline constexpr std::uint8_t kSocks4NoIdentd = 92;
inline constexpr std::uint8_t kSocks4IdentdMismatch = 93;

// Version 4, command 1 (connect), the port and address, the user id, a NUL.
std::string Socks4Connect(std::uint16_t port, const Ipv4& address, std::string_view userId);

// --- SOCKS5 ------------------------------------------------------------------
inline constexpr std::uint8_t kSocks5MethodNone = 0;
inline constexpr std::uint8_t kSocks5MethodUserPassword = 2;
inline constexpr std::uint8_t kSocks5NoAcceptableMethod = 255;
inline constexpr std::uint8_t kSocks5AddressIpv4 = 1;
inline constexpr std::uint8_t kSocks5AddressName = 3;
inline constexpr std::uint8_t kSocks5AddressIpv6 = 4;
inline constexpr std::size_t kSocks5MaxName = 255;
inline constexpr std::size_t kSocks5ShortReplySize = 2;  // method choice and authentication answers

// 5, the number of methods, the methods: none, and user name and password
// when `offerUserPassword`.
std::string Socks5Greeting(bool offerUserPassword);
// 1, user length, user, password length, password. Each is cut to 255 bytes.
std::string Socks5UserPassword(std::string_view user, std::string_view password);
// 5, 1 (connect), 0, then address type 1 and the address, then the port.
std::string Socks5ConnectIpv4(const Ipv4& address, std::uint16_t port);
// The same with address type 3: the name's length as one byte and the name.
// The caller checks that the name is 1 to 255 bytes long.
std::string Socks5ConnectName(std::string_view name, std::uint16_t port);

// The connect answer: version, result, reserved, address type, the bound
// address (4 bytes, a length byte and a name, or 16 bytes) and the port.
struct Socks5ConnectReply {
  enum class State { kIncomplete, kComplete, kUnknownAddressType };
  State state = State::kIncomplete;
  std::uint8_t result = 0;       // valid once two bytes are there
  std::uint8_t addressType = 0;  // valid once four bytes are there
  std::size_t length = 0;        // the whole reply, when complete
};
Socks5ConnectReply ParseSocks5ConnectReply(std::string_view bytes);

// --- HTTP CONNECT --------------------------------------------------------------
// "host:port", with an IPv6 literal in brackets ("[::1]:443").
std::string ConnectAuthority(std::string_view host, int port);
// "CONNECT host:port HTTP/1.0", then "Proxy-Authorization: <authorization>"
// when it is not empty, then "Proxy-Connection: Keep-Alive" when asked, then
// the empty line. The authorization goes out byte for byte; a value from
// outside is checked with IsValidHeaderValue first.
std::string ConnectRequest(std::string_view host, int port, std::string_view authorization, bool keepAlive);

// The largest proxy answer head the tunnel reads; a longer one is not a proxy.
inline constexpr std::size_t kMaxHttpHead = 65536;

// Offset just past the first line ending (LF, with or without CR), or npos.
std::size_t LineEnd(std::string_view bytes);
// Offset just past the empty line that ends an HTTP head ("\r\n\r\n" or
// "\n\n", in any mix of the two line endings), or npos.
std::size_t HttpHeadEnd(std::string_view bytes);

// The status line of a proxy's answer, without its line ending.
struct StatusLine {
  std::string_view line;        // the whole line
  std::string_view afterBlank;  // from the first non-blank after the first blank
  int code = 0;                 // the decimal number there (0 when none)
  std::string_view reason;      // what follows the number and one blank
  bool success() const { return !afterBlank.empty() && afterBlank.front() == '2'; }
};
StatusLine ParseStatusLine(std::string_view line);

// The text after the scheme word of the first "Proxy-Authenticate" header of
// `head` whose scheme is `scheme` (compared without regard to case); nullopt
// when there is no such header. A bare scheme gives an empty text.
std::optional<std::string_view> FindProxyChallenge(std::string_view head, std::string_view scheme);

// The value of the last "Content-Length" header: nullopt when there is none,
// -1 when one is not a decimal number up to 2^31 - 1.
std::optional<std::int64_t> FindContentLength(std::string_view head);

}  // namespace crv::net::wire
