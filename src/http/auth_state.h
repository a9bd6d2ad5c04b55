// Where the authentication of the engine's requests stands, one state for
// each side: the server's (401, `AuthScheme`) and the proxy's (407,
// `ProxyAuthScheme`).
//
// Two rules shape both. A target answers one challenge of each side: when
// the answer is refused too, the action ends with the protocol error; a new
// target has its own answer. And NTLM and Negotiate authenticate the
// connection rather than the request: what the peer accepted lasts as long
// as that connection, and the first leg of an exchange only opens it, so a
// request body waits for the leg that carries the answer.
//
// Each state is one step, changed only by its class (through Set) as the
// engine reports what happened; the engine asks it what the next request
// does. A typical NTLM life on the server's side:
//
//     kOpening   --401, answered-->   kAnswering   --accepted-->   kAccepted
//     kAccepted  --new target-->      kRiding      (no exchange on the bound connection)
//     kRiding    --connection gone--> kRestart     --next request-->   kOpening
#pragma once

#include <cstdint>

#include "http/http_types.h"

namespace crv::http {

// What the engine does with a challenge (401 or 407) to its request.
enum class ChallengeReply : std::uint8_t {
  kNotHandled,  // not a multi-leg scheme: the status is the response's result
  kAnswer,      // rebuild the value from the challenge and send the request again
  kStartOver,   // forget the peer's token, open a new exchange on the same connection
  kGiveUp,      // the answer was refused: the action ends with the protocol error
};

// True for the schemes whose exchange authenticates the connection.
inline bool IsConnectionScheme(AuthScheme s) { return s == AuthScheme::kNtlm || s == AuthScheme::kNegotiate; }

class ServerAuthState {
 public:
  enum class Step : std::uint8_t {
    // The next request opens an exchange: a 401 is answered once; with NTLM
    // or Negotiate the request leaves its body for the answer.
    kOpening,
    // The request answers the server's challenge: another 401 ends the action.
    kAnswering,
    // The opening request went without its body and the server let it
    // through without a challenge: it goes again with the body, and a 401
    // ends the action.
    kResending,
    // The server took the answer to its NTLM or Negotiate challenge: the
    // open connection is bound to the user.
    kAccepted,
    // A new target on that bound connection: the request goes without an
    // exchange (the server would refuse a second one); a 401 to it opens a
    // new exchange on the same connection.
    kRiding,
    // The exchange starts again on a new connection before the next request:
    // the bound connection is gone, or the credentials it is bound to changed.
    kRestart,
  };

  Step step() const { return step_; }
  // A request with a body sends it without the body (NTLM, Negotiate).
  bool withholdsBody() const { return step_ == Step::kOpening; }
  // The request goes without an Authorization value.
  bool riding() const { return step_ == Step::kRiding; }
  bool mustRestart() const { return step_ == Step::kRestart; }

  // A new target (SetURL) under `scheme`: its own answer to a challenge; on
  // a bound connection an NTLM or Negotiate request rides.
  void OnNewTarget(AuthScheme scheme);
  // User, password or scheme changed: a bound connection is bound to the
  // old ones.
  void OnCredentialsChanged();
  // Reset: the credentials are gone.
  void OnReset();
  // The connection closed (by either side).
  void OnConnectionClosed();
  // The engine closed the connection and opened a new exchange for the
  // request about to go (from kRestart).
  void OnRestarted();
  // A response other than 401 arrived whole under `scheme`.
  void OnServed(AuthScheme scheme);
  // A 401 arrived under `scheme`: what to do, and the step for the next request.
  ChallengeReply OnUnauthorized(AuthScheme scheme);
  // The request went without its body and no challenge came (neither 401
  // nor 407): it goes again with the body, as its one answer.
  void OnBodyLetThrough();

 private:
  void Set(Step next) { step_ = next; }

  Step step_ = Step::kOpening;
};

class ProxyAuthState {
 public:
  enum class Step : std::uint8_t {
    // The proxy has let no request through on this connection and the
    // target's answer is not spent: a 407 is answered once; with NTLM a
    // request to the proxy leaves its body for the answer.
    kOpening,
    // The request answers the proxy's challenge: another 407 ends the action.
    kAnswering,
    // The proxy let a request through on this connection: a body goes with
    // the first leg; a 407 is still answered once.
    kTrusted,
    // Trusted, and this target's answer is spent: a 407 ends the action.
    kTrustedAnswered,
  };

  Step step() const { return step_; }
  // A request with a body to an NTLM proxy sends it without the body.
  bool withholdsBody() const { return step_ == Step::kOpening; }

  // A new target (SetURL): its own answer to a challenge.
  void OnNewTarget();
  void OnConnectionClosed();
  // The proxy let a request through (a response other than 407).
  void OnPassed();
  // A 407 arrived under `scheme`: what to do, and the step for the next request.
  ChallengeReply OnProxyAuthRequired(AuthScheme scheme);
  // As ServerAuthState::OnBodyLetThrough: the resend counts as the answer.
  void OnBodyLetThrough();

 private:
  void Set(Step next) { step_ = next; }

  Step step_ = Step::kOpening;
};

}  // namespace crv::http
