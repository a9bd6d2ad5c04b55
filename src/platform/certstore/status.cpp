/*
 * Maps policy status values to fixed sentences by scanning a constant table. Values not listed
 * yield nullptr.
 */
#include "platform/certstore/status.h"

namespace crv::platform::certstore {
namespace {

// One table entry: a status value and its sentence. text points at a string literal, so it lives
// for the whole program.
struct PolicyMessage {
  std::uint32_t status;
  const char* text;
};

// The sentences hosts have always received for these values; kept word for word.
constexpr PolicyMessage kMessages[] = {
    {kPolicyRevoked, "The certificate or signature has been revoked."},
    {kPolicyRevocationOffline,
     "Since the revocation server was offline, the called function was not able to complete the revocation check."},
    {kPolicyBadSignature, "The signature of the certificate cannot be verified."},
    {kPolicyBasicConstraints, "The certificate's basic constraints are invalid or missing."},
    {kPolicyExpired, "A required certificate is not within its validity period."},
    {kPolicyValidityNesting, "The validity periods of the certification chain do not nest correctly."},
    {kPolicyRole, "A certificate that can only be used as an end-entity is being used as a CA or visa versa."},
    {kPolicyPurpose, "A certificate is being used for a non permitted purpose."},
    {kPolicyUntrustedRoot,
     "A certification chain processed correctly but terminated in a root certificate not trusted by the trust "
     "provider."},
    {kPolicyChaining, "A chain of certificates was not correctly created."},
    {kPolicyIssuerRevoked, "A certificate in the chain has been explicitly revoked by its issuer."},
    {kPolicyUntrustedTestRoot,
     "The root certificate is a testing certificate and policy settings disallow test certificates."},
    {kPolicyRevocationFailure, "The revocation process could not continue. The certificates could not be checked."},
    {kPolicyNameMismatch, "The certificate's CN name does not match the passed value."},
    {kPolicyWrongUsage, "The certificate is not valid for the requested usage."},
};

}  // namespace

// Linear scan returning the first entry with an equal status. The returned pointer is static and
// must not be freed; callers must handle nullptr for any unlisted value.
const char* PolicyStatusMessage(std::uint32_t status) {
  for (const auto& m : kMessages) {
    if (m.status == status) return m.text;
  }
  return nullptr;
}

}  // namespace crv::platform::certstore
