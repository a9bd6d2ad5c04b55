/*
 * Runs the shared HTTPS case tables, each case on a fresh HttpsHost readied by the caller's
 * prepare. Scripted replies come from a OneShotServer whose handler reads the request and writes a
 * fixed reply. Redirect and Basic credential cases go to the running NginxPeer. Refused-field
 * cases go to a CountingServer, whose connection count shows whether the request ever left the
 * client.
 */
#include "support/http/path_cases.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/http/scripted_http.h"
#include "support/net/one_shot_server.h"

namespace crv::test {

void CheckScriptedReplies(const PrepareHost& prepare) {
  struct Case {
    const char* name;
    const char* reply;  // sent after the request was read; then the server closes
    int rc;
    const char* data;
    std::vector<int> statuses;  // Status events
  };
  // Result 154 is expected for each reply cut short by the close: a body shorter than its length,
  // nothing at all, a missing last chunk. The stored data still holds the bytes that arrived. In
  // the chunked case with line breaks, size 7 covers "he\r\nllo", so CR LF inside a chunk is data.
  const Case cases[] = {
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", 154, "0123456789",
       {200}},
      {"close before the status line", "", 154, "", {}},
      {"interim replies before the final one",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       0, "ok", {200}},
      {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7\r\n, there\r\n0\r\n\r\n", 0,
       "hello, there", {200}},
      {"chunked body with line breaks in a chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\nhe\r\nllo\r\n7\r\n, there\r\n0\r\n\r\n", 0,
       "he\r\nllo, there", {200}},
      {"chunked body without its last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       154, "hello", {200}},
      {"body up to the close", "HTTP/1.1 200 OK\r\n\r\nall of it\nuntil the end", 0, "all of it\nuntil the end",
       {200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler captures the case by reference and runs on the server's thread; Join below waits
    // for it before anything is checked.
    OneShotServer server([&](int fd) {
      ReadRequest(fd);
      WriteAll(fd, c.reply);
    });
    HttpsHost host;
    prepare(host);
    int rc = host.Call(HTTPS_METHOD_GET, "http://localhost:" + std::to_string(server.port()) + "/x");
    server.Join();
    EXPECT_EQ(rc, c.rc) << host.LastError();
    EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA), c.data);
    std::vector<int> statuses;
    // The first number of each Status event is compared with the case's list, so the interim 100
    // and 102 must add no entry of their own.
    for (const auto& e : host.EventsOf(HTTPS_EVENT_STATUS)) statuses.push_back(static_cast<int>(e.numbers[0]));
    EXPECT_EQ(statuses, c.statuses);
  }
}

void CheckRedirectsByMode(NginxPeer& peer, const PrepareHost& prepare) {
  // hello.txt is where /r/one's 301 points in NginxPeer's routes; its text is the body expected
  // whenever that redirect is followed.
  peer.WriteDoc("hello.txt", "hello there\n");
  struct Case {
    const char* name;
    int mode;
    const char* path;
    int hostAccept;  // written into Redirect's accept; -1 leaves it
    int rc;
    const char* data;  // body on success
    size_t redirects;
  } cases[] = {
      {"never", 0, "/r/one", -1, 151, nullptr, 0},
      {"always", 1, "/r/one", -1, 0, "hello there\n", 1},
      {"ask, host declines", 3, "/r/one", -1, 151, nullptr, 1},
      {"ask, host accepts", 3, "/r/one", 1, 0, "hello there\n", 1},
      {"303 turns POST into GET", 1, "/r/see", -1, 0, "GET /echo\n", 1},
      {"a loop stops after twenty", 1, "/r/a", -1, 151, nullptr, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsHost host;
    prepare(host);
    host.SetInt(HTTPS_PROP_FOLLOWREDIRECTS, c.mode);
    // On a Redirect event, parameter 1 is overwritten with hostAccept so the "ask" mode sees the
    // host's answer. With -1 it keeps the value the component set, which the declining case
    // expects to end in 151.
    host.onEvent = [&](int id, void** params, int*) {
      if (id == HTTPS_EVENT_REDIRECT && c.hostAccept >= 0) params[1] = reinterpret_cast<void*>(intptr_t{c.hostAccept});
    };
    // Only /r/see is requested with POST. Its 303 leads to /echo, which replies with the method
    // and URI it received, so "GET /echo" shows the method was changed.
    const bool post = std::string(c.path) == "/r/see";
    int rc = host.Call(post ? HTTPS_METHOD_POST : HTTPS_METHOD_GET, peer.HttpUrl(c.path));
    EXPECT_EQ(rc, c.rc) << host.LastError();
    EXPECT_EQ(host.EventsOf(HTTPS_EVENT_REDIRECT).size(), c.redirects);
    if (c.data != nullptr) {
      EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA), c.data);
    }
    // Every 151 here stops at a redirect, so the error text must start with the 30x status; rfind
    // at position 0 tests that prefix.
    if (rc == 151) {
      EXPECT_EQ(host.LastError().rfind("HTTP protocol error. 30", 0), 0u) << host.LastError();
    }
  }
}

void CheckBasicCredentials(NginxPeer& peer, const PrepareHost& prepare) {
  peer.WriteDoc("basic/secret.txt", "the secret\n");
  struct Case {
    const char* user;
    const char* password;
    int rc;
  } cases[] = {{NginxPeer::kBasicUser, NginxPeer::kBasicPassword, 0},
               {NginxPeer::kBasicUser, "wrong", 151},
               {"", "", 151}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + ":" + c.password);
    HttpsHost host;
    prepare(host);
    host.SetText(HTTPS_PROP_URL, peer.HttpsUrl("/basic/secret.txt"));
    host.SetText(HTTPS_PROP_USER, c.user);
    host.SetText(HTTPS_PROP_PASSWORD, c.password);
    EXPECT_EQ(host.Call(HTTPS_METHOD_GET, peer.HttpsUrl("/basic/secret.txt")), c.rc) << host.LastError();
    // A wrong password and empty credentials must both end with nginx's 401 reported in the same
    // error text.
    if (c.rc == 0) {
      EXPECT_EQ(host.GetBytes(HTTPS_PROP_TRANSFERREDDATA), "the secret\n");
    } else {
      EXPECT_EQ(host.LastError(), "HTTP protocol error. 401 Unauthorized.");
    }
  }
}

// Each Setup runs on the fresh host with the counting server's port. An ASSERT inside these
// lambdas returns only from the lambda, so the call and the outer expectations still run after a
// failed setup.
void CheckFieldsRefusedBeforeConnecting(const PrepareHost& prepare) {
  using Setup = std::function<void(HttpsHost&, int port)>;
  auto text = [](int prop, std::string value) -> Setup {
    return [prop, value](HttpsHost& host, int) { ASSERT_EQ(host.SetText(prop, value), 0) << host.LastError(); };
  };
  auto config = [](std::vector<std::string> settings) -> Setup {
    return [settings](HttpsHost& host, int) {
      for (const std::string& s : settings) ASSERT_EQ(host.Config(s), 0) << s << ": " << host.LastError();
    };
  };
  // The counting server stands in as the proxy; the origin is never reached.
  auto viaProxy = [](int proxyAuthScheme, std::string setting) -> Setup {
    return [proxyAuthScheme, setting](HttpsHost& host, int port) {
      ASSERT_EQ(host.SetText(HTTPS_PROP_PROXYSERVER, "localhost"), 0);
      ASSERT_EQ(host.SetInt(HTTPS_PROP_PROXYPORT, port), 0);
      ASSERT_EQ(host.SetInt(HTTPS_PROP_PROXYAUTHSCHEME, proxyAuthScheme), 0);
      ASSERT_EQ(host.Config(setting), 0) << host.LastError();
      ASSERT_EQ(host.Config("ProxyPassword=p"), 0);
    };
  };
  auto direct = [](int port) { return "http://localhost:" + std::to_string(port) + "/x"; };
  // Both name port 1 as the origin, so a connection can reach the counting server only as the
  // proxy; tunnelled uses https, so ProxyAuthorization is also checked for an https URL.
  auto beyondProxy = [](int) { return std::string("http://localhost:1/x"); };
  auto tunnelled = [](int) { return std::string("https://localhost:1/x"); };
  // Most values end in CR LF plus a header line; From instead ends in a bare LF and Referer holds
  // a bare CR, so each character is refused alone.
  const std::string crlf = "\r\nX-Injected: 1";
  struct Case {
    const char* field;  // empty: clean fields, the request goes through
    Setup set;
    std::function<std::string(int port)> url;
    // Cases that give only field, setup and URL default to a GET that is expected to fail with
    // 155.
    int method = HTTPS_METHOD_GET;
    int rc = 155;
  };
  // The clean case expects 0 and one connection, showing the server is reachable, so the refusals
  // below are not failed connections.
  const Case cases[] = {
      {"", [](HttpsHost&, int) {}, direct, HTTPS_METHOD_GET, 0},
      {"HTTPMethod", text(HTTPS_PROP_HTTPMETHOD, "GET" + crlf), direct},
      {"Accept", text(HTTPS_PROP_ACCEPT, "*/*" + crlf), direct},
      {"From", text(HTTPS_PROP_FROM, "me@localhost\n"), direct},
      {"Referer", text(HTTPS_PROP_REFERER, "http://localhost/\rX-Injected: 1"), direct},
      {"Pragma", text(HTTPS_PROP_PRAGMA, "no-cache" + crlf), direct},
      {"IfModifiedSince", text(HTTPS_PROP_IFMODIFIEDSINCE, "Sat, 29 Oct 1994 19:43:31 GMT" + crlf), direct},
      {"Range", text(HTTPS_PROP_RANGE, "0-1" + crlf), direct},
      {"UserAgent", config({"UserAgent=agent" + crlf}), direct},
      {"HTTPVersion", config({"HTTPVersion=1.1" + crlf}), direct},
      {"AcceptEncoding", config({"AllowHTTPCompression=true", "AcceptEncoding=gzip" + crlf}), direct},
      {"Authorization",
       [&](HttpsHost& host, int port) {
         ASSERT_EQ(host.SetInt(HTTPS_PROP_AUTHSCHEME, 2), 0);
         config({"Authorization=Basic dTpw" + crlf})(host, port);
       },
       direct},
      {"Cookie",
       [&](HttpsHost& host, int port) {
         // UseWinInetCookies is switched off before AddCookie, whose value carries the CR LF.
         config({"UseWinInetCookies=false"})(host, port);
         ASSERT_EQ(host.AddCookie("k", "v" + crlf), 0);
       },
       direct},
      {"ContentType",
       [&](HttpsHost& host, int port) {
         text(HTTPS_PROP_CONTENTTYPE, "text/plain" + crlf)(host, port);
         ASSERT_EQ(host.SetBytes(HTTPS_PROP_POSTDATA, "k=v"), 0);
       },
       direct, HTTPS_METHOD_POST},
      // Digest quotes the user name in the head of the answer to its challenge.
      {"User",
       [&](HttpsHost& host, int port) {
         ASSERT_EQ(host.SetInt(HTTPS_PROP_AUTHSCHEME, 1), 0);
         text(HTTPS_PROP_USER, "alice" + crlf)(host, port);
         text(HTTPS_PROP_PASSWORD, "pw")(host, port);
       },
       direct},
      // A user name from the URL arrives percent-decoded.
      {"User", [](HttpsHost&, int) {},
       [](int port) { return "http://alice%0D%0AX-Injected:%201:pw@localhost:" + std::to_string(port) + "/x"; }},
      {"The URL", [](HttpsHost&, int) {},
       [](int port) { return "http://localhost:" + std::to_string(port) + "/x\r\nX-Injected: 1"; },
       HTTPS_METHOD_GET, 157},
      {"ProxyUser", viaProxy(0, "ProxyUser=u" + crlf), beyondProxy},
      {"ProxyAuthorization", viaProxy(2, "ProxyAuthorization=Basic dTpw" + crlf), beyondProxy},
      {"ProxyAuthorization", viaProxy(2, "ProxyAuthorization=Basic dTpw" + crlf), tunnelled},
  };
  for (const Case& c : cases) {
    CountingServer server;
    const std::string url = c.url(server.port());
    SCOPED_TRACE(std::string(*c.field != '\0' ? c.field : "clean fields") + ", " + url);
    HttpsHost host;
    prepare(host);
    c.set(host, server.port());
    EXPECT_EQ(host.Call(c.method, url), c.rc) << host.LastError();
    // The expected text puts the case's field name between the fixed prefix and a full stop; both
    // User cases expect "User".
    if (c.rc == 155) {
      EXPECT_EQ(host.LastError(), std::string("Request field may not contain CR, LF or NUL: ") + c.field + ".");
    } else if (c.rc == 157) {
      EXPECT_EQ(host.LastError(), "The URL may not contain CR, LF or NUL.");
    }
    // A Connected event must appear exactly when the call succeeded; a refused request fires none.
    EXPECT_TRUE(host.EventsOf(HTTPS_EVENT_CONNECTED).empty() == (c.rc != 0));
    // Stop also counts connections left waiting in the backlog, so a late connection is still
    // caught; only the clean case may show one.
    EXPECT_EQ(server.Stop(), c.rc == 0 ? 1 : 0) << "connections the server saw";
  }
}

}  // namespace crv::test
