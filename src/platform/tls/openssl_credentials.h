// Credentials over an SSL_CTX: our certificate and key, the enabled protocol
// versions and suites, the client-certificate request of a server, and a
// client's sessions by target name for resumption. A client's SSL_CTX is
// shared with every other client credentials of the same configuration
// (client_ctx_cache.h); its sessions are its own.
#pragma once

#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/tls/ssl_ctx_factory.h"
#include "platform/tls/tls_context.h"

namespace crv::platform::tls {

struct SslSessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SslSessionFree>;

class OpenSslCredentials final : public Credentials {
 public:
  // Takes the SSL_CTX for `options`; on failure returns the status and sets `detail`.
  static SecStatus Create(const CredentialOptions& options, std::shared_ptr<Credentials>& out, std::string& detail);

  CredentialUse use() const override { return use_; }
  bool client() const { return use_ == CredentialUse::kOutbound; }
  SSL_CTX* ctx() const { return ctx_.get(); }

  // The session last remembered for `target` (a new reference), or nullptr.
  SessionPtr Session(const std::string& target);
  // Remembers a session for `target`, taking the reference.
  void Remember(const std::string& target, SSL_SESSION* session);

  // Where a client connection's new sessions go: its own credentials (not
  // the shared SSL_CTX) under its target name. The connection keeps it in
  // the SSL ex-data slot SessionSlot() and hands its SSL to WatchSessions.
  struct SessionHome {
    OpenSslCredentials* credentials = nullptr;
    std::string target;
  };
  static void WatchSessions(SSL* ssl, SessionHome* home);

 private:
  explicit OpenSslCredentials(CredentialUse use) : use_(use) {}
  static int SessionSlot();
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);

  CredentialUse use_;
  SslCtxPtr ctx_;
  std::mutex sessionsLock_;
  std::map<std::string, SessionPtr, std::less<>> sessions_;
};

}  // namespace crv::platform::tls
