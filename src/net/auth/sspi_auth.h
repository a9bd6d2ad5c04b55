// SspiAuth: the authentication tokens of one connection (NTLM, Negotiate and
// Kerberos) as base64 text, and the message protection of the SASL GSSAPI
// security layer (RFC 4752).
//
// The protocols decide when to call it and how the tokens travel (HTTP
// headers, "AUTH NTLM" lines, ...); this class fixes what goes in and what
// comes out. Every operation clears the error text first and, on failure,
// returns one of the codes below with the text set; callers copy the text
// into their own error state. No text ever carries the password.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error_state.h"
#include "platform/auth/security_context.h"

namespace crv::net {

inline constexpr Rc kErrAuthLibrary = 270;        // "The security library could not be loaded"
inline constexpr Rc kErrAuthCredentials = 880;    // "Could not acquire security credentials (...)"
inline constexpr Rc kErrAuthConsumeToken = 881;   // "Error consuming security token (...)"
inline constexpr Rc kErrAuthInitContext = 882;    // "Could not initialize security context (...)"
inline constexpr Rc kErrAuthTokenSize = 883;      // token larger than kMaxAuthTokenSize
inline constexpr Rc kErrAuthEncrypt = 884;        // "Could not encrypt data (...)"
inline constexpr Rc kErrAuthDecrypt = 885;        // "Could not decrypt message data (...)"

// The largest token an exchange may produce, in bytes.
inline constexpr std::size_t kMaxAuthTokenSize = 2048;

class SspiAuth {
 public:
  // Opens a package by name; tests substitute one that scripts the package.
  using PackageOpener = std::function<platform::auth::OpenResult(
      std::string_view, std::unique_ptr<platform::auth::SecurityContext>&)>;

  SspiAuth();
  explicit SspiAuth(PackageOpener opener);
  ~SspiAuth();
  SspiAuth(const SspiAuth&) = delete;
  SspiAuth& operator=(const SspiAuth&) = delete;

  // Prepares a new exchange with "NTLM", "Negotiate" or "Kerberos". A user
  // written "DOMAIN\user" is split at the first backslash. With an empty user
  // and password the current user's credentials are used. Any earlier context
  // and credentials are discarded; the password is not kept.
  // Returns 0, kErrAuthLibrary or kErrAuthCredentials.
  Rc Start(std::string_view package, std::string_view user, std::string_view password);

  // The next token of the exchange as base64 on one line (empty when the
  // package produced none). `challenge` is the peer's last token in base64,
  // empty for the first token (which always starts a new context). `target`
  // is the host or service principal name ("HTTP/host").
  // Returns 0, kErrNoMemory, kErrAuthConsumeToken, kErrAuthInitContext or kErrAuthTokenSize.
  Rc NextToken(std::string_view challenge, std::string_view target, std::string& token);

  // Protects a message with the established context (only signed with
  // `noEncrypt`). Returns 0 or kErrAuthEncrypt. The base64 form encodes the
  // result on one line.
  Rc Wrap(std::string_view data, bool noEncrypt, std::uint32_t sequence, std::string& out);
  Rc WrapBase64(std::string_view data, bool noEncrypt, std::uint32_t sequence, std::string& outBase64);

  // Verifies and decrypts a protected message; `noEncrypt` tells whether it
  // travelled only signed. Returns 0 or kErrAuthDecrypt (kErrNoMemory from the
  // base64 form). The base64 form takes and gives base64 text.
  Rc Unwrap(std::string_view data, std::uint32_t sequence, std::string& out, bool& noEncrypt);
  Rc UnwrapBase64(std::string_view base64, std::uint32_t sequence, std::string& outBase64, bool& noEncrypt);

  // The answer to the server's last challenge of a SASL GSSAPI exchange, as
  // base64: no security layer, no maximum size, then the authorization
  // identity when one is given. The challenge must be the 4-byte offer and
  // include "no security layer"; otherwise kErrAuthDecrypt.
  Rc GssapiLayerAnswer(std::string_view challenge, std::string_view authorizationIdentity, std::string& answer);

  const std::string& ErrorText() const { return err_.text; }
  const std::string& package() const { return package_; }
  const std::string& user() const { return user_; }
  const std::string& domain() const { return domain_; }

  // The target of a Negotiate or Kerberos exchange: the "KerberosSPN" setting
  // when it is set, otherwise `service` + "/" + `host` ("HTTP/www.example.com").
  static std::string ServiceTarget(std::string_view kerberosSpn, std::string_view service, std::string_view host);

 private:
  Rc FailStatus(Rc code, const char* prefix, platform::auth::SecStatus status);

  PackageOpener opener_;
  ErrorState err_;
  std::string package_ = "NTLM";
  std::string user_;
  std::string domain_;
  std::unique_ptr<platform::auth::SecurityContext> context_;
};

}  // namespace crv::net
