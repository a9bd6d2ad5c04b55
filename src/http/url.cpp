/*
 * Parses URL text into scheme, user info, host, port and path on top of base values, and keeps the
 * engine's current target. ParseUrl drops the fragment and finds the scheme with SchemeLength. It
 * then either hands the text after "//" to ParseAuthority, takes an absolute path as it stands, or
 * resolves a relative reference against the base with ResolveRelative, and finally percent-encodes
 * the path. UrlTarget::Set seeds a UrlParts with the current target for a redirect, or only the
 * default scheme otherwise, and runs ParseUrl. It writes its fields only after parsing succeeded,
 * so a failed Set leaves the target unchanged.
 */
#include "http/url.h"

#include "core/ascii.h"
#include "http/http_codes.h"

namespace crv::http {
namespace {


bool IsSchemeChar(char c) {
  return IsAsciiLetter(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
}

// Length of the scheme at the front of `text` (without its ':'), or 0.
std::size_t SchemeLength(std::string_view text) {
  if (text.empty() || !IsAsciiLetter(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == ':') return i;
    // A character outside the scheme set ends the search, so in "a/b:c" the ':' after '/' is not a
    // scheme separator.
    if (!IsSchemeChar(text[i])) return 0;
  }
  // Text with no ':' at all, such as "page.html", has no scheme.
  return 0;
}

// Each "%XY" with two hex digits becomes that byte, so "a%40b" gives "a@b". A '%' without two hex
// digits after it, as in "100%" or "%zz", is copied as it stands.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A port of 1-65535 in decimal; an empty text means none (0). -1 when invalid.
int ParsePort(std::string_view s) {
  if (s.empty()) return 0;
  // More than five digits cannot be in range, and the check also keeps `port` from overflowing;
  // "08080" still passes and yields 8080.
  if (s.size() > 5) return -1;
  int port = 0;
  for (char c : s) {
    if (!IsDigit(c)) return -1;
    port = port * 10 + (c - '0');
  }
  // "0" and "65536" both end here as -1.
  return port >= 1 && port <= 65535 ? port : -1;
}

// The base path without its query, cut back to just after its last '/'.
std::string BaseDirectory(std::string_view basePath) {
  // The query is cut first so that a '/' inside it is ignored: "/a/b?x=/y" gives "/a/".
  basePath = basePath.substr(0, basePath.find('?'));
  std::size_t slash = basePath.rfind('/');
  // An empty base, or one without any '/', resolves from the root.
  if (slash == std::string_view::npos) return "/";
  return std::string(basePath.substr(0, slash + 1));
}

// With base "/dir/page?q=1": "?r=2" gives "/dir/page?r=2", "./next" gives "/dir/next", and "other"
// gives "/dir/other". An empty reference keeps the base with its query.
std::string ResolveRelative(std::string_view basePath, std::string_view rest) {
  if (rest.empty()) return std::string(basePath);
  if (rest.front() == '?') return std::string(basePath.substr(0, basePath.find('?'))).append(rest);
  if (rest.substr(0, 2) == "./") rest.remove_prefix(2);
  return BaseDirectory(basePath).append(rest);
}

Rc ParseAuthority(std::string_view authority, UrlParts& parts, ErrorState& err) {
  // The user information ends at the last '@': an unencoded '@' in a password
  // then stays in the password instead of becoming part of the host.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userInfo = authority.substr(0, at);
    std::size_t colon = userInfo.find(':');
    parts.user = PercentDecode(userInfo.substr(0, colon));
    parts.password = colon == std::string_view::npos ? std::string() : PercentDecode(userInfo.substr(colon + 1));
    parts.hasUserInfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view portText;
  // "[::1]:8080" gives host "::1" and port text "8080". Anything after ']' other than ":port" is
  // refused.
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return err.Fail(kErrBadUrl, "Invalid IPv6 address in URL.");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return err.Fail(kErrBadUrl, "Invalid IPv6 address in URL.");
      portText = after.substr(1);
    }
    parts.ipv6 = true;
  } else {
    // Without brackets the first ':' splits host and port, as in "host:81".
    std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      portText = authority.substr(colon + 1);
    }
  }
  int port = ParsePort(portText);
  if (port < 0) return err.Fail(kErrBadUrl, "Invalid port in URL.");
  // An empty host, as in "//:8080", leaves the base host in `parts`.
  if (!host.empty()) {
    std::string h(host);
    // A zone index is written "%25zone" inside a URL.
    if (parts.ipv6) {
      std::size_t pct = h.find("%25");
      // Keeping only the '%' turns "fe80::1%25eth0" into "fe80::1%eth0".
      if (pct != std::string::npos) h.erase(pct + 1, 2);
    }
    parts.host = std::move(h);
  }
  // A scheme other than http or https with no port given leaves 0 here. Set then falls back to the
  // current port.
  parts.port = port != 0 ? port : StandardPort(parts.scheme);
  return kOk;
}

}  // namespace

int StandardPort(std::string_view scheme) {
  if (EqualsNoCase(scheme, "http")) return 80;
  if (EqualsNoCase(scheme, "https")) return 443;
  return 0;
}

Rc ParseUrl(std::string_view text, UrlParts& parts, int& defaultPort, ErrorState& err) {
  // The fragment goes first, so a ':' or "//" inside it cannot be taken for a scheme or an
  // authority.
  text = text.substr(0, text.find('#'));
  if (std::size_t n = SchemeLength(text); n > 0) {
    parts.scheme.assign(text.substr(0, n));
    // Only http and https set the ports here; other schemes keep the base port in `parts`.
    if (int standard = StandardPort(parts.scheme); standard != 0) {
      parts.port = standard;
      defaultPort = standard;
    }
    text.remove_prefix(n + 1);
  }
  if (text.substr(0, 2) == "//") {
    text.remove_prefix(2);
    std::size_t end = text.find_first_of("/?");
    Rc rc = ParseAuthority(text.substr(0, end), parts, err);
    if (rc != kOk) return rc;
    parts.path = end == std::string_view::npos ? std::string() : std::string(text.substr(end));
  } else if (!text.empty() && text.front() == '/') {
    parts.path.assign(text);
  } else {
    // With an empty base path, as in a non-redirect Set, "page" becomes "/page".
    parts.path = ResolveRelative(parts.path, text);
  }
  if (parts.path.empty() || parts.path.front() == '?') parts.path.insert(0, "/");
  parts.path = EncodeRequestPath(parts.path);
  return kOk;
}

std::string EncodeRequestPath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // CR, LF and NUL are refused before a head is built; they are left as they are here.
    const bool refused = c == '\r' || c == '\n' || c == 0;
    // '%' itself is never encoded, which keeps existing escapes intact. A space becomes "%20" and
    // byte 0xE9 becomes "%E9", through the high and low nibbles indexing kHex.
    if (!refused && (c <= 0x20 || c == '"' || c >= 0x7F)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

UrlTarget::UrlTarget(std::string defaultScheme, int defaultPort) { SetDefaults(std::move(defaultScheme), defaultPort); }

// The current scheme and port are reset to the new defaults as well.
void UrlTarget::SetDefaults(std::string scheme, int port) {
  defaultScheme_ = std::move(scheme);
  defaultPort_ = port;
  scheme_ = defaultScheme_;
  port_ = defaultPort_;
}

bool UrlTarget::SameEndpoint(std::string_view scheme, std::string_view host, int port) const {
  return EqualsNoCase(scheme, scheme_) && EqualsNoCase(host, server_) && port == port_;
}

Rc UrlTarget::Set(std::string_view text, bool isRedirect, Change& change, ErrorState& err) {
  // The flags are reset so that an early failure returns no stale flags from an earlier call.
  change = Change{};
  if (text.empty()) {
    // Clearing counts as an endpoint change unless the target already holds the default scheme and
    // port with no host.
    change.endpointChanged = !SameEndpoint(defaultScheme_, "", defaultPort_);
    url_.clear();
    scheme_ = defaultScheme_;
    server_.clear();
    port_ = defaultPort_;
    path_.clear();
    user_.clear();
    password_.clear();
    return kOk;
  }
  if (HasLineBreakOrNul(text)) return err.Fail(kErrBadUrl, "The URL may not contain CR, LF or NUL.");
  // The comparison is with the raw stored text, so "/a" and "/a#x" count as different URLs.
  if (isRedirect && text == url_) return err.Fail(kErrHttpProtocol, kTextIdenticalRedirect);

  UrlParts parts;
  // A redirect is parsed against the whole current target, so "/other" keeps the scheme, host and
  // port. A new URL starts from only the default scheme.
  if (isRedirect) {
    parts.scheme = scheme_;
    parts.host = server_;
    parts.port = port_;
    parts.path = path_;
  } else {
    parts.scheme = defaultScheme_;
  }
  // A local copy, so defaultPort_ changes only when parsing succeeded.
  int defaultPort = defaultPort_;
  Rc rc = ParseUrl(text, parts, defaultPort, err);
  if (rc != kOk) return rc;

  // Port 0 means neither a port nor a standard one was found; the current port is kept.
  const int port = parts.port != 0 ? parts.port : port_;
  change.endpointChanged = !SameEndpoint(parts.scheme, parts.host, port);
  change.useIPv6 = parts.ipv6;
  // Credentials belong to the endpoint they were given for: a redirect that
  // leaves it drops them, whatever the redirect mode.
  if (parts.hasUserInfo || (isRedirect && change.endpointChanged)) {
    user_ = std::move(parts.user);
    password_ = std::move(parts.password);
  }
  url_.assign(text);
  scheme_ = std::move(parts.scheme);
  server_ = std::move(parts.host);
  port_ = port;
  path_ = std::move(parts.path);
  defaultPort_ = defaultPort;
  return kOk;
}

}  // namespace crv::http
