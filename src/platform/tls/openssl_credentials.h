// Credentials over one SSL_CTX: our certificate and key, the enabled protocol
// versions and suites, the client-certificate request of a server, and a
// client's sessions by target name for resumption.
#pragma once

#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/tls/tls_context.h"

namespace crv::platform::tls {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslSessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SslSessionFree>;

class OpenSslCredentials final : public Credentials {
 public:
  // Builds the SSL_CTX; on failure returns the status and sets `detail`.
  static SecStatus Create(const CredentialOptions& options, std::shared_ptr<Credentials>& out, std::string& detail);

  CredentialUse use() const override { return use_; }
  bool client() const { return use_ == CredentialUse::kOutbound; }
  SSL_CTX* ctx() const { return ctx_.get(); }

  // The session last remembered for `target` (a new reference), or nullptr.
  SessionPtr Session(const std::string& target);
  // Remembers a session for `target`, taking the reference.
  void Remember(const std::string& target, SSL_SESSION* session);

  // The SSL ex-data slot where a client connection keeps a pointer to its
  // target name (a std::string), the key its sessions are remembered by.
  static int TargetSlot();

 private:
  explicit OpenSslCredentials(CredentialUse use) : use_(use) {}
  SecStatus Configure(const CredentialOptions& options, std::string& detail);
  SecStatus ApplyProtocols(std::uint32_t mask, std::string& detail);
  SecStatus ApplyStrength(std::uint32_t bits, std::string& detail);
  SecStatus ApplyCertificate(const CredentialOptions& options, std::string& detail);
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);

  CredentialUse use_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::mutex sessionsLock_;
  std::map<std::string, SessionPtr, std::less<>> sessions_;
};

}  // namespace crv::platform::tls
