// Makes the SSL_CTX for one credential configuration: the enabled protocol
// versions and suites, our certificate, key and chain, and how the peer's
// certificate is asked for. Nothing about single connections or their
// sessions is put on it, so a client's SSL_CTX can serve every connection
// with the same configuration (client_ctx_cache.h).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "platform/tls/tls_context.h"

namespace crv::platform::tls {

using SslCtxPtr = std::shared_ptr<SSL_CTX>;

// Called with each new session of a client connection (OpenSSL's new-session
// callback: return 1 to keep the reference).
using NewSessionHook = int (*)(SSL* ssl, SSL_SESSION* session);

// Builds the SSL_CTX for `options` (`onNewSession` is used by clients only);
// on failure returns the status (as AcquireCredentials documents them) and
// sets `detail`.
SecStatus MakeSslCtx(const CredentialOptions& options, NewSessionHook onNewSession, SslCtxPtr& out,
                     std::string& detail);

}  // namespace crv::platform::tls
