// Numbers the certificate services report. Hosts read them in texts
// ("The certificate store could not be opened (0x2).", "[0x800b0109] ..."),
// so they are the numbers of the certificate services that host programs were
// written against, kept even though OpenSSL is underneath.
#pragma once

#include <cstdint>

namespace crv::platform::certstore {

// Why an operation failed: the system error a caller prints as "0x%x".
inline constexpr std::uint32_t kErrFileNotFound = 0x2;           // no such file or store
inline constexpr std::uint32_t kErrAccessDenied = 0x5;           // cannot read / write / read-only store
inline constexpr std::uint32_t kErrInvalidPassword = 0x56;       // PFX password wrong
inline constexpr std::uint32_t kErrNoMemory = 0x8007000E;
inline constexpr std::uint32_t kErrInvalidArgument = 0x80070057;
inline constexpr std::uint32_t kErrBadKey = 0x80090003;          // a private key could not be read
inline constexpr std::uint32_t kErrBadData = 0x80090005;         // bytes are not what they claim
inline constexpr std::uint32_t kErrBadPublicKey = 0x80090015;    // a public key could not be read
inline constexpr std::uint32_t kErrKeyExists = 0x8009000F;       // a key container of that name exists
inline constexpr std::uint32_t kErrKeysetMissing = 0x80090016;   // no key container of that name
inline constexpr std::uint32_t kErrNotFound = 0x80092004;        // no certificate matches
inline constexpr std::uint32_t kErrBadCertificate = 0x8009310B;  // bytes are not a certificate

// PemDecode in strict mode found no block with the label.
inline constexpr int kErrPemLabelMissing = 1424;

// Results of the SSL policy check (0 = the chain is acceptable).
inline constexpr std::uint32_t kPolicyOk = 0;
inline constexpr std::uint32_t kPolicyRevoked = 0x80092010;
inline constexpr std::uint32_t kPolicyRevocationOffline = 0x80092013;
inline constexpr std::uint32_t kPolicyBadSignature = 0x80096004;
inline constexpr std::uint32_t kPolicyBasicConstraints = 0x80096019;
inline constexpr std::uint32_t kPolicyExpired = 0x800B0101;
inline constexpr std::uint32_t kPolicyValidityNesting = 0x800B0102;
inline constexpr std::uint32_t kPolicyRole = 0x800B0103;
inline constexpr std::uint32_t kPolicyCritical = 0x800B0105;
inline constexpr std::uint32_t kPolicyPurpose = 0x800B0106;
inline constexpr std::uint32_t kPolicyUntrustedRoot = 0x800B0109;
inline constexpr std::uint32_t kPolicyChaining = 0x800B010A;
inline constexpr std::uint32_t kPolicyIssuerRevoked = 0x800B010C;
inline constexpr std::uint32_t kPolicyUntrustedTestRoot = 0x800B010D;
inline constexpr std::uint32_t kPolicyRevocationFailure = 0x800B010E;
inline constexpr std::uint32_t kPolicyNameMismatch = 0x800B010F;
inline constexpr std::uint32_t kPolicyWrongUsage = 0x800B0110;
inline constexpr std::uint32_t kPolicyInvalidPolicy = 0x800B0113;
inline constexpr std::uint32_t kPolicyInvalidName = 0x800B0114;

// The sentence that goes with a policy result, or nullptr for a value
// without one (kPolicyOk included).
const char* PolicyStatusMessage(std::uint32_t status);

}  // namespace crv::platform::certstore
