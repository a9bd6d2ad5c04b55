// The authentication steps of each side through the exchanges that decide
// what goes on the wire: which request withholds its body, when a challenge
// is answered or ends the action, and what a connection's authentication
// lasts for.
#include <gtest/gtest.h>

#include "http/auth_state.h"

namespace crv::http {
namespace {

using S = ServerAuthState::Step;
using P = ProxyAuthState::Step;

TEST(ServerAuthState, NtlmBindsTheConnectionAndLaterTargetsRideOnIt) {
  ServerAuthState s;
  EXPECT_TRUE(s.withholdsBody()) << "the first leg only opens the exchange";
  EXPECT_EQ(s.OnUnauthorized(AuthScheme::kNtlm), ChallengeReply::kAnswer);
  EXPECT_FALSE(s.withholdsBody()) << "the answer carries the body";
  s.OnServed(AuthScheme::kNtlm);
  EXPECT_EQ(s.step(), S::kAccepted);

  s.OnNewTarget(AuthScheme::kNtlm);
  EXPECT_TRUE(s.riding());
  EXPECT_FALSE(s.withholdsBody());
  s.OnServed(AuthScheme::kNtlm);
  s.OnNewTarget(AuthScheme::kNtlm);
  EXPECT_TRUE(s.riding()) << "every later target on the bound connection";

  // The server asks anyway: a whole new exchange on the same connection.
  EXPECT_EQ(s.OnUnauthorized(AuthScheme::kNtlm), ChallengeReply::kStartOver);
  EXPECT_TRUE(s.withholdsBody());
  EXPECT_EQ(s.OnUnauthorized(AuthScheme::kNtlm), ChallengeReply::kAnswer);
  s.OnServed(AuthScheme::kNtlm);
  EXPECT_EQ(s.step(), S::kAccepted);
}

TEST(ServerAuthState, WhatTheServerBoundEndsWithItsConnectionOrItsCredentials) {
  struct Case {
    const char* name;
    void (*end)(ServerAuthState&);
  } cases[] = {
      {"connection closed", [](ServerAuthState& s) { s.OnConnectionClosed(); }},
      {"credentials changed", [](ServerAuthState& s) { s.OnCredentialsChanged(); }},
      {"reset", [](ServerAuthState& s) { s.OnReset(); }},
  };
  for (const Case& c : cases) {
    for (bool riding : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (riding ? ", riding" : ", accepted"));
      ServerAuthState s;
      s.OnUnauthorized(AuthScheme::kNtlm);
      s.OnServed(AuthScheme::kNtlm);
      if (riding) s.OnNewTarget(AuthScheme::kNtlm);
      c.end(s);
      s.OnNewTarget(AuthScheme::kNtlm);
      EXPECT_FALSE(s.riding()) << "a request rode on authentication that is gone";
      if (s.mustRestart()) s.OnRestarted();
      EXPECT_EQ(s.step(), S::kOpening);
      EXPECT_TRUE(s.withholdsBody());
    }
  }
  // Before the server bound anything, new credentials change nothing.
  ServerAuthState s;
  s.OnCredentialsChanged();
  EXPECT_EQ(s.step(), S::kOpening);
}

TEST(ServerAuthState, OneAnswerPerTarget) {
  for (AuthScheme scheme : {AuthScheme::kDigest, AuthScheme::kNtlm, AuthScheme::kNegotiate}) {
    SCOPED_TRACE(static_cast<int>(scheme));
    ServerAuthState s;
    EXPECT_EQ(s.OnUnauthorized(scheme), ChallengeReply::kAnswer);
    EXPECT_EQ(s.OnUnauthorized(scheme), ChallengeReply::kGiveUp);
    // The next target has an answer of its own.
    s.OnNewTarget(scheme);
    EXPECT_EQ(s.OnUnauthorized(scheme), ChallengeReply::kAnswer);
    // A body let through without a challenge is sent again as the answer.
    s.OnNewTarget(scheme);
    s.OnBodyLetThrough();
    EXPECT_FALSE(s.withholdsBody());
    EXPECT_EQ(s.OnUnauthorized(scheme), ChallengeReply::kGiveUp);
  }
  // Digest answers per request: nothing is bound, nothing rides.
  ServerAuthState s;
  s.OnUnauthorized(AuthScheme::kDigest);
  s.OnServed(AuthScheme::kDigest);
  s.OnNewTarget(AuthScheme::kDigest);
  EXPECT_FALSE(s.riding());
  // Basic has no second leg: a 401 is the response's result.
  EXPECT_EQ(ServerAuthState().OnUnauthorized(AuthScheme::kBasic), ChallengeReply::kNotHandled);
}

TEST(ProxyAuthState, ATrustedConnectionTakesBodiesButStillAnswersOnlyOnce) {
  ProxyAuthState p;
  EXPECT_TRUE(p.withholdsBody());
  EXPECT_EQ(p.OnProxyAuthRequired(AuthScheme::kNtlm), ChallengeReply::kAnswer);
  p.OnPassed();
  EXPECT_EQ(p.step(), P::kTrustedAnswered);
  EXPECT_FALSE(p.withholdsBody());
  // The same target challenged again after its answer: the action ends, it does not loop.
  EXPECT_EQ(p.OnProxyAuthRequired(AuthScheme::kNtlm), ChallengeReply::kGiveUp);
  EXPECT_FALSE(p.withholdsBody()) << "the connection is still trusted";

  // A new target on the trusted connection: one answer again.
  p.OnNewTarget();
  EXPECT_EQ(p.step(), P::kTrusted);
  EXPECT_EQ(p.OnProxyAuthRequired(AuthScheme::kNtlm), ChallengeReply::kAnswer);
  EXPECT_EQ(p.OnProxyAuthRequired(AuthScheme::kNtlm), ChallengeReply::kGiveUp);

  // The trust ends with the connection.
  p.OnConnectionClosed();
  EXPECT_TRUE(p.withholdsBody());
  EXPECT_EQ(p.OnProxyAuthRequired(AuthScheme::kNtlm), ChallengeReply::kAnswer);

  // A Basic proxy has no second leg.
  EXPECT_EQ(ProxyAuthState().OnProxyAuthRequired(AuthScheme::kBasic), ChallengeReply::kNotHandled);
}

}  // namespace
}  // namespace crv::http
