/*
 * Implements NTLMv2 as a SecurityContext. Credentials are turned into an NT hash. NextToken with
 * empty input sends a negotiate message, and with the server's challenge it builds the
 * authenticate message; message protection is refused. state_ moves from idle to negotiate-sent to
 * done. negotiate_ keeps the exact negotiate bytes because the message integrity code covers them.
 * Time and random bytes come from env_, which SystemEnvironment fills with the real clock and
 * RandomBytes.
 */
#include "platform/auth/ntlm_context.h"

#include <cstdlib>
#include <ctime>

#include "platform/auth/md4.h"
#include "platform/auth/rc4.h"
#include "platform/codepage.h"
#include "platform/crypto.h"
#include "platform/file.h"

namespace crv::platform::auth {
namespace {

// The product version we announce; servers only log it.
constexpr ntlm::Version kOurVersion{10, 0, 0, 15};

// Seconds between 1601-01-01 and 1970-01-01, the two epochs involved.
constexpr std::uint64_t kEpochDifference = 11644473600ull;

// Counts 100-nanosecond ticks since 1601-01-01; tv_sec 0 gives 11644473600 * 10000000 =
// 116444736000000000.
std::uint64_t SystemNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<std::uint64_t>(ts.tv_sec) + kEpochDifference) * 10000000ull +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

// Larger than any list of users a person keeps by hand.
constexpr std::size_t kMaxUserFile = 1u << 20;

bool SystemRandom(std::uint8_t* out, std::size_t n) { return RandomBytes(out, n); }

std::uint64_t ReadLe64(std::string_view s) {
  std::uint64_t v = 0;
  // Reads little-endian; the caller must ensure s holds at least 8 bytes.
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(s[i])) << (8 * i);
  return v;
}

// The first "DOMAIN:user:password" entry of the user file; false when there is none.
bool ReadUserFile(const char* path, std::string& domain, std::string& user, SecretString& password) {
  InputFile file;
  SecretString text;  // read in one piece, so no copy is left behind in freed buffers
  if (file.Open(path) != InputFile::Status::kOk || file.ReadAll(text.value(), kMaxUserFile) != 0) return false;
  std::string_view rest = text.value();
  bool found = false;
  // Lines starting with "#" or lacking two colons are skipped, as is an entry with an empty user.
  // The domain may be empty, and the password keeps any further colons, so "CORP:bob:a:b" gives
  // password "a:b".
  while (!found && !rest.empty()) {
    std::size_t lineEnd = rest.find('\n');
    std::string_view l = rest.substr(0, lineEnd);
    rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 1);
    if (l.empty() || l[0] == '#') continue;
    std::size_t first = l.find(':');
    if (first == std::string::npos) continue;
    std::size_t second = l.find(':', first + 1);
    if (second == std::string::npos || second == first + 1) continue;
    domain = l.substr(0, first);
    user = l.substr(first + 1, second - first - 1);
    password.value().assign(l, second + 1);
    // Strips a CR left behind by CRLF line endings.
    if (!password.value().empty() && password.value().back() == '\r') password.value().pop_back();
    found = true;
  }
  return found;
}

}  // namespace

NtlmContext::Environment NtlmContext::SystemEnvironment() { return Environment{SystemNow, SystemRandom}; }

void NtlmContext::Reset() {
  state_ = State::kIdle;
  negotiate_.clear();
}

SecStatus NtlmContext::AcquireCredentials(const Identity& identity) {
  ClearDetail();
  Reset();
  // Old credentials are dropped before anything else, so a failed call leaves none behind.
  haveCredentials_ = false;
  Wipe(user_);
  Wipe(domain_);
  ntHash_.Clear();
  if (!identity.user.empty() || !identity.password.empty())
    return SetCredentials(identity.user, identity.domain, identity.password);

  // No identity: the user's own credentials, which on this system can only
  // come from the conventional user file.
  const char* file = std::getenv("NTLM_USER_FILE");
  std::string domain, user;
  SecretString password;
  // An unset or empty variable, an unreadable file and a file with no usable entry all give the
  // same failure.
  if (file == nullptr || *file == '\0' || !ReadUserFile(file, domain, user, password))
    return Fail(kSecNoCredentials, "no user was given and NTLM_USER_FILE names no usable entry");
  return SetCredentials(user, domain, password.value());
}

SecStatus NtlmContext::SetCredentials(std::string_view user, std::string_view domain, std::string_view password) {
  std::u16string password16;
  password16.reserve(password.size());
  if (ToUtf16(kCodePageAnsi, user, user_) != 0 || ToUtf16(kCodePageAnsi, domain, domain_) != 0 ||
      ToUtf16(kCodePageAnsi, password, password16) != 0) {
    // user_ and domain_ may already hold converted text after this failure, but haveCredentials_
    // stays false.
    Wipe(password16);
    return Fail(kSecUnknownCredentials, "the user name, domain or password is not valid text");
  }
  std::string passwordBytes = ntlm::Utf16Le(password16);
  // The NT hash is MD4 of the password as UTF-16LE; only the hash outlives this call.
  ntHash_ = Md4(passwordBytes);
  Wipe(passwordBytes);
  Wipe(password16);
  haveCredentials_ = true;
  return kSecOk;
}

SecStatus NtlmContext::NextToken(std::string_view /*target*/, std::string_view input, std::string& output) {
  ClearDetail();
  output.clear();
  if (!haveCredentials_) return Fail(kSecInvalidHandle, "no credentials were acquired");
  if (input.empty()) {
    // Saved exactly as sent, since StoreMic needs these bytes later; a new empty input restarts
    // the exchange from any state.
    negotiate_ = ntlm::BuildNegotiate(kClientFlags, kOurVersion);
    output = negotiate_;
    state_ = State::kNegotiateSent;
    return kSecContinueNeeded;
  }
  if (state_ == State::kIdle) return Fail(kSecInvalidHandle, "no exchange was started");
  if (state_ == State::kDone) return Fail(kSecOutOfSequence, "the exchange is already complete");
  SecStatus status = Authenticate(input, output);
  // A failed answer returns the context to idle, so the caller must begin again with empty input.
  if (IsFailure(status)) Reset();
  return status;
}

SecStatus NtlmContext::Authenticate(std::string_view challengeBytes, std::string& output) {
  ntlm::ChallengeMessage challenge;
  if (!ntlm::ParseChallenge(challengeBytes, challenge)) return Fail(kSecInvalidToken, "malformed NTLM challenge");

  // Answer with what both sides support; strings go as UTF-16 whenever the
  // server allows it.
  std::uint32_t flags = (challenge.flags & (kClientFlags | ntlm::kNegotiateTargetInfo)) | ntlm::kRequestTarget |
                        ntlm::kNegotiateNtlm;
  // Unicode and OEM are made exclusive: OEM is set exactly when the server did not grant Unicode.
  if (flags & ntlm::kNegotiateUnicode)
    flags &= ~ntlm::kNegotiateOem;
  else
    flags |= ntlm::kNegotiateOem;

  std::array<std::uint8_t, 8> clientChallenge{};
  Key16 exportedKey;
  // The exported key is drawn only when key exchange was negotiated; otherwise it is replaced by
  // the session base key below.
  if (!env_.random(clientChallenge.data(), clientChallenge.size()) ||
      ((flags & ntlm::kNegotiateKeyExchange) && !env_.random(exportedKey.data(), exportedKey.size())))
    return Fail(kSecInternalError, "no random bytes available");

  // A server that sends its time wants it echoed and no LMv2 response.
  std::string_view serverTime;
  const bool haveTime = ntlm::FindAvPair(challenge.targetInfo, ntlm::kAvTimestamp, serverTime) && serverTime.size() == 8;
  // Without a usable 8-byte server timestamp, the local clock is used instead.
  const std::uint64_t timestamp = haveTime ? ReadLe64(serverTime) : env_.now();
  const std::string targetInfo = ntlm::WithMicFlag(challenge.targetInfo);

  Key16 responseKey = ntlm::NtowfV2(ntHash_, user_, domain_);
  ntlm::V2Responses responses =
      ntlm::ComputeV2Responses(responseKey, challenge.serverChallenge, clientChallenge, timestamp, targetInfo, haveTime);

  // The key exchange key of NTLMv2 is the session base key; with key exchange
  // the exported key is our random one, sent encrypted under it.
  std::string encryptedKey;
  if (flags & ntlm::kNegotiateKeyExchange) {
    // The random exported key is RC4-encrypted in place under the session base key and sent as the
    // encrypted session key.
    encryptedKey.assign(exportedKey.view());
    Rc4(responses.sessionBaseKey.view(), reinterpret_cast<std::uint8_t*>(encryptedKey.data()), encryptedKey.size());
  } else {
    exportedKey = responses.sessionBaseKey;
  }

  std::string domain, user;
  // Names go out in the encoding the flags chose: UTF-16LE with Unicode, the ANSI code page
  // otherwise.
  if (flags & ntlm::kNegotiateUnicode) {
    domain = ntlm::Utf16Le(domain_);
    user = ntlm::Utf16Le(user_);
  } else {
    FromUtf16(kCodePageAnsi, domain_, domain);
    FromUtf16(kCodePageAnsi, user_, user);
  }

  ntlm::AuthenticateFields fields;
  fields.flags = flags;
  fields.version = kOurVersion;
  fields.lmResponse = responses.lmResponse;
  fields.ntResponse = responses.ntResponse;
  fields.domain = domain;
  fields.user = user;
  fields.encryptedSessionKey = encryptedKey;
  fields.withMic = true;
  output = ntlm::BuildAuthenticate(fields);
  // The MIC is written into the finished message, so this must come after BuildAuthenticate; it
  // takes the exported key, the saved negotiate bytes and the challenge as received.
  ntlm::StoreMic(output, exportedKey, negotiate_, challengeBytes);
  state_ = State::kDone;
  return kSecOk;
}

// Always refused; out is cleared so that no stale data is left in it.
SecStatus NtlmContext::Wrap(std::string_view, bool, std::uint32_t, std::string& out) {
  out.clear();
  return Fail(kSecUnsupportedFunction, "NTLM message protection is not offered");
}

SecStatus NtlmContext::Unwrap(std::string_view, std::uint32_t, std::string& out, bool& noEncrypt) {
  out.clear();
  noEncrypt = false;
  return Fail(kSecUnsupportedFunction, "NTLM message protection is not offered");
}

}  // namespace crv::platform::auth
