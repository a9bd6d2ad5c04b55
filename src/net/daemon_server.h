// IPDaemonServer: the TCP server with TLS on its connections.
//
// It holds the server certificate (the same selection properties a client
// uses for its own certificate) and the server credentials made from it, and
// runs each connection's handshake in the server role: at once for every new
// connection (the default), or when the host calls StartSSL on a plain one.
// With SSLAuthenticateClients it asks clients for a certificate, checks the
// chain and lets the host decide in SSLClientAuthentication; the decision
// starts false when the check failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/codes.h"
#include "net/cert/cert_selection.h"
#include "net/daemon_core.h"
#include "platform/tls/tls_context.h"

namespace crv::net {

inline constexpr Rc kErrDaemonNoCertificate = 281;  // "A valid certificate is required before the server can be activated."
inline constexpr Rc kErrSslAlreadyStarted = 284;    // "SSL already started on this connection."

class IPDaemonServer : public DaemonCore {
 public:
  explicit IPDaemonServer(DaemonSink& sink);
  ~IPDaemonServer() override;

  // SSLStartMode: 2 (explicit) and 3 (none) let new connections start plain.
  Rc SetSSLStartMode(int32_t mode);
  int32_t sslStartMode() const { return sslStartMode_; }
  bool sslForNewConnections() const { return sslForNewConnections_; }
  void SetSSLAuthenticateClients(bool on) { sslAuthenticateClients_ = on; }
  bool sslAuthenticateClients() const { return sslAuthenticateClients_; }
  CertSelection& certificate() { return cert_; }
  const CertSelection& certificate() const { return cert_; }

  // Starts the TLS handshake on a plain connection; it begins with the
  // client's first bytes. 126 for a bad id, 284 when TLS is on already.
  Rc StartSSL(int32_t id);

  Rc PrepareListening() override;
  void ConnectionEstablished(DaemonConnection& connection) override;
  void HandshakeComplete(DaemonConnection& connection, bool renegotiation) override;

 private:
  Rc AcquireServerCredentials();
  // A TLS step failed before the connection could go on: report and close.
  void Abort(DaemonConnection& connection, Rc code, std::string_view text);

  CertSelection cert_;
  std::shared_ptr<platform::tls::Credentials> credentials_;
  int32_t sslStartMode_ = 0;
  bool sslForNewConnections_ = true;
  bool sslAuthenticateClients_ = false;
};

}  // namespace crv::net
