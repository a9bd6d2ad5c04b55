// URLs set by the host and reached by redirects.
#include <gtest/gtest.h>

#include "http/http_codes.h"
#include "http/url.h"

namespace crv::http {
namespace {

// One expected parse of a URL: the fields hold the decoded values the getters must return, and
// user, password and ipv6 default so that most rows need give only url, scheme, server, port and
// path.
struct UrlCase {
  const char* url;
  const char* scheme;
  const char* server;
  int port;
  const char* path;
  const char* user = "";
  const char* password = "";
  bool ipv6 = false;
};

// Compares every component getter with the case; c.url and c.ipv6 are not read here, so callers
// check url() and change.useIPv6 themselves.
void ExpectTarget(const UrlTarget& t, const UrlCase& c) {
  EXPECT_EQ(t.scheme(), c.scheme);
  EXPECT_EQ(t.server(), c.server);
  EXPECT_EQ(t.port(), c.port);
  EXPECT_EQ(t.path(), c.path);
  EXPECT_EQ(t.user(), c.user);
  EXPECT_EQ(t.password(), c.password);
}

// Each row starts from a default target and sets the URL as the host. In "us:er:pa@" the user ends
// at the first colon; in "u:p@ss@" the userinfo ends at the last '@'. "%40" decodes but "%zz"
// stays literal. The brackets and "%25" leave "fe80::1%2". A query with no path gains "/", a
// fragment is dropped, and spaces, quotes and UTF-8 bytes are escaped in upper case while "%41" is
// kept.
TEST(UrlTarget, ParsesByTheSchemeSyntax) {
  const UrlCase cases[] = {
      {"http://h", "http", "h", 80, "/"},
      {"http://h:8080/a", "http", "h", 8080, "/a"},
      {"https://h/x?y=1", "https", "h", 443, "/x?y=1"},
      {"HTTP://Host.Example/", "HTTP", "Host.Example", 80, "/"},
      {"http://h:/", "http", "h", 80, "/"},
      {"http://u:p@h/", "http", "h", 80, "/", "u", "p"},
      {"http://u@h/", "http", "h", 80, "/", "u", ""},
      {"http://u%40x:p%3Aw%zz@h/", "http", "h", 80, "/", "u@x", "p:w%zz"},
      {"http://us:er:pa@h:81/", "http", "h", 81, "/", "us", "er:pa"},
      {"http://u:p@ss@h/", "http", "h", 80, "/", "u", "p@ss"},
      {"http://[::1]/", "http", "::1", 80, "/", "", "", true},
      {"http://[fe80::1%252]:8443/p", "http", "fe80::1%2", 8443, "/p", "", "", true},
      {"http://h?x=/y", "http", "h", 80, "/?x=/y"},
      {"http://h/p?u=http://x", "http", "h", 80, "/p?u=http://x"},
      {"/p?u=http://x", "http", "", 80, "/p?u=http://x"},
      {"http://h/a#frag?x", "http", "h", 80, "/a"},
      {"http://h#frag", "http", "h", 80, "/"},
      {"http://h/a b\"c", "http", "h", 80, "/a%20b%22c"},
      {"http://h/caf\xc3\xa9/%41", "http", "h", 80, "/caf%C3%A9/%41"},
      {"ftp://h/f", "ftp", "h", 80, "/f"},  // no standard port: the current one stays
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    UrlTarget t;  // the engine's defaults: http, 80
    UrlTarget::Change change;
    ErrorState err;
    ASSERT_EQ(t.Set(c.url, false, change, err), 0) << err.text;
    ExpectTarget(t, c);
    EXPECT_EQ(t.url(), c.url);
    // Only the bracketed hosts set useIPv6.
    EXPECT_EQ(change.useIPv6, c.ipv6);
  }
}

// A scheme-relative "//other/y" keeps the current scheme and takes that scheme's port. An empty
// URL clears url, server and path, and sets the port to 80 even though the scheme stays https.
TEST(UrlTarget, ComponentDefaultsAndSchemePorts) {
  UrlTarget t("https", 443);
  EXPECT_EQ(t.scheme(), "https");
  EXPECT_EQ(t.port(), 443);
  UrlTarget::Change change;
  ErrorState err;
  ASSERT_EQ(t.Set("http://h/x", false, change, err), 0);
  EXPECT_EQ(t.port(), 80);
  EXPECT_EQ(t.defaultPort(), 80) << "an http: URL makes 80 the default port";
  ASSERT_EQ(t.Set("//other/y", false, change, err), 0);
  EXPECT_EQ(t.scheme(), "https");
  EXPECT_EQ(t.port(), 443) << "a host without a port takes its scheme's port";
  ASSERT_EQ(t.Set("", false, change, err), 0);
  EXPECT_EQ(t.url(), "");
  EXPECT_EQ(t.scheme(), "https");
  EXPECT_EQ(t.server(), "");
  EXPECT_EQ(t.port(), 80);
  EXPECT_EQ(t.path(), "");
}

// The bad URLs are an out-of-range port, a non-digit port, port 0, an unclosed bracket, text after
// the bracket, and CR LF in the path. Each one must fail with kErrBadUrl and a message, and it
// must leave the earlier target whole.
TEST(UrlTarget, RefusesBadUrlsAndKeepsTheTarget) {
  const char* bad[] = {"http://h:99999/", "http://h:8a/", "http://h:0/", "http://[::1/", "http://[::1]x/",
                       "http://h/\r\nX-Injected: 1"};
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    UrlTarget t;
    UrlTarget::Change change;
    ErrorState err;
    // A known target goes in first, so the test can see that the refusal changed nothing.
    ASSERT_EQ(t.Set("http://keep:81/k", false, change, err), 0);
    EXPECT_EQ(t.Set(url, false, change, err), kErrBadUrl);
    EXPECT_FALSE(err.text.empty());
    ExpectTarget(t, {"", "http", "keep", 81, "/k"});
    EXPECT_EQ(t.url(), "http://keep:81/k");
  }
  UrlTarget t;
  UrlTarget::Change change;
  ErrorState err;
  // Passing the explicit length of 11 keeps the embedded NUL, which a plain char pointer would cut
  // off.
  EXPECT_EQ(t.Set(std::string_view("http://h/\0x", 11), false, change, err), kErrBadUrl);
}

TEST(UrlTarget, RedirectsResolveAgainstTheCurrentTarget) {
  struct RedirectCase {
    const char* location;
    UrlCase expected;
    bool endpointChanged;
  };
  const RedirectCase cases[] = {
      {"/x", {"", "http", "a.example", 8080, "/x", "me", "pw"}, false},
      {"x", {"", "http", "a.example", 8080, "/dir/x", "me", "pw"}, false},
      {"./x?y", {"", "http", "a.example", 8080, "/dir/x?y", "me", "pw"}, false},
      {"../up", {"", "http", "a.example", 8080, "/dir/../up", "me", "pw"}, false},
      {"?z=/2", {"", "http", "a.example", 8080, "/dir/page?z=/2", "me", "pw"}, false},
      {"http://A.EXAMPLE:8080/z", {"", "http", "A.EXAMPLE", 8080, "/z", "me", "pw"}, false},
      {"//b.example/y", {"", "http", "b.example", 80, "/y"}, true},
      {"https://a.example:8080/z", {"", "https", "a.example", 8080, "/z"}, true},
      {"http://a.example/z", {"", "http", "a.example", 80, "/z"}, true},
      {"http://v:w@b/", {"", "http", "b", 80, "/", "v", "w"}, true},
      {"http://v:w@a.example:8080/", {"", "http", "a.example", 8080, "/", "v", "w"}, false},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.location);
    UrlTarget t;
    UrlTarget::Change change;
    ErrorState err;
    // The slash in the query "q=/1" must not count as a directory: "x" resolves to "/dir/x".
    ASSERT_EQ(t.Set("http://a.example:8080/dir/page?q=/1", false, change, err), 0);
    t.set_user("me");
    t.set_password("pw");
    ASSERT_EQ(t.Set(c.location, true, change, err), 0) << err.text;
    ExpectTarget(t, c.expected);
    EXPECT_EQ(change.endpointChanged, c.endpointChanged);
  }
}

// Only a redirect to the URL already set fails with kErrHttpProtocol; the host may set the same
// URL again.
TEST(UrlTarget, RedirectToTheSameUrlFails) {
  UrlTarget t;
  UrlTarget::Change change;
  ErrorState err;
  ASSERT_EQ(t.Set("http://h/a", false, change, err), 0);
  EXPECT_EQ(t.Set("http://h/a", true, change, err), kErrHttpProtocol);
  EXPECT_EQ(err.text, "Attempting to redirect to identical URL.  Aborting connection.");
  EXPECT_EQ(t.Set("http://h/a", false, change, err), 0) << "the host may set the same URL again";
}

}  // namespace
}  // namespace crv::http
