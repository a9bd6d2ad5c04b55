// The request head: request line, Host, the standard header fields in their
// fixed order, cookies, the host's extra lines, and for a body its type and
// length. Composition only; the engine sends the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error_state.h"

namespace crv::http {

struct RequestHead {
  std::string_view verb;
  std::string_view scheme;
  std::string_view host;  // an IPv6 literal goes in brackets, without its zone
  int port = 80;
  int defaultPort = 80;   // the port left out of Host and of an absolute target
  std::string_view path;
  // The request goes to a proxy (not through a tunnel): the target is the
  // absolute URL and Proxy-Authorization is sent. Never set for a tunnel or a
  // direct request, so proxy credentials cannot reach the origin server.
  bool toProxy = false;
  std::string_view httpVersion = "1.1";

  // Each header is sent only when its value is not empty.
  std::string_view authorization;
  std::string_view proxyAuthorization;
  std::string_view accept;
  std::string_view acceptEncoding;  // only with allowCompression
  std::string_view from;
  std::string_view userAgent;
  std::string_view ifModifiedSince;
  std::string_view referer;
  std::string_view pragma;
  std::string_view range;     // without "bytes="
  std::string_view cookies;   // "name=value; name2=value2"
  bool allowCompression = false;
  bool keepAlive = false;     // otherwise "Connection: close"

  std::string_view prepared;      // lines a derived component adds, each ending in CRLF
  std::string_view otherHeaders;  // the host's extra lines, sent as given
  bool endHead = true;            // end with the empty line (no body follows)
};

// Composes the head into `out` (replaced). Every field except the host's
// extra lines must be free of CR, LF and NUL, and the extra lines free of
// NUL; otherwise nothing is composed and kErrBadRequestField names the field.
// The extra lines keep their text; their line ends become CRLF, blank lines
// are dropped (a blank line would end the head early) and the last line is
// ended. When they begin with "Host:" (exactly so) they bring the Host line
// and none of our own is sent; a Host line further down goes as given, after
// ours.
Rc ComposeRequestHead(const RequestHead& head, std::string& out, ErrorState& err);

// 0 when `value` holds no CR, LF or NUL; else kErrBadRequestField with
// "Request field may not contain CR, LF or NUL: <name>.", for fields outside
// the head that reach the wire as text (user names, a tunnel's
// Proxy-Authorization) and are checked before any connection is made.
Rc CheckRequestField(std::string_view name, std::string_view value, ErrorState& err);

// The lines that end the head of a request with a body: "Content-Type" when
// `contentType` is not empty, "Content-Length", and the empty line. Appended
// to `out`. Returns 0 or kErrBadRequestField.
Rc ComposeBodyHeaders(std::string_view contentType, std::uint64_t length, std::string& out, ErrorState& err);

// The value of a Host line (and the authority of an absolute target).
std::string HostValue(std::string_view host, int port, int defaultPort);

}  // namespace crv::http
