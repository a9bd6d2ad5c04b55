/*
 * Translates OpenSSL's packed error codes into SecStatus values. StatusForError checks one code: a
 * memory failure from any library first, then any non-SSL library as an internal error, then a
 * received alert through kAlerts, then the SSL library's own reasons through kReasons, with
 * illegal message as the default for both tables. DrainErrors empties the thread's error queue,
 * chooses one status through StatusForError and joins every reason into the text the caller shows.
 */
#include "platform/tls/openssl_errors.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace crv::platform::tls {
namespace {

struct ReasonEntry {
  int reason;
  SecStatus status;
};

// Failures OpenSSL detects on its own side.
constexpr ReasonEntry kReasons[] = {
    {SSL_R_UNSUPPORTED_PROTOCOL, kSecUnsupportedFunction},
    {SSL_R_NO_PROTOCOLS_AVAILABLE, kSecUnsupportedFunction},
    {SSL_R_UNSUPPORTED_SSL_VERSION, kSecUnsupportedFunction},
    {SSL_R_VERSION_TOO_LOW, kSecUnsupportedFunction},
    {SSL_R_VERSION_TOO_HIGH, kSecUnsupportedFunction},
    {SSL_R_NO_SHARED_CIPHER, kSecAlgorithmMismatch},
    {SSL_R_NO_CIPHERS_AVAILABLE, kSecAlgorithmMismatch},
    {SSL_R_NO_SHARED_GROUPS, kSecAlgorithmMismatch},
    {SSL_R_NO_SUITABLE_KEY_SHARE, kSecAlgorithmMismatch},
    {SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS, kSecAlgorithmMismatch},
    {SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM, kSecAlgorithmMismatch},
    {SSL_R_WRONG_CIPHER_RETURNED, kSecAlgorithmMismatch},
    {SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE, kSecCertUnknown},
    {SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, kSecMessageAltered},
    {SSL_R_DECRYPTION_FAILED, kSecMessageAltered},
    {SSL_R_HTTP_REQUEST, kSecInvalidToken},
    {SSL_R_HTTPS_PROXY_REQUEST, kSecInvalidToken},
    {SSL_R_WRONG_VERSION_NUMBER, kSecInvalidToken},
};

struct AlertEntry {
  int alert;
  SecStatus status;
};

// Alerts the peer sends; anything else is an illegal message to us.
constexpr AlertEntry kAlerts[] = {
    {SSL_AD_BAD_RECORD_MAC, kSecMessageAltered},
    {SSL_AD_DECRYPTION_FAILED, kSecMessageAltered},
    {SSL_AD_DECRYPT_ERROR, kSecDecryptFailure},
    {SSL_AD_HANDSHAKE_FAILURE, kSecAlgorithmMismatch},
    {SSL_AD_INSUFFICIENT_SECURITY, kSecAlgorithmMismatch},
    {SSL_AD_PROTOCOL_VERSION, kSecUnsupportedFunction},
    {SSL_AD_BAD_CERTIFICATE, kSecCertUnknown},
    {SSL_AD_UNSUPPORTED_CERTIFICATE, kSecCertUnknown},
    {SSL_AD_CERTIFICATE_REVOKED, kSecCertUnknown},
    {SSL_AD_CERTIFICATE_UNKNOWN, kSecCertUnknown},
    {SSL_AD_UNKNOWN_CA, kSecCertUnknown},
    {SSL_AD_ACCESS_DENIED, kSecCertUnknown},
    {SSL_AD_CERTIFICATE_REQUIRED, kSecCertUnknown},
    {SSL_AD_CERTIFICATE_EXPIRED, kSecCertExpired},
    {SSL_AD_UNRECOGNIZED_NAME, kSecWrongPrincipal},
};

}  // namespace

SecStatus StatusForError(unsigned long code) {
  const int reason = ERR_GET_REASON(code);
  // This is tested before the library check, so a memory failure raised by any OpenSSL library
  // still becomes kSecInsufficientMemory rather than kSecInternalError.
  if (reason == ERR_R_MALLOC_FAILURE) return kSecInsufficientMemory;
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return kSecInternalError;
  // OpenSSL reports a received alert as the alert number plus this offset.
  if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
    // For example, a reason of SSL_AD_REASON_OFFSET + SSL_AD_UNKNOWN_CA gives the alert
    // SSL_AD_UNKNOWN_CA, which kAlerts maps to kSecCertUnknown.
    const int alert = reason - SSL_AD_REASON_OFFSET;
    for (const auto& entry : kAlerts)
      if (entry.alert == alert) return entry.status;
    return kSecIllegalMessage;
  }
  // A linear search of a small table: the first entry whose reason matches decides.
  for (const auto& entry : kReasons)
    if (entry.reason == reason) return entry.status;
  return kSecIllegalMessage;
}

SecStatus DrainErrors(SecStatus fallback, std::string& detail) {
  detail.clear();
  // The TLS layer's own reason says most; lower layers (a cipher that failed
  // to decrypt) are the fallback.
  SecStatus status = fallback;
  bool haveAny = false, haveTls = false;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    const bool tls = ERR_GET_LIB(code) == ERR_LIB_SSL;
    // The first error sets the status, and the first SSL-library error replaces it once. For a
    // queue [cipher error, SSL error A, SSL error B], the status comes from A, and B adds only
    // text.
    if (!haveAny || (tls && !haveTls)) status = StatusForError(code);
    haveAny = true;
    haveTls = haveTls || tls;
    // ERR_reason_error_string can return nullptr for a reason with no registered string. In that
    // case ERR_error_string_n writes the code's full description, truncated to fit the 256-byte
    // buffer and terminated.
    const char* reason = ERR_reason_error_string(code);
    if (!detail.empty()) detail += "; ";
    if (reason != nullptr) {
      detail += reason;
    } else {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      detail += buffer;
    }
  }
  return status;
}

}  // namespace crv::platform::tls
