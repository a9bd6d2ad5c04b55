// An echo server for connection tests: socat on a free loopback port that
// sends back whatever a client sends (one child process per client), started
// by the test and stopped with it.
//
//     CRV_REQUIRE_PROGRAM(socat, "socat");
//     crv::test::EchoPeer echo;
//     ASSERT_TRUE(echo.Start()) << echo.failure();
//     client.Connect("127.0.0.1", echo.port());
#pragma once

#include <string>

#include "support/peer_process.h"

namespace crv::test {

// Whether this machine has an IPv6 loopback address to listen on.
bool Ipv6LoopbackAvailable();

// Polls until something accepts TCP connections on [::1]:port.
bool WaitForPort6(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

class EchoPeer {
 public:
  EchoPeer() = default;
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  // Listens on 127.0.0.1 (or [::1] with `ipv6`). False when socat is not
  // installed or the port did not open; failure() says which.
  bool Start(bool ipv6 = false);
  void Stop() { process_.Stop(); }
  int port() const { return port_; }
  const std::string& failure() const { return failure_; }
  // socat's own log (its -d -d messages), for failure messages.
  std::string Log() const { return ReadFile(process_.log()); }

 private:
  TempDir dir_;
  PeerProcess process_;
  int port_ = 0;
  std::string failure_;
};

}  // namespace crv::test
