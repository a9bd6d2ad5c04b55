/*
 * Gives each status its fixed English text by looking it up in a table. The full description is
 * built by passing that text, or nullptr, together with the mechanism's detail to
 * DescribeStatusText.
 */
#include "platform/auth/status.h"

namespace crv::platform::auth {
namespace {

struct StatusEntry {
  SecStatus status;
  const char* text;
};

// Each of the 21 status constants of status.h appears exactly once; the order does not matter
// because the lookup is linear.
constexpr StatusEntry kMessages[] = {
    {kSecOk, "The operation completed successfully."},
    {kSecContinueNeeded, "The exchange continues: send the token and pass back the answer."},
    {kSecInsufficientMemory, "There is not enough memory to complete the request."},
    {kSecInvalidHandle, "There is no credential or security context for this request."},
    {kSecUnsupportedFunction, "The security package does not support this operation."},
    {kSecTargetUnknown, "The target name is unknown or could not be used."},
    {kSecInternalError, "The security package failed."},
    {kSecPackageNotFound, "There is no security package of that name."},
    {kSecInvalidToken, "The security token is malformed."},
    {kSecQopNotSupported, "The requested protection is not supported."},
    {kSecLogonDenied, "The logon was refused: the user name or the password is wrong."},
    {kSecUnknownCredentials, "The credentials could not be used by the security package."},
    {kSecNoCredentials, "No credentials are available for the security package."},
    {kSecMessageAltered, "The message or its signature was altered."},
    {kSecOutOfSequence, "The message arrived out of sequence."},
    {kSecNoAuthority, "No authentication server could be reached."},
    {kSecContextExpired, "The security context or its credentials have expired."},
    {kSecWrongPrincipal, "The target principal name is wrong."},
    {kSecTimeSkew, "The clocks of the client and the server are too far apart."},
    {kSecIllegalMessage, "The message was unexpected or badly formed."},
    {kSecAlgorithmMismatch, "The client and the server have no algorithm in common."},
};

}  // namespace

const char* StatusMessage(SecStatus status) {
  // The first match wins; a code outside the table, such as 0x80090309, gives nullptr.
  for (const auto& entry : kMessages)
    if (entry.status == status) return entry.text;
  return nullptr;
}

std::string DescribeStatus(SecStatus status, std::string_view detail) {
  // A status missing from the table reaches DescribeStatusText as nullptr, with the detail passed
  // unchanged.
  return DescribeStatusText(StatusMessage(status), detail);
}

}  // namespace crv::platform::auth
