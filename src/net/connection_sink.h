// ConnectionSink: where a client connection's events go.
//
// Every client connection (SslClient and the protocol classes on it) reports
// the life of its connection through these seven operations; the component
// implements them by raising its host events (components/connection_events.h
// does that from the component's event table). What a protocol adds (received
// data, its own events) it declares in its own sink, derived from this one:
//
//     class IPPortSink : public net::ConnectionSink {
//      public:
//       virtual void FireDataIn(char* bytes, size_t count, bool eol) = 0;
//     };
//
// The operations are called on the connection's thread, in the order the
// connection lives through (see ssl_client.h for one whole TLS connection).
// A sink may close or destroy the connection from inside any of them; the
// connection checks its state after each one.
//
// `description` is "OK" for code 0, else the error text (the Winsock text
// when none is set).
#pragma once

#include <string_view>

#include "core/codes.h"

namespace crv::net {

class ConnectionSink {
 public:
  virtual ~ConnectionSink() = default;

  // Connected: the connection (with SSL: the TLS session) is up (0) or could
  // not be made (the code).
  virtual void FireConnected(Rc statusCode, std::string_view description) = 0;
  // ConnectionStatus: a step of the connection ("Remote host connection
  // complete.", "SSL handshake complete.", ...) with its code.
  virtual void FireConnectionStatus(std::string_view connectionEvent, Rc statusCode, std::string_view description) = 0;
  // Disconnected: an established connection ended (0, or the failure's code).
  virtual void FireDisconnected(Rc statusCode, std::string_view description) = 0;
  // Error: a failure the component reports while it goes on (or before
  // Connected / Disconnected tell the end).
  virtual void FireError(Rc errorCode, std::string_view description) = 0;
  // ReadyToSend: the connection can take data (after Connected, and after
  // a send answered 10035 once there is room again).
  virtual void FireReadyToSend() = 0;
  // SSLServerAuthentication: the server's certificate (DER), its subject and
  // issuer as X.500 text, the check's status text ("OK" or "[0x...] ...")
  // and `accept`, true when the check passed. The host may change `accept`
  // either way; false ends the connection with 276.
  virtual void FireSSLServerAuthentication(std::string_view certEncoded, std::string_view certSubject,
                                           std::string_view certIssuer, std::string_view status, bool& accept) = 0;
  // SSLStatus: progress of the TLS layer ("Starting secure channel
  // handshake.", "Negotiated SSL parameters: ...", ...).
  virtual void FireSSLStatus(std::string_view message) = 0;
};

// A sink that drops every event (and leaves `accept` as the check left it),
// for a connection whose subclass handles the notifications it needs itself.
ConnectionSink& SilentConnectionSink();

}  // namespace crv::net
