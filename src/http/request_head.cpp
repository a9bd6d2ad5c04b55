/*
 * Builds the bytes of an HTTP request head from a RequestHead. ComposeRequestHead first checks the
 * fields for CR, LF and NUL, then writes the request line, Host, the standard fields in a fixed
 * order, the prepared lines and the normalized extra lines. Each standard line is preceded by its
 * CRLF rather than followed by it, and one CRLF closes the last. With endHead false,
 * ComposeBodyHeaders appends the lines that close the head.
 */
#include "http/request_head.h"

#include "http/http_codes.h"
#include "http/url.h"

namespace crv::http {
namespace {

constexpr std::string_view kCrlf = "\r\n";

// The host's extra lines with CRLF line ends, blank lines dropped, the last one ended.
std::string NormalizeOtherHeaders(std::string_view text) {
  std::string out;
  // The extra 2 leaves room for the CRLF added to a last line that had no line end.
  out.reserve(text.size() + 2);
  std::size_t i = 0;
  while (i < text.size()) {
    // A lone CR, a lone LF and CRLF each count as one line end. For example, "A: 1\r\rB: 2\n"
    // gives "A: 1\r\nB: 2\r\n": the empty line between the two CRs is dropped.
    std::size_t end = text.find_first_of("\r\n", i);
    std::string_view line = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (!line.empty()) out.append(line).append(kCrlf);
    if (end == std::string_view::npos) break;
    i = end + 1;
    if (text[end] == '\r' && i < text.size() && text[i] == '\n') ++i;
  }
  return out;
}

// The host's extra lines bring the Host line only when they begin with it.
bool BringsHostLine(std::string_view otherHeaders) { return otherHeaders.starts_with("Host:"); }

struct Field {
  const char* name;
  std::string_view value;
};

Rc FailField(std::string_view name, ErrorState& err) {
  return err.Fail(kErrBadRequestField, "Request field may not contain CR, LF or NUL: " + std::string(name) + ".");
}

Rc CheckFields(std::initializer_list<Field> fields, ErrorState& err) {
  for (const Field& f : fields) {
    if (HasLineBreakOrNul(f.value)) return FailField(f.name, err);
  }
  return kOk;
}

void AddHeader(std::string& out, std::string_view name, std::string_view value) {
  // The CRLF goes before the field, ending the previous line.
  if (value.empty()) return;
  out.append(kCrlf).append(name).append(value);
}

}  // namespace

std::string HostValue(std::string_view host, int port, int defaultPort) {
  std::string value;
  // Any colon marks an IPv6 literal. For example, host "fe80::1%eth0", port 8080 and default 80
  // give "[fe80::1]:8080"; the zone after '%' is cut. A host without ':' is copied as is.
  if (host.find(':') != std::string_view::npos) {
    value.append("[").append(host.substr(0, host.find('%'))).append("]");
  } else {
    value.assign(host);
  }
  if (port != defaultPort) value.append(":").append(std::to_string(port));
  return value;
}

Rc ComposeRequestHead(const RequestHead& h, std::string& out, ErrorState& err) {
  // ProxyAuthorization and AcceptEncoding are checked only when they would be sent, so an unused
  // value with a line break does not fail the request.
  Rc rc = CheckFields({{"HTTPMethod", h.verb},
                       {"URLScheme", h.scheme},
                       {"URLServer", h.host},
                       {"URLPath", h.path},
                       {"HTTPVersion", h.httpVersion},
                       {"Authorization", h.authorization},
                       {"ProxyAuthorization", h.toProxy ? h.proxyAuthorization : std::string_view()},
                       {"Accept", h.accept},
                       {"AcceptEncoding", h.allowCompression ? h.acceptEncoding : std::string_view()},
                       {"From", h.from},
                       {"UserAgent", h.userAgent},
                       {"IfModifiedSince", h.ifModifiedSince},
                       {"Referer", h.referer},
                       {"Pragma", h.pragma},
                       {"Range", h.range},
                       {"Cookie", h.cookies}},
                      err);
  if (rc != kOk) return rc;
  // Line breaks separate the extra lines; a NUL would cut a line short on the way.
  if (h.otherHeaders.find('\0') != std::string_view::npos) return FailField("OtherHeaders", err);

  const std::string other = NormalizeOtherHeaders(h.otherHeaders);
  const std::string host = HostValue(h.host, h.port, h.defaultPort);
  out.clear();
  out.reserve(256 + h.path.size() + other.size() + h.prepared.size() + h.cookies.size());
  out.append(h.verb).append(" ");
  if (h.toProxy) out.append(h.scheme).append("://").append(host);
  out.append(EncodeRequestPath(h.path)).append(" HTTP/").append(h.httpVersion);
  // The test is on the raw extra lines, so a leading blank line or space means our own Host line
  // is still sent.
  if (!BringsHostLine(h.otherHeaders)) out.append(kCrlf).append("Host: ").append(host);
  AddHeader(out, "Authorization: ", h.authorization);
  if (h.toProxy) AddHeader(out, "Proxy-Authorization: ", h.proxyAuthorization);
  AddHeader(out, "Accept: ", h.accept);
  if (h.allowCompression) AddHeader(out, "Accept-Encoding: ", h.acceptEncoding);
  AddHeader(out, "From: ", h.from);
  AddHeader(out, "User-Agent: ", h.userAgent);
  AddHeader(out, "If-Modified-Since: ", h.ifModifiedSince);
  AddHeader(out, "Referer: ", h.referer);
  AddHeader(out, "Pragma: ", h.pragma);
  // The "bytes=" prefix is added here: range "0-99" sends "Range: bytes=0-99".
  if (!h.range.empty()) out.append(kCrlf).append("Range: bytes=").append(h.range);
  AddHeader(out, "Cookie: ", h.cookies);
  if (!h.keepAlive) out.append(kCrlf).append("Connection: close");
  // This ends the last standard line. Prepared and extra lines each carry their own CRLF, so
  // endHead adds only the empty line.
  out.append(kCrlf);
  out.append(h.prepared);
  out.append(other);
  // With endHead false the head stays open, and the last CRLF of ComposeBodyHeaders closes it.
  if (h.endHead) out.append(kCrlf);
  return kOk;
}

Rc CheckRequestField(std::string_view name, std::string_view value, ErrorState& err) {
  return HasLineBreakOrNul(value) ? FailField(name, err) : kOk;
}

Rc ComposeBodyHeaders(std::string_view contentType, std::uint64_t length, std::string& out, ErrorState& err) {
  Rc rc = CheckFields({{"ContentType", contentType}}, err);
  if (rc != kOk) return rc;
  if (!contentType.empty()) out.append("Content-Type: ").append(contentType).append(kCrlf);
  // Content-Length is written even when it is 0, followed by the empty line that ends the head.
  out.append("Content-Length: ").append(std::to_string(length)).append(kCrlf).append(kCrlf);
  return kOk;
}

}  // namespace crv::http
