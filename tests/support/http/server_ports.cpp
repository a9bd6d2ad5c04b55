/*
 * Picks two different free loopback ports for a test server's plain and TLS listeners, and builds
 * localhost URLs on them by appending the path after the port.
 */
#include "support/http/server_ports.h"

#include "support/peer_process.h"

namespace crv::test {

ServerPorts ServerPorts::Free() {
  ServerPorts ports;
  ports.http = FreeLoopbackPort();
  // Drawn again below until it differs from http, since two picks in a row can return the same
  // port.
  ports.https = FreeLoopbackPort();
  while (ports.https == ports.http) ports.https = FreeLoopbackPort();
  return ports;
}

std::string ServerPorts::HttpUrl(const std::string& path) const {
  return "http://localhost:" + std::to_string(http) + path;
}

std::string ServerPorts::HttpsUrl(const std::string& path) const {
  return "https://localhost:" + std::to_string(https) + path;
}

}  // namespace crv::test
