/*
 * Builds the request bytes of SOCKS4, SOCKS5 and HTTP CONNECT proxy handshakes and parses the
 * replies and response heads that come back. The builders return complete strings for the tunnel
 * to send. The parsers take the bytes received so far and report how far a reply or head reaches,
 * so a caller can retry with more bytes and then drop what was consumed. None of the functions
 * keep state between calls.
 */
#include "net/tunnel_wire.h"

#include "core/ascii.h"

namespace crv::net::wire {

namespace {

// High byte first: port 8080 goes out as 0x1F then 0x90.
void PutPort(std::string& out, std::uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
}

void PutAddress(std::string& out, const Ipv4& address) {
  for (std::uint8_t b : address) out += static_cast<char>(b);
}

// Calls visit(name, value) for each header line after the status line, up to
// the empty line; values without surrounding blanks. A line without a colon
// is not a header and is passed over.
template <class Visit>
void ForEachHeader(std::string_view head, Visit visit) {
  // The first LineEnd skips the status line; a head with no LF visits nothing, and a final line
  // without LF is taken whole and ends the loop.
  std::size_t end = LineEnd(head);
  while (end != std::string_view::npos) {
    head.remove_prefix(end);
    end = LineEnd(head);
    std::string_view line = head.substr(0, end == std::string_view::npos ? head.size() : end);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return;
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) visit(TrimBlanks(line.substr(0, colon)), TrimBlanks(line.substr(colon + 1)));
  }
}

}  // namespace

std::optional<Ipv4> ParseDottedQuad(std::string_view text) {
  Ipv4 out{};
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (!text.empty() && IsDigit(text.front()) && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text.front() - '0');
      text.remove_prefix(1);
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

// Rejects any control byte, the space and DEL; bytes from 0x80 up pass.
bool IsValidRequestHost(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

bool IsValidHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end at it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string Socks4Connect(std::uint16_t port, const Ipv4& address, std::string_view userId) {
  std::string out;
  // Eight fixed bytes plus the terminating NUL, hence 9.
  out.reserve(9 + userId.size());
  out += '\x04';
  out += '\x01';
  PutPort(out, port);
  PutAddress(out, address);
  out += userId;
  out += '\0';
  return out;
}

std::string Socks5Greeting(bool offerUserPassword) {
  if (offerUserPassword) return std::string{'\x05', '\x02', '\x00', '\x02'};
  return std::string{'\x05', '\x01', '\x00'};
}

std::string Socks5UserPassword(std::string_view user, std::string_view password) {
  // Both pieces are cut to kSocks5MaxName before their sizes are written as single length bytes.
  user = user.substr(0, kSocks5MaxName);
  password = password.substr(0, kSocks5MaxName);
  std::string out;
  out.reserve(3 + user.size() + password.size());
  out += '\x01';
  out += static_cast<char>(user.size());
  out += user;
  out += static_cast<char>(password.size());
  out += password;
  return out;
}

std::string Socks5ConnectIpv4(const Ipv4& address, std::uint16_t port) {
  std::string out{'\x05', '\x01', '\x00', static_cast<char>(kSocks5AddressIpv4)};
  PutAddress(out, address);
  PutPort(out, port);
  return out;
}

std::string Socks5ConnectName(std::string_view name, std::uint16_t port) {
  std::string out{'\x05', '\x01', '\x00', static_cast<char>(kSocks5AddressName), static_cast<char>(name.size())};
  out += name;
  PutPort(out, port);
  return out;
}

// The result is taken as soon as two bytes are in. Length and state keep their defaults until the
// whole reply has arrived. The length is 4 header bytes, the address and 2 port bytes. For a name,
// byte 4 gives its size: 11 yields 4+1+11+2 = 18.
Socks5ConnectReply ParseSocks5ConnectReply(std::string_view bytes) {
  Socks5ConnectReply reply;
  if (bytes.size() >= 2) reply.result = static_cast<std::uint8_t>(bytes[1]);
  if (bytes.size() < 4) return reply;
  reply.addressType = static_cast<std::uint8_t>(bytes[3]);
  std::size_t length = 0;
  switch (reply.addressType) {
    case kSocks5AddressIpv4:
      length = 4 + 4 + 2;
      break;
    case kSocks5AddressIpv6:
      length = 4 + 16 + 2;
      break;
    case kSocks5AddressName:
      if (bytes.size() < 5) return reply;
      length = 4 + 1 + static_cast<std::uint8_t>(bytes[4]) + 2;
      break;
    default:
      reply.state = Socks5ConnectReply::State::kUnknownAddressType;
      return reply;
  }
  if (bytes.size() < length) return reply;
  reply.length = length;
  reply.state = Socks5ConnectReply::State::kComplete;
  return reply;
}

std::string ConnectAuthority(std::string_view host, int port) {
  std::string out;
  // Only an IPv6 literal holds a colon; the port would be ambiguous without brackets.
  bool bracket = host.find(':') != std::string_view::npos && host.front() != '[';
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string ConnectRequest(std::string_view host, int port, std::string_view authorization, bool keepAlive) {
  std::string out = "CONNECT ";
  out += ConnectAuthority(host, port);
  out += " HTTP/1.0\r\n";
  // The authorization text goes in verbatim as the header value; the empty line ends the request.
  if (!authorization.empty()) {
    out += "Proxy-Authorization: ";
    out += authorization;
    out += "\r\n";
  }
  if (keepAlive) out += "Proxy-Connection: Keep-Alive\r\n";
  out += "\r\n";
  return out;
}

std::size_t LineEnd(std::string_view bytes) {
  std::size_t lf = bytes.find('\n');
  // The offset just past the LF, or npos when the bytes hold none.
  return lf == std::string_view::npos ? lf : lf + 1;
}

std::size_t HttpHeadEnd(std::string_view bytes) {
  // The head ends at an LF followed by LF or by CR LF. For "HTTP/1.0 200 OK\r\n\r\n" the LF at 16
  // is followed by CR at 17 and LF at 18, giving 19. Bare CR line ends are not recognized.
  for (std::size_t lf = bytes.find('\n'); lf != std::string_view::npos; lf = bytes.find('\n', lf + 1)) {
    if (lf + 1 < bytes.size() && bytes[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < bytes.size() && bytes[lf + 1] == '\r' && bytes[lf + 2] == '\n') return lf + 3;
  }
  return std::string_view::npos;
}

StatusLine ParseStatusLine(std::string_view line) {
  StatusLine status;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  status.line = line;
  std::size_t blank = line.find(' ');
  // With no blank only the line is filled in.
  if (blank == std::string_view::npos) return status;
  std::string_view rest = line.substr(blank);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  status.afterBlank = rest;
  int code = 0;
  // The bound of 100000 stops the digit loop before int can overflow. For "HTTP/1.1 407 Proxy Auth
  // Required" this gives code 407 and reason "Proxy Auth Required".
  while (!rest.empty() && IsDigit(rest.front()) && code < 100000) {
    code = code * 10 + (rest.front() - '0');
    rest.remove_prefix(1);
  }
  status.code = code;
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  status.reason = rest;
  return status;
}

// The first Proxy-Authenticate header whose first word matches the scheme, ignoring case, wins.
// Its remaining parameters are returned trimmed and may be empty; nullopt means no header matched.
std::optional<std::string_view> FindProxyChallenge(std::string_view head, std::string_view scheme) {
  std::optional<std::string_view> found;
  ForEachHeader(head, [&](std::string_view name, std::string_view value) {
    if (found || !EqualsNoCase(name, "Proxy-Authenticate")) return;
    std::size_t wordEnd = 0;
    while (wordEnd < value.size() && !IsBlank(value[wordEnd])) ++wordEnd;
    if (!EqualsNoCase(value.substr(0, wordEnd), scheme)) return;
    found = TrimBlanks(value.substr(wordEnd));
  });
  return found;
}

std::optional<std::int64_t> FindContentLength(std::string_view head) {
  std::optional<std::int64_t> length;
  // Each Content-Length overwrites the last, so the final one counts. An empty value, a non-digit
  // such as "12a", or a number above INT32_MAX becomes -1; nullopt means the header is absent.
  ForEachHeader(head, [&](std::string_view name, std::string_view value) {
    if (!EqualsNoCase(name, "Content-Length")) return;
    std::int64_t n = value.empty() ? -1 : 0;
    for (char c : value) {
      if (!IsDigit(c)) {
        n = -1;
        break;
      }
      n = n * 10 + (c - '0');
      if (n > INT32_MAX) {
        n = -1;
        break;
      }
    }
    length = n;
  });
  return length;
}

}  // namespace crv::net::wire
