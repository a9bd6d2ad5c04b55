// The real peers of the component's tests, each started by the test on a
// free loopback port and stopped with it:
//   EchoServer      socat, sends back whatever arrives (plain TCP)
//   ReverseServer   openssl s_server -rev: implicit TLS, each line comes back reversed
//   StartTlsServer  python3: sends an optional greeting, reads one plain line,
//                   answers "220 go ahead", then TLS on the same connection; each
//                   line comes back as "secure:" + line. Its options make it
//                   misbehave: plain bytes right after the go-ahead, or no TLS at all.
#pragma once

#include <string>

#include "support/peer_process.h"

namespace crv::test {

// A self-signed certificate for localhost and 127.0.0.1 in `dir`.
struct TestCertificate {
  std::string certPath;
  std::string keyPath;
  bool Make(const TempDir& dir, std::string& failure);
};

class EchoServer {
 public:
  bool Start(std::string& failure);
  int port() const { return port_; }

 private:
  TempDir dir_;
  PeerProcess process_;
  int port_ = 0;
};

class ReverseServer {
 public:
  bool Start(std::string& failure);
  int port() const { return port_; }

 private:
  TempDir dir_;
  TestCertificate cert_;
  PeerProcess process_;
  int port_ = 0;
};

class StartTlsServer {
 public:
  struct Options {
    std::string greeting;          // sent on connect when not empty ("220 ready")
    std::string afterGoAhead;      // plain bytes sent in the same write as the go-ahead
    bool speaksTls = true;         // false: after the go-ahead it answers in plain text
  };
  bool Start(std::string& failure) { return Start(failure, Options{}); }
  bool Start(std::string& failure, const Options& options);
  int port() const { return port_; }

 private:
  TempDir dir_;
  TestCertificate cert_;
  PeerProcess process_;
  int port_ = 0;
};

}  // namespace crv::test
