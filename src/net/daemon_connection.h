// DaemonConnection: one accepted connection of the server.
//
// It is a client connection object (framing, sending, TLS records through
// its SslChannel) that starts life connected on a socket the server
// accepted, and that reports to its server's DaemonSink with its id instead
// of raising events itself; the steps a client reports as ConnectionStatus
// have no event on the server. The server runs the TLS handshake in the
// server role and judges the client's certificate.
//
// Lifetime: the server owns the object. While one of the connection's
// notifications is being handled (or a host call works on it), `busy` is
// raised; a connection that ends meanwhile is only marked released and the
// server destroys it when the last user leaves, so a host may disconnect a
// connection, or the peer may close it, from inside any of its events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/codes.h"
#include "net/ssl_client.h"
#include "platform/sock.h"
#include "platform/tls/tls_context.h"

namespace crv::net {

class DaemonCore;

class DaemonConnection : public SslClient {
 public:
  DaemonConnection(DaemonCore& daemon, int32_t id, uint32_t uid);
  ~DaemonConnection() override;

  int32_t id() const { return id_; }
  uint32_t uid() const { return uid_; }
  // The socket as it was entered in the server's socket map.
  uint64_t mappedSocket() const { return mappedSocket_; }
  void SetMappedSocket(uint64_t socket) { mappedSocket_ = socket; }

  // --- lifetime ------------------------------------------------------------
  int busy() const { return busy_; }
  void Enter() { ++busy_; }
  void Leave() { --busy_; }
  // The connection ended; the server frees it once nobody uses it.
  bool released() const { return released_; }
  void MarkReleased() { released_ = true; }
  // The host asked to end the connection; the close may still wait for the
  // handler that delivers data. Nothing more is handed to the host meanwhile.
  bool closing() const { return closing_; }
  void MarkClosing() { closing_ = true; }

  // A socket notification the server routed here by its socket.
  intptr_t HandleSocketMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    return OnWindowMessage(msg, wParam, lParam);
  }

  // --- TLS on the server side ------------------------------------------------
  // Waits for the client's first handshake bytes with these credentials.
  Rc BeginServerHandshake(const std::shared_ptr<platform::tls::Credentials>& credentials);
  // The channel's view for the server (its decision on the client's
  // certificate, the end of the handshake).
  SslChannel& tls() { return channel(); }

  // The server's Disconnect: flushes and ends the TLS session, then closes.
  // 10035 when encrypted bytes cannot be flushed while Linger is on.
  Rc Disconnect();

 protected:
  intptr_t OnWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
  void OnRemoteClosed(Rc code) override;

  // The server's events, with the connection's id.
  void FireConnected(Rc statusCode, std::string_view description) override;
  void FireDisconnected(Rc statusCode, std::string_view description) override;
  void FireError(Rc errorCode, std::string_view description) override;
  void FireReadyToSend() override;
  void FireDataIn(char* text, size_t length, bool eol) override;
  void FireSSLStatus(std::string_view message) override;

 private:
  void SslAbort(Rc code) override;
  void SslHandshakeComplete(bool renegotiation) override;

  DaemonCore& daemon_;
  const int32_t id_;
  const uint32_t uid_;
  uint64_t mappedSocket_ = ~uint64_t{0};
  int busy_ = 0;
  bool released_ = false;
  bool closing_ = false;
};

}  // namespace crv::net
