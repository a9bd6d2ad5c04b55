// NTLM messages and the NTLMv2 computations of the client side, as the
// protocol definition lays them out (negotiate, challenge, authenticate; the
// NTOWFv2 key, the NTLMv2 and LMv2 responses, the session keys and the MIC).
// No LM or NTLMv1 response is ever computed here.
//
// Everything in this file is a pure function of its inputs (no clock, no
// random numbers), so the published test vectors can check it byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/auth/secret.h"

namespace crv::platform::auth::ntlm {

// Negotiate flags.
inline constexpr std::uint32_t kNegotiateUnicode = 0x00000001;
inline constexpr std::uint32_t kNegotiateOem = 0x00000002;
inline constexpr std::uint32_t kRequestTarget = 0x00000004;
inline constexpr std::uint32_t kNegotiateSign = 0x00000010;
inline constexpr std::uint32_t kNegotiateSeal = 0x00000020;
inline constexpr std::uint32_t kNegotiateNtlm = 0x00000200;
inline constexpr std::uint32_t kNegotiateAlwaysSign = 0x00008000;
inline constexpr std::uint32_t kTargetTypeDomain = 0x00010000;
inline constexpr std::uint32_t kTargetTypeServer = 0x00020000;
inline constexpr std::uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
inline constexpr std::uint32_t kNegotiateTargetInfo = 0x00800000;
inline constexpr std::uint32_t kNegotiateVersion = 0x02000000;
inline constexpr std::uint32_t kNegotiate128 = 0x20000000;
inline constexpr std::uint32_t kNegotiateKeyExchange = 0x40000000;
inline constexpr std::uint32_t kNegotiate56 = 0x80000000;

// Attribute/value pair ids of the target information.
inline constexpr std::uint16_t kAvEol = 0;
inline constexpr std::uint16_t kAvNbComputerName = 1;
inline constexpr std::uint16_t kAvNbDomainName = 2;
inline constexpr std::uint16_t kAvFlags = 6;
inline constexpr std::uint16_t kAvTimestamp = 7;
inline constexpr std::uint32_t kAvFlagMicPresent = 0x00000002;

inline constexpr std::size_t kNegotiateMessageSize = 40;
inline constexpr std::size_t kMicOffset = 72;

// The 8-byte version block: product version and the NTLM revision (15).
struct Version {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint16_t build = 0;
  std::uint8_t revision = 15;
};

struct ChallengeMessage {
  std::uint32_t flags = 0;
  std::array<std::uint8_t, 8> serverChallenge{};
  std::string targetName;  // as sent (UTF-16LE or OEM bytes)
  std::string targetInfo;  // the attribute/value pairs, EOL included; empty when absent
};

// Decodes a challenge message. False when it is malformed: wrong signature or
// type, a field outside the message, or target information that is not a
// well-formed pair list ending in EOL.
bool ParseChallenge(std::string_view message, ChallengeMessage& out);

// The 40-byte negotiate message (no domain or workstation supplied; the
// version block is always there, since some servers reject the short form).
std::string BuildNegotiate(std::uint32_t flags, const Version& version);

// The value of the first pair with `id`; false when there is none. The list
// must be well formed (ParseChallenge checks that).
bool FindAvPair(std::string_view targetInfo, std::uint16_t id, std::string_view& value);

// A copy of the pair list with MsvAvFlags carrying the MIC-present bit (the
// pair is added when absent), still ending in EOL.
std::string WithMicFlag(std::string_view targetInfo);

// Text as UTF-16LE bytes, and the protocol's upper-casing of a user name.
std::string Utf16Le(std::u16string_view text);
std::u16string UpperCase(std::u16string_view text);

Key16 HmacMd5(std::string_view key, std::string_view data);

// NTOWFv2: HMAC-MD5 keyed with the NT hash over UNICODE(UPPER(user) + domain).
Key16 NtowfV2(const Key16& ntHash, std::u16string_view user, std::u16string_view domain);

struct V2Responses {
  std::string lmResponse;  // LMv2, or 24 zero bytes when the server sent a timestamp
  std::string ntResponse;  // NTProofStr followed by the client challenge blob
  Key16 sessionBaseKey;
};

// The NTLMv2 responses for a server challenge. `targetInfo` is the pair list
// as it goes into the response (with the MIC flag already added, if wanted).
V2Responses ComputeV2Responses(const Key16& responseKey, const std::array<std::uint8_t, 8>& serverChallenge,
                               const std::array<std::uint8_t, 8>& clientChallenge, std::uint64_t timestamp,
                               std::string_view targetInfo, bool zeroLmResponse);

struct AuthenticateFields {
  std::uint32_t flags = 0;
  Version version;
  std::string_view lmResponse;
  std::string_view ntResponse;
  std::string_view domain;       // encoded as the flags say (UTF-16LE or OEM)
  std::string_view user;
  std::string_view workstation;
  std::string_view encryptedSessionKey;  // empty without key exchange
  bool withMic = true;                   // reserve the 16-byte MIC field (zeroed)
};

// The authenticate message; the payload order is domain, user, workstation,
// LM response, NT response, session key.
std::string BuildAuthenticate(const AuthenticateFields& fields);

// Computes the MIC over the three messages (the authenticate one with its MIC
// field zeroed) and stores it in `authenticate`.
void StoreMic(std::string& authenticate, const Key16& exportedSessionKey, std::string_view negotiate,
              std::string_view challenge);

}  // namespace crv::platform::auth::ntlm
