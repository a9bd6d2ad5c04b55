// SspiAuth: codes and texts, base64 in and out, the token size limit and the
// SASL GSSAPI layer answer, over a scripted package (and the real NTLM one).
#include "net/auth/sspi_auth.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "formats/base64.h"
#include "platform/auth/status.h"

namespace crv::net {
namespace {

using namespace platform::auth;
using formats::Base64Decode;
using formats::Base64Encode;

// Shared by the fixture and every ScriptedContext it opens. The fields above the marker decide
// what the package answers, and the fields below record what it was given, so a test can check
// both sides of SspiAuth.
struct Script {
  SecStatus acquire = kSecOk;
  std::string detail;
  // Each NextToken call takes the front entry without checking for an empty queue, so a test must
  // queue at least one answer per call it makes.
  std::deque<std::pair<SecStatus, std::string>> tokens;  // answers to NextToken, in order
  SecStatus wrap = kSecOk;
  SecStatus unwrap = kSecOk;
  // What the package saw.
  std::string user, domain, password, target;
  // Holds every input token as the package received it, already base64-decoded. For example,
  // "Z2FyYmFnZQ==" from the caller shows up here as "garbage".
  std::vector<std::string> inputs;
  // Counts destructor runs, so a test can see that a new Start releases the previous context
  // exactly once.
  int destroyed = 0;
};

// Wraps as "W" + "s" (signed) or "e" (encrypted) + data.
class ScriptedContext : public SecurityContext {
 public:
  explicit ScriptedContext(Script& s) : s_(s) {}
  ~ScriptedContext() override { ++s_.destroyed; }
  SecStatus AcquireCredentials(const Identity& id) override {
    s_.user = id.user, s_.domain = id.domain, s_.password = id.password;
    return IsFailure(s_.acquire) ? Fail(s_.acquire, s_.detail) : kSecOk;
  }
  SecStatus NextToken(std::string_view target, std::string_view input, std::string& output) override {
    s_.target = target;
    s_.inputs.emplace_back(input);
    // The structured binding copies the pair, so popping the front on the next line leaves status
    // and token intact.
    auto [status, token] = s_.tokens.front();
    s_.tokens.pop_front();
    output = token;
    // Success and continue statuses pass through unchanged. Failures go through Fail with the
    // scripted detail, which SspiAuth shows in parentheses after its own text.
    return IsFailure(status) ? Fail(status, s_.detail) : status;
  }
  SecStatus Wrap(std::string_view data, bool noEncrypt, std::uint32_t, std::string& out) override {
    if (IsFailure(s_.wrap)) return Fail(s_.wrap);
    // Wrapping "hello" with encryption gives "Wehello"; with noEncrypt set it gives "Wshello".
    out = std::string("W") + (noEncrypt ? "s" : "e") + std::string(data);
    return kSecOk;
  }
  SecStatus Unwrap(std::string_view data, std::uint32_t, std::string& out, bool& noEncrypt) override {
    // Data shorter than two bytes or not starting with 'W' counts as altered, which is how
    // "tampered" turns into a decrypt error. "Ws" passes here and yields empty data.
    if (IsFailure(s_.unwrap) || data.size() < 2 || data[0] != 'W') return Fail(kSecMessageAltered);
    noEncrypt = data[1] == 's';
    out = data.substr(2);
    return kSecOk;
  }

 private:
  Script& s_;
};

class SspiAuthTest : public ::testing::Test {
 protected:
  // Only "Kerberos" and "NTLM" open. Any other name gets kUnknownPackage, which Start reports as a
  // credentials error. Every context opened this way shares script_.
  SspiAuth auth_{[this](std::string_view name, std::unique_ptr<SecurityContext>& out) {
    if (name != "Kerberos" && name != "NTLM") return OpenResult::kUnknownPackage;
    out = std::make_unique<ScriptedContext>(script_);
    return OpenResult::kOk;
  }};
  Script script_;

  // A started Kerberos exchange whose first token is done.
  void StartExchange() {
    ASSERT_EQ(auth_.Start("Kerberos", "alice", "pw"), 0);
    script_.tokens.push_back({kSecOk, "first"});
    std::string token;
    ASSERT_EQ(auth_.NextToken("", "SMTP/mail", token), 0);
  }
};

TEST_F(SspiAuthTest, SplitsUserAtFirstBackslash) {
  struct Case {
    const char* given;
    const char* domain;
    const char* user;
  };
  // The split happens at the first backslash only. "A\\B\\C" keeps "B\\C" as the user, a leading
  // backslash gives an empty domain, and an empty name gives empty parts.
  const Case cases[] = {
      {"DOM\\alice", "DOM", "alice"}, {"alice", "", "alice"}, {"A\\B\\C", "A", "B\\C"}, {"\\alice", "", "alice"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Each pass calls Start again on the same object, so every case opens a fresh scripted
    // context.
    ASSERT_EQ(auth_.Start("NTLM", c.given, "pw"), 0);
    EXPECT_EQ(auth_.domain(), c.domain) << c.given;
    EXPECT_EQ(auth_.user(), c.user) << c.given;
    EXPECT_EQ(script_.domain, c.domain) << c.given;
    EXPECT_EQ(script_.user, c.user) << c.given;
    EXPECT_EQ(script_.password, "pw");
  }
}

TEST_F(SspiAuthTest, StartFailuresGiveCredentialTexts) {
  // The factory refuses "Digest" before any context exists, so the error text comes from the
  // unknown-package status.
  EXPECT_EQ(auth_.Start("Digest", "alice", "pw"), kErrAuthCredentials);
  EXPECT_EQ(auth_.ErrorText(),
            "Could not acquire security credentials (0x80090305): There is no security package of that name.");

  script_.acquire = kSecLogonDenied;
  script_.detail = "Preauthentication failed";
  EXPECT_EQ(auth_.Start("Kerberos", "alice", "s3cret-XYZ"), kErrAuthCredentials);
  EXPECT_EQ(auth_.ErrorText(),
            "Could not acquire security credentials (0x8009030c): The logon was refused: the user name or the "
            "password is wrong. (Preauthentication failed)");
  // The password passed to Start must not appear anywhere in the error text.
  EXPECT_EQ(auth_.ErrorText().find("s3cret"), std::string::npos);

  // Without credentials there is no exchange.
  std::string token;
  // A failed Start leaves no context, so asking for a token fails as an initialization error.
  EXPECT_EQ(auth_.NextToken("", "HTTP/www", token), kErrAuthInitContext);
  EXPECT_EQ(auth_.ErrorText().rfind("Could not initialize security context (0x80090301): ", 0), 0u)
      << auth_.ErrorText();
}

TEST(SspiAuthLibrary, MissingGssapiLibraryMeansNotLoaded) {
  // OpenPackage is given a library name that is not installed. The Kerberos-style packages, in
  // either letter case, need that library, and NTLM does not.
  SspiAuth auth([](std::string_view name, std::unique_ptr<SecurityContext>& out) {
    return OpenPackage(name, out, "libcrv-absent-gssapi.so.9");
  });
  for (const char* package : {"Kerberos", "Negotiate", "kerberos"}) {
    EXPECT_EQ(auth.Start(package, "alice", "pw"), kErrAuthLibrary) << package;
    EXPECT_EQ(auth.ErrorText(), "The security library could not be loaded");
  }
  EXPECT_EQ(auth.Start("NTLM", "alice", "pw"), 0) << "NTLM needs no library";
  EXPECT_EQ(auth.ErrorText(), "");
}

TEST_F(SspiAuthTest, TokensTravelAsBase64WithinTheSizeLimit) {
  ASSERT_EQ(auth_.Start("Kerberos", "alice", "pw"), 0);
  // A token of exactly kMaxAuthTokenSize bytes is accepted. The second scripted answer is one byte
  // longer and must be refused.
  const std::string big(kMaxAuthTokenSize, '\x9c');
  // These four answers feed the next four NextToken calls in order: full-size token, oversized
  // token, empty success, restart.
  script_.tokens = {{kSecContinueNeeded, big},
                    {kSecContinueNeeded, big + "x"},
                    {kSecOk, ""},
                    {kSecContinueNeeded, "\x01\x02\x03"}};
  std::string token, decoded;
  ASSERT_EQ(auth_.NextToken("", "HTTP/www", token), 0);
  ASSERT_EQ(Base64Decode(token, decoded), 0);
  EXPECT_EQ(decoded, big);
  EXPECT_EQ(token.find_first_of("\r\n"), std::string::npos) << "one line";
  EXPECT_EQ(script_.target, "HTTP/www");

  // The oversized answer fails with kErrAuthTokenSize and clears the token, yet the decoded server
  // input still reached the package first.
  EXPECT_EQ(auth_.NextToken(Base64Encode("server says"), "HTTP/www", token), kErrAuthTokenSize);
  EXPECT_EQ(auth_.ErrorText(), "Error computing Authentication Token: buffer boundary exceeded.");
  EXPECT_EQ(token, "");
  EXPECT_EQ(script_.inputs.back(), "server says");

  // Success without a token is an empty token.
  EXPECT_EQ(auth_.NextToken(Base64Encode("more"), "HTTP/www", token), 0);
  EXPECT_EQ(token, "");
  EXPECT_EQ(auth_.ErrorText(), "");

  // An empty challenge always starts over, even in the middle of an exchange.
  EXPECT_EQ(auth_.NextToken("", "HTTP/www", token), 0);
  EXPECT_EQ(script_.inputs.back(), "");
  EXPECT_EQ(token, Base64Encode("\x01\x02\x03"));
}

TEST_F(SspiAuthTest, FirstAndLaterTokenFailuresHaveTheirOwnTexts) {
  ASSERT_EQ(auth_.Start("Kerberos", "alice", "pw"), 0);
  script_.detail = "Server not found in Kerberos database";
  // The first answer fails the opening token. The second lets the exchange restart, and the third
  // fails a later round, which carries a different error text.
  script_.tokens = {{kSecTargetUnknown, ""}, {kSecContinueNeeded, "t"}, {kSecInvalidToken, ""}};
  // The token is pre-filled so the test can show that a failure clears it.
  std::string token = "stale";
  EXPECT_EQ(auth_.NextToken("", "HTTP/nohost", token), kErrAuthInitContext);
  EXPECT_EQ(token, "");
  EXPECT_EQ(auth_.ErrorText(),
            "Could not initialize security context (0x80090303): The target name is unknown or could not be used. "
            "(Server not found in Kerberos database)");

  ASSERT_EQ(auth_.NextToken("", "HTTP/www", token), 0);
  script_.detail.clear();
  // Once a first token has been produced, a failure counts as consuming the server's token rather
  // than initializing. With the detail cleared, no parenthesized suffix appears.
  EXPECT_EQ(auth_.NextToken("Z2FyYmFnZQ==", "HTTP/www", token), kErrAuthConsumeToken);
  EXPECT_EQ(auth_.ErrorText(), "Error consuming security token (0x80090308): The security token is malformed.");
  EXPECT_EQ(script_.inputs.back(), "garbage");
}

TEST_F(SspiAuthTest, WrapAndUnwrapWithTheirFailureTexts) {
  StartExchange();
  std::string out;
  // WrapBase64 encodes the wrapped output. UnwrapBase64 takes base64 in and gives base64 out.
  // Plain Wrap and Unwrap work on raw bytes.
  ASSERT_EQ(auth_.WrapBase64("hello", false, 0, out), 0);
  EXPECT_EQ(out, Base64Encode("Wehello"));
  bool noEncrypt = true;
  std::string plain;
  ASSERT_EQ(auth_.UnwrapBase64(Base64Encode("Wsworld"), 0, plain, noEncrypt), 0);
  EXPECT_EQ(plain, Base64Encode("world"));
  EXPECT_TRUE(noEncrypt);
  ASSERT_EQ(auth_.Unwrap("Weworld", 0, plain, noEncrypt), 0);
  EXPECT_EQ(plain, "world");
  EXPECT_FALSE(noEncrypt);

  EXPECT_EQ(auth_.Unwrap("tampered", 0, plain, noEncrypt), kErrAuthDecrypt);
  EXPECT_EQ(auth_.ErrorText(), "Could not decrypt message data (0x8009030f): The message or its signature was altered.");
  // A failing wrap status maps to kErrAuthEncrypt and leaves the output empty.
  script_.wrap = kSecContextExpired;
  EXPECT_EQ(auth_.WrapBase64("hello", false, 0, out), kErrAuthEncrypt);
  EXPECT_EQ(out, "");
  EXPECT_EQ(auth_.ErrorText(),
            "Could not encrypt data (0x80090317): The security context or its credentials have expired.");

  // Without Start there is no context, so both directions fail with their own codes.
  SspiAuth fresh;
  EXPECT_EQ(fresh.Wrap("x", true, 0, out), kErrAuthEncrypt);
  EXPECT_EQ(fresh.Unwrap("x", 0, out, noEncrypt), kErrAuthDecrypt);
}

TEST_F(SspiAuthTest, GssapiLayerAnswerTakesOnlyAValidOffer) {
  StartExchange();
  std::string answer;
  // The server offers every layer (bits 1, 2, 4) and 64 KiB messages, signed only.
  ASSERT_EQ(auth_.GssapiLayerAnswer(Base64Encode(std::string("Ws\x07\x01\x00\x00", 6)), "alice", answer), 0);
  // The answer is wrapped signed-only ('s'). It picks the no-security-layer bit with zeroed size
  // bytes, followed by the given name.
  EXPECT_EQ(answer, Base64Encode(std::string("Ws\x01\x00\x00\x00" "alice", 11)));
  // An empty name gives just the four layer bytes.
  ASSERT_EQ(auth_.GssapiLayerAnswer(Base64Encode(std::string("Ws\x01\x00\x00\x00", 6)), "", answer), 0);
  EXPECT_EQ(answer, Base64Encode(std::string("Ws\x01\x00\x00\x00", 6)));

  const std::string bad[] = {std::string("Ws\x06\x00\x10\x00", 6),      // no "no security layer"
                             std::string("Ws\x07\x00\x10\x00\x00", 7),  // not 4 bytes
                             std::string("Ws", 2), "tampered"};
  // Each bad offer is refused with the decrypt code and an empty answer, whether the unwrap itself
  // failed or the unwrapped bytes were unusable.
  for (const auto& challenge : bad) {
    EXPECT_EQ(auth_.GssapiLayerAnswer(Base64Encode(challenge), "alice", answer), kErrAuthDecrypt);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(auth_.ErrorText().rfind("Could not decrypt message data (0x", 0), 0u) << auth_.ErrorText();
  }
}

TEST_F(SspiAuthTest, NewStartDiscardsTheOldContext) {
  StartExchange();
  EXPECT_EQ(script_.destroyed, 0);
  ASSERT_EQ(auth_.Start("NTLM", "bob", "pw"), 0);
  EXPECT_EQ(script_.destroyed, 1);
  EXPECT_EQ(auth_.package(), "NTLM");
}

// Uses the built-in NTLM package with no library or scripting. Its first token is a 40-byte
// message starting with the signature and type 1.
TEST(SspiAuthNtlm, FirstTokenIsTheNegotiateMessage) {
  SspiAuth auth;
  ASSERT_EQ(auth.Start("NTLM", "TESTDOM\\alice", "Passw0rd!"), 0);
  std::string token, message;
  ASSERT_EQ(auth.NextToken("", "mail.example.com", token), 0);
  ASSERT_EQ(Base64Decode(token, message), 0);
  EXPECT_EQ(message.size(), 40u);
  EXPECT_EQ(message.substr(0, 9), std::string("NTLMSSP\0\x01", 9));

  // A challenge that is not NTLM.
  EXPECT_EQ(auth.NextToken(Base64Encode("not a challenge"), "mail.example.com", token), kErrAuthConsumeToken);
  EXPECT_EQ(auth.ErrorText(),
            "Error consuming security token (0x80090308): The security token is malformed. (malformed NTLM "
            "challenge)");

  std::string out;
  // The NTLM package offers no message protection, so Wrap fails with that detail.
  EXPECT_EQ(auth.Wrap("x", true, 0, out), kErrAuthEncrypt);
  EXPECT_EQ(auth.ErrorText(),
            "Could not encrypt data (0x80090302): The security package does not support this operation. (NTLM "
            "message protection is not offered)");
}

TEST(SspiAuthTarget, KerberosSpnWinsOverServiceAndHost) {
  // With no explicit SPN the target is service and host joined by '/'. A given SPN is used as it
  // stands.
  EXPECT_EQ(SspiAuth::ServiceTarget("", "HTTP", "www.example.com"), "HTTP/www.example.com");
  EXPECT_EQ(SspiAuth::ServiceTarget("HTTP/alias.example.com", "HTTP", "www.example.com"), "HTTP/alias.example.com");
}

TEST(AuthStatus, DescribesStatusesInOurOwnWords) {
  EXPECT_EQ(DescribeStatus(kSecNoCredentials), "No credentials are available for the security package.");
  EXPECT_EQ(DescribeStatus(kSecNoCredentials, "No Kerberos credentials available"),
            "No credentials are available for the security package. (No Kerberos credentials available)");
  // For an unknown status, the detail replaces the generic text instead of being appended to it,
  // and StatusMessage has no entry for it.
  EXPECT_EQ(DescribeStatus(0x80091234), "Unknown error.");
  EXPECT_EQ(DescribeStatus(0x80091234, "mechanism text"), "mechanism text");
  EXPECT_EQ(StatusMessage(0x80091234), nullptr);
}

}  // namespace
}  // namespace crv::net
