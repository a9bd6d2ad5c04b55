// NTLM messages and NTLMv2 computations against the NTLMv2 example of the
// protocol definition (user "User", domain "Domain", password "Password",
// server challenge 0123456789abcdef, client challenge aa..aa, time 0, random
// session key 55..55), byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "hex.h"
#include "platform/auth/md4.h"
#include "platform/auth/ntlm_message.h"
#include "platform/auth/rc4.h"

namespace crv::platform::auth::ntlm {
namespace {

using test::FromHex;
using test::ToHex;

const std::string kPublishedChallenge = FromHex(
    "4e544c4d53535000 02000000 0c000c00 38000000 33828ae2 0123456789abcdef 0000000000000000"
    " 24002400 44000000 060070170000000f"
    "53006500720076006500720002000c0044006f006d00610069006e0001000c00"
    "530065007200760065007200 00000000");

const std::string kPublishedTargetInfo = FromHex(
    "02000c0044006f006d00610069006e00 01000c005300650072007600650072 00 00000000");

const std::string kPublishedAuthenticate = FromHex(
    "4e544c4d53535000 03000000 18001800 6c000000 54005400 84000000 0c000c00 48000000"
    " 08000800 54000000 10001000 5c000000 10001000 d8000000 358288e2 0501280a0000000f"
    " 44006f006d00610069006e00 5500730065007200 43004f004d0050005500540045005200"
    " 86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"
    " 68cd0ab851e51c96aabc927bebef6a1c 0101000000000000 0000000000000000 aaaaaaaaaaaaaaaa 00000000"
    " 02000c0044006f006d00610069006e0001000c005300650072007600650072000000000000000000"
    " c5dad2544fc9799094ce1ce90bc9d03e");

const std::array<std::uint8_t, 8> kClientChallenge = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};

Key16 PublishedResponseKey() { return NtowfV2(Md4(Utf16Le(u"Password")), u"User", u"Domain"); }

TEST(NtlmVectors, ParsesPublishedChallenge) {
  ASSERT_EQ(kPublishedChallenge.size(), 0x68u);
  ChallengeMessage challenge;
  ASSERT_TRUE(ParseChallenge(kPublishedChallenge, challenge));
  EXPECT_EQ(challenge.flags, 0xe28a8233u);
  EXPECT_EQ(ToHex(std::string_view(reinterpret_cast<const char*>(challenge.serverChallenge.data()), 8)),
            "0123456789abcdef");
  EXPECT_EQ(challenge.targetName, Utf16Le(u"Server"));
  EXPECT_EQ(challenge.targetInfo, kPublishedTargetInfo);
}

TEST(NtlmVectors, KeysAndResponsesMatchPublishedValues) {
  Key16 responseKey = PublishedResponseKey();
  EXPECT_EQ(ToHex(responseKey.view()), "0c868a403bfd7a93a3001ef22ef02e3f");

  ChallengeMessage challenge;
  ASSERT_TRUE(ParseChallenge(kPublishedChallenge, challenge));
  V2Responses r = ComputeV2Responses(responseKey, challenge.serverChallenge, kClientChallenge, 0,
                                     challenge.targetInfo, false);
  EXPECT_EQ(ToHex(r.lmResponse), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  EXPECT_EQ(ToHex(r.ntResponse.substr(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(ToHex(r.ntResponse),
            "68cd0ab851e51c96aabc927bebef6a1c0101000000000000" "0000000000000000aaaaaaaaaaaaaaaa00000000"
            "02000c0044006f006d00610069006e0001000c005300650072007600650072000000000000000000");
  EXPECT_EQ(ToHex(r.sessionBaseKey.view()), "8de40ccadbc14a82f15cb0ad0de95ca3");

  // With key exchange the random session key travels RC4-encrypted under the
  // key exchange key, which for NTLMv2 is the session base key.
  std::string sessionKey(16, '\x55');
  Rc4(r.sessionBaseKey.view(), reinterpret_cast<std::uint8_t*>(sessionKey.data()), sessionKey.size());
  EXPECT_EQ(ToHex(sessionKey), "c5dad2544fc9799094ce1ce90bc9d03e");

  // A server that sends its time gets 24 zero bytes instead of LMv2.
  V2Responses timed = ComputeV2Responses(responseKey, challenge.serverChallenge, kClientChallenge, 0,
                                         challenge.targetInfo, true);
  EXPECT_EQ(timed.lmResponse, std::string(24, '\0'));
  EXPECT_EQ(timed.ntResponse, r.ntResponse);
}

TEST(NtlmVectors, BuildsPublishedAuthenticateMessage) {
  ASSERT_EQ(kPublishedAuthenticate.size(), 0xe8u);
  ChallengeMessage challenge;
  ASSERT_TRUE(ParseChallenge(kPublishedChallenge, challenge));
  V2Responses r = ComputeV2Responses(PublishedResponseKey(), challenge.serverChallenge, kClientChallenge, 0,
                                     challenge.targetInfo, false);
  std::string sessionKey(16, '\x55');
  Rc4(r.sessionBaseKey.view(), reinterpret_cast<std::uint8_t*>(sessionKey.data()), sessionKey.size());

  const std::string domain = Utf16Le(u"Domain"), user = Utf16Le(u"User"), workstation = Utf16Le(u"COMPUTER");
  AuthenticateFields f;
  f.flags = 0xe2888235;
  f.version = Version{5, 1, 2600, 15};
  f.lmResponse = r.lmResponse;
  f.ntResponse = r.ntResponse;
  f.domain = domain;
  f.user = user;
  f.workstation = workstation;
  f.encryptedSessionKey = sessionKey;
  f.withMic = false;  // the published message predates the MIC field
  EXPECT_EQ(ToHex(BuildAuthenticate(f)), ToHex(kPublishedAuthenticate));

  // With a MIC the payload moves 16 bytes down and the field starts zeroed.
  f.withMic = true;
  std::string withMic = BuildAuthenticate(f);
  ASSERT_EQ(withMic.size(), kPublishedAuthenticate.size() + 16);
  EXPECT_EQ(withMic.substr(kMicOffset, 16), std::string(16, '\0'));
  EXPECT_EQ(withMic.substr(88), kPublishedAuthenticate.substr(72));
  EXPECT_EQ(static_cast<unsigned char>(withMic[32]), 88u) << "domain offset";
}

TEST(NtlmMessages, NegotiateCarriesVersionBlock) {
  std::string m = BuildNegotiate(0xe2088297, Version{10, 0, 19041, 15});
  EXPECT_EQ(ToHex(m),
            "4e544c4d53535000" "01000000" "978208e2" "0000000028000000" "0000000028000000" "0a00614a0000000f");
}

TEST(NtlmMessages, MalformedChallengesAreRefused) {
  struct Case {
    const char* name;
    std::string message;
  };
  auto patched = [](std::size_t at, std::string_view bytes) {
    std::string m = kPublishedChallenge;
    m.replace(at, bytes.size(), bytes);
    return m;
  };
  const Case cases[] = {
      {"too short", kPublishedChallenge.substr(0, 31)},
      {"wrong signature", patched(0, "NTLMSSX")},
      {"wrong type", patched(8, std::string("\x03\x00\x00\x00", 4))},
      {"target info past the end", patched(40, std::string("\x40\x00", 2))},
      {"target info without EOL", patched(40, std::string("\x20\x00", 2))},
      {"pair longer than the list", patched(0x44 + 2, std::string("\xff\x00", 2))},
  };
  for (const auto& c : cases) {
    ChallengeMessage out;
    EXPECT_FALSE(ParseChallenge(c.message, out)) << c.name;
  }
}

TEST(NtlmMessages, TargetNameOutsideTheMessageReadsAsEmpty) {
  std::string m = kPublishedChallenge;
  m.replace(16, 4, std::string("\xae\xaa\xaa\xaa", 4));  // offset far past the end
  ChallengeMessage out;
  ASSERT_TRUE(ParseChallenge(m, out));
  EXPECT_TRUE(out.targetName.empty());
  EXPECT_FALSE(out.targetInfo.empty());
}

TEST(NtlmMessages, TargetInfoFieldsAreReadOnlyWhenFlagged) {
  // A challenge as a proxy's test helper sends it: no target information
  // flag, the target name's bytes right after the reserved bytes, and a name
  // offset that points nowhere.
  const std::string m = FromHex(
      "4e544c4d53535000" "02000000" "09000900" "aeaaaaaa" "978208e2" "2d110990b49a5fc8"
      "0000000000003a00" "574f524b47524f5550");
  ChallengeMessage out;
  ASSERT_TRUE(ParseChallenge(m, out));
  EXPECT_TRUE(out.targetInfo.empty());
  EXPECT_TRUE(out.targetName.empty());
  EXPECT_EQ(out.flags, 0xe2088297u);
}

TEST(NtlmMessages, ChallengeOfOldServerHasNoTargetInfo) {
  // 32 bytes: no reserved bytes, no target information fields.
  std::string m = kPublishedChallenge.substr(0, 32);
  m.replace(12, 8, 8, '\0');  // no target name either
  ChallengeMessage old;
  ASSERT_TRUE(ParseChallenge(m, old));
  EXPECT_TRUE(old.targetInfo.empty());
  EXPECT_TRUE(old.targetName.empty());
}

TEST(NtlmMessages, MicFlagIsAddedOrMerged) {
  // No flags pair: one is added before EOL.
  EXPECT_EQ(ToHex(WithMicFlag(kPublishedTargetInfo)),
            ToHex(kPublishedTargetInfo.substr(0, 32)) + "0600040002000000" + "00000000");
  // An existing flags pair keeps its bits and gains the MIC bit.
  std::string flagged = FromHex("0600040001000000 00000000");
  EXPECT_EQ(ToHex(WithMicFlag(flagged)), "0600040003000000" "00000000");
  // No target information at all.
  EXPECT_EQ(ToHex(WithMicFlag("")), "0600040002000000" "00000000");
}

TEST(NtlmMessages, UpperCasesUserNames) {
  EXPECT_EQ(UpperCase(u"alice.Smith-1"), u"ALICE.SMITH-1");
  std::string_view value;
  EXPECT_TRUE(FindAvPair(kPublishedTargetInfo, kAvNbComputerName, value));
  EXPECT_EQ(value, Utf16Le(u"Server"));
  EXPECT_FALSE(FindAvPair(kPublishedTargetInfo, kAvTimestamp, value));
}

}  // namespace
}  // namespace crv::platform::auth::ntlm
