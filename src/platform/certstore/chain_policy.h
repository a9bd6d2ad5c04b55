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
#include <vector>
#include <string_view>

#include "platform/certstore/certificate.h"

namespace crv::platform::certstore {

inline constexpr std::chrono::milliseconds kTrustedRootsRecheck{1000};

// Makes the next check read the trusted roots again, whatever the time since
// the last look: a ROOT store of this process changed (CertStore::Add and
// Remove call it for a ROOT store).
void TrustedRootsChanged();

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

// --- the chain of a certificate, element by element ---------------------------

// Trust error bits of a chain element.
inline constexpr std::uint32_t kTrustNotTimeValid = 0x1;
inline constexpr std::uint32_t kTrustRevoked = 0x4;
inline constexpr std::uint32_t kTrustSignatureInvalid = 0x8;
inline constexpr std::uint32_t kTrustWrongUsage = 0x10;
inline constexpr std::uint32_t kTrustUntrustedRoot = 0x20;
inline constexpr std::uint32_t kTrustInvalidBasicConstraints = 0x400;
inline constexpr std::uint32_t kTrustPartialChain = 0x10000;
// Trust information bits of a chain element.
inline constexpr std::uint32_t kTrustHasExactIssuer = 0x1;
inline constexpr std::uint32_t kTrustSelfSigned = 0x8;
inline constexpr std::uint32_t kTrustHasPreferredIssuer = 0x100;

struct ChainElement {
  Certificate cert;
  std::uint32_t errorStatus = 0;  // kTrust* error bits
  std::uint32_t infoStatus = 0;   // kTrust* information bits
};

// The chain of `cert` from the certificate itself towards a root: issuers
// are taken from its companions, from `pool` (the certificates of its store)
// and from the trusted roots (as for CheckSslPolicy). Each element carries
// the faults found at it: a validity that does not hold now, a signature
// that does not verify, a basic-constraints fault, a self-signed root that is
// not trusted (kTrustUntrustedRoot, on the root), and kTrustPartialChain on
// the last element when no issuer of it was found. An element whose issuer
// is the next element (or itself) has kTrustHasExactIssuer and
// kTrustHasPreferredIssuer; a self-signed one also kTrustSelfSigned.
// Returns 0, kErrBadCertificate (none) or kErrNoMemory.
int BuildChain(const Certificate& cert, const std::vector<Certificate>& pool, std::vector<ChainElement>& out);

}  // namespace crv::platform::certstore
