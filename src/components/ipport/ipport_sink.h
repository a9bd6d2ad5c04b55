// The events of the TCP client component, as its protocol object raises them.
// The component implements them by packing the parameters for the host's
// callback; the protocol object never calls the host itself.
#pragma once

#include <cstddef>
#include <string_view>

namespace crv::components {

class IPPortSink {
 public:
  virtual ~IPPortSink() = default;

  // The connection is up (0, "OK") or could not be made.
  virtual void FireConnected(int statusCode, std::string_view description) = 0;
  // A step of connecting, tunnelling or the TLS handshake.
  virtual void FireConnectionStatus(std::string_view connectionEvent, int statusCode, std::string_view description) = 0;
  // Received bytes: bytes[count] is writable storage for the call.
  virtual void FireDataIn(char* bytes, size_t count, bool eol) = 0;
  virtual void FireDisconnected(int statusCode, std::string_view description) = 0;
  virtual void FireError(int errorCode, std::string_view description) = 0;
  virtual void FireReadyToSend() = 0;
  // `accept` carries the library's verdict in and the host's decision out.
  virtual void FireSSLServerAuthentication(std::string_view certEncoded, std::string_view certSubject,
                                           std::string_view certIssuer, std::string_view status, bool& accept) = 0;
  virtual void FireSSLStatus(std::string_view message) = 0;
};

}  // namespace crv::components
