// The Authorization and Proxy-Authorization values: Basic, Digest, NTLM and
// Negotiate, and what the server's and the proxy's challenges leave for the
// next request. NTLM and Negotiate tokens come from the connection's SspiAuth.
#pragma once

#include <string>
#include <string_view>

#include "core/error_state.h"
#include "http/digest_auth.h"
#include "http/http_types.h"

namespace crv::net {
class SspiAuth;
}

namespace crv::http {

// The request the Authorization value is computed for.
struct AuthRequest {
  std::string_view user;
  std::string_view password;
  std::string_view verb;         // Digest
  std::string_view uri;          // Digest: the request target as sent
  std::string_view server;       // NTLM target, and "HTTP/<server>" for Negotiate
  std::string_view kerberosSpn;  // Negotiate target when not empty
  DigestAuth::BodyFeeder body;   // Digest with qop "auth-int"
};

// One exchange of an SSPI package as an HTTP header value: the first token
// (the exchange is started with the credentials) when `challenge` is empty,
// else the answer to the peer's token. `value` becomes "<package> <token>".
// Returns 0 or the SspiAuth code, with its text in `err`.
Rc SspiHeaderValue(net::SspiAuth& sspi, std::string_view package, std::string_view user, std::string_view password,
                   std::string_view challenge, std::string_view target, std::string& value, ErrorState& err);

class HttpAuth {
 public:
  explicit HttpAuth(net::SspiAuth& sspi) : sspi_(sspi) {}

  // The schemes. A new scheme forgets the stored token of its side; the
  // engine clears the credentials and keeps the connection alive for NTLM
  // and Negotiate.
  AuthScheme scheme() const { return scheme_; }
  void set_scheme(AuthScheme s);
  AuthScheme proxyScheme() const { return proxyScheme_; }
  void set_proxyScheme(AuthScheme s);

  // Recomputes `authorization` (left alone for the host-supplied scheme):
  // Basic from the credentials; Digest once a challenge gave a nonce; NTLM
  // and Negotiate the next token of the exchange, once a server is known
  // (without one the value stays empty). Returns 0, kErrDigest or an SspiAuth
  // code; on failure the value stays empty.
  Rc BuildAuthorization(const AuthRequest& request, std::string& authorization, ErrorState& err);

  // Recomputes `proxyAuthorization` from the proxy credentials: Basic, or NTLM
  // (target `proxyServer`). Negotiate proxies are reached only through a tunnel.
  Rc BuildProxyAuthorization(std::string_view user, std::string_view password, std::string_view proxyServer,
                             std::string& proxyAuthorization, ErrorState& err);

  // A "WWW-Authenticate" or "Proxy-Authenticate" line: empties the header it
  // answers (unless the host supplies it) and keeps what the challenge says.
  void OnChallenge(std::string_view field, std::string_view value, std::string& authorization,
                   std::string& proxyAuthorization);

  // Forgets the Digest challenge.
  void ResetAuthState() { digest_.Reset(); }
  // Forgets the server's and the proxy's last NTLM/Negotiate tokens.
  void ForgetTokens() {
    serverToken_.clear();
    proxyToken_.clear();
  }

  // Forgets the server's token only: the next value opens a new exchange.
  void ForgetServerToken() { serverToken_.clear(); }

  const std::string& serverToken() const { return serverToken_; }
  const std::string& proxyToken() const { return proxyToken_; }
  DigestAuth& digest() { return digest_; }

 private:
  net::SspiAuth& sspi_;
  AuthScheme scheme_ = AuthScheme::kBasic;
  AuthScheme proxyScheme_ = AuthScheme::kBasic;
  DigestAuth digest_;
  std::string serverToken_;
  std::string proxyToken_;
};

}  // namespace crv::http
