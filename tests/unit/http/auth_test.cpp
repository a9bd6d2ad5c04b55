// Authorization values: Basic, Digest against the published RFC 2617 and
// RFC 7616 examples (other forms checked with Python's hashlib), challenge
// reading, and the NTLM / Negotiate legs through a scripted package.
#include <gtest/gtest.h>

#include <deque>

#include "formats/base64.h"
#include "http/http_auth.h"
#include "http/http_codes.h"
#include "net/auth/sspi_auth.h"
#include "platform/auth/security_context.h"

namespace crv::http {
namespace {

using platform::auth::Identity;
using platform::auth::OpenResult;
using platform::auth::SecStatus;
using platform::auth::SecurityContext;

// Parameters of the published RFC 2617 challenge, without the leading scheme word. The qop list
// offers two values, and OnChallenge settles on "auth" from it, as HeaderLayoutAndNonceCount
// shows.
constexpr const char* kRfc2617Challenge =
    "realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
// A printf format whose single %s receives the algorithm name, so one RFC 7616 challenge serves
// both its MD5 and SHA-256 examples.
constexpr const char* kRfc7616Challenge =
    "realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=%s, "
    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";

// Fills the algorithm into kRfc7616Challenge; the filled text is far shorter than the 512-byte
// buffer, and snprintf would truncate rather than overrun if it were not.
std::string Rfc7616(const char* algorithm) {
  char buf[512];
  std::snprintf(buf, sizeof buf, kRfc7616Challenge, algorithm);
  return buf;
}

// Builds a digest request with the verb and URI of the published examples; the remaining fields
// keep their defaults.
DigestAuth::Request Request(std::string_view user, std::string_view password) {
  DigestAuth::Request r;
  r.user = user;
  r.password = password;
  r.verb = "GET";
  r.uri = "/dir/index.html";
  return r;
}

// Returns the text between `response="` (10 characters, hence the offsets) and the next quote, or
// "" when the header has no response parameter.
std::string ResponseOf(const std::string& header) {
  const std::size_t at = header.find("response=\"");
  return at == std::string::npos ? "" : header.substr(at + 10, header.find('"', at + 10) - at - 10);
}

// Each case pins the client nonce with SetCnonce, so the response hash is reproducible and can be
// compared with a fixed expected value.
TEST(DigestAuth, MatchesPublishedAndComputedVectors) {
  struct DigestCase {
    const char* name;
    std::string challenge;
    const char* user;
    const char* password;
    const char* verb;
    const char* cnonce;
    const char* body;
    const char* response;
  };
  // The same challenge with algorithm=MD5-sess appended.
  const std::string md5Sess = std::string(kRfc2617Challenge) + ", algorithm=MD5-sess";
  // Replaces the 13-character "auth,auth-int" with "auth-int", leaving a single qop offer so the
  // digest must take the body into account.
  const std::string authInt = std::string(kRfc2617Challenge).replace(std::string(kRfc2617Challenge).find("auth,auth-int"), 13, "auth-int");
  const DigestCase cases[] = {
      {"RFC 2617 example", kRfc2617Challenge, "Mufasa", "Circle Of Life", "GET", "0a4f113b", "",
       "6629fae49393a05397450978507c4ef1"},
      {"RFC 7616 example, MD5", Rfc7616("MD5"), "Mufasa", "Circle of Life", "GET",
       "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "", "8ca523f5e9506fed4657c9700eebdbec"},
      {"RFC 7616 example, SHA-256", Rfc7616("SHA-256"), "Mufasa", "Circle of Life", "GET",
       "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "",
       "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
      {"MD5-sess", md5Sess, "Mufasa", "Circle Of Life", "GET", "0a4f113b", "", "8e3825c57e897f5a0dec6c2d4e5059d0"},
      {"auth-int over the body", authInt, "Mufasa", "Circle Of Life", "POST", "0a4f113b", "name=value",
       "ea36e36c4b23cd72e3fecfae37f536f9"},
      {"no qop (RFC 2069 form)", "realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"", "Mufasa",
       "Circle Of Life", "GET", "", "", "670fd8c2df070c60b045671b8b24ff02"},
  };
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.name);
    DigestAuth d;
    // OnChallenge returns false for a challenge it rejects, which would make the expected response
    // meaningless, hence ASSERT rather than EXPECT.
    ASSERT_TRUE(d.OnChallenge(c.challenge));
    d.SetCnonce(c.cnonce);
    std::string header;
    ErrorState err;
    std::string body = c.body;
    // Aggregate order is user, password, verb, URI, then a callback that feeds the case's body to
    // the hasher it is given; `body` is captured by reference and outlives the call.
    DigestAuth::Request r{c.user, c.password, c.verb, "/dir/index.html",
                          [&body](platform::Hasher& h) { h.Update(body); }};
    // A non-zero result leaves the reason in err.text, which is printed on failure.
    ASSERT_EQ(d.Authorization(r, header, err), 0) << err.text;
    EXPECT_EQ(ResponseOf(header), c.response) << header;
  }
}

TEST(DigestAuth, HeaderLayoutAndNonceCount) {
  DigestAuth d;
  ASSERT_TRUE(d.OnChallenge(kRfc2617Challenge));
  EXPECT_EQ(d.challenge().qop, "auth");
  // Before SetCnonce the object already holds a generated 16-character client nonce.
  EXPECT_EQ(d.cnonce().size(), 16u) << "the client nonce comes from 8 random bytes";
  d.SetCnonce("0a4f113b");
  DigestAuth::Request r = Request("Mufasa", "Circle Of Life");
  std::string header;
  ErrorState err;
  ASSERT_EQ(d.Authorization(r, header, err), 0);
  // Exact parameter order and quoting: nc is an unquoted 8-digit hex counter, and opaque is echoed
  // last.
  EXPECT_EQ(header,
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
            "uri=\"/dir/index.html\", algorithm=\"md5\", qop=\"auth\", nc=00000001, cnonce=\"0a4f113b\", "
            "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  // A second header on the same challenge bumps nc to 2, and because nc enters the hash the
  // response changes too.
  ASSERT_EQ(d.Authorization(r, header, err), 0);
  EXPECT_NE(header.find("nc=00000002"), std::string::npos);
  EXPECT_EQ(ResponseOf(header), "15b6bb427e3fecd23a43cb702ce447d5");
  ASSERT_TRUE(d.OnChallenge(kRfc2617Challenge));
  ASSERT_EQ(d.Authorization(r, header, err), 0);
  // Taking a challenge again sets the counter back to 1 even though the nonce is unchanged.
  EXPECT_NE(header.find("nc=00000001"), std::string::npos) << "a new challenge restarts the count";
}

TEST(DigestAuth, QopChoiceAndUnknownQop) {
  struct QopCase {
    const char* offered;
    const char* chosen;
  };
  // The first offered value wins ("auth-int, auth" gives auth-int), case is folded to lower, and
  // an unrecognised value is kept as offered.
  const QopCase cases[] = {{"auth,auth-int", "auth"}, {"auth-int, auth", "auth-int"}, {"auth-int", "auth-int"},
                           {"AUTH", "auth"}, {"auth-conf", "auth-conf"}};
  for (const QopCase& c : cases) {
    DigestAuth d;
    ASSERT_TRUE(d.OnChallenge(std::string("realm=\"r\", nonce=\"n\", qop=\"") + c.offered + "\""));
    EXPECT_EQ(d.challenge().qop, c.chosen) << c.offered;
  }
  DigestAuth d;
  // Accepting an unknown qop is deferred: OnChallenge still succeeds and the failure only comes
  // when a header is built.
  ASSERT_TRUE(d.OnChallenge("realm=\"r\", nonce=\"n\", qop=\"auth-conf\""));
  std::string header = "stale";
  ErrorState err;
  // The failing call returns kErrDigest and empties the output header, as the "stale" value shows.
  EXPECT_EQ(d.Authorization(Request("u", "p"), header, err), kErrDigest);
  EXPECT_EQ(err.text, "Digest authentication error: unknown qop value.");
  EXPECT_EQ(header, "");
}

TEST(DigestAuth, QuotedValuesCannotAddParameters) {
  DigestAuth d;
  // A backslash-escaped quote inside a quoted value is unescaped, a bare token (n1) is read up to
  // the comma with no space needed, and a missing algorithm defaults to md5.
  ASSERT_TRUE(d.OnChallenge("realm=\"a \\\"quoted\\\" realm\", nonce=n1,opaque=\"o\""));
  EXPECT_EQ(d.challenge().realm, "a \"quoted\" realm");
  EXPECT_EQ(d.challenge().nonce, "n1");
  EXPECT_EQ(d.challenge().algorithm, "md5");
  std::string header;
  ErrorState err;
  // A user name carrying a quote is re-escaped, so its text stays inside username="..." and cannot
  // inject a second response parameter.
  ASSERT_EQ(d.Authorization(Request("x\", response=\"forged", "p"), header, err), 0);
  EXPECT_NE(header.find("username=\"x\\\", response=\\\"forged\""), std::string::npos) << header;
  EXPECT_NE(header.find("realm=\"a \\\"quoted\\\" realm\""), std::string::npos) << header;
  EXPECT_NE(header.find("algorithm=\"md5\""), std::string::npos);
}

TEST(DigestAuth, UnsupportedAlgorithmKeepsTheEarlierChallenge) {
  DigestAuth d;
  ASSERT_TRUE(d.OnChallenge("realm=\"r\", nonce=\"first\""));
  // An unsupported algorithm makes OnChallenge return false without replacing the stored
  // challenge.
  EXPECT_FALSE(d.OnChallenge("realm=\"r\", nonce=\"second\", algorithm=SHA-512-256"));
  EXPECT_EQ(d.challenge().nonce, "first");
  // Reset drops the nonce and returns the algorithm to its md5 default.
  d.Reset();
  EXPECT_FALSE(d.hasNonce());
  EXPECT_EQ(d.challenge().algorithm, "md5");
}

// A package that answers from a script and remembers what it was asked.
struct Script {
  // Replies played back in order, one popped per NextToken call; a test must queue one entry for
  // each leg it drives.
  std::deque<std::pair<SecStatus, std::string>> tokens;
  std::string user, domain, password, target;
  // Every input token the package was handed, in call order; the first leg receives an empty one.
  std::vector<std::string> inputs;
  // Names of each package opened through the fixture's opener.
  std::vector<std::string> opened;
};

class ScriptedContext : public SecurityContext {
 public:
  explicit ScriptedContext(Script& s) : s_(s) {}
  // Records the identity it was given and always reports success.
  SecStatus AcquireCredentials(const Identity& id) override {
    s_.user = id.user, s_.domain = id.domain, s_.password = id.password;
    return platform::auth::kSecOk;
  }
  // Records the target and input, then returns the next scripted token; failure statuses pass
  // through Fail with a fixed message.
  SecStatus NextToken(std::string_view target, std::string_view input, std::string& output) override {
    s_.target = target;
    s_.inputs.emplace_back(input);
    auto [status, token] = s_.tokens.front();
    s_.tokens.pop_front();
    output = token;
    return platform::auth::IsFailure(status) ? Fail(status, "scripted failure") : status;
  }
  // Message wrapping is not scripted; both calls report an unsupported function.
  SecStatus Wrap(std::string_view, bool, std::uint32_t, std::string&) override { return Fail(platform::auth::kSecUnsupportedFunction); }
  SecStatus Unwrap(std::string_view, std::uint32_t, std::string&, bool&) override { return Fail(platform::auth::kSecUnsupportedFunction); }

 private:
  Script& s_;
};

class HttpAuthTest : public ::testing::Test {
 protected:
  Script script_;
  // Each open appends the package name and hands out a ScriptedContext bound to script_; script_
  // is declared first, so it is constructed before this opener can run.
  net::SspiAuth sspi_{[this](std::string_view name, std::unique_ptr<SecurityContext>& out) {
    script_.opened.emplace_back(name);
    out = std::make_unique<ScriptedContext>(script_);
    return OpenResult::kOk;
  }};
  // Declared after sspi_ so that the member it is built over already exists.
  HttpAuth auth_{sspi_};
  std::string authorization_;
  std::string proxyAuthorization_;
  ErrorState err_;

  // Writes into authorization_ and err_, which the tests read afterwards.
  Rc Build(std::string_view user, std::string_view password, std::string_view server = "",
           std::string_view spn = "") {
    AuthRequest r;
    r.user = user;
    r.password = password;
    r.verb = "GET";
    r.uri = "/dir/index.html";
    r.server = server;
    r.kerberosSpn = spn;
    return auth_.BuildAuthorization(r, authorization_, err_);
  }
};

TEST_F(HttpAuthTest, BasicFromCredentials) {
  struct BasicCase {
    const char* user;
    const char* password;
    const char* header;
  };
  // A header is the base64 of user ":" password whenever either part is non-empty; with both empty
  // no header is produced.
  const BasicCase cases[] = {{"u", "p", "Basic dTpw"}, {"u", "", "Basic dTo="}, {"", "p", "Basic OnA="}, {"", "", ""},
                             {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}};
  for (const BasicCase& c : cases) {
    ASSERT_EQ(Build(c.user, c.password), 0);
    EXPECT_EQ(authorization_, c.header) << c.user << ":" << c.password;
  }
  // With no proxy scheme set, proxy credentials also produce a Basic header.
  ASSERT_EQ(auth_.BuildProxyAuthorization("px", "pw", "proxy", proxyAuthorization_, err_), 0);
  EXPECT_EQ(proxyAuthorization_, "Basic cHg6cHc=");
}

TEST_F(HttpAuthTest, DigestWaitsForTheChallenge) {
  auth_.set_scheme(AuthScheme::kDigest);
  ASSERT_EQ(Build("Mufasa", "Circle Of Life"), 0);
  EXPECT_EQ(authorization_, "") << "no header before the server's nonce";
  authorization_ = "left over";
  // A Digest challenge empties the header left from before, so nothing stale is sent before the
  // next build.
  auth_.OnChallenge("www-authenticate", std::string("Digest ") + kRfc2617Challenge, authorization_, proxyAuthorization_);
  EXPECT_EQ(authorization_, "");
  // Fixing the client nonce after the challenge makes the built header match the published
  // response.
  auth_.digest().SetCnonce("0a4f113b");
  ASSERT_EQ(Build("Mufasa", "Circle Of Life"), 0);
  EXPECT_EQ(ResponseOf(authorization_), "6629fae49393a05397450978507c4ef1");
}

TEST_F(HttpAuthTest, HostSuppliedHeaderIsNeverTouched) {
  // Under kUserSupplied neither building nor a challenge alters the header the host put there;
  // under kNone building empties it.
  auth_.set_scheme(AuthScheme::kUserSupplied);
  authorization_ = "Bearer abc";
  ASSERT_EQ(Build("u", "p"), 0);
  auth_.OnChallenge("WWW-Authenticate", "Bearer error=\"invalid_token\"", authorization_, proxyAuthorization_);
  EXPECT_EQ(authorization_, "Bearer abc");
  auth_.set_scheme(AuthScheme::kNone);
  ASSERT_EQ(Build("u", "p"), 0);
  EXPECT_EQ(authorization_, "");
}

TEST_F(HttpAuthTest, NtlmLegsFollowTheServerToken) {
  auth_.set_scheme(AuthScheme::kNtlm);
  script_.tokens = {{platform::auth::kSecContinueNeeded, "NEGOTIATE"}, {platform::auth::kSecOk, "AUTHENTICATE"}};
  // The user name is split at the backslash into domain and user before credentials are acquired.
  ASSERT_EQ(Build("DOM\\alice", "pw", "srv.example"), 0) << err_.text;
  EXPECT_EQ(authorization_, "NTLM " + formats::Base64Encode("NEGOTIATE"));
  EXPECT_EQ(script_.user, "alice");
  EXPECT_EQ(script_.domain, "DOM");
  EXPECT_EQ(script_.target, "srv.example");
  // A token for another package is not this exchange's.
  auth_.OnChallenge("WWW-Authenticate", "Negotiate " + formats::Base64Encode("OTHER"), authorization_, proxyAuthorization_);
  // The other package's token is not stored as the server token.
  EXPECT_EQ(auth_.serverToken(), "");
  auth_.OnChallenge("WWW-Authenticate", "NTLM " + formats::Base64Encode("CHALLENGE"), authorization_, proxyAuthorization_);
  ASSERT_EQ(Build("DOM\\alice", "pw", "srv.example"), 0) << err_.text;
  EXPECT_EQ(authorization_, "NTLM " + formats::Base64Encode("AUTHENTICATE"));
  // The second leg hands the package the decoded server token.
  EXPECT_EQ(script_.inputs, (std::vector<std::string>{"", "CHALLENGE"}));
  EXPECT_EQ(script_.opened, std::vector<std::string>{"NTLM"}) << "the second leg continues the same exchange";
}

TEST_F(HttpAuthTest, NegotiateTargetsTheServiceName) {
  auth_.set_scheme(AuthScheme::kNegotiate);
  struct TargetCase {
    const char* spn;
    const char* target;
  };
  // With no service name the target is "HTTP/" plus the server; a given name is used unchanged.
  for (const TargetCase& c : {TargetCase{"", "HTTP/srv.example"}, TargetCase{"HTTP/alias@REALM", "HTTP/alias@REALM"}}) {
    // One Negotiate leg per iteration, so each needs a fresh one-entry script.
    script_.tokens = {{platform::auth::kSecContinueNeeded, "T"}};
    ASSERT_EQ(Build("", "", "srv.example", c.spn), 0) << err_.text;
    EXPECT_EQ(authorization_, "Negotiate " + formats::Base64Encode("T"));
    EXPECT_EQ(script_.target, c.target);
  }
}

TEST_F(HttpAuthTest, PackageFailureLeavesNoHeader) {
  auth_.set_scheme(AuthScheme::kNtlm);
  script_.tokens = {{platform::auth::kSecLogonDenied, ""}};
  authorization_ = "old";
  // A failing package status yields kErrAuthInitContext, clears the old header, and puts the hex
  // code checked below into the error text.
  EXPECT_EQ(Build("u", "p", "srv"), net::kErrAuthInitContext);
  EXPECT_EQ(authorization_, "");
  EXPECT_NE(err_.text.find("0x8009030c"), std::string::npos) << err_.text;
}

TEST_F(HttpAuthTest, ProxyChallengeTakesOnlyNtlm) {
  auth_.set_proxyScheme(AuthScheme::kNtlm);
  script_.tokens = {{platform::auth::kSecContinueNeeded, "PNEGOTIATE"}, {platform::auth::kSecOk, "PANSWER"}};
  ASSERT_EQ(auth_.BuildProxyAuthorization("px", "pw", "proxy.example", proxyAuthorization_, err_), 0) << err_.text;
  EXPECT_EQ(proxyAuthorization_, "NTLM " + formats::Base64Encode("PNEGOTIATE"));
  // A challenge whose scheme is spelled "ntlm" in lower case sets no proxy token and empties the
  // proxy header.
  auth_.OnChallenge("Proxy-Authenticate", "ntlm bG93ZXI=", authorization_, proxyAuthorization_);
  EXPECT_EQ(proxyAuthorization_, "");
  EXPECT_EQ(auth_.proxyToken(), "");
  auth_.OnChallenge("Proxy-Authenticate", "NTLM " + formats::Base64Encode("PCHALLENGE"), authorization_, proxyAuthorization_);
  // The proxy token is kept as it arrived, still base64-encoded.
  EXPECT_EQ(auth_.proxyToken(), formats::Base64Encode("PCHALLENGE"));
  ASSERT_EQ(auth_.BuildProxyAuthorization("px", "pw", "proxy.example", proxyAuthorization_, err_), 0) << err_.text;
  EXPECT_EQ(proxyAuthorization_, "NTLM " + formats::Base64Encode("PANSWER"));
  EXPECT_EQ(script_.target, "proxy.example");
  EXPECT_EQ(script_.inputs, (std::vector<std::string>{"", "PCHALLENGE"}));

  auth_.set_proxyScheme(AuthScheme::kNegotiate);
  // Switching the proxy scheme to Negotiate yields no proxy header at all.
  ASSERT_EQ(auth_.BuildProxyAuthorization("px", "pw", "proxy.example", proxyAuthorization_, err_), 0);
  EXPECT_EQ(proxyAuthorization_, "") << "a Negotiate proxy is reached through the tunnel only";
}

}  // namespace
}  // namespace crv::http
