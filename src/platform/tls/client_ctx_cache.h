// Client SSL_CTXs shared by every set of credentials with the same
// configuration. Making an SSL_CTX (suite lists, versions, certificate and
// key checks) costs far more than a handshake's own client work, and a client
// makes new credentials for nearly every connection; the SSL_CTX of a client
// holds nothing of a single connection or session (sessions stay with their
// credentials), so one per configuration serves them all, from any thread.
//
// A configuration without a private key stays cached after its last user
// (the most recently used few are kept). One with a key is shared only while
// some credentials still use it: the key leaves memory with its last user.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/tls/ssl_ctx_factory.h"

namespace crv::platform::tls {

class ClientCtxCache {
 public:
  // How many configurations without a key are kept when nobody uses them.
  static constexpr std::size_t kKeptUnused = 16;

  static ClientCtxCache& Instance();

  // The SSL_CTX for client `options`: a shared one, or a new one that is
  // shared from now on. Failures as MakeSslCtx. Every caller passes the same
  // `onNewSession`: it is part of the SSL_CTX, not of the configuration.
  SecStatus Get(const CredentialOptions& options, NewSessionHook onNewSession, SslCtxPtr& out, std::string& detail);

 private:
  struct Entry {
    SslCtxPtr kept;             // held by the cache itself (no private key)
    std::weak_ptr<SSL_CTX> shared;
    std::uint64_t lastUse = 0;
  };

  // Everything that goes into the SSL_CTX (the private key as its digest);
  // empty when the digest cannot be made.
  static std::string KeyOf(const CredentialOptions& options);
  void Prune();

  std::mutex lock_;
  std::map<std::string, Entry> entries_;
  std::uint64_t clock_ = 0;
};

}  // namespace crv::platform::tls
