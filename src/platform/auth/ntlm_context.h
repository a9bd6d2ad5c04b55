// The NTLM package, client side, NTLMv2 only: negotiate, then authenticate
// with the NTLMv2 response, key exchange and the message integrity code.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/auth/ntlm_message.h"
#include "platform/auth/secret.h"
#include "platform/auth/security_context.h"

namespace crv::platform::auth {

class NtlmContext final : public SecurityContext {
 public:
  // What an exchange needs from outside: the time (100 ns units since 1601)
  // and random bytes. Tests substitute fixed ones.
  struct Environment {
    std::function<std::uint64_t()> now;
    std::function<bool(std::uint8_t*, std::size_t)> random;  // false when none could be had
  };
  static Environment SystemEnvironment();

  explicit NtlmContext(Environment env = SystemEnvironment()) : env_(std::move(env)) {}

  // With an empty user and password the first entry of the file named by
  // NTLM_USER_FILE ("DOMAIN:user:password" lines) is used; without one there
  // are no default credentials to use.
  SecStatus AcquireCredentials(const Identity& identity) override;
  SecStatus NextToken(std::string_view target, std::string_view input, std::string& output) override;
  // NTLM session security is not offered: the only callers that protect
  // messages use Kerberos.
  SecStatus Wrap(std::string_view data, bool noEncrypt, std::uint32_t sequence, std::string& out) override;
  SecStatus Unwrap(std::string_view data, std::uint32_t sequence, std::string& out, bool& noEncrypt) override;

  // The flags of our negotiate message.
  static constexpr std::uint32_t kClientFlags =
      ntlm::kNegotiateUnicode | ntlm::kNegotiateOem | ntlm::kRequestTarget | ntlm::kNegotiateSign |
      ntlm::kNegotiateNtlm | ntlm::kNegotiateAlwaysSign | ntlm::kNegotiateExtendedSessionSecurity |
      ntlm::kNegotiateVersion | ntlm::kNegotiate128 | ntlm::kNegotiateKeyExchange | ntlm::kNegotiate56;

 private:
  enum class State { kIdle, kNegotiateSent, kDone };

  SecStatus Authenticate(std::string_view challenge, std::string& output);
  SecStatus SetCredentials(std::string_view user, std::string_view domain, std::string_view password);
  void Reset();

  Environment env_;
  bool haveCredentials_ = false;
  std::u16string user_;
  std::u16string domain_;
  Key16 ntHash_;
  State state_ = State::kIdle;
  std::string negotiate_;  // kept for the MIC
};

}  // namespace crv::platform::auth
