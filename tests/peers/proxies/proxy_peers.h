// Real proxies for the tunnel tests, each started by the test on a free
// loopback port with its configuration in a fresh directory:
//   tinyproxy  HTTP CONNECT, open or with Basic credentials
//   squid      HTTP CONNECT on an open and a Basic port, or NTLM (ntlm_fake_auth),
//              or open on a TLS port
//   danted     SOCKS4 and SOCKS5 without authentication
//   microsocks SOCKS5 with user name and password
// Every proxy opens its outgoing connections from kProxyAddress, so the
// server behind it (a GreeterPeer) can tell that a connection came through the
// proxy and not straight from the client on 127.0.0.1. kBlockedAddress is a
// destination every proxy refuses by rule.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/peer_process.h"

namespace crv::test {

inline constexpr const char* kProxyAddress = "127.0.0.2";
inline constexpr const char* kBlockedAddress = "127.0.0.3";

// The users the proxies accept.
inline constexpr const char* kHttpUser = "alice";
inline constexpr const char* kHttpPassword = "secret1";
inline constexpr const char* kSocksUser = "bob";
inline constexpr const char* kSocksPassword = "s0cks";

// One or more processes of one proxy program and the ports they listen on.
class ProxyPeer {
 public:
  virtual ~ProxyPeer() = default;
  const std::string& failure() const { return failure_; }
  // The logs of the processes, for failure messages.
  std::string Logs() const;
  // A file the proxy wrote in its directory, by its name there
  // ("squid-main/access.log", "tinyproxy/tinyproxy.log").
  std::string ReadLog(const std::string& name) const { return ReadFile(dir_.File(name)); }

 protected:
  // Starts a process and waits for its port; false with failure() set.
  bool Launch(const std::vector<std::string>& argv, int port, const std::string& logName);
  TempDir dir_;
  std::vector<std::string> logs_;  // every file worth showing when a test fails
  std::string failure_;

 private:
  std::vector<std::unique_ptr<PeerProcess>> processes_;
};

// socat on 127.0.0.1 that first sends "peer <client address>\n" and then
// echoes whatever it receives.
class GreeterPeer : public ProxyPeer {
 public:
  bool Start();
  int port() const { return port_; }

 private:
  int port_ = 0;
};

class Tinyproxy : public ProxyPeer {
 public:
  // With Basic credentials kHttpUser / kHttpPassword required, or open.
  bool Start(bool basicAuth);
  int port() const { return port_; }

 private:
  int port_ = 0;
};

class Squid : public ProxyPeer {
 public:
  // Two ports: open, and Basic (kHttpUser / kHttpPassword).
  bool StartOpenAndBasic();
  // One port with NTLM only, through squid's ntlm_fake_auth test helper
  // (it runs the exchange but accepts any credentials).
  bool StartNtlm();
  // Two open ports: one that clients reach over TLS with the proxy's
  // certificate `certFile` and key `keyFile`, and a plain one. Towards https
  // origins the proxy trusts the roots in `caFile`.
  bool StartTls(const std::string& certFile, const std::string& keyFile, const std::string& caFile);
  int openPort() const { return openPort_; }
  int basicPort() const { return basicPort_; }
  int ntlmPort() const { return ntlmPort_; }
  int tlsPort() const { return tlsPort_; }
  int tlsPlainPort() const { return tlsPlainPort_; }

 private:
  bool Run(const std::string& name, const std::string& ports, const std::string& auth, int waitPort);
  int openPort_ = 0;
  int basicPort_ = 0;
  int ntlmPort_ = 0;
  int tlsPort_ = 0;
  int tlsPlainPort_ = 0;
};

// danted: SOCKS4 and SOCKS5, no authentication, connects only to 127.0.0.1.
class Dante : public ProxyPeer {
 public:
  bool Start();
  int port() const { return port_; }

 private:
  int port_ = 0;
};

// microsocks: SOCKS5 with kSocksUser / kSocksPassword, run as nobody.
class Microsocks : public ProxyPeer {
 public:
  bool Start();
  int port() const { return port_; }

 private:
  int port_ = 0;
};

}  // namespace crv::test
