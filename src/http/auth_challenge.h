// Reading WWW-Authenticate and Proxy-Authenticate values.
#pragma once

#include <string>
#include <string_view>

namespace crv::http {

// A challenge split at its first space: the scheme and the rest (a token
// for NTLM and Negotiate, parameters for Digest).
struct AuthChallenge {
  std::string_view scheme;
  std::string_view params;
};
AuthChallenge SplitChallenge(std::string_view value);

// The Digest parameters the client uses.
struct DigestChallenge {
  std::string realm;
  std::string qop;             // reduced to "auth" or "auth-int" when either is offered
  std::string algorithm = "md5";  // the server's text; "md5" when it named none
  std::string nonce;
  std::string opaque;
};

// Reads "name=value" and name="quoted value" parameters (backslash escapes
// honoured inside quotes). The qop list becomes "auth" when it starts with
// auth, else "auth-int" when offered, else "auth" when offered; any other
// list is kept as it stands.
DigestChallenge ParseDigestChallenge(std::string_view params);

}  // namespace crv::http
