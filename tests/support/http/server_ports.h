// A test server's two loopback listeners, plain and TLS, and URLs on them
// (always by the name "localhost", the only name tests resolve).
#pragma once

#include <string>

namespace crv::test {

struct ServerPorts {
  int http = 0;
  int https = 0;

  // Two distinct ports free on 127.0.0.1 right now.
  static ServerPorts Free();
  std::string HttpUrl(const std::string& path) const;
  std::string HttpsUrl(const std::string& path) const;
};

}  // namespace crv::test
