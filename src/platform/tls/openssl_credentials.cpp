/*
 * Builds OpenSSL credentials and keeps one resumable client session per target. A client's SSL_CTX
 * comes from the shared client cache and carries OnNewSession as its hook; a server builds its
 * own. WatchSessions attaches a connection's SessionHome in an ex-data slot, the hook reads it
 * back and hands each new session to Remember, and Session returns it later for resumption, all
 * under sessionsLock_.
 */
#include "platform/tls/openssl_credentials.h"

#include <openssl/err.h>

#include <new>

#include "platform/tls/client_ctx_cache.h"

namespace crv::platform::tls {

// The index is requested once, on the first call, and every later call reuses it.
int OpenSslCredentials::SessionSlot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

SecStatus OpenSslCredentials::Create(const CredentialOptions& options, std::shared_ptr<Credentials>& out,
                                     std::string& detail) {
  out.reset();
  detail.clear();
  try {
    std::shared_ptr<OpenSslCredentials> creds(new OpenSslCredentials(options.use));
    // A server's SSL_CTX holds its session cache and ticket keys: each
    // server credentials has its own.
    const SecStatus status = creds->client()
                                 ? ClientCtxCache::Instance().Get(options, &OnNewSession, creds->ctx_, detail)
                                 : MakeSslCtx(options, nullptr, creds->ctx_, detail);
    if (IsFailure(status)) return status;
    out = std::move(creds);
    return kSecOk;
  } catch (const std::bad_alloc&) {
    ERR_clear_error();
    return kSecInsufficientMemory;
  }
}

void OpenSslCredentials::WatchSessions(SSL* ssl, SessionHome* home) { SSL_set_ex_data(ssl, SessionSlot(), home); }

int OpenSslCredentials::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  const auto* home = static_cast<const SessionHome*>(SSL_get_ex_data(ssl, SessionSlot()));
  // Returning 0 leaves the session's reference with OpenSSL, so nothing is kept for connections
  // without a home or a target.
  if (home == nullptr || home->credentials == nullptr || home->target.empty()) return 0;
  home->credentials->Remember(home->target, session);
  return 1;  // we keep the reference
}

SessionPtr OpenSslCredentials::Session(const std::string& target) {
  std::lock_guard lock(sessionsLock_);
  auto it = sessions_.find(target);
  if (it == sessions_.end()) return nullptr;
  // A session that can no longer be resumed is dropped here, and the caller makes a full
  // handshake.
  if (!SSL_SESSION_is_resumable(it->second.get())) {
    sessions_.erase(it);
    return nullptr;
  }
  // The extra reference belongs to the returned pointer, so the stored entry keeps its own.
  SSL_SESSION_up_ref(it->second.get());
  return SessionPtr(it->second.get());
}

void OpenSslCredentials::Remember(const std::string& target, SSL_SESSION* session) {
  std::lock_guard lock(sessionsLock_);
  // One session per target: a newer one replaces the older.
  sessions_[target] = SessionPtr(session);
}

}  // namespace crv::platform::tls
