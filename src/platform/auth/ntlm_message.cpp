/*
 * Encodes and decodes the three NTLM messages and computes the NTLMv2 values that go into them.
 * Helpers in the unnamed namespace read and write little-endian integers and length/offset field
 * descriptors at fixed offsets. ParseChallenge checks a server challenge, WithMicFlag and
 * ComputeV2Responses turn its pair list into the responses, and BuildAuthenticate lays out the
 * answer. StoreMic must run last, once every other byte of the authenticate message is final,
 * since the MIC covers them all.
 */
#include "platform/auth/ntlm_message.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cwctype>

namespace crv::platform::auth::ntlm {
namespace {

// The eight-byte signature that starts every message, terminating zero included; it is always
// copied and compared with an explicit length of 8.
constexpr char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
constexpr std::uint32_t kTypeNegotiate = 1;
constexpr std::uint32_t kTypeChallenge = 2;
constexpr std::uint32_t kTypeAuthenticate = 3;

// Little-endian: bytes 0x34 0x12 at `at` give 0x1234. The caller must ensure that at + 1 lies
// inside the string.
std::uint16_t Get16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | (static_cast<std::uint8_t>(s[at + 1]) << 8));
}

std::uint32_t Get32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(Get16(s, at)) | (static_cast<std::uint32_t>(Get16(s, at + 2)) << 16);
}

// Put16 and Put32 overwrite bytes already present, so the message must be sized first; the Append
// forms grow the string instead.
void Put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

void Put32(std::string& s, std::size_t at, std::uint32_t v) {
  Put16(s, at, static_cast<std::uint16_t>(v & 0xFFFF));
  Put16(s, at + 2, static_cast<std::uint16_t>(v >> 16));
}

void Append16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

void Append32(std::string& s, std::uint32_t v) {
  Append16(s, static_cast<std::uint16_t>(v & 0xFFFF));
  Append16(s, static_cast<std::uint16_t>(v >> 16));
}

void Append64(std::string& s, std::uint64_t v) {
  Append32(s, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
  Append32(s, static_cast<std::uint32_t>(v >> 32));
}

// Bytes 4 to 6 of the block are reserved and written as zero; byte 7 is the revision.
void PutVersion(std::string& s, std::size_t at, const Version& v) {
  s[at] = static_cast<char>(v.major);
  s[at + 1] = static_cast<char>(v.minor);
  Put16(s, at + 2, v.build);
  s[at + 4] = s[at + 5] = s[at + 6] = 0;
  s[at + 7] = static_cast<char>(v.revision);
}

// Reads the length/offset triple at `at` and hands out the field it describes.
bool ReadField(std::string_view message, std::size_t at, std::string& out) {
  // A descriptor is 8 bytes: a 16-bit length, a 16-bit maximum length (not read here) and a 32-bit
  // offset from the start of the message.
  if (at + 8 > message.size()) return false;
  std::size_t len = Get16(message, at);
  std::size_t offset = Get32(message, at + 4);
  // An empty field is accepted whatever its offset says.
  if (len == 0) {
    out.clear();
    return true;
  }
  // Written as a subtraction so offset + len cannot overflow; a field ending exactly at the end of
  // the message passes.
  if (offset > message.size() || len > message.size() - offset) return false;
  out.assign(message.substr(offset, len));
  return true;
}

// Writes a length/offset triple at `at` for `value` appended to the payload.
void AppendField(std::string& message, std::size_t at, std::string_view value) {
  // The offset is the current message size, so fields land in the order of the calls; both lengths
  // are the low 16 bits of the value's size.
  Put16(message, at, static_cast<std::uint16_t>(value.size()));
  Put16(message, at + 2, static_cast<std::uint16_t>(value.size()));
  Put32(message, at + 4, static_cast<std::uint32_t>(message.size()));
  message.append(value);
}

// True when the list is a sequence of whole pairs ending in EOL.
bool WellFormedAvPairs(std::string_view pairs) {
  // Each pair is a 16-bit id, a 16-bit length and that many bytes; the EOL pair's own length must
  // fit too, and bytes after EOL are not examined. Example: 02 00 04 00, four value bytes, then 00
  // 00 00 00 is accepted when at reaches 8.
  std::size_t at = 0;
  while (at + 4 <= pairs.size()) {
    std::uint16_t id = Get16(pairs, at);
    std::size_t len = Get16(pairs, at + 2);
    if (at + 4 + len > pairs.size()) return false;
    if (id == kAvEol) return true;
    at += 4 + len;
  }
  // A list that runs out without EOL, or leaves fewer than 4 trailing bytes, is rejected.
  return false;
}

}  // namespace

bool ParseChallenge(std::string_view message, ChallengeMessage& out) {
  // Signature, type, target name fields, flags and server challenge.
  if (message.size() < 32) return false;
  if (message.substr(0, 8) != std::string_view(kSignature, 8)) return false;
  if (Get32(message, 8) != kTypeChallenge) return false;
  // The target name descriptor sits at 12, the flags at 20 and the challenge at 24 to 31; the
  // 32-byte minimum covers all of them.
  out.flags = Get32(message, 20);
  for (std::size_t i = 0; i < 8; ++i) out.serverChallenge[i] = static_cast<std::uint8_t>(message[24 + i]);
  // The target name is only informational; some servers (test helpers among
  // them) send a field that points outside the message. Read it as empty
  // rather than refusing a challenge whose target information is sound.
  if (!ReadField(message, 12, out.targetName)) out.targetName.clear();
  // Cleared first so that a reused `out` keeps no earlier list when this challenge carries none.
  out.targetInfo.clear();
  // The target information fields follow 8 reserved bytes and are valid only
  // when the server says so in its flags; old servers stop before them, and
  // some put the target name's bytes right after the reserved bytes.
  if ((out.flags & kNegotiateTargetInfo) != 0 && message.size() >= 48 &&
      !ReadField(message, 40, out.targetInfo)) {
    return false;
  }
  // Only a non-empty list is checked, so a challenge without target information parses and later
  // code sees an empty list.
  if (!out.targetInfo.empty() && !WellFormedAvPairs(out.targetInfo)) return false;
  return true;
}

std::string BuildNegotiate(std::uint32_t flags, const Version& version) {
  // The domain and workstation descriptors at 16 and 24 keep zero lengths; the flags go at 12 and
  // the version block at 32 to 39.
  std::string message(kNegotiateMessageSize, '\0');
  message.replace(0, 8, kSignature, 8);
  Put32(message, 8, kTypeNegotiate);
  Put32(message, 12, flags);
  // Empty domain and workstation fields point at the end of the message.
  Put32(message, 20, kNegotiateMessageSize);
  Put32(message, 28, kNegotiateMessageSize);
  PutVersion(message, 32, version);
  return message;
}

// The search stops at EOL or at a pair running past the end, so a pair after EOL is never found.
// The returned view points into targetInfo and is valid only as long as targetInfo is.
bool FindAvPair(std::string_view targetInfo, std::uint16_t id, std::string_view& value) {
  std::size_t at = 0;
  while (at + 4 <= targetInfo.size()) {
    std::uint16_t pairId = Get16(targetInfo, at);
    std::size_t len = Get16(targetInfo, at + 2);
    if (pairId == kAvEol || at + 4 + len > targetInfo.size()) return false;
    if (pairId == id) {
      value = targetInfo.substr(at + 4, len);
      return true;
    }
    at += 4 + len;
  }
  return false;
}

// Pairs are copied in order up to EOL, and only an MsvAvFlags pair of length 4 gets the bit ORed
// in. Example: an empty list gives 06 00 04 00 02 00 00 00 and then four zero bytes, 12 bytes in
// all.
std::string WithMicFlag(std::string_view targetInfo) {
  std::string out;
  bool flagged = false;
  std::size_t at = 0;
  while (at + 4 <= targetInfo.size()) {
    std::uint16_t id = Get16(targetInfo, at);
    std::size_t len = Get16(targetInfo, at + 2);
    // Copying stops at EOL or at a truncated pair; a fresh EOL is written at the end.
    if (id == kAvEol || at + 4 + len > targetInfo.size()) break;
    std::string_view pair = targetInfo.substr(at, 4 + len);
    if (id == kAvFlags && len == 4) {
      Append16(out, kAvFlags);
      Append16(out, 4);
      Append32(out, Get32(pair, 4) | kAvFlagMicPresent);
      flagged = true;
    } else {
      out.append(pair);
    }
    at += 4 + len;
  }
  if (!flagged) {
    Append16(out, kAvFlags);
    Append16(out, 4);
    Append32(out, kAvFlagMicPresent);
  }
  Append32(out, 0);  // EOL
  return out;
}

std::string Utf16Le(std::u16string_view text) {
  std::string out;
  // Each code unit becomes two bytes, low byte first: u"Ab" gives 41 00 62 00. Surrogate pairs
  // pass through as two units.
  out.reserve(text.size() * 2);
  for (char16_t c : text) Append16(out, static_cast<std::uint16_t>(c));
  return out;
}

std::u16string UpperCase(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) {
    // ASCII letters are mapped directly, so they do not depend on the locale.
    if (c >= u'a' && c <= u'z') {
      c = static_cast<char16_t>(c - u'a' + u'A');
    } else if (c >= 0x80 && (c < 0xD800 || c > 0xDFFF)) {
      auto upper = std::towupper(static_cast<std::wint_t>(c));
      if (upper <= 0xFFFF) c = static_cast<char16_t>(upper);
    }
  }
  return out;
}

Key16 HmacMd5(std::string_view key, std::string_view data) {
  Key16 out;
  unsigned int len = 0;
  // MD5 yields 16 bytes, exactly the size of Key16, so `len` is not checked.
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

Key16 NtowfV2(const Key16& ntHash, std::u16string_view user, std::u16string_view domain) {
  // Only the user is upper-cased; the domain goes in as given.
  std::u16string identity = UpperCase(user);
  identity.append(domain);
  return HmacMd5(ntHash.view(), Utf16Le(identity));
}

V2Responses ComputeV2Responses(const Key16& responseKey, const std::array<std::uint8_t, 8>& serverChallenge,
                               const std::array<std::uint8_t, 8>& clientChallenge, std::uint64_t timestamp,
                               std::string_view targetInfo, bool zeroLmResponse) {
  const std::string_view server(reinterpret_cast<const char*>(serverChallenge.data()), 8);
  const std::string_view client(reinterpret_cast<const char*>(clientChallenge.data()), 8);

  // The client challenge blob ("temp"): response type 1, highest type 1,
  // six reserved bytes, the time, the client challenge, four reserved bytes,
  // the server's pair list and four more zero bytes.
  std::string blob = {1, 1, 0, 0, 0, 0, 0, 0};
  // The header fills bytes 0 to 7 and the timestamp 8 to 15; the client challenge then takes 16 to
  // 23 and four zero bytes take 24 to 27, so the pair list starts at 28. With a 12-byte list the
  // blob is 44 bytes and ntResponse is 60.
  Append64(blob, timestamp);
  blob.append(client);
  Append32(blob, 0);
  blob.append(targetInfo);
  Append32(blob, 0);

  V2Responses r;
  // NTProofStr is HMAC-MD5 over the server challenge followed by the blob. It forms the first 16
  // bytes of ntResponse, and keying the same HMAC over it gives the session base key.
  std::string proofInput(server);
  proofInput += blob;
  Key16 ntProof = HmacMd5(responseKey.view(), proofInput);
  r.ntResponse.assign(ntProof.view());
  r.ntResponse += blob;
  r.sessionBaseKey = HmacMd5(responseKey.view(), ntProof.view());

  // Both branches give 24 bytes: either all zeros, or a 16-byte HMAC over the server and client
  // challenges followed by the 8-byte client challenge.
  if (zeroLmResponse) {
    r.lmResponse.assign(24, '\0');
  } else {
    std::string lmInput(server);
    lmInput += client;
    r.lmResponse.assign(HmacMd5(responseKey.view(), lmInput).view());
    r.lmResponse += client;
  }
  return r;
}

std::string BuildAuthenticate(const AuthenticateFields& f) {
  // The fixed part holds the descriptors, the flags at 60 and the version at 64 to 71. With a MIC,
  // 16 zeroed bytes follow at 72 to 87, so the first payload offset is 88 (72 without).
  const std::size_t header = f.withMic ? kMicOffset + 16 : kMicOffset;
  std::string message(header, '\0');
  message.replace(0, 8, kSignature, 8);
  Put32(message, 8, kTypeAuthenticate);
  // The order of these calls fixes the payload order; the descriptor positions (LM 12, NT 20,
  // domain 28, user 36, workstation 44, session key 52) do not follow it.
  AppendField(message, 28, f.domain);
  AppendField(message, 36, f.user);
  AppendField(message, 44, f.workstation);
  AppendField(message, 12, f.lmResponse);
  AppendField(message, 20, f.ntResponse);
  AppendField(message, 52, f.encryptedSessionKey);
  Put32(message, 60, f.flags);
  PutVersion(message, 64, f.version);
  return message;
}

void StoreMic(std::string& authenticate, const Key16& exportedSessionKey, std::string_view negotiate,
              std::string_view challenge) {
  // A message built without the MIC field is left unchanged.
  if (authenticate.size() < kMicOffset + 16) return;
  // Zeroed first so the HMAC covers the message with an empty MIC; calling this twice gives the
  // same result.
  authenticate.replace(kMicOffset, 16, 16, '\0');
  // The input is negotiate, then challenge, then authenticate, keyed with the exported session
  // key.
  std::string all(negotiate);
  all += challenge;
  all += authenticate;
  Key16 mic = HmacMd5(exportedSessionKey.view(), all);
  authenticate.replace(kMicOffset, 16, mic.view());
}

}  // namespace crv::platform::auth::ntlm
