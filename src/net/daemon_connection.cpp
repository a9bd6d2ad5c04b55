#include "net/daemon_connection.h"

#include "net/daemon_core.h"

namespace crv::net {
namespace {

constexpr const char* kTextLingerBlocked = "Operation would block. (To force disconnection, set Linger false).";

}  // namespace

DaemonConnection::DaemonConnection(DaemonCore& daemon, int32_t id, uint32_t uid)
    : SslClient(SilentConnectionSink(), SslRole::kServer), daemon_(daemon), id_(id), uid_(uid) {
  tls().SetConnectionId(id);
}

DaemonConnection::~DaemonConnection() = default;

intptr_t DaemonConnection::OnWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  Enter();
  intptr_t result = SslClient::OnWindowMessage(msg, wParam, lParam);
  Leave();
  // The connection ended inside this handler: nobody holds it any more.
  if (busy_ == 0 && released_) daemon_.FreeSlot(*this);
  return result;
}

Rc DaemonConnection::BeginServerHandshake(const std::shared_ptr<platform::tls::Credentials>& credentials) {
  ClearError();
  SetSSLEnabled(true);
  return tls().StartServerHandshake(credentials);
}

Rc DaemonConnection::Disconnect() {
  ClearError();
  if (sslEnabled() && sslState() == SslState::kEstablished) {
    if (!tls().sendQueueEmpty() && linger()) {
      tls().Flush();
      if (!tls().sendQueueEmpty()) return error().Fail(platform::sock::kWsaEWouldBlock, kTextLingerBlocked);
    }
    // Our close-notify; what the client still sends is read as TLS until the close.
    tls().Shutdown();
  } else if (sslEnabled() && tls().hasContext()) {
    // A handshake under way stops here, even when the close waits for a running handler.
    tls().DropContext();
  }
  return Close(0);
}

void DaemonConnection::OnRemoteClosed(Rc code) {
  bool duringHandshake = false;
  if (sslEnabled()) {
    duringHandshake = sslState() == SslState::kConnecting;
    tls().DeliverRemainder();
  }
  daemon_.ConnectionClosed(*this, code, duringHandshake);
}

void DaemonConnection::SslAbort(Rc code) {
  // The close reports the failure; during a handshake as a handshake error.
  Close(code << 16);
}

void DaemonConnection::SslHandshakeComplete(bool renegotiation) {
  // The session tickets a TLS 1.3 server sends after the handshake stay
  // unacknowledged until the client has something to say: with Nagle's
  // algorithm the first answer would wait for the client's delayed
  // acknowledgement (about 40 ms). A TLS connection sends no-delay.
  if (!renegotiation) SetTcpNoDelay(true);
  daemon_.HandshakeComplete(*this, renegotiation);
}

void DaemonConnection::FireConnected(Rc statusCode, std::string_view description) {
  daemon_.sink().FireConnected(id_, statusCode, description);
}

void DaemonConnection::FireDisconnected(Rc statusCode, std::string_view description) {
  daemon_.sink().FireDisconnected(id_, statusCode, description);
}

void DaemonConnection::FireError(Rc errorCode, std::string_view description) {
  daemon_.sink().FireError(errorCode, description);
}

void DaemonConnection::FireReadyToSend() { daemon_.sink().FireReadyToSend(id_); }

void DaemonConnection::FireDataIn(char* text, size_t length, bool eol) {
  if (closing_) return;
  daemon_.sink().FireDataIn(id_, text, length, eol);
}

void DaemonConnection::FireSSLStatus(std::string_view message) { daemon_.sink().FireSSLStatus(id_, message); }

}  // namespace crv::net
