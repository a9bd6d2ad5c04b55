// Statuses of the authentication packages, numbered as the security packages
// of the platform the callers were written for number them. Callers print them
// in error texts ("0x%x") and branch on the two success values, so the numbers
// are kept even though no such platform is underneath.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sec_status.h"

namespace crv::platform::auth {

using platform::SecStatus;
using platform::IsFailure;

inline constexpr SecStatus kSecOk = 0x00000000;
inline constexpr SecStatus kSecContinueNeeded = 0x00090312;

inline constexpr SecStatus kSecInsufficientMemory = 0x80090300;
inline constexpr SecStatus kSecInvalidHandle = 0x80090301;
inline constexpr SecStatus kSecUnsupportedFunction = 0x80090302;
inline constexpr SecStatus kSecTargetUnknown = 0x80090303;
inline constexpr SecStatus kSecInternalError = 0x80090304;
inline constexpr SecStatus kSecPackageNotFound = 0x80090305;
inline constexpr SecStatus kSecInvalidToken = 0x80090308;
inline constexpr SecStatus kSecQopNotSupported = 0x8009030A;
inline constexpr SecStatus kSecLogonDenied = 0x8009030C;
inline constexpr SecStatus kSecUnknownCredentials = 0x8009030D;
inline constexpr SecStatus kSecNoCredentials = 0x8009030E;
inline constexpr SecStatus kSecMessageAltered = 0x8009030F;
inline constexpr SecStatus kSecOutOfSequence = 0x80090310;
inline constexpr SecStatus kSecNoAuthority = 0x80090311;
inline constexpr SecStatus kSecContextExpired = 0x80090317;
inline constexpr SecStatus kSecWrongPrincipal = 0x80090322;
inline constexpr SecStatus kSecTimeSkew = 0x80090324;
inline constexpr SecStatus kSecIllegalMessage = 0x80090326;
inline constexpr SecStatus kSecAlgorithmMismatch = 0x80090331;


// Our own words for a status, or nullptr when we have none.
const char* StatusMessage(SecStatus status);

// The message for a status, followed by the mechanism's own explanation in
// parentheses when there is one ("Unknown error." when there is neither).
std::string DescribeStatus(SecStatus status, std::string_view detail = {});

}  // namespace crv::platform::auth
