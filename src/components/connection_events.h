// ConnectionEvents: the connection's events (net::ConnectionSink) raised to
// the host, for every component whose protocol object is a client connection.
//
// The event numbers come from the component's own event table, by name, at
// compile time; an event the table does not have is not raised. A component
// derives from it with its protocol's sink and implements only what that sink
// adds:
//
//     class IPPortS : public frame::ComponentBase, public ConnectionEvents<IPPortSink> {
//       void FireDataIn(char* bytes, size_t count, bool eol) override;   // the rest is here
//     };
//     IPPortS::IPPortS() : ConnectionEvents(*this, ConnectionEventNumbers::Of(kEvents)), client_(*this) {}
//
// The parameters go to the host as the connection events are documented:
// Connected (code, description), ConnectionStatus (event text, code,
// description), Disconnected (code, description), Error (code, description),
// ReadyToSend (none), SSLServerAuthentication (certificate bytes, subject,
// issuer, status, accept in/out), SSLStatus (message).
#pragma once

#include <span>
#include <string_view>
#include <type_traits>

#include "frame/component_base.h"
#include "frame/component_table.h"
#include "net/connection_sink.h"

namespace crv::components {

// The numbers the component's event table gives the connection events (0: none).
struct ConnectionEventNumbers {
  int connected = 0;
  int connectionStatus = 0;
  int disconnected = 0;
  int error = 0;
  int readyToSend = 0;
  int sslServerAuthentication = 0;
  int sslStatus = 0;

  static consteval ConnectionEventNumbers Of(std::span<const frame::Event> events) {
    ConnectionEventNumbers n;
    n.connected = frame::FindEvent(events, "Connected");
    n.connectionStatus = frame::FindEvent(events, "ConnectionStatus");
    n.disconnected = frame::FindEvent(events, "Disconnected");
    n.error = frame::FindEvent(events, "Error");
    n.readyToSend = frame::FindEvent(events, "ReadyToSend");
    n.sslServerAuthentication = frame::FindEvent(events, "SSLServerAuthentication");
    n.sslStatus = frame::FindEvent(events, "SSLStatus");
    return n;
  }
};

template <class Sink>
class ConnectionEvents : public Sink {
  static_assert(std::is_base_of_v<net::ConnectionSink, Sink>, "the protocol's sink extends net::ConnectionSink");

 public:
  // `component` is the object deriving from this (it raises the events).
  ConnectionEvents(frame::ComponentBase& component, ConnectionEventNumbers numbers)
      : component_(component), numbers_(numbers) {}

  void FireConnected(Rc statusCode, std::string_view description) override {
    component_.Raise(numbers_.connected, statusCode, description);
  }
  void FireConnectionStatus(std::string_view connectionEvent, Rc statusCode, std::string_view description) override {
    component_.Raise(numbers_.connectionStatus, connectionEvent, statusCode, description);
  }
  void FireDisconnected(Rc statusCode, std::string_view description) override {
    component_.Raise(numbers_.disconnected, statusCode, description);
  }
  void FireError(Rc errorCode, std::string_view description) override {
    component_.Raise(numbers_.error, errorCode, description);
  }
  void FireReadyToSend() override { component_.Raise(numbers_.readyToSend); }
  void FireSSLServerAuthentication(std::string_view certEncoded, std::string_view certSubject,
                                   std::string_view certIssuer, std::string_view status, bool& accept) override {
    component_.Raise(numbers_.sslServerAuthentication, frame::Binary{certEncoded}, certSubject, certIssuer, status,
                     frame::InOut{accept});
  }
  void FireSSLStatus(std::string_view message) override { component_.Raise(numbers_.sslStatus, message); }

 private:
  frame::ComponentBase& component_;
  const ConnectionEventNumbers numbers_;
};

}  // namespace crv::components
