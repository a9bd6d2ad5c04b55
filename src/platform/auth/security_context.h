// The authentication packages ("NTLM", "Negotiate", "Kerberos") behind one
// token interface: acquire outbound credentials, produce the tokens of an
// exchange one by one, and protect messages with the established context.
//
// NTLM is our own code; Kerberos and Negotiate (SPNEGO) come from the
// system's GSSAPI library, loaded at run time, so a machine without it still
// runs everything else and only those two packages are unavailable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/auth/status.h"

namespace crv::platform::auth {

// Who authenticates. An empty user and password select the current user's own
// credentials (the credentials cache for Kerberos and Negotiate).
struct Identity {
  std::string_view user;
  std::string_view domain;
  std::string_view password;
};

// One package's credentials and security context for one outbound exchange.
// Statuses are those of status.h; every failure leaves a detail that
// LastDetail() returns until the next call.
class SecurityContext {
 public:
  virtual ~SecurityContext() = default;

  // Acquires credentials for outbound use, dropping any earlier credentials
  // and context. The password is not kept: the package keeps only what it
  // derives from it, and wipes that on release.
  virtual SecStatus AcquireCredentials(const Identity& identity) = 0;

  // Produces the next token. An empty `input` starts a new context (an
  // existing one is discarded); otherwise `input` is the peer's last token.
  // Returns kSecOk when the exchange is complete on our side, kSecContinueNeeded
  // when the peer must answer, or a failure. `output` may be empty.
  virtual SecStatus NextToken(std::string_view target, std::string_view input, std::string& output) = 0;

  // Protects a message with the established context; with `noEncrypt` it is
  // only signed. `sequence` is the caller's message number (packages that keep
  // their own sequence ignore it).
  virtual SecStatus Wrap(std::string_view data, bool noEncrypt, std::uint32_t sequence, std::string& out) = 0;

  // Verifies and, where it was encrypted, decrypts a message; `noEncrypt`
  // tells whether it travelled only signed.
  virtual SecStatus Unwrap(std::string_view data, std::uint32_t sequence, std::string& out, bool& noEncrypt) = 0;

  // The mechanism's own explanation of the last failure (may be empty).
  const std::string& LastDetail() const { return detail_; }

 protected:
  SecStatus Fail(SecStatus status, std::string detail = {}) {
    detail_ = std::move(detail);
    return status;
  }
  void ClearDetail() { detail_.clear(); }

 private:
  std::string detail_;
};

enum class OpenResult {
  kOk,
  kUnknownPackage,   // no package of that name
  kLibraryMissing,   // the package's library could not be loaded
};

// The name of the GSSAPI library that Kerberos and Negotiate load.
inline constexpr const char* kGssLibraryName = "libgssapi_krb5.so.2";

// Creates a context of the named package (names compare without regard to
// ASCII case). `gssLibrary` names the GSSAPI library to load for Kerberos and
// Negotiate; it is loaded once per name and stays loaded.
OpenResult OpenPackage(std::string_view name, std::unique_ptr<SecurityContext>& out,
                       const char* gssLibrary = kGssLibraryName);

}  // namespace crv::platform::auth
