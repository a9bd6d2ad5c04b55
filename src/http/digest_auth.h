// Digest access authentication (RFC 7616, and the RFC 2617 form): the state
// of one challenge and the Authorization value for each request under it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error_state.h"
#include "http/auth_challenge.h"
#include "platform/crypto.h"

namespace crv::http {

class DigestAuth {
 public:
  // Feeds the whole request body to a digest (for qop "auth-int").
  using BodyFeeder = std::function<void(platform::Hasher&)>;

  struct Request {
    std::string_view user;
    std::string_view password;
    std::string_view verb;
    std::string_view uri;  // the request target as sent
    BodyFeeder body;       // none: an empty body
  };

  // Takes a new challenge (the parameters after "Digest "): the nonce count
  // restarts and, when a qop is offered, a fresh client nonce is drawn from
  // random bytes. A challenge for an algorithm other than MD5, SHA-256 and
  // their "-sess" forms is ignored (false), keeping any earlier one.
  bool OnChallenge(std::string_view params);
  // Forgets the challenge: realm, qop, nonce, cnonce and opaque emptied,
  // algorithm "md5", nonce count 0.
  void Reset();

  bool hasNonce() const { return !challenge_.nonce.empty(); }
  const DigestChallenge& challenge() const { return challenge_; }
  const std::string& cnonce() const { return cnonce_; }
  std::uint32_t nonceCount() const { return nonceCount_; }
  // Tests pin the client nonce to reproduce published examples.
  void SetCnonce(std::string cnonce) { cnonce_ = std::move(cnonce); }

  // The value of the Authorization header for one request; each call with a
  // qop counts one more use of the nonce. Returns 0, or kErrDigest with
  // "Digest authentication error: unknown qop value." (then `value` is empty).
  Rc Authorization(const Request& request, std::string& value, ErrorState& err);

 private:
  DigestChallenge challenge_;
  std::string cnonce_;
  std::uint32_t nonceCount_ = 0;
};

}  // namespace crv::http
