// The check of a peer's certificate during a TLS handshake: a server's
// certificate by a client (authentication type 2) and a client's certificate
// by the server component (type 1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error_state.h"
#include "platform/certstore/certificate.h"

namespace crv::net {

inline constexpr Rc kErrCertChain = 274;        // "can't get certificate chain (error 0x%x)."
inline constexpr Rc kErrCertVerify = 275;       // "Can't verify certificate chain (error 0x%x)."
inline constexpr Rc kErrCertServerName = 285;   // host name unusable for the check

inline constexpr int kAuthClient = 1;
inline constexpr int kAuthServer = 2;

// What the check tells the host (the SSLServerAuthentication and
// SSLClientAuthentication event parameters).
struct PeerCertInfo {
  std::string status;   // "OK", "[0x%x] " + message, or "[0x%x] (unknown status code)"
  std::string subject;  // X.500 texts of the certificate ("" if unreadable)
  std::string issuer;
};

// Checks `cert` (its companions are the intermediates the peer sent) for
// `authType` (kAuthServer or kAuthClient) against `host` (empty: no name is
// checked; a numeric address is checked as an IP address) under the
// "SSLSecurityFlags" value `securityFlags` (0x1 ignore expiry, 0x10 allow an
// unknown root, 0x40 ignore an invalid name, 0x80000000 give no host name, ...).
// Returns:
//   0                   the chain is acceptable; status "OK"
//   a policy value      e.g. 0x800B0109 (as int), status "[0x800b0109] A
//                       certification chain processed correctly but ..."
//   274                 the chain could not be built; text and status "can't
//                       get certificate chain (error 0x%x)."
//   275                 the check could not run; text and status "Can't verify
//                       certificate chain (error 0x%x)."
//   285                 the host name is not valid text; status "Server name
//                       does not match server certificate."
// The error state is written only for 274 and 275.
Rc VerifyPeerCertificate(const platform::certstore::Certificate& cert, std::string_view host, int authType,
                         std::uint32_t securityFlags, PeerCertInfo& info, ErrorState& err);

// The status text for a policy result: "OK" for 0, else "[0x%x] " and the
// value's message or "(unknown status code)".
std::string PolicyStatusText(std::uint32_t status);

}  // namespace crv::net
