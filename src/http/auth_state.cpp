/*
 * Tracks the authentication step of each side, server (401) and proxy (407), and tells the engine
 * what a challenge leads to. Each On* method reads the current step and moves to the next one
 * through Set. The server side follows a connection bound by NTLM or Negotiate across new targets,
 * closed connections and changed credentials. The proxy side keeps two facts in one step: whether
 * the proxy let a request through on this connection, and whether this target's answer is spent.
 */
#include "http/auth_state.h"

namespace crv::http {

namespace {

// Digest also answers a challenge with a second leg, but only NTLM and Negotiate bind the
// connection.
bool IsMultiLeg(AuthScheme s) { return s == AuthScheme::kDigest || IsConnectionScheme(s); }

}  // namespace

// --- the server's side ---------------------------------------------------------------

void ServerAuthState::OnNewTarget(AuthScheme scheme) {
  switch (step_) {
    case Step::kAccepted:
    case Step::kRiding:
      Set(IsConnectionScheme(scheme) ? Step::kRiding : Step::kOpening);
      break;
    // A pending restart is kept, so the new target still gets a fresh connection before its first
    // request.
    case Step::kRestart:
      break;
    default:
      Set(Step::kOpening);
      break;
  }
}

void ServerAuthState::OnCredentialsChanged() {
  if (step_ == Step::kAccepted || step_ == Step::kRiding) Set(Step::kRestart);
}

void ServerAuthState::OnReset() {
  // A bound connection, or one already waiting for a restart, still has to be replaced once the
  // credentials are gone; any other step simply opens again.
  const bool bound = step_ == Step::kAccepted || step_ == Step::kRiding || step_ == Step::kRestart;
  Set(bound ? Step::kRestart : Step::kOpening);
}

void ServerAuthState::OnConnectionClosed() {
  // What the server accepted went with the connection; the target's answer stays spent.
  if (step_ == Step::kAccepted) {
    // kAnswering here means that a 401 on the next connection ends the action instead of opening a
    // second exchange for the same target.
    Set(Step::kAnswering);
  } else if (step_ == Step::kRiding) {
    Set(Step::kRestart);
  }
}

void ServerAuthState::OnRestarted() { Set(Step::kOpening); }

void ServerAuthState::OnServed(AuthScheme scheme) {
  // Under Digest the step stays kAnswering, so a later 401 for the same target is still refused.
  if (step_ == Step::kAnswering && IsConnectionScheme(scheme)) Set(Step::kAccepted);
}

ChallengeReply ServerAuthState::OnUnauthorized(AuthScheme scheme) {
  // The server no longer takes the connection's authentication for this request.
  if (step_ == Step::kRiding && IsConnectionScheme(scheme)) {
    Set(Step::kOpening);
    return ChallengeReply::kStartOver;
  }
  // Any scheme other than Digest, NTLM or Negotiate leaves the step as it is.
  if (!IsMultiLeg(scheme)) return ChallengeReply::kNotHandled;
  if (step_ == Step::kOpening) {
    Set(Step::kAnswering);
    return ChallengeReply::kAnswer;
  }
  // From any step but kOpening a multi-leg 401 ends the action, and the step returns to kOpening
  // so the next target opens afresh.
  Set(Step::kOpening);
  return ChallengeReply::kGiveUp;
}

void ServerAuthState::OnBodyLetThrough() {
  if (step_ == Step::kOpening) Set(Step::kResending);
}

// --- the proxy's side ----------------------------------------------------------------

void ProxyAuthState::OnNewTarget() {
  // The spent answer belongs to the old target; trust in the connection is kept.
  if (step_ == Step::kAnswering) {
    Set(Step::kOpening);
  } else if (step_ == Step::kTrustedAnswered) {
    Set(Step::kTrusted);
  }
}

void ProxyAuthState::OnConnectionClosed() {
  // Trust goes with the connection, while a spent answer stays spent: kTrustedAnswered becomes
  // kAnswering, not kOpening.
  if (step_ == Step::kTrusted) {
    Set(Step::kOpening);
  } else if (step_ == Step::kTrustedAnswered) {
    Set(Step::kAnswering);
  }
}

void ProxyAuthState::OnPassed() {
  if (step_ == Step::kOpening) {
    Set(Step::kTrusted);
  } else if (step_ == Step::kAnswering) {
    Set(Step::kTrustedAnswered);
  }
}

ChallengeReply ProxyAuthState::OnProxyAuthRequired(AuthScheme scheme) {
  // Only NTLM and Negotiate proxy challenges are answered here; Digest under a 407 is left to the
  // caller.
  if (!IsConnectionScheme(scheme)) return ChallengeReply::kNotHandled;
  switch (step_) {
    case Step::kOpening:
      Set(Step::kAnswering);
      return ChallengeReply::kAnswer;
    case Step::kTrusted:
      Set(Step::kTrustedAnswered);
      return ChallengeReply::kAnswer;
    case Step::kAnswering:
      Set(Step::kOpening);
      return ChallengeReply::kGiveUp;
    case Step::kTrustedAnswered:
      Set(Step::kTrusted);
      return ChallengeReply::kGiveUp;
  }
  // Reached only when step_ holds a value outside the four enumerators.
  return ChallengeReply::kGiveUp;
}

void ProxyAuthState::OnBodyLetThrough() {
  // As with an answered 407, the resend with the body is this target's one answer, and the proxy's
  // trust is kept.
  if (step_ == Step::kOpening) {
    Set(Step::kAnswering);
  } else if (step_ == Step::kTrusted) {
    Set(Step::kTrustedAnswered);
  }
}

}  // namespace crv::http
