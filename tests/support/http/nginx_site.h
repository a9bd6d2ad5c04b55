// nginx on two free loopback ports, one plain and one TLS, serving the same
// routes, with its configuration, document root ("www"), temporary files and
// logs in a temporary directory. nginx runs in the foreground as a child of
// the test and stops with the object.
#pragma once

#include <string>

#include "support/http/server_ports.h"
#include "support/peer_process.h"

namespace crv::test {

class NginxSite {
 public:
  // Makes the directory with "www" and "tmp" and picks the ports, so that
  // routes can name both before the start.
  NginxSite();

  // `routes` go into both servers after "root <www>;"; `httpDirectives` go
  // into the http block before them (log formats, access_log, keep-alive).
  // False with failure() set when nginx did not start or does not listen.
  bool Start(const std::string& nginx, const std::string& certFile, const std::string& keyFile,
             const std::string& routes, const std::string& httpDirectives);

  const TempDir& dir() const { return dir_; }
  const ServerPorts& ports() const { return ports_; }
  // Writes a file below the document root (its directories must exist).
  std::string WriteDoc(const std::string& name, const std::string& content) const {
    return dir_.Write("www/" + name, content);
  }
  std::string DocPath(const std::string& name) const { return dir_.File("www/" + name); }
  const std::string& failure() const { return failure_; }

 private:
  TempDir dir_;
  ServerPorts ports_;
  PeerProcess process_;
  std::string failure_;
};

}  // namespace crv::test
