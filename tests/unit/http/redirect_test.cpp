// Which responses are followed, how, and how far.
#include <gtest/gtest.h>

#include "http/http_codes.h"
#include "http/redirect_policy.h"

namespace crv::http {
namespace {

// Set's return code is checked with EXPECT, so a bad URL fails the test while the target is still
// returned.
UrlTarget At(const char* url) {
  UrlTarget t;
  UrlTarget::Change change;
  ErrorState err;
  EXPECT_EQ(t.Set(url, false, change, err), 0);
  return t;
}

// Reading the rows: 304, 305, 200 and an empty Location are not followed; a 303 POST continues as
// GET, a 302 POST only with getOn302, while 301 and 307 keep the verb. kSameScheme refuses PUT but
// follows GET and HEAD, with accept 0 when the scheme changes (compared in any case) or the port
// does not parse; kAsk follows GET with accept 0 and refuses DELETE.
TEST(RedirectPolicy, DecidesByModeStatusAndAction) {
  using F = FollowRedirects;
  using A = HttpAction;
  struct DecideCase {
    F mode;
    int status;
    A action;
    bool getOn302;
    const char* location;
    bool follow;
    int accept;
    A next;
  };
  const DecideCase cases[] = {
      {F::kNever, 302, A::kGet, false, "/b", false, 0, A::kIdle},
      {F::kAlways, 302, A::kGet, false, "/b", true, 1, A::kGet},
      {F::kAlways, 304, A::kGet, false, "/b", false, 0, A::kIdle},
      {F::kAlways, 305, A::kGet, false, "/b", false, 0, A::kIdle},
      {F::kAlways, 200, A::kGet, false, "/b", false, 0, A::kIdle},
      {F::kAlways, 302, A::kGet, false, "", false, 0, A::kIdle},
      {F::kAlways, 301, A::kPost, false, "/b", true, 1, A::kPost},
      {F::kAlways, 303, A::kPost, false, "/b", true, 1, A::kGet},
      {F::kAlways, 302, A::kPost, false, "/b", true, 1, A::kPost},
      {F::kAlways, 302, A::kPost, true, "/b", true, 1, A::kGet},
      {F::kAlways, 307, A::kPost, true, "/b", true, 1, A::kPost},
      {F::kAlways, 302, A::kPut, false, "/b", true, 1, A::kPut},
      {F::kSameScheme, 302, A::kPut, false, "/b", false, 0, A::kIdle},
      {F::kSameScheme, 302, A::kHead, false, "/b", true, 1, A::kHead},
      {F::kSameScheme, 302, A::kGet, false, "HTTP://other/", true, 1, A::kGet},
      {F::kSameScheme, 302, A::kGet, false, "https://h/b", true, 0, A::kGet},
      {F::kSameScheme, 302, A::kGet, false, "http://h:bad/", true, 0, A::kGet},
      {F::kAsk, 302, A::kGet, false, "/b", true, 0, A::kGet},
      {F::kAsk, 302, A::kDelete, false, "/b", false, 0, A::kIdle},
  };
  // Relative Locations such as '/b' resolve against this http target.
  const UrlTarget current = At("http://h/a");
  for (const DecideCase& c : cases) {
    const RedirectDecision d = RedirectPolicy::Decide(c.mode, c.status, c.action, c.getOn302, current, c.location);
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + " " + std::to_string(c.status) + " " +
                 std::to_string(static_cast<int>(c.action)) + " " + c.location);
    EXPECT_EQ(d.follow, c.follow);
    if (c.follow) {
      EXPECT_EQ(d.accept, c.accept);
      EXPECT_EQ(d.next, c.next);
    }
  }
}

TEST(RedirectPolicy, ChainsStopAfterTwentyRedirects) {
  RedirectPolicy p;
  p.BeginAction(At("http://h/a"));
  ErrorState err;
  // The count is held by the policy object: kMaxRedirects hops pass, and the next fails with its
  // status and reason in the text.
  for (int i = 0; i < RedirectPolicy::kMaxRedirects; ++i) ASSERT_EQ(p.Count(302, "Found", err), 0) << i;
  EXPECT_EQ(p.Count(302, "Found", err), kErrHttpProtocol);
  EXPECT_EQ(err.text, "HTTP protocol error. 302 Found.");
  p.BeginAction(At("http://h/a"));
  EXPECT_EQ(p.Count(301, "Moved", err), 0) << "a new action starts a new chain";
}

TEST(RedirectPolicy, ProtocolErrorText) {
  // A reason that already ends in '.' gets no second one; an empty reason leaves just the code
  // before the period.
  EXPECT_EQ(ProtocolErrorText(404, "Not Found"), "HTTP protocol error. 404 Not Found.");
  EXPECT_EQ(ProtocolErrorText(500, "Oops."), "HTTP protocol error. 500 Oops.");
  EXPECT_EQ(ProtocolErrorText(418, ""), "HTTP protocol error. 418.");
}

TEST(RedirectPolicy, CookiesStayBehindOnceTheChainLeavesTheOrigin) {
  RedirectPolicy p;
  p.BeginAction(At("http://h:8080/a"));
  struct Hop {
    const char* url;
    bool carry;
  };
  // Changing only the host's case or adding a query keeps cookies; the first change of scheme
  // stops them, and coming back to the first origin does not bring them back.
  for (const Hop& hop : {Hop{"http://H:8080/b", true}, Hop{"http://h:8080/c?x", true}, Hop{"https://h:8080/d", false},
                         Hop{"http://h:8080/e", false}}) {
    p.OnHop(At(hop.url));
    EXPECT_EQ(p.carryCookies(), hop.carry) << hop.url;
  }
}

}  // namespace
}  // namespace crv::http
