// The chain check and the SSL policy: builds a certificate's chain to a
// trusted root and judges it for TLS use.
//
// Trusted roots: the "ROOT" system stores of the user and of the machine and
// the operating system's trust bundle (OpenSSL's default verify paths, so
// SSL_CERT_FILE / SSL_CERT_DIR point it elsewhere). The certificate's
// companions (the chain a peer sent) serve as intermediates only, never as
// trust anchors. No revocation lists are fetched.
//
// The roots are read once and kept; the places they come from are looked at
// again at most once per kTrustedRootsRecheck, so a root added to (or taken
// from) a ROOT store directory or the trust bundle counts for checks that
// start that long after the change. When the environment names other places
// (CORVANE_CERT_HOME, SSL_CERT_FILE, ...), the next check reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/certstore/certificate.h"

namespace crv::platform::certstore {

inline constexpr std::chrono::milliseconds kTrustedRootsRecheck{1000};

// Whose certificate is judged: the purpose its usage must allow.
enum class AuthType { kClient = 1, kServer = 2 };

// Bits of the security flags ("SSLSecurityFlags") that the policy honours.
inline constexpr std::uint32_t kIgnoreNotTimeValid = 0x1;
inline constexpr std::uint32_t kIgnoreBasicConstraints = 0x8;
inline constexpr std::uint32_t kAllowUnknownCa = 0x10;
inline constexpr std::uint32_t kIgnoreWrongUsage = 0x20;
inline constexpr std::uint32_t kIgnoreInvalidName = 0x40;  // host name and name constraints
inline constexpr std::uint32_t kIgnoreInvalidPolicy = 0x80;
inline constexpr std::uint32_t kIgnoreRevocationUnknown = 0xF00;  // any of 0x100..0x800
inline constexpr std::uint32_t kIgnoreCriticalExtension = 0x2000;
inline constexpr std::uint32_t kNoHostName = 0x80000000;  // no host name is checked

struct PolicyRequest {
  Certificate cert;              // with its companions as intermediates
  std::string_view host;         // empty: no host name check; an IP address is checked as one
  AuthType type = AuthType::kServer;
  std::uint32_t flags = 0;       // security flags, above
};

// Runs the check. Returns 0 with `status` set to the policy result (kPolicyOk
// or one kPolicy* value, the most serious of the chain's faults that `flags`
// does not waive: signature, revocation, untrusted root, broken chain,
// validity, basic constraints, usage, other, and the host name last), or a
// system error when the check could not run (kErrNoMemory, kErrBadCertificate
// for none).
int CheckSslPolicy(const PolicyRequest& request, std::uint32_t& status);

}  // namespace crv::platform::certstore
