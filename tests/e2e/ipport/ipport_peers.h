// The real peers of the component's tests, each started by the test on a
// free loopback port and stopped with it:
//   EchoServer      socat, sends back whatever arrives (plain TCP)
//   ReverseServer   openssl s_server -rev: implicit TLS, each line comes back reversed
//   StartTlsServer  python3: sends an optional greeting, reads one plain line,
//                   answers "220 go ahead", then TLS on the same connection; each
//                   line comes back as "secure:" + line. Its options make it
//                   misbehave: plain bytes right after the go-ahead, or no TLS at all.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/peer_process.h"

namespace crv::test {

// A self-signed certificate for localhost and 127.0.0.1 in `dir`.
struct TestCertificate {
  std::string certPath;
  std::string keyPath;
  bool Make(const TempDir& dir, std::string& failure);
};

// A server program of the test's on a free loopback port, stopped with it.
class LoopbackPeer {
 public:
  int port() const { return port_; }

 protected:
  // Starts the program `argvFor(port)` makes, which listens on that port, and
  // waits until the port opens. A port taken between choosing it and the
  // program's bind (another test's connection got it) makes the program exit
  // at once; then it starts again on another port.
  bool Launch(const std::function<std::vector<std::string>(int port)>& argvFor, std::string& failure);

  TempDir dir_;
  PeerProcess process_;
  int port_ = FreeLoopbackPort();
};

class EchoServer : public LoopbackPeer {
 public:
  bool Start(std::string& failure);
};

class ReverseServer : public LoopbackPeer {
 public:
  bool Start(std::string& failure);

 private:
  TestCertificate cert_;
};

class StartTlsServer : public LoopbackPeer {
 public:
  struct Options {
    std::string greeting;          // sent on connect when not empty ("220 ready")
    std::string afterGoAhead;      // plain bytes sent in the same write as the go-ahead
    bool speaksTls = true;         // false: after the go-ahead it answers in plain text
  };
  bool Start(std::string& failure) { return Start(failure, Options{}); }
  bool Start(std::string& failure, const Options& options);

 private:
  TestCertificate cert_;
};

}  // namespace crv::test
