// Request targets: parsing a URL against a base, and the engine's URL fields
// with the rules for setting a new target or following a redirect.
#pragma once

#include <string>
#include <string_view>

#include "core/error_state.h"

namespace crv::http {

// The parts of a URL. ParseUrl fills them in on top of base values.
struct UrlParts {
  std::string scheme;
  std::string host;      // without brackets; an IPv6 literal may end in "%zone"
  int port = 0;          // 0: none given
  std::string path;      // path and query, never the fragment
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  bool hasUserInfo = false;
  bool ipv6 = false;     // the host was a bracketed literal
};

// The port a scheme implies: 80 for "http", 443 for "https" (any case), else 0.
int StandardPort(std::string_view scheme);

// Parses `text` by its scheme's syntax on top of `parts`, which arrive holding
// the base: a scheme is letters, digits, "+", "-" and "." before a ":" that
// comes before any "/", "?" or "#"; the authority after "//" ends at the first
// "/", "?" or "#"; the fragment is dropped. A relative reference replaces the
// last segment of the base path (no ".." processing). An authority without a
// port takes its scheme's port. "http:" and "https:" also set `defaultPort`.
// Returns 0 or kErrBadUrl (a port that is not a number from 1 to 65535).
Rc ParseUrl(std::string_view text, UrlParts& parts, int& defaultPort, ErrorState& err);

// Percent-encodes the bytes that may not stand in a request line as they are
// (controls, space, '"', DEL and every byte from 0x80). Existing escapes are
// kept, so encoding twice changes nothing.
std::string EncodeRequestPath(std::string_view path);

// True when the text holds a CR, an LF or a NUL byte.
inline bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// The engine's target fields (`URL`, `URLScheme`, `URLServer`, `URLPort`,
// `URLPath`, `User`, `Password`) and the defaults of the component.
class UrlTarget {
 public:
  UrlTarget() = default;
  UrlTarget(std::string defaultScheme, int defaultPort);

  // What a Set changed, for the engine to act on.
  struct Change {
    bool endpointChanged = false;  // scheme, host or port differ: a kept connection must close
    bool useIPv6 = false;          // the host is a bracketed IPv6 literal
  };

  // Sets a new target. An empty text clears the target to the defaults. A
  // redirect is parsed against the current target, fails when it names the
  // current URL exactly, and keeps `User` and `Password` only when it stays on
  // the same scheme, host and port; a URL that carries its own user and
  // password always replaces them. On failure the fields keep their values.
  // Returns 0, kErrBadUrl, or kErrHttpProtocol for a redirect to the same URL.
  Rc Set(std::string_view text, bool isRedirect, Change& change, ErrorState& err);

  // True when scheme, host (both ignoring case) and port equal the target's.
  bool SameEndpoint(std::string_view scheme, std::string_view host, int port) const;

  const std::string& url() const { return url_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& server() const { return server_; }
  int port() const { return port_; }
  const std::string& path() const { return path_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& defaultScheme() const { return defaultScheme_; }
  int defaultPort() const { return defaultPort_; }

  // Direct writes of the properties of the same names.
  void set_scheme(std::string v) { scheme_ = std::move(v); }
  void set_server(std::string v) { server_ = std::move(v); }
  void set_port(int v) { port_ = v; }
  void set_path(std::string v) { path_ = std::move(v); }
  void set_user(std::string v) { user_ = std::move(v); }
  void set_password(std::string v) { password_ = std::move(v); }
  void SetDefaults(std::string scheme, int port);

 private:
  std::string url_;
  std::string scheme_ = "http";
  std::string server_;
  int port_ = 80;
  std::string path_;
  std::string user_;
  std::string password_;
  std::string defaultScheme_ = "http";
  int defaultPort_ = 80;
};

}  // namespace crv::http
