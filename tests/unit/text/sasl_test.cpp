// SASL client lines: LOGIN and PLAIN bytes, CRAM-MD5 and DIGEST-MD5 against
// the RFC examples, DIGEST-MD5 against an independent reference (Python's
// hashlib) over a table of challenges, and the NTLM and GSSAPI steps over a
// scripted package.
#include "text/sasl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "unit/auth/hex.h"
#include "formats/base64.h"
#include "support/peer_process.h"
#include "platform/auth/status.h"

namespace crv::text {
namespace {

using formats::Base64Encode;
using test::FromHex;
using test::ToHex;

// Checks the SASL client line builders without a live server. LOGIN and PLAIN are checked byte for
// byte, and CRAM-MD5 and DIGEST-MD5 against published RFC examples. DIGEST-MD5 is also checked
// against a Python script that is run through the shell on hex-encoded cases. NTLM and GSSAPI are
// checked against a scripted security context that net::SspiAuth gets from an injected factory, so
// the tests can see every target, input token and credential the client passes. Decode reports a
// bad base64 string as a non-fatal failure and still returns what was decoded.
std::string Decode(std::string_view base64) {
  std::string out;
  EXPECT_EQ(formats::Base64Decode(base64, out), 0);
  return out;
}

// The lambda keeps its own copy of the value and always succeeds, so the cnonce, and with it the
// whole response, is the same on every run.
DigestMd5Client::NonceMaker FixedNonce(std::string value) {
  return [value](std::string& cnonce) {
    cnonce = value;
    return true;
  };
}

TEST(SaslSimpleLines, LoginAndPlainBytes) {
  EXPECT_EQ(SaslLoginLine("tim"), "dGlt");
  // Base64 of no bytes is the empty string.
  EXPECT_EQ(SaslLoginLine(""), "");
  // Bytes outside ASCII and separators travel unchanged inside the base64.
  EXPECT_EQ(Decode(SaslLoginLine("p\xc3\xa4ss word\r\n")), "p\xc3\xa4ss word\r\n");

  // message is a std::string built with an explicit length because it holds NUL separators, which
  // a const char* would cut off.
  struct Case {
    const char* authzid;
    const char* user;
    const char* password;
    std::string message;
  };
  // Lengths: 1+3+1+16 = 21 for the first case and 5+1+3+1+2 = 12 for the second; empty fields
  // still leave both NUL separators.
  const Case cases[] = {
      {"", "tim", "tanstaaftanstaaf", std::string("\0tim\0tanstaaftanstaaf", 21)},
      {"admin", "tim", "pw", std::string("admin\0tim\0pw", 12)},
      {"", "", "", std::string("\0\0", 2)},
  };
  for (const auto& c : cases) {
    std::string line = SaslPlainLine(c.authzid, c.user, c.password);
    EXPECT_EQ(Decode(line), c.message) << c.user;
    // The answer must stay one protocol line, so the base64 may contain no CR or LF.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
  }
  // RFC 4616's example without an authorization identity.
  EXPECT_EQ(SaslPlainLine("", "tim", "tanstaaftanstaaf"), "AHRpbQB0YW5zdGFhZnRhbnN0YWFm");
  // A long answer stays one line.
  EXPECT_EQ(SaslPlainLine("", std::string(300, 'u'), "pw").find_first_of("\r\n"), std::string::npos);
}

TEST(SaslCramMd5, MatchesRfc2195Example) {
  ErrorState err;
  std::string line;
  const std::string challenge = Base64Encode("<1896.697170952@postoffice.reston.mci.net>");
  // This confirms the encoded challenge matches the RFC's text before the digest is checked
  // against it.
  ASSERT_EQ(challenge, "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+");
  ASSERT_EQ(SaslCramMd5Line(challenge, "tim", "tanstaaftanstaaf", line, err), 0);
  EXPECT_EQ(line, "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
  EXPECT_EQ(Decode(line), "tim b913a602c7eda7a495b4e6e7334d3890");
  // A successful call leaves the error text empty.
  EXPECT_EQ(err.text, "");

  // A key longer than the HMAC block is hashed first (RFC 2202, case 6).
  ASSERT_EQ(SaslCramMd5Line(Base64Encode("Test Using Larger Than Block-Size Key - Hash Key First"), "u",
                            std::string(80, '\xaa'), line, err),
            0);
  // The expected digest is HMAC-MD5 for the 80-byte 0xaa key of that case, which is longer than
  // the 64-byte block.
  EXPECT_EQ(Decode(line), "u 6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
}

// RFC 2831, section 4: the IMAP example with its published response and rspauth.
TEST(SaslDigestMd5, MatchesRfc2831Example) {
  // This is the cnonce printed in the RFC example, so the response matches the published response
  // value.
  DigestMd5Client client(FixedNonce("OA6MHXh6VqTrRk"));
  const std::string challenge = Base64Encode(
      "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,charset=utf-8");
  std::string line;
  ASSERT_EQ(client.Respond(challenge, {"chris", "secret", "", "imap/elwood.innosoft.com"}, line), 0)
      << client.ErrorText();
  EXPECT_EQ(Decode(line),
            "username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",cnonce=\"OA6MHXh6VqTrRk\","
            "nc=00000001,qop=auth,digest-uri=\"imap/elwood.innosoft.com\","
            "response=d388dad90d4bbd760a152321f2143af7,charset=utf-8");
  EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
  // After one response the counter has moved past the nc=00000001 that was sent.
  EXPECT_EQ(client.nonceCount(), 2u);

  EXPECT_FALSE(client.ServerProofMatches()) << "nothing kept yet";
  ASSERT_EQ(client.StoreFinalChallenge(Base64Encode("rspauth=ea40f60335c427b5527b84dbabcdfffd")), 0);
  EXPECT_EQ(client.finalChallenge(), "rspauth=ea40f60335c427b5527b84dbabcdfffd");
  EXPECT_TRUE(client.ServerProofMatches());
  // The last hex digit differs by one, so the proof must match exactly.
  ASSERT_EQ(client.StoreFinalChallenge(Base64Encode("rspauth=ea40f60335c427b5527b84dbabcdfffe")), 0);
  EXPECT_FALSE(client.ServerProofMatches());
}

TEST(SaslDigestMd5, ParsesQuotedValuesAndChoosesOnlyAuth) {
  // Names match without regard to case and may have spaces around them. Backslash escapes are
  // removed inside quotes, a comma inside quotes does not split, the first realm wins, and "junk"
  // without '=' is skipped.
  DigestChallenge c = ParseDigestChallenge(
      " Realm = \"a \\\"b\\\\ c\" ,nonce=plain-token , qop=\"auth-int, AUTH\",realm=\"second\",junk,opaque=\"o,p\"");
  EXPECT_EQ(c.realm, "a \"b\\ c");
  EXPECT_EQ(c.nonce, "plain-token");
  EXPECT_EQ(c.opaque, "o,p");
  // When the challenge names no algorithm, the parsed value is "MD5".
  EXPECT_EQ(c.algorithm, "MD5") << "absent algorithm";
  EXPECT_TRUE(c.hasQop);
  EXPECT_EQ(ChooseDigestQop(c.qop), "auth");

  // An unterminated quote takes the rest of the text.
  EXPECT_EQ(ParseDigestChallenge("nonce=\"abc,def").nonce, "abc,def");
  // hasQop is false when no qop key appears at all.
  EXPECT_FALSE(ParseDigestChallenge("nonce=x").hasQop);

  struct QopCase {
    const char* offered;
    const char* chosen;
  };
  // Only the token "auth" is chosen, in any case and with spaces trimmed. Empty list items are
  // skipped, and near-misses such as "authx" give an empty choice.
  const QopCase cases[] = {{"auth", "auth"},         {"auth-int,auth-conf", ""}, {"auth-conf", ""},
                        {" auth-int , Auth ", "auth"}, {"", ""},                  {"authx,xauth", ""},
                        {",,auth,", "auth"}};
  for (const auto& q : cases) EXPECT_EQ(ChooseDigestQop(q.offered), q.chosen) << q.offered;
}

TEST(SaslDigestMd5, ClientNonceIsRandomAndOnlyMadeWithQop) {
  const std::string challenge = Base64Encode("nonce=\"n\",qop=\"auth\",algorithm=md5-sess");
  DigestMd5Client a, b;
  std::string lineA, lineB;
  ASSERT_EQ(a.Respond(challenge, {"u", "p", "", "pop/h"}, lineA), 0);
  ASSERT_EQ(b.Respond(challenge, {"u", "p", "", "pop/h"}, lineB), 0);
  // 16 random bytes need 6 base64 groups of 4 characters, so the cnonce is 24 characters long.
  EXPECT_EQ(Decode(a.cnonce()).size(), 16u) << a.cnonce();
  EXPECT_EQ(a.cnonce().size(), 24u);
  EXPECT_NE(a.cnonce(), b.cnonce());
  EXPECT_NE(lineA, lineB);

  // Without a usable qop the nonce maker is never asked: one that fails
  // would fail the response.
  DigestMd5Client noMaker([](std::string&) { return false; });
  std::string line;
  for (const char* text : {"nonce=\"n\"", "nonce=\"n\",qop=\"auth-conf\""}) {
    ASSERT_EQ(noMaker.Respond(Base64Encode(text), {"u", "p", "", "pop/h"}, line), 0) << text;
    EXPECT_EQ(noMaker.cnonce(), "");
    EXPECT_EQ(Decode(line).find("qop="), std::string::npos) << Decode(line);
    // Without a qop the line still carries an empty cnonce field.
    EXPECT_NE(Decode(line).find("cnonce=\"\""), std::string::npos) << Decode(line);
  }
  // With qop=auth the maker is called, and its failure gives kErrSaslCrypto and an empty line.
  EXPECT_EQ(noMaker.Respond(challenge, {"u", "p", "", "pop/h"}, line), kErrSaslCrypto);
  EXPECT_EQ(noMaker.ErrorText(), "The system's random generator failed");
  EXPECT_EQ(line, "");
}

// name only labels failure messages; the other fields are sent to the script as hex.
struct ReferenceCase {
  const char* name;
  std::string challenge;
  std::string user, password, authzid, uri;
};

// Runs the Python reference over the cases; one (line, rspauth) per case.
std::vector<std::pair<std::string, std::string>> RunReference(const std::vector<ReferenceCase>& cases,
                                                              const std::string& cnonce) {
  test::TempDir dir;
  std::ostringstream in;
  // Each case is one line of six hex fields, so quotes, backslashes and non-ASCII bytes reach the
  // script unchanged; every case uses the same cnonce.
  for (const auto& c : cases)
    in << ToHex(c.challenge) << ' ' << ToHex(c.user) << ' ' << ToHex(c.password) << ' ' << ToHex(c.authzid) << ' '
       << ToHex(c.uri) << ' ' << ToHex(cnonce) << '\n';
  const std::string input = dir.Write("cases.txt", in.str());
  const std::string output = dir.File("expected.txt");
  // CRV_TEXT_TEST_DIR is a string literal joined at compile time; each path is in single quotes
  // for the shell.
  const std::string command = "python3 '" CRV_TEXT_TEST_DIR "/digest_md5_reference.py' < '" + input + "' > '" +
                              output + "'";
  std::vector<std::pair<std::string, std::string>> results;
  // A nonzero exit status returns an empty vector, which the caller's size check reports.
  if (std::system(command.c_str()) != 0) return results;
  std::ifstream file(output);
  std::string lineHex, rspauth;
  while (file >> lineHex >> rspauth) results.emplace_back(FromHex(lineHex), rspauth);
  return results;
}

TEST(SaslDigestMd5, AgreesWithIndependentReference) {
  CRV_REQUIRE_PROGRAM(python, "python3");
  // One fixed cnonce is passed to both the client and the script, so both compute the same
  // digests.
  const std::string cnonce = "MTIzNDU2Nzg5MGFiY2RlZg==";
  const std::vector<ReferenceCase> cases = {
      {"qop auth, md5-sess", "realm=\"example.org\",nonce=\"abc\",qop=\"auth\",algorithm=md5-sess,charset=utf-8",
       "alice", "secret", "", "imap/mail.example.org"},
      {"auth chosen after auth-int", "nonce=\"n1\",realm=\"r\",qop=\"auth-int,auth\",algorithm=md5-sess", "alice",
       "secret", "", "pop/host"},
      {"no qop", "realm=\"r\",nonce=\"n2\",algorithm=md5-sess", "alice", "secret", "", "pop/host"},
      {"md5-sess with authorization identity", "realm=\"r\",nonce=\"n3\",qop=\"auth\",algorithm=md5-sess", "alice",
       "secret", "bob", "imap/host"},
      {"plain MD5 ignores the authorization identity", "realm=\"r\",nonce=\"n4\",qop=auth", "alice", "secret",
       "bob", "imap/host"},
      {"unquoted values and spaces", " nonce = n5 , realm=plainrealm ,qop=auth , algorithm=MD5-SESS ", "alice",
       "secret", "", "imap/host"},
      {"escaped quotes in values", "realm=\"a\\\"b\",nonce=\"n\\\\6\",qop=\"auth\",algorithm=md5-sess",
       "o\"brien\\x", "p\"w", "", "imap/host"},
      {"realm absent", "nonce=\"n7\",qop=\"auth\",algorithm=md5-sess", "alice", "secret", "", "imap/host"},
      {"only auth-conf offered", "realm=\"r\",nonce=\"n8\",qop=\"auth-conf\",algorithm=md5-sess,cipher=\"rc4\"",
       "alice", "secret", "", "imap/host"},
      {"upper-case names, first realm counts", "REALM=\"one\",Realm=\"two\",NONCE=\"n9\",QOP=\"AUTH\",ALGORITHM=md5-sess",
       "alice", "secret", "", "imap/host"},
      {"empty digest-uri and UTF-8 password", "nonce=\"n10\",qop=\"auth\",algorithm=md5-sess", "alice",
       "p\xc3\xa4ss", "", ""},
  };
  const auto expected = RunReference(cases, cnonce);
  // A shorter result means the script failed or wrote fewer lines than there are cases.
  ASSERT_EQ(expected.size(), cases.size()) << "the Python reference did not run";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    DigestMd5Client client(FixedNonce(cnonce));
    std::string line;
    ASSERT_EQ(client.Respond(Base64Encode(c.challenge), {c.user, c.password, c.authzid, c.uri}, line), 0) << c.name;
    EXPECT_EQ(Decode(line), expected[i].first) << c.name;
    // The reference rspauth is fed back as the final challenge; a match means the client computed
    // the same server proof.
    ASSERT_EQ(client.StoreFinalChallenge(Base64Encode("rspauth=" + expected[i].second)), 0);
    EXPECT_TRUE(client.ServerProofMatches()) << c.name;
  }
}

// A package that scripts its tokens and wraps as "W" + "s"/"e" + data.
struct Script {
  // package is set by the factory and user and password by AcquireCredentials. Every NextToken
  // call appends its target and input, and tokens are handed out from the front.
  std::string package, user, password;
  std::vector<std::string> targets, inputs;
  std::deque<std::string> tokens;
  // AcquireCredentials returns ok unless this status is a failure.
  platform::auth::SecStatus acquire = platform::auth::kSecOk;
};

class ScriptedContext : public platform::auth::SecurityContext {
 public:
  explicit ScriptedContext(Script& s) : s_(s) {}
  platform::auth::SecStatus AcquireCredentials(const platform::auth::Identity& id) override {
    s_.user = id.user;
    s_.password = id.password;
    return platform::auth::IsFailure(s_.acquire) ? Fail(s_.acquire) : platform::auth::kSecOk;
  }
  platform::auth::SecStatus NextToken(std::string_view target, std::string_view input, std::string& output) override {
    s_.targets.emplace_back(target);
    s_.inputs.emplace_back(input);
    // An empty queue gives kSecInvalidToken, which is how the NTLM test's third round fails.
    if (s_.tokens.empty()) return Fail(platform::auth::kSecInvalidToken);
    output = s_.tokens.front();
    s_.tokens.pop_front();
    // The last queued token reports kSecOk and any earlier one kSecContinueNeeded.
    return s_.tokens.empty() ? platform::auth::kSecOk : platform::auth::kSecContinueNeeded;
  }
  platform::auth::SecStatus Wrap(std::string_view data, bool noEncrypt, std::uint32_t, std::string& out) override {
    // The wrapped form is 'W', then 's' for noEncrypt or 'e' otherwise, then the data.
    out = std::string("W") + (noEncrypt ? "s" : "e") + std::string(data);
    return platform::auth::kSecOk;
  }
  platform::auth::SecStatus Unwrap(std::string_view data, std::uint32_t, std::string& out, bool& noEncrypt) override {
    // Data shorter than two bytes or not starting with 'W' is refused as altered.
    if (data.size() < 2 || data[0] != 'W') return Fail(platform::auth::kSecMessageAltered);
    noEncrypt = data[1] == 's';
    out = data.substr(2);
    return platform::auth::kSecOk;
  }

 private:
  Script& s_;
};

class SaslSspiTest : public ::testing::Test {
 protected:
  Script script_;
  // script_ is declared before auth_, so it already exists when this factory records the package
  // name and hands out a context that shares it.
  net::SspiAuth auth_{[this](std::string_view name, std::unique_ptr<platform::auth::SecurityContext>& out) {
    script_.package.assign(name);
    out = std::make_unique<ScriptedContext>(script_);
    return platform::auth::OpenResult::kOk;
  }};
};

TEST_F(SaslSspiTest, NtlmFirstTokenThenAnswerToTheChallenge) {
  SaslNtlm ntlm(auth_);
  // First takes NEGOTIATE (continue needed) and Answer takes AUTHENTICATE (ok).
  script_.tokens = {"NEGOTIATE", "AUTHENTICATE"};
  std::string token;
  ASSERT_EQ(ntlm.First("DOM\\alice", "pw", "mail.example.org", token), 0) << ntlm.ErrorText();
  EXPECT_EQ(script_.package, "NTLM");
  // The "DOM\" prefix does not reach the package as part of the user name.
  EXPECT_EQ(script_.user, "alice");
  EXPECT_EQ(Decode(token), "NEGOTIATE");
  ASSERT_EQ(ntlm.Answer(Base64Encode("CHALLENGE"), token), 0);
  EXPECT_EQ(Decode(token), "AUTHENTICATE");
  // The first NextToken call has no input token.
  EXPECT_EQ(script_.inputs, (std::vector<std::string>{"", "CHALLENGE"}));
  EXPECT_EQ(script_.targets, (std::vector<std::string>{"mail.example.org", "mail.example.org"}));

  // A challenge the package rejects fails with the token-consuming code.
  EXPECT_EQ(ntlm.Answer(Base64Encode("again"), token), net::kErrAuthConsumeToken);
  EXPECT_EQ(ntlm.ErrorText().rfind("Error consuming security token (0x80090308)", 0), 0u) << ntlm.ErrorText();
  EXPECT_EQ(token, "");
}

TEST_F(SaslSspiTest, GssapiTokenEmptyRoundAndSecurityLayer) {
  struct TargetCase {
    const char* spn;
    const char* service;
    const char* target;
  };
  // An explicit SPN is used as it stands; otherwise the target is service + "/" + host.
  const TargetCase targets[] = {{"", "IMAP4", "IMAP4/mail.example.org"},
                                {"imap/mail.example.org@TEST", "IMAP4", "imap/mail.example.org@TEST"},
                                {"", "SMTP", "SMTP/mail.example.org"}};
  for (const auto& t : targets) EXPECT_EQ(SaslGssapi::Target(t.spn, t.service, "mail.example.org"), t.target);

  SaslGssapi gssapi(auth_);
  script_.tokens = {"AP-REQ"};
  std::string token;
  ASSERT_EQ(gssapi.First("alice", "pw", "SMTP/mail", token), 0) << gssapi.ErrorText();
  EXPECT_EQ(script_.package, "Kerberos");
  EXPECT_EQ(script_.targets, std::vector<std::string>{"SMTP/mail"});
  EXPECT_EQ(Decode(token), "AP-REQ");

  // The server completes the context without a token of its own: answered
  // once with an empty line, without touching the context.
  std::string line = "stale";
  ASSERT_EQ(gssapi.Answer("", "alice", line), 0);
  EXPECT_EQ(line, "");
  // Still one input, so the empty round never called NextToken.
  EXPECT_EQ(script_.inputs.size(), 1u);

  // The security-layer offer: "no layer" bit set, maximum size 0x001000.
  const std::string offer = Base64Encode(std::string("Ws\x07\x00\x10\x00", 6));
  ASSERT_EQ(gssapi.Answer(offer, "alice", line), 0) << gssapi.ErrorText();
  EXPECT_EQ(Decode(line), std::string("Ws\x01\x00\x00\x00" "alice", 11));

  // A second empty challenge is not a layer offer.
  EXPECT_EQ(gssapi.Answer("", "alice", line), net::kErrAuthDecrypt);
  // An offer without "no security layer" cannot be taken.
  EXPECT_EQ(gssapi.Answer(Base64Encode(std::string("Ws\x04\x00\x10\x00", 6)), "alice", line), net::kErrAuthDecrypt);
  EXPECT_EQ(line, "");

  // A new exchange allows the empty round again.
  script_.tokens = {"AP-REQ"};
  // Calling First again starts a new exchange, which allows the empty round again.
  ASSERT_EQ(gssapi.First("", "", "SMTP/mail", token), 0);
  EXPECT_EQ(gssapi.Answer("", "alice", line), 0);
}

TEST_F(SaslSspiTest, CredentialFailureStopsBeforeAnyToken) {
  // Both mechanisms stop with kErrAuthCredentials; the empty targets show that NextToken was never
  // called.
  script_.acquire = platform::auth::kSecLogonDenied;
  SaslGssapi gssapi(auth_);
  SaslNtlm ntlm(auth_);
  std::string token = "stale";
  EXPECT_EQ(gssapi.First("alice", "wrong-pw-123", "IMAP4/h", token), net::kErrAuthCredentials);
  EXPECT_EQ(token, "");
  EXPECT_EQ(ntlm.First("alice", "wrong-pw-123", "h", token), net::kErrAuthCredentials);
  EXPECT_TRUE(script_.targets.empty());
  // The error text does not contain the password.
  EXPECT_EQ(ntlm.ErrorText().find("wrong-pw-123"), std::string::npos);
}

}  // namespace
}  // namespace crv::text
