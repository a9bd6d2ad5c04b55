// Request heads byte for byte, and fields that would break out of their line.
#include <gtest/gtest.h>

#include <functional>

#include "http/http_codes.h"
#include "http/request_head.h"

namespace crv::http {
namespace {

// A minimal head; each case changes only what it tests, so its expected bytes differ from the
// plain GET there alone.
RequestHead Base() {
  RequestHead h;
  h.verb = "GET";
  h.scheme = "http";
  h.host = "h";
  h.path = "/";
  h.userAgent = "UA/1";
  return h;
}

// A named edit of the base head and the exact bytes that edit must produce.
struct HeadCase {
  const char* name;
  std::function<void(RequestHead&)> change;
  const char* expected;
};

// The rows fix the field order and show that a port equal to defaultPort is left out of Host, an
// IPv6 host is bracketed with its zone after '%' removed, and a space in the path is
// percent-encoded.
TEST(RequestHead, ComposesTheFieldsInOrder) {
  const HeadCase cases[] = {
      {"plain GET", [](RequestHead&) {}, "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: UA/1\r\nConnection: close\r\n\r\n"},
      {"port that is not the default", [](RequestHead& h) { h.port = 8080; h.path = "/a"; },
       "GET /a HTTP/1.1\r\nHost: h:8080\r\nUser-Agent: UA/1\r\nConnection: close\r\n\r\n"},
      {"https default port", [](RequestHead& h) { h.scheme = "https"; h.port = 443; h.defaultPort = 443; },
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: UA/1\r\nConnection: close\r\n\r\n"},
      {"IPv6 literal with a zone", [](RequestHead& h) { h.host = "fe80::1%2"; },
       "GET / HTTP/1.1\r\nHost: [fe80::1]\r\nUser-Agent: UA/1\r\nConnection: close\r\n\r\n"},
      {"every field, kept alive",
       [](RequestHead& h) {
         h.authorization = "Basic dTpw";
         // Not sent: toProxy is false in this case.
         h.proxyAuthorization = "Basic cHg6cHc=";
         h.accept = "*/*";
         h.acceptEncoding = "gzip, deflate";
         // Needed for Accept-Encoding to appear; a later row sets the value without it and gets no
         // such line.
         h.allowCompression = true;
         h.from = "me@example.com";
         h.ifModifiedSince = "Sat, 29 Oct 1994 19:43:31 GMT";
         h.referer = "http://r/";
         h.pragma = "no-cache";
         // Sent with 'bytes=' put in front.
         h.range = "0-99";
         h.cookies = "a=1; b=2";
         // Removes the Connection line altogether; no keep-alive line is written in its place.
         h.keepAlive = true;
         h.httpVersion = "1.0";
       },
       "GET / HTTP/1.0\r\nHost: h\r\nAuthorization: Basic dTpw\r\nAccept: */*\r\nAccept-Encoding: gzip, deflate\r\n"
       "From: me@example.com\r\nUser-Agent: UA/1\r\nIf-Modified-Since: Sat, 29 Oct 1994 19:43:31 GMT\r\n"
       "Referer: http://r/\r\nPragma: no-cache\r\nRange: bytes=0-99\r\nCookie: a=1; b=2\r\n\r\n"},
      {"Accept-Encoding only with compression", [](RequestHead& h) { h.acceptEncoding = "gzip"; },
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: UA/1\r\nConnection: close\r\n\r\n"},
      {"to a proxy: absolute target and proxy credentials",
       [](RequestHead& h) {
         // An absolute request target, with scheme and port, and the Proxy-Authorization line are
         // written only when toProxy is set.
         h.toProxy = true;
         h.port = 8080;
         h.path = "/a?b";
         h.proxyAuthorization = "Basic cHg6cHc=";
       },
       "GET http://h:8080/a?b HTTP/1.1\r\nHost: h:8080\r\nProxy-Authorization: Basic cHg6cHc=\r\nUser-Agent: UA/1\r\n"
       "Connection: close\r\n\r\n"},
      {"to a proxy, IPv6 origin", [](RequestHead& h) { h.toProxy = true; h.host = "::1"; },
       "GET http://[::1]/ HTTP/1.1\r\nHost: [::1]\r\nUser-Agent: UA/1\r\nConnection: close\r\n\r\n"},
      {"extra lines that begin with Host: bring the Host line",
       [](RequestHead& h) { h.otherHeaders = "Host: other\nX-A: 1"; },
       "GET / HTTP/1.1\r\nUser-Agent: UA/1\r\nConnection: close\r\nHost: other\r\nX-A: 1\r\n\r\n"},
      {"a Host line further down goes as given, after ours",
       [](RequestHead& h) { h.otherHeaders = "X-A: 1\r\nHost: other"; },
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: UA/1\r\nConnection: close\r\nX-A: 1\r\nHost: other\r\n\r\n"},
      {"only the exact prefix brings it",
       [](RequestHead& h) { h.otherHeaders = "host: other"; },
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: UA/1\r\nConnection: close\r\nhost: other\r\n\r\n"},
      {"extra lines normalised, blank lines dropped",
       [](RequestHead& h) { h.otherHeaders = "X-A: 1\r\n\r\nX-B: 2\rX-C: 3\n\n"; },
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: UA/1\r\nConnection: close\r\nX-A: 1\r\nX-B: 2\r\nX-C: 3\r\n\r\n"},
      {"prepared lines before the host's lines",
       [](RequestHead& h) { h.prepared = "SOAPAction: \"urn:x\"\r\n"; h.otherHeaders = "X-A: 1"; },
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: UA/1\r\nConnection: close\r\nSOAPAction: \"urn:x\"\r\nX-A: 1\r\n\r\n"},
      {"body follows", [](RequestHead& h) { h.verb = "POST"; h.endHead = false; },
       "POST / HTTP/1.1\r\nHost: h\r\nUser-Agent: UA/1\r\nConnection: close\r\n"},
      {"path with a space", [](RequestHead& h) { h.path = "/a b"; },
       "GET /a%20b HTTP/1.1\r\nHost: h\r\nUser-Agent: UA/1\r\nConnection: close\r\n\r\n"},
  };
  // In the Host rows, otherHeaders starting with exactly 'Host: ' take the place of our Host line,
  // while a Host line further down or in other case is sent in addition. Extra lines may end in
  // CR, LF or both; blank ones are dropped.
  for (const HeadCase& c : cases) {
    RequestHead h = Base();
    c.change(h);
    std::string out;
    ErrorState err;
    // err.text is appended so an unexpected refusal names the field that caused it.
    ASSERT_EQ(ComposeRequestHead(h, out, err), 0) << c.name << ": " << err.text;
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// ComposeBodyHeaders appends to out, writes Content-Type only when given, writes Content-Length
// even for 0, and ends the head with the blank line; a content type holding CR LF is refused under
// the name ContentType.
TEST(RequestHead, BodyHeadersEndTheHead) {
  std::string out = "POST / HTTP/1.1\r\n";
  ErrorState err;
  ASSERT_EQ(ComposeBodyHeaders("text/plain", 5, out, err), 0);
  EXPECT_EQ(out, "POST / HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n");
  out.clear();
  ASSERT_EQ(ComposeBodyHeaders("", 0, out, err), 0);
  EXPECT_EQ(out, "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(ComposeBodyHeaders("a\r\nX: y", 1, out, err), kErrBadRequestField);
  EXPECT_EQ(err.text, "Request field may not contain CR, LF or NUL: ContentType.");
}

TEST(RequestHead, RefusesLineBreaksAndNulInFields) {
  using Setter = void (*)(RequestHead&, std::string_view);
  struct Field {
    const char* name;
    Setter set;
  };
  // Error texts use these field names, not the member names; some lambdas also turn on the flag a
  // field needs to be written.
  const Field fields[] = {
      {"HTTPMethod", [](RequestHead& h, std::string_view v) { h.verb = v; }},
      {"URLServer", [](RequestHead& h, std::string_view v) { h.host = v; }},
      {"URLPath", [](RequestHead& h, std::string_view v) { h.path = v; }},
      {"HTTPVersion", [](RequestHead& h, std::string_view v) { h.httpVersion = v; }},
      {"Authorization", [](RequestHead& h, std::string_view v) { h.authorization = v; }},
      {"ProxyAuthorization", [](RequestHead& h, std::string_view v) { h.proxyAuthorization = v; h.toProxy = true; }},
      {"Accept", [](RequestHead& h, std::string_view v) { h.accept = v; }},
      {"AcceptEncoding", [](RequestHead& h, std::string_view v) { h.acceptEncoding = v; h.allowCompression = true; }},
      {"From", [](RequestHead& h, std::string_view v) { h.from = v; }},
      {"UserAgent", [](RequestHead& h, std::string_view v) { h.userAgent = v; }},
      {"IfModifiedSince", [](RequestHead& h, std::string_view v) { h.ifModifiedSince = v; }},
      {"Referer", [](RequestHead& h, std::string_view v) { h.referer = v; }},
      {"Pragma", [](RequestHead& h, std::string_view v) { h.pragma = v; }},
      {"Range", [](RequestHead& h, std::string_view v) { h.range = v; }},
      {"Cookie", [](RequestHead& h, std::string_view v) { h.cookies = v; }},
  };
  // The NUL value needs length 3, or the view would end at it.
  const std::string_view values[] = {"a\r\nX-Injected: 1", "a\nb", "a\rb", std::string_view("a\0b", 3)};
  // Fifteen fields times four values, each on a fresh head, so one bad field is tested at a time.
  for (const Field& f : fields) {
    for (std::string_view v : values) {
      RequestHead h = Base();
      f.set(h, v);
      // A refused head must leave out exactly as it was.
      std::string out = "untouched";
      ErrorState err;
      EXPECT_EQ(ComposeRequestHead(h, out, err), kErrBadRequestField) << f.name;
      EXPECT_EQ(err.text, std::string("Request field may not contain CR, LF or NUL: ") + f.name + ".");
      EXPECT_EQ(out, "untouched");
    }
  }
  // The extra lines are split at their line breaks, but a NUL is refused.
  {
    RequestHead h = Base();
    // Length 13 keeps the NUL and the text after it in the view.
    h.otherHeaders = std::string_view("X-A: 1\0X-B: 2", 13);
    std::string out = "untouched";
    ErrorState err;
    EXPECT_EQ(ComposeRequestHead(h, out, err), kErrBadRequestField);
    EXPECT_EQ(err.text, "Request field may not contain CR, LF or NUL: OtherHeaders.");
    EXPECT_EQ(out, "untouched");
  }
  // Proxy credentials that are not sent are not looked at.
  RequestHead h = Base();
  // Without toProxy this value is never written, so its CR LF is not checked.
  h.proxyAuthorization = "x\r\ny";
  std::string out;
  ErrorState err;
  EXPECT_EQ(ComposeRequestHead(h, out, err), 0);
  EXPECT_EQ(out.find("Proxy-Authorization"), std::string::npos);
}

}  // namespace
}  // namespace crv::http
