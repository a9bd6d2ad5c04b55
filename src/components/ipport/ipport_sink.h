// The events of the TCP client component, as its protocol object raises them:
// the connection's events (net::ConnectionSink) and the received data. The
// component implements them by packing the parameters for the host's
// callback; the protocol object never calls the host itself.
#pragma once

#include <cstddef>

#include "net/connection_sink.h"

namespace crv::components {

class IPPortSink : public net::ConnectionSink {
 public:
  // Received bytes: bytes[count] is writable storage for the call.
  virtual void FireDataIn(char* bytes, size_t count, bool eol) = 0;
};

}  // namespace crv::components
