// The SASL pieces that the mail clients share (SMTP, POP3, IMAP; XMPP reuses
// PLAIN and DIGEST-MD5). Each produces the text of one client line: base64 on
// one line, without the line terminator. The protocol classes decide which
// command introduces a mechanism and how a challenge is cut out of a reply;
// what they hand in here is the server's base64 text.
//
// Failures return a code and set a text that never carries the password:
//   200 (kErrNoMemory)      a buffer could not be allocated
//   270 (kErrSaslCrypto)    MD5, HMAC-MD5 or the random generator is unavailable
//   and the codes of net::SspiAuth for the NTLM and GSSAPI steps.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error_state.h"
#include "net/auth/sspi_auth.h"

namespace crv::text {

inline constexpr Rc kErrSaslCrypto = net::kErrAuthLibrary;

// LOGIN: the server prompts twice; the answers are the base64 of the user
// name, then of the password, each on its own line.
std::string SaslLoginLine(std::string_view text);

// PLAIN: authorization identity, NUL, user name, NUL, password, in base64.
std::string SaslPlainLine(std::string_view authorizationIdentity, std::string_view user, std::string_view password);

// CRAM-MD5 (RFC 2195): the base64 of the user name, one space and the
// HMAC-MD5 of the decoded challenge keyed with the password, in lower-case hex.
// Returns 0, kErrNoMemory or kErrSaslCrypto.
Rc SaslCramMd5Line(std::string_view challengeBase64, std::string_view user, std::string_view password,
                   std::string& line, ErrorState& err);

// The directives of a DIGEST-MD5 challenge (RFC 2831) that the client uses,
// with quoted values unquoted. `hasQop` tells whether "qop" was present.
struct DigestChallenge {
  std::string charset;
  std::string qop;
  std::string algorithm;
  std::string realm;
  std::string nonce;
  std::string opaque;
  std::string rspauth;  // only in the server's second challenge
  bool hasQop = false;
};

// Reads a decoded challenge: comma-separated `name=value` or `name="value"`
// directives, spaces and tabs allowed around them, backslash escapes inside
// quotes. Names compare without regard to case; of a repeated directive the
// first counts; unknown directives are skipped. A malformed list gives what
// could be read before the fault, never an error.
DigestChallenge ParseDigestChallenge(std::string_view text);

// The quality of protection the client asks for from the server's qop list.
// The client has neither an integrity nor a privacy layer, so only "auth"
// (any letter case) can be chosen; otherwise the result is empty.
std::string ChooseDigestQop(std::string_view offered);

// What one DIGEST-MD5 authentication needs from the protocol.
struct DigestMd5Request {
  std::string_view user;
  std::string_view password;
  std::string_view authorizationIdentity;  // may be empty
  std::string_view digestUri;              // service prefix + server host: "imap/mail.example.com"
};

// One DIGEST-MD5 exchange: the response to the first challenge, then the
// server's second challenge (the one carrying "rspauth") is kept.
class DigestMd5Client {
 public:
  // Makes the client nonce. The default draws 16 random bytes and encodes
  // them in base64; tests substitute a fixed nonce.
  using NonceMaker = std::function<bool(std::string& cnonce)>;

  DigestMd5Client();
  explicit DigestMd5Client(NonceMaker makeNonce);

  // The response line to the server's first challenge (its base64 text).
  // With no "qop" offered, or none the client can take, no client nonce is
  // made and the response carries no qop directive.
  // Returns 0, kErrNoMemory or kErrSaslCrypto.
  Rc Respond(std::string_view challengeBase64, const DigestMd5Request& request, std::string& line);

  // Keeps the server's second challenge (base64 as received). The protocol
  // answers it as its own rules say; nothing here depends on it.
  // Returns 0 or kErrNoMemory.
  Rc StoreFinalChallenge(std::string_view challengeBase64);

  // True when the kept second challenge carries the "rspauth" value that a
  // server knowing the password computes for the last response: the server's
  // proof, for callers that want mutual authentication.
  bool ServerProofMatches() const;

  const std::string& ErrorText() const { return err_.text; }
  const DigestChallenge& challenge() const { return challenge_; }
  const std::string& finalChallenge() const { return finalChallenge_; }
  const std::string& qop() const { return qop_; }
  const std::string& cnonce() const { return cnonce_; }
  // The count the next response would carry.
  unsigned nonceCount() const { return nonceCount_; }

 private:
  NonceMaker makeNonce_;
  ErrorState err_;
  DigestChallenge challenge_;
  std::string qop_;
  std::string cnonce_;
  unsigned nonceCount_ = 1;
  std::string expectedRspauth_;
  std::string finalChallenge_;
};

// NTLM over a connection's token generator: the first token goes on the
// introducing line ("AUTH NTLM <token>"), the server's challenge is answered
// with the next token. The target is the remote host name.
class SaslNtlm {
 public:
  explicit SaslNtlm(net::SspiAuth& auth) : auth_(auth) {}

  // An empty user and password select the current user's credentials.
  // Returns 0 or an SspiAuth code (see ErrorText).
  Rc First(std::string_view user, std::string_view password, std::string_view host, std::string& token);
  Rc Answer(std::string_view challengeBase64, std::string& token);

  const std::string& ErrorText() const { return auth_.ErrorText(); }

 private:
  net::SspiAuth& auth_;
  std::string host_;
};

// GSSAPI (Kerberos, RFC 4752) over a connection's token generator: one
// Kerberos token, then the answer to the server's security-layer message.
// No mutual-authentication round is made.
class SaslGssapi {
 public:
  explicit SaslGssapi(net::SspiAuth& auth) : auth_(auth) {}

  // The service principal: the "KerberosSPN" setting when set, otherwise the
  // protocol's service ("SMTP", "POP3", "IMAP4") + "/" + the remote host.
  static std::string Target(std::string_view kerberosSpn, std::string_view service, std::string_view host);

  // The first Kerberos token. Returns 0 or an SspiAuth code.
  Rc First(std::string_view user, std::string_view password, std::string_view target, std::string& token);

  // The answer to the server's next challenge. A server that completes the
  // context without a token of its own sends an empty challenge first; that
  // one is answered with an empty line, once. Otherwise the challenge is the
  // wrapped security-layer offer, and the answer is the wrapped "no security
  // layer, no maximum size" message with the authorization identity.
  // Returns 0 or an SspiAuth code (kErrAuthDecrypt for an unusable offer).
  Rc Answer(std::string_view challengeBase64, std::string_view authorizationIdentity, std::string& line);

  const std::string& ErrorText() const { return auth_.ErrorText(); }

 private:
  net::SspiAuth& auth_;
  bool emptyAnswered_ = false;
};

}  // namespace crv::text
