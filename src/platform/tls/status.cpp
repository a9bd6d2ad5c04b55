/*
 * Gives each status a fixed English sentence and builds a full description from it. StatusMessage
 * searches one table linearly. DescribeStatus passes that sentence, or nullptr for an unlisted
 * status, together with OpenSSL's detail to DescribeStatusText.
 */
#include "platform/tls/status.h"

namespace crv::platform::tls {
namespace {

struct StatusEntry {
  SecStatus status;
  const char* text;
};

// Entries must match the whole value, because some statuses differ only in the top bit.
// kSecContextExpired is 0x00090317 and kSecContextClosed is 0x80090317; kSecRenegotiate is
// 0x00090321 and kSecBufferTooSmall is 0x80090321.
constexpr StatusEntry kMessages[] = {
    {kSecOk, "The operation completed successfully."},
    {kSecContinueNeeded, "The handshake continues: send the output and pass back the answer."},
    {kSecContextExpired, "The peer closed the secure session."},
    {kSecIncompleteCredentials, "The server asked for a client certificate."},
    {kSecRenegotiate, "The peer started a new handshake."},
    {kSecInsufficientMemory, "There is not enough memory to complete the request."},
    {kSecInvalidHandle, "There is no established security context for this request."},
    {kSecUnsupportedFunction, "The requested protocol or operation is not supported."},
    {kSecInternalError, "The TLS library failed."},
    {kSecInvalidToken, "The data received is not a valid TLS message."},
    {kSecUnknownCredentials, "The certificate or its private key could not be used."},
    {kSecNoCredentials, "No certificate is available."},
    {kSecMessageAltered, "A record failed its integrity check."},
    {kSecOutOfSequence, "The message arrived out of sequence."},
    {kSecContextClosed, "The secure session has been closed."},
    {kSecIncompleteMessage, "The record is not complete yet."},
    {kSecBufferTooSmall, "The buffer is too small for the record."},
    {kSecWrongPrincipal, "The server does not know the requested name."},
    {kSecUntrustedRoot, "The certificate chain ends in an untrusted root."},
    {kSecIllegalMessage, "The message was unexpected or badly formed."},
    {kSecCertUnknown, "The certificate was refused or is missing."},
    {kSecCertExpired, "The certificate has expired."},
    {kSecDecryptFailure, "A record could not be decrypted."},
    {kSecAlgorithmMismatch, "The client and the server have no algorithm in common."},
    {kSecInvalidParameter, "An argument is out of range."},
};

}  // namespace

// Returns the first matching entry's text. A value missing from kMessages, such as a status taken
// from another source, yields nullptr.
const char* StatusMessage(SecStatus status) {
  for (const auto& entry : kMessages)
    if (entry.status == status) return entry.text;
  return nullptr;
}

std::string DescribeStatus(SecStatus status, std::string_view detail) {
  // An unlisted status reaches DescribeStatusText as nullptr, and `detail` is passed unchanged.
  return DescribeStatusText(StatusMessage(status), detail);
}

}  // namespace crv::platform::tls
