// The cookie table: Set-Cookie lines (hostile ones too), where cookies may
// go, expiry, and the host's own access by index.
#include <gtest/gtest.h>

#include <vector>

#include "http/cookie_date.h"
#include "http/cookie_jar.h"
#include "http/http_codes.h"

namespace crv::http {
namespace {

// Every Store and HeaderFor in this file runs at this instant, so Max-Age counts from it.
constexpr std::int64_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

// The first four rows write one instant in four layouts and must agree. The -1 rows hold an
// impossible day, hour 24, a year as early as 1600, a missing time, free text and an empty string.
TEST(CookieDate, ReadsTheFormsServersSend) {
  struct DateCase {
    const char* text;
    std::int64_t expected;  // -1: no date
  };
  // Two-digit years: '21' must equal the four-digit row, and '69' must land far past kNow, not
  // near zero.
  const DateCase cases[] = {
      {"Wed, 09 Jun 2021 10:18:14 GMT", 1623233894},
      {"Wednesday, 09-Jun-21 10:18:14 GMT", 1623233894},
      {"Wed Jun  9 10:18:14 2021", 1623233894},
      {"9 jun 2021 10:18:14", 1623233894},
      {"Thu, 01 Jan 1970 00:00:01 GMT", 1},
      {"Sat, 29 Feb 2020 23:59:59 GMT", 1583020799},
      {"Tue, 01 Jan 69 00:00:00 GMT", 3124224000},
      {"Sun, 30 Feb 2020 00:00:00 GMT", -1},
      {"Wed, 09 Jun 2021 24:00:00 GMT", -1},
      {"Wed, 09 Jun 1600 10:18:14 GMT", -1},
      {"Wed, 09 Jun 2021 GMT", -1},
      {"tomorrow", -1},
      {"", -1},
  };
  for (const DateCase& c : cases) {
    auto t = ParseCookieDate(c.text);
    EXPECT_EQ(t.value_or(-1), c.expected) << c.text;
  }
}

TEST(SetCookie, ReadsNameValueAndAttributes) {
  SetCookieLine c;
  // Outer spaces are trimmed but the inner one in 'a b' stays, attribute names match in any case
  // ('Expires', 'path'), and Domain comes back exactly as sent, dot and capitals included.
  ASSERT_TRUE(ParseSetCookie(" id = a b ;Expires=Wed, 09 Jun 2021 10:18:14 GMT; Domain=.Example.com;path=/p; "
                             "Secure; HttpOnly; Max-Age=60; SameSite=Lax",
                             c));
  EXPECT_EQ(c.name, "id");
  EXPECT_EQ(c.value, "a b");
  EXPECT_EQ(c.expires, "Wed, 09 Jun 2021 10:18:14 GMT");
  EXPECT_EQ(c.domain, ".Example.com");
  EXPECT_EQ(c.path, "/p");
  EXPECT_TRUE(c.secure);
  EXPECT_EQ(c.maxAge.value_or(0), 60);

  // Reusing c checks that a parse clears fields left by the previous one: maxAge held 60 before
  // this call. Quotes around a value stay part of it.
  ASSERT_TRUE(ParseSetCookie("q=\"quoted\"; Max-Age=soon", c));
  EXPECT_EQ(c.value, "\"quoted\"");
  EXPECT_FALSE(c.maxAge.has_value()) << "a Max-Age that is not a number is ignored";
  ASSERT_TRUE(ParseSetCookie("e=", c));
  EXPECT_EQ(c.value, "");
}

TEST(SetCookie, RefusesHostileLines) {
  const std::string tooLong = "n=" + std::string(kMaxCookieBytes, 'v');
  // Each is refused whole: no '=', an empty or blank name, CR in the name or value, a NUL (given
  // length 5 so it stays in the view), and control bytes in the value.
  const std::string_view lines[] = {
      "no-equals-sign", "=value", " =value", "a\rb=c", "a=b\rX-Injected: 1", std::string_view("a=b\0c", 5),
      "a=b\x7f", "a=\x01", tooLong,
  };
  for (std::string_view line : lines) {
    SetCookieLine c;
    EXPECT_FALSE(ParseSetCookie(line, c)) << line;
  }
  SetCookieLine c;
  // Unlike an overlong line, an overlong attribute drops only itself; the Domain after it still
  // applies.
  ASSERT_TRUE(ParseSetCookie("a=b; Path=/" + std::string(5000, 'p') + "; Domain=x.example", c));
  EXPECT_EQ(c.path, "") << "an overlong attribute is ignored";
  EXPECT_EQ(c.domain, "x.example");
}

// Lines the parser refuses are skipped; the request target passed to Store supplies the default
// domain and path.
CookieJar JarFrom(const char* host, const char* path, bool secure, std::vector<const char*> lines) {
  CookieJar jar;
  for (const char* line : lines) {
    SetCookieLine c;
    if (ParseSetCookie(line, c)) jar.Store(c, {host, path, secure}, kNow);
  }
  return jar;
}

TEST(CookieJar, SendsOnlyWhereDomainPathAndSecureAllow) {
  // evil (other domain), tld (Domain=com) and sub (a Domain below the request host) are not
  // stored; the '/' in the query must not move dflt's default path.
  CookieJar jar = JarFrom("www.example.com", "/dir/page?q=/x", true,
                          {"host=1; Path=/", "dom=2; Domain=.example.com; Path=/", "evil=3; Domain=other.com",
                           "tld=4; Domain=com", "path=5; Path=/dir", "dflt=6", "sec=7; Secure; Path=/",
                           "sub=8; Domain=a.www.example.com"});
  struct Target {
    const char* host;
    const char* path;
    bool secure;
    const char* header;
  };
  const Target targets[] = {
      {"www.example.com", "/dir/page", true, "host=1; dom=2; path=5; dflt=6; sec=7"},
      {"WWW.EXAMPLE.COM", "/dir", false, "host=1; dom=2; path=5; dflt=6"},
      {"www.example.com", "/dir/", false, "host=1; dom=2; path=5; dflt=6"},
      {"www.example.com", "/dir?x", false, "host=1; dom=2; path=5; dflt=6"},
      {"www.example.com", "/directory", false, "host=1; dom=2"},
      {"www.example.com", "/", false, "host=1; dom=2"},
      {"example.com", "/dir/x", false, "dom=2"},
      {"a.b.example.com", "/", false, "dom=2"},
      {"badexample.com", "/dir/x", false, ""},
      {"example.org", "/", false, ""},
      {"other.com", "/", false, ""},
      {"com", "/", false, ""},
  };
  for (const Target& t : targets) {
    EXPECT_EQ(jar.HeaderFor({t.host, t.path, t.secure}, kNow), t.header) << t.host << t.path;
  }
  EXPECT_EQ(jar.count(), 5u);
  EXPECT_EQ(jar.records()[0].domain, "www.example.com") << "a cookie without Domain is bound to its host";
  // Stored without the leading dot of '.example.com'.
  EXPECT_EQ(jar.records()[1].domain, "example.com");
  EXPECT_EQ(jar.records()[3].path, "/dir") << "without Path, the directory of the request";
}

TEST(CookieJar, IpHostsGetExactDomainsOnly) {
  // An IP host takes a Domain only when it equals the address: the suffix '0.0.1' is refused, and
  // a longer address ending in the same text gets nothing.
  CookieJar jar = JarFrom("127.0.0.1", "/", false, {"a=1; Domain=0.0.1", "b=2; Domain=127.0.0.1", "c=3"});
  EXPECT_EQ(jar.HeaderFor({"127.0.0.1", "/", false}, kNow), "b=2; c=3");
  EXPECT_EQ(jar.HeaderFor({"10.127.0.0.1", "/", false}, kNow), "");
}

TEST(CookieJar, ExpiryDropsAndDeletes) {
  // 'agebeatsdate' shows Max-Age winning over a past Expires; 'old', with only a past Expires, is
  // never sent.
  CookieJar jar = JarFrom("h.example", "/", false,
                          {"keep=1", "gone=2", "later=3; Expires=Wed, 09 Jun 2100 10:18:14 GMT", "brief=4; Max-Age=60",
                           "old=5; Expires=Thu, 01 Jan 1970 00:00:01 GMT", "agebeatsdate=6; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:01 GMT"});
  EXPECT_EQ(jar.HeaderFor({"h.example", "/", false}, kNow), "keep=1; gone=2; later=3; brief=4; agebeatsdate=6");

  SetCookieLine del;
  ASSERT_TRUE(ParseSetCookie("gone=x; Max-Age=0", del));
  // Max-Age=0 on a matching name, domain and path deletes the stored record; nothing is kept, so
  // Store returns false.
  EXPECT_FALSE(jar.Store(del, {"h.example", "/", false}, kNow));
  EXPECT_EQ(jar.HeaderFor({"h.example", "/", false}, kNow), "keep=1; later=3; brief=4; agebeatsdate=6");

  EXPECT_EQ(jar.HeaderFor({"h.example", "/", false}, kNow + 61), "keep=1; later=3");
  EXPECT_EQ(jar.count(), 2u) << "expired records leave the table";
}

TEST(CookieJar, SameNameDomainAndPathUpdatesInPlace) {
  // 'A=3' replaces 'a=1' in place: names compare in any case, and the first spelling and position
  // stay. 'a=4' has another path, so it is a separate record, sent last because it was stored
  // last.
  CookieJar jar = JarFrom("h.example", "/", false, {"a=1; Path=/", "b=2; Path=/", "A=3; Path=/", "a=4; Path=/x"});
  ASSERT_EQ(jar.count(), 3u);
  EXPECT_EQ(jar.records()[0].name, "a");
  EXPECT_EQ(jar.records()[0].value, "3");
  EXPECT_EQ(jar.HeaderFor({"h.example", "/x/y", false}, kNow), "a=3; b=2; a=4");
}

TEST(CookieJar, HostCookiesGoEverywhereAndUpdateByName) {
  // Empty domain and path make a cookie for any host and path, and a repeated name replaces the
  // value; the last argument true keeps t to secure requests.
  CookieJar jar;
  jar.AddCookie("s", "1", "", "", "", false);
  jar.AddCookie("s", "2", "", "", "", false);
  EXPECT_EQ(jar.count(), 1u);
  EXPECT_EQ(jar.HeaderFor({"any.host", "/any", false}, kNow), "s=2");
  jar.AddCookie("t", "3", "", ".example.com", "/app", true);
  EXPECT_EQ(jar.HeaderFor({"www.example.com", "/app/x", true}, kNow), "s=2; t=3");
  EXPECT_EQ(jar.HeaderFor({"www.example.com", "/app/x", false}, kNow), "s=2");
}

TEST(CookieJar, IndexAccessAndResize) {
  CookieJar jar;
  jar.AddCookie("a", "1", "", "", "", false);
  // SetCount(3) adds two empty records at indices 1 and 2; boolean fields are set and read as the
  // text '1'.
  jar.SetCount(3);
  EXPECT_EQ(jar.count(), 3u);
  ErrorState err;
  std::string v;
  ASSERT_EQ(jar.SetField(2, CookieField::kName, "c", err), 0);
  ASSERT_EQ(jar.SetField(2, CookieField::kValue, "3", err), 0);
  ASSERT_EQ(jar.SetField(2, CookieField::kSecure, "1", err), 0);
  ASSERT_EQ(jar.GetField(2, CookieField::kSecure, v, err), 0);
  EXPECT_EQ(v, "1");
  EXPECT_EQ(jar.HeaderFor({"h", "/", true}, kNow), "a=1; c=3") << "records without a name are not sent";
  ASSERT_EQ(jar.SetField(2, CookieField::kExpiration, "Thu, 01 Jan 1970 00:00:01 GMT", err), 0);
  EXPECT_EQ(jar.HeaderFor({"h", "/", true}, kNow), "a=1");

  // count() itself is already out of range, and the failed read also clears v.
  EXPECT_EQ(jar.GetField(jar.count(), CookieField::kName, v, err), kErrCookieIndex);
  EXPECT_EQ(err.text, "Invalid cookie index (out of range).");
  EXPECT_EQ(v, "");
  EXPECT_EQ(jar.SetField(99, CookieField::kValue, "x", err), kErrCookieIndex);
  jar.SetCount(1);
  ASSERT_EQ(jar.GetField(0, CookieField::kName, v, err), 0);
  EXPECT_EQ(v, "a");
}

TEST(CookieJar, TableIsBounded) {
  CookieJar jar;
  // One past kMaxCookies: the table keeps its bound by dropping the oldest record, n0, instead of
  // refusing the newcomer.
  for (std::size_t i = 0; i <= kMaxCookies; ++i) {
    SetCookieLine c;
    ASSERT_TRUE(ParseSetCookie("n" + std::to_string(i) + "=v", c));
    jar.Store(c, {"h.example", "/", false}, kNow);
  }
  EXPECT_EQ(jar.count(), kMaxCookies);
  EXPECT_EQ(jar.records().front().name, "n1") << "the oldest record made room";
}

}  // namespace
}  // namespace crv::http
