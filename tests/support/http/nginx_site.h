// nginx on two free loopback ports, one plain and one TLS, serving the same
// routes, with its configuration, document root ("www"), temporary files and
// logs in a temporary directory. nginx runs in the foreground as a child of
// the test and stops with the object. A site class derives from it and
// starts it with its own routes.
#pragma once

#include <string>
#include <utility>

#include "support/http/server_ports.h"
#include "support/peer_process.h"

namespace crv::test {

class NginxSite {
 public:
  int httpPort() const { return ports_.http; }
  int httpsPort() const { return ports_.https; }
  // "http://localhost:PORT/path" and the https form.
  std::string HttpUrl(const std::string& path) const { return ports_.HttpUrl(path); }
  std::string HttpsUrl(const std::string& path) const { return ports_.HttpsUrl(path); }
  // Writes a file below the document root (its directories must exist).
  std::string WriteDoc(const std::string& name, const std::string& content) const {
    return dir_.Write("www/" + name, content);
  }
  std::string DocPath(const std::string& name) const { return dir_.File("www/" + name); }
  const TempDir& dir() const { return dir_; }
  // Why the start failed.
  const std::string& failure() const { return failure_; }

 protected:
  // Makes the directory with "www" and "tmp" and picks the ports, so that a
  // site's routes can name both before the start.
  NginxSite();
  ~NginxSite() = default;
  NginxSite(const NginxSite&) = delete;
  NginxSite& operator=(const NginxSite&) = delete;

  // `routes` go into both servers after "root <www>;"; `httpDirectives` go
  // into the http block before them (log formats, access_log, keep-alive).
  // False with failure() set when nginx did not start or does not listen.
  bool Run(const std::string& nginx, const std::string& certFile, const std::string& keyFile,
           const std::string& routes, const std::string& httpDirectives);
  // A site's own preparation failed: false with failure() set.
  bool Fail(std::string why) {
    failure_ = std::move(why);
    return false;
  }

 private:
  TempDir dir_;
  ServerPorts ports_;
  PeerProcess process_;
  std::string failure_;
};

}  // namespace crv::test
