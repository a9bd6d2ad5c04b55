// Statuses of the TLS security context, numbered as the security packages of
// the platform the SSL layer was written for number them. The SSL layer
// branches on the informational ones (continue needed, incomplete message,
// incomplete credentials, context expired, renegotiate) and prints the
// failures in its texts ("0x%x"), so the numbers are kept even though OpenSSL
// is underneath.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sec_status.h"

namespace crv::platform::tls {

using platform::SecStatus;
using platform::IsFailure;

// Success and the informational statuses (top bit clear).
inline constexpr SecStatus kSecOk = 0x00000000;
inline constexpr SecStatus kSecContinueNeeded = 0x00090312;
inline constexpr SecStatus kSecContextExpired = 0x00090317;       // the peer sent close-notify
inline constexpr SecStatus kSecIncompleteCredentials = 0x00090320;  // a client certificate was asked for
inline constexpr SecStatus kSecRenegotiate = 0x00090321;          // the peer started a new handshake

// Failures (top bit set). kSecIncompleteMessage is the one a caller waits on.
inline constexpr SecStatus kSecInsufficientMemory = 0x80090300;
inline constexpr SecStatus kSecInvalidHandle = 0x80090301;
inline constexpr SecStatus kSecUnsupportedFunction = 0x80090302;
inline constexpr SecStatus kSecInternalError = 0x80090304;
inline constexpr SecStatus kSecInvalidToken = 0x80090308;
inline constexpr SecStatus kSecUnknownCredentials = 0x8009030D;
inline constexpr SecStatus kSecNoCredentials = 0x8009030E;
inline constexpr SecStatus kSecMessageAltered = 0x8009030F;
inline constexpr SecStatus kSecOutOfSequence = 0x80090310;
inline constexpr SecStatus kSecContextClosed = 0x80090317;  // used after our own close-notify
inline constexpr SecStatus kSecIncompleteMessage = 0x80090318;
inline constexpr SecStatus kSecBufferTooSmall = 0x80090321;
inline constexpr SecStatus kSecWrongPrincipal = 0x80090322;
inline constexpr SecStatus kSecUntrustedRoot = 0x80090325;
inline constexpr SecStatus kSecIllegalMessage = 0x80090326;
inline constexpr SecStatus kSecCertUnknown = 0x80090327;
inline constexpr SecStatus kSecCertExpired = 0x80090328;
inline constexpr SecStatus kSecDecryptFailure = 0x80090330;
inline constexpr SecStatus kSecAlgorithmMismatch = 0x80090331;
inline constexpr SecStatus kSecInvalidParameter = 0x8009035D;


// Our short message for a status, or nullptr when we have none.
const char* StatusMessage(SecStatus status);

// The message for a status, followed by OpenSSL's explanation in parentheses
// when there is one ("Unknown error." when there is neither).
std::string DescribeStatus(SecStatus status, std::string_view detail = {});

}  // namespace crv::platform::tls
