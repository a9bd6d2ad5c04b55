// The NTLM package's exchange: what goes into the authenticate message for
// the challenges servers send, with a fixed clock and fixed random bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <string>

#include "hex.h"
#include "support/peer_process.h"
#include "platform/auth/md4.h"
#include "platform/auth/ntlm_context.h"
#include "platform/auth/rc4.h"

namespace crv::platform::auth {
namespace {

using namespace ntlm;
using test::FromHex;
using test::ToHex;

// The two times differ, so a test can tell which one ended up in the NT response blob.
constexpr std::uint64_t kOurTime = 0x01d9000011112222ull;
constexpr std::uint64_t kServerTime = 0x01d8aaaabbbbccccull;
const std::string kServerChallenge = FromHex("0123456789abcdef");

// Little-endian encoders: Le16(0x1234) gives the bytes 34 12. Le32 joins two Le16 values and Le64
// joins two Le32 values, low half first.
std::string Le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string Le32(std::uint32_t v) { return Le16(static_cast<std::uint16_t>(v)) + Le16(static_cast<std::uint16_t>(v >> 16)); }
std::string Le64(std::uint64_t v) { return Le32(static_cast<std::uint32_t>(v)) + Le32(static_cast<std::uint32_t>(v >> 32)); }
// Each pair is a 16-bit id, a 16-bit length and the value, so AvPair(kAvEol, "") is four bytes.
std::string AvPair(std::uint16_t id, std::string_view value) {
  return Le16(id) + Le16(static_cast<std::uint16_t>(value.size())) + std::string(value);
}

// A challenge as a server builds it: no target name, target info at offset 48.
std::string Challenge(std::uint32_t flags, bool withTime) {
  std::string info = AvPair(kAvNbDomainName, Utf16Le(u"WORKSTATION")) + AvPair(kAvNbComputerName, Utf16Le(u"SRV"));
  if (withTime) info += AvPair(kAvTimestamp, Le64(kServerTime));
  info += AvPair(kAvEol, "");
  std::string m("NTLMSSP\0", 8);
  // Layout: signature at 0, type 2 at 8, an empty target-name triple at 12 (offset 48), flags at
  // 20, the challenge at 24, 8 reserved zero bytes at 32, and the target-info triple at 40. That
  // is 48 bytes, where the info then starts.
  m += Le32(2) + Le16(0) + Le16(0) + Le32(48) + Le32(flags) + kServerChallenge + std::string(8, '\0');
  m += Le16(static_cast<std::uint16_t>(info.size())) + Le16(static_cast<std::uint16_t>(info.size())) + Le32(48);
  return m + info;
}

// Both Unicode and OEM are offered, so the tests can check that the client keeps Unicode.
constexpr std::uint32_t kServerFlags = kNegotiateUnicode | kNegotiateOem | kNegotiateSign | kNegotiateNtlm |
                                       kNegotiateAlwaysSign | kNegotiateExtendedSessionSecurity |
                                       kNegotiateTargetInfo | kNegotiate128 | kNegotiateKeyExchange | kNegotiate56;

// A field of the authenticate message by the offset of its length/offset triple.
std::string Field(const std::string& m, std::size_t at) {
  // Reads the 16-bit length at `at` and the low 16 bits of the offset at `at + 4`.
  std::size_t len = static_cast<unsigned char>(m[at]) | (static_cast<unsigned char>(m[at + 1]) << 8);
  std::size_t off = static_cast<unsigned char>(m[at + 4]) | (static_cast<unsigned char>(m[at + 5]) << 8);
  return m.substr(off, len);
}
std::uint32_t Flags(const std::string& m) {
  std::uint32_t v = 0;
  // The flags are a little-endian 32-bit value at offset 60; the loop runs from byte 63 down to
  // byte 60.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(m[60 + static_cast<std::size_t>(i)]);
  return v;
}

// Random bytes: the client challenge is aa..aa, the exported session key 55..55.
NtlmContext::Environment FixedEnvironment() {
  // A shared counter so every copy of the generator sees the same count: the first fill is 0xaa
  // (the client challenge), and every later fill is 0x55 (the exported session key).
  auto calls = std::make_shared<int>(0);
  return {[] { return kOurTime; },
          [calls](std::uint8_t* out, std::size_t n) {
            std::fill(out, out + n, (*calls)++ == 0 ? 0xaa : 0x55);
            return true;
          }};
}

struct Exchange {
  std::string negotiate;
  std::string challenge;
  std::string authenticate;
};

Exchange RunExchange(NtlmContext& ctx, const std::string& challenge) {
  Exchange e;
  e.challenge = challenge;
  // The first token with empty input must be the negotiate message. EXPECT rather than ASSERT lets
  // the test go on, and a failure on the second token prints LastDetail.
  EXPECT_EQ(ctx.NextToken("", "", e.negotiate), kSecContinueNeeded);
  EXPECT_EQ(ctx.NextToken("", challenge, e.authenticate), kSecOk) << ctx.LastDetail();
  return e;
}

Key16 ResponseKey(std::u16string_view user, std::u16string_view domain, std::u16string_view password) {
  // NTOWFv2 over MD4 of the UTF-16LE password, with user and domain.
  return NtowfV2(Md4(Utf16Le(password)), user, domain);
}

TEST(NtlmContext, NegotiateIsTheLongFormWithOurFlags) {
  NtlmContext ctx(FixedEnvironment());
  ASSERT_EQ(ctx.AcquireCredentials({"alice", "TESTDOM", "Passw0rd!"}), kSecOk);
  std::string negotiate;
  ASSERT_EQ(ctx.NextToken("", "", negotiate), kSecContinueNeeded);
  // A 40-byte negotiate message: the signature, type 1, then the client flags at offset 12.
  ASSERT_EQ(negotiate.size(), 40u);
  EXPECT_EQ(negotiate.substr(0, 12), std::string("NTLMSSP\0\x01\0\0\0", 12));
  EXPECT_EQ(negotiate.substr(12, 4), Le32(NtlmContext::kClientFlags));
}

TEST(NtlmContext, AnswersServerWithTimeWithV2ResponseKeyExchangeAndMic) {
  NtlmContext ctx(FixedEnvironment());
  ASSERT_EQ(ctx.AcquireCredentials({"alice", "TESTDOM", "Passw0rd!"}), kSecOk);
  Exchange e = RunExchange(ctx, Challenge(kServerFlags, true));
  const std::string& a = e.authenticate;
  ASSERT_GE(a.size(), 88u);
  EXPECT_EQ(a.substr(0, 12), std::string("NTLMSSP\0\x03\0\0\0", 12));

  const std::uint32_t flags = Flags(a);
  EXPECT_TRUE(flags & kNegotiateUnicode);
  EXPECT_FALSE(flags & kNegotiateOem);
  EXPECT_TRUE(flags & kNegotiateKeyExchange);
  EXPECT_TRUE(flags & kNegotiateNtlm);
  // Fields by their triples: 12 LM response, 20 NT response, 28 domain, 36 user, 44 workstation
  // (empty here), 52 encrypted session key.
  EXPECT_EQ(Field(a, 28), Utf16Le(u"TESTDOM"));
  EXPECT_EQ(Field(a, 36), Utf16Le(u"alice"));
  EXPECT_EQ(Field(a, 44), "");

  // The server sent its time: no LMv2 response, and its time in the blob.
  EXPECT_EQ(Field(a, 12), std::string(24, '\0'));
  ChallengeMessage parsed;
  ASSERT_TRUE(ParseChallenge(e.challenge, parsed));
  // The client adds the MIC flag to the server's target info before computing, so the expected
  // responses must use the same info.
  const std::string targetInfo = WithMicFlag(parsed.targetInfo);
  std::array<std::uint8_t, 8> client;
  client.fill(0xaa);
  V2Responses expected =
      ComputeV2Responses(ResponseKey(u"alice", u"TESTDOM", u"Passw0rd!"), parsed.serverChallenge, client, kServerTime,
                         targetInfo, true);
  const std::string nt = Field(a, 20);
  EXPECT_EQ(ToHex(nt), ToHex(expected.ntResponse));
  EXPECT_NE(nt.find(AvPair(kAvFlags, Le32(kAvFlagMicPresent))), std::string::npos) << "MIC announced in the blob";

  // The random session key travels under the session base key ...
  std::string exported(16, '\x55');
  // The exported key is the second random fill, 16 bytes of 0x55, and RC4 under the session base
  // key must give field 52.
  std::string encrypted = exported;
  Rc4(expected.sessionBaseKey.view(), reinterpret_cast<std::uint8_t*>(encrypted.data()), encrypted.size());
  EXPECT_EQ(ToHex(Field(a, 52)), ToHex(encrypted));

  // ... and keys the MIC over all three messages, MIC field zeroed.
  std::string zeroed = a;
  // The MIC covers the message that carries it, so its 16 bytes are zeroed before the HMAC is
  // recomputed.
  zeroed.replace(kMicOffset, 16, 16, '\0');
  std::string all = e.negotiate + e.challenge + zeroed;
  unsigned char mic[16];
  unsigned int micLen = 0;
  // HMAC-MD5, keyed by the exported key, over negotiate, challenge and zeroed authenticate in that
  // order.
  HMAC(EVP_md5(), exported.data(), 16, reinterpret_cast<const unsigned char*>(all.data()), all.size(), mic, &micLen);
  EXPECT_EQ(ToHex(a.substr(kMicOffset, 16)), ToHex(std::string_view(reinterpret_cast<char*>(mic), 16)));
}

TEST(NtlmContext, ServerWithoutTimeGetsLmV2AndOurTime) {
  NtlmContext ctx(FixedEnvironment());
  ASSERT_EQ(ctx.AcquireCredentials({"alice", "", "Passw0rd!"}), kSecOk);
  Exchange e = RunExchange(ctx, Challenge(kServerFlags, false));
  Key16 key = ResponseKey(u"alice", u"", u"Passw0rd!");
  std::string lm = Field(e.authenticate, 12);
  ASSERT_EQ(lm.size(), 24u);
  // LMv2 is HMAC-MD5 of the server challenge followed by the client challenge, then the 8-byte
  // client challenge itself: 16 + 8 = 24 bytes.
  EXPECT_EQ(lm.substr(0, 16), std::string(HmacMd5(key.view(), kServerChallenge + std::string(8, '\xaa')).view()));
  EXPECT_EQ(lm.substr(16), std::string(8, '\xaa'));
  // Bytes 24 to 31 of the NT response hold the blob timestamp; the server sent none, so it must be
  // our fixed clock.
  EXPECT_EQ(Field(e.authenticate, 20).substr(24, 8), Le64(kOurTime));
  EXPECT_EQ(Field(e.authenticate, 28), "") << "no domain given";
}

TEST(NtlmContext, FollowsServerWithoutUnicodeOrKeyExchange) {
  NtlmContext ctx(FixedEnvironment());
  ASSERT_EQ(ctx.AcquireCredentials({"alice", "TESTDOM", "Passw0rd!"}), kSecOk);
  // Without Unicode and key exchange, the names go out as 8-bit text and the session-key field
  // stays empty.
  const std::uint32_t oemOnly = kServerFlags & ~(kNegotiateUnicode | kNegotiateKeyExchange);
  Exchange e = RunExchange(ctx, Challenge(oemOnly, true));
  const std::uint32_t flags = Flags(e.authenticate);
  EXPECT_TRUE(flags & kNegotiateOem);
  EXPECT_FALSE(flags & (kNegotiateUnicode | kNegotiateKeyExchange));
  EXPECT_EQ(Field(e.authenticate, 36), "alice");
  EXPECT_EQ(Field(e.authenticate, 28), "TESTDOM");
  EXPECT_EQ(Field(e.authenticate, 52), "") << "no key exchange";
}

TEST(NtlmContext, RefusesCallsOutOfOrderAndMalformedChallenges) {
  NtlmContext ctx(FixedEnvironment());
  std::string out;
  // Order rules: a token before credentials fails, and a challenge before any negotiate fails.
  EXPECT_EQ(ctx.NextToken("", "", out), kSecInvalidHandle) << "no credentials";
  ASSERT_EQ(ctx.AcquireCredentials({"alice", "", "pw"}), kSecOk);
  EXPECT_EQ(ctx.NextToken("", Challenge(kServerFlags, true), out), kSecInvalidHandle) << "no negotiate sent";

  ASSERT_EQ(ctx.NextToken("", "", out), kSecContinueNeeded);
  // A truncated challenge is rejected with a detail, and after that the context accepts only a new
  // negotiate.
  EXPECT_EQ(ctx.NextToken("", "NTLMSSP", out), kSecInvalidToken);
  EXPECT_FALSE(ctx.LastDetail().empty());
  EXPECT_EQ(ctx.NextToken("", Challenge(kServerFlags, true), out), kSecInvalidHandle) << "failure ends the context";

  ASSERT_EQ(ctx.NextToken("", "", out), kSecContinueNeeded);
  ASSERT_EQ(ctx.NextToken("", Challenge(kServerFlags, true), out), kSecOk);
  // Once the exchange has completed, a further challenge is out of sequence.
  EXPECT_EQ(ctx.NextToken("", Challenge(kServerFlags, true), out), kSecOutOfSequence);

  bool noEncrypt = true;
  EXPECT_EQ(ctx.Wrap("data", false, 0, out), kSecUnsupportedFunction);
  EXPECT_EQ(ctx.Unwrap("data", 0, out, noEncrypt), kSecUnsupportedFunction);
}

TEST(NtlmContext, DefaultCredentialsComeFromTheUserFile) {
  test::TempDir dir;
  // Lines are DOMAIN:user:password, and the password takes the rest of the line, colons included;
  // the comment and the blank line are skipped.
  std::string file = dir.Write("ntlm_users", "# users\n\nTESTDOM:alice:Pass:w0rd\nOTHER:bob:x\n", 0600);
  const char* saved = std::getenv("NTLM_USER_FILE");
  // The current value is kept so that it can be put back when the test ends.
  std::string savedValue = saved ? saved : "";

  setenv("NTLM_USER_FILE", file.c_str(), 1);
  NtlmContext ctx(FixedEnvironment());
  ASSERT_EQ(ctx.AcquireCredentials({}), kSecOk) << ctx.LastDetail();
  Exchange e = RunExchange(ctx, Challenge(kServerFlags, true));
  EXPECT_EQ(Field(e.authenticate, 36), Utf16Le(u"alice"));
  EXPECT_EQ(Field(e.authenticate, 28), Utf16Le(u"TESTDOM"));
  // The password may contain colons: the proof must be the one for "Pass:w0rd".
  ChallengeMessage parsed;
  ASSERT_TRUE(ParseChallenge(e.challenge, parsed));
  std::array<std::uint8_t, 8> client;
  client.fill(0xaa);
  V2Responses expected = ComputeV2Responses(ResponseKey(u"alice", u"TESTDOM", u"Pass:w0rd"), parsed.serverChallenge,
                                            client, kServerTime, WithMicFlag(parsed.targetInfo), true);
  EXPECT_EQ(Field(e.authenticate, 20), expected.ntResponse);

  unsetenv("NTLM_USER_FILE");
  NtlmContext none(FixedEnvironment());
  // With no variable and no credentials given, acquiring fails, and the context then refuses to
  // produce tokens.
  EXPECT_EQ(none.AcquireCredentials({}), kSecNoCredentials);
  std::string out;
  EXPECT_EQ(none.NextToken("", "", out), kSecInvalidHandle);
  // Restores the variable only if it was set before the test.
  if (saved) setenv("NTLM_USER_FILE", savedValue.c_str(), 1);
}

}  // namespace
}  // namespace crv::platform::auth
