// The server side of the exchanges our client code makes: a GSSAPI acceptor
// in the test process (Kerberos and SPNEGO with the keytab of KRB5_KTNAME, or
// NTLM through the gss-ntlmssp mechanism), independent of the code under test.
#pragma once

#include <gssapi/gssapi.h>

#include <string>

#include "net/auth/sspi_auth.h"

namespace crv::test {

class Acceptor {
 public:
  enum class Mech { kDefault, kNtlm };
  explicit Acceptor(Mech mech = Mech::kDefault);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Accepts one token; `out` is the token to send back (may be empty).
  OM_uint32 Step(const std::string& in, std::string& out);
  bool Complete() const { return complete_; }
  // The authenticated client ("alice@TEST.CORVANE", "TESTDOM\alice").
  std::string ClientName() const;
  // Text of the last failure.
  const std::string& Error() const { return error_; }

  // Message protection with the established context.
  std::string Wrap(const std::string& message, bool encrypt);
  bool Unwrap(const std::string& wrapped, std::string& message, bool& encrypted);

 private:
  void Describe(OM_uint32 major, OM_uint32 minor);

  gss_cred_id_t cred_ = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t ctx_ = GSS_C_NO_CONTEXT;
  gss_name_t client_ = GSS_C_NO_NAME;
  bool complete_ = false;
  std::string error_;
};

// How an exchange between our SspiAuth and an acceptor ended.
struct ExchangeResult {
  int clientRc = 0;            // the first non-zero SspiAuth code, or 0
  std::string clientError;     // its text
  OM_uint32 acceptorMajor = 0;
  std::string acceptorError;
  int clientTokens = 0;        // tokens our side sent
  bool accepted = false;       // the acceptor completed
};

// Runs an exchange to its end: our first token, then one answer per token
// the acceptor sends back. `tamper` may change each of our tokens (raw
// bytes) before the acceptor sees it.
ExchangeResult RunExchange(net::SspiAuth& auth, Acceptor& acceptor, const std::string& target,
                           void (*tamper)(std::string&, int) = nullptr);

}  // namespace crv::test
