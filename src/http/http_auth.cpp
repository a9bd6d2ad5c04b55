/*
 * Builds the Authorization and Proxy-Authorization values for each scheme and takes in the
 * server's and the proxy's challenges. OnChallenge stores NTLM or Negotiate tokens as serverToken_
 * or proxyToken_ and passes Digest parameters to digest_. The Build methods later hand those
 * tokens to SspiHeaderValue or use digest_, so a challenge must be taken before the value that
 * answers it is built. Choosing a scheme empties the stored token of its side.
 */
#include "http/http_auth.h"

#include "core/ascii.h"
#include "formats/base64.h"
#include "net/auth/sspi_auth.h"

namespace crv::http {
namespace {


std::string BasicValue(std::string_view user, std::string_view password) {
  std::string pair;
  pair.reserve(user.size() + 1 + password.size());
  pair.append(user).append(":").append(password);
  // User "a" and password "b" give "Basic " followed by the Base64 of "a:b".
  return "Basic " + formats::Base64Encode(pair);
}

}  // namespace

Rc SspiHeaderValue(net::SspiAuth& sspi, std::string_view package, std::string_view user, std::string_view password,
                   std::string_view challenge, std::string_view target, std::string& value, ErrorState& err) {
  value.clear();
  // Only an empty challenge starts the package with the credentials; a non-empty one goes straight
  // to NextToken.
  if (challenge.empty()) {
    Rc rc = sspi.Start(package, user, password);
    if (rc != kOk) return err.Fail(rc, sspi.ErrorText());
  }
  std::string token;
  Rc rc = sspi.NextToken(challenge, target, token);
  if (rc != kOk) return err.Fail(rc, sspi.ErrorText());
  // For example, "NTLM " followed by the token text.
  value.assign(package).append(" ").append(token);
  return kOk;
}

void HttpAuth::set_scheme(AuthScheme s) {
  scheme_ = s;
  serverToken_.clear();
}

void HttpAuth::set_proxyScheme(AuthScheme s) {
  proxyScheme_ = s;
  proxyToken_.clear();
}

Rc HttpAuth::BuildAuthorization(const AuthRequest& r, std::string& authorization, ErrorState& err) {
  // A host-supplied value is left exactly as it is; it is not even cleared.
  if (scheme_ == AuthScheme::kUserSupplied) return kOk;
  authorization.clear();
  const bool sspiScheme = scheme_ == AuthScheme::kNtlm || scheme_ == AuthScheme::kNegotiate;
  // Without credentials, Basic and Digest produce an empty value, while NTLM and Negotiate still
  // go on.
  if (r.user.empty() && r.password.empty() && !sspiScheme) return kOk;
  // An exchange is made with a server: until a URL names one there is nothing
  // to start (choosing the scheme or the credentials before the URL is fine).
  if (sspiScheme && r.server.empty()) return kOk;
  switch (scheme_) {
    case AuthScheme::kBasic:
      authorization = BasicValue(r.user, r.password);
      return kOk;
    case AuthScheme::kDigest: {
      // Before a challenge has given a nonce, or with no user, Digest leaves the value empty.
      if (!digest_.hasNonce() || r.user.empty()) return kOk;
      DigestAuth::Request request{r.user, r.password, r.verb, r.uri, r.body};
      return digest_.Authorization(request, authorization, err);
    }
    case AuthScheme::kNtlm:
      return SspiHeaderValue(sspi_, "NTLM", r.user, r.password, serverToken_, r.server, authorization, err);
    case AuthScheme::kNegotiate: {
      // The Negotiate target comes from ServiceTarget, given the SPN, "HTTP" and the server.
      const std::string target = net::SspiAuth::ServiceTarget(r.kerberosSpn, "HTTP", r.server);
      return SspiHeaderValue(sspi_, "Negotiate", r.user, r.password, serverToken_, target, authorization, err);
    }
    default:
      return kOk;
  }
}

Rc HttpAuth::BuildProxyAuthorization(std::string_view user, std::string_view password, std::string_view proxyServer,
                                     std::string& proxyAuthorization, ErrorState& err) {
  if (proxyScheme_ == AuthScheme::kUserSupplied) return kOk;
  proxyAuthorization.clear();
  // Without proxy credentials the value stays empty, whatever the scheme.
  if (user.empty() && password.empty()) return kOk;
  if (proxyScheme_ == AuthScheme::kBasic) {
    proxyAuthorization = BasicValue(user, password);
    return kOk;
  }
  if (proxyScheme_ == AuthScheme::kNtlm) {
    return SspiHeaderValue(sspi_, "NTLM", user, password, proxyToken_, proxyServer, proxyAuthorization, err);
  }
  // Any other proxy scheme, Negotiate and Digest included, leaves the value empty here.
  return kOk;
}

void HttpAuth::OnChallenge(std::string_view field, std::string_view value, std::string& authorization,
                           std::string& proxyAuthorization) {
  const AuthChallenge c = SplitChallenge(value);
  if (EqualsNoCase(field, "WWW-Authenticate")) {
    // The stale value is dropped before any new token or nonce is stored.
    if (scheme_ != AuthScheme::kUserSupplied) authorization.clear();
    // A token goes only to the exchange of its own package.
    if ((EqualsNoCase(c.scheme, "NTLM") && scheme_ == AuthScheme::kNtlm) ||
        (EqualsNoCase(c.scheme, "Negotiate") && scheme_ == AuthScheme::kNegotiate)) {
      // Only a token of the chosen package is stored; a Negotiate token while NTLM is chosen
      // leaves serverToken_ as it was.
      serverToken_.assign(c.params);
    } else if (EqualsNoCase(c.scheme, "Digest")) {
      // Digest challenges are taken whatever scheme is chosen; an unknown algorithm keeps the
      // earlier challenge.
      digest_.OnChallenge(c.params);
    }
  } else if (EqualsNoCase(field, "Proxy-Authenticate")) {
    if (proxyScheme_ != AuthScheme::kUserSupplied) proxyAuthorization.clear();
    // Unlike the server side, the proxy's scheme name is compared with case and whatever proxy
    // scheme is chosen.
    if (c.scheme == "NTLM") proxyToken_.assign(c.params);
  }
}

}  // namespace crv::http
