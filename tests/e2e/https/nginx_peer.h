// nginx on two free loopback ports (plain and TLS) with its configuration,
// document root and logs in a temporary directory: static files, a
// request echo, gzip on the fly and precompressed, redirects (one hop, a
// loop, 303), Basic authentication, WebDAV PUT/DELETE, a Set-Cookie route.
// Idle kept-alive connections are closed after one second.
#pragma once

#include <string>

#include "support/peer_process.h"

namespace crv::test {

class NginxPeer {
 public:
  static constexpr const char* kBasicUser = "tester";
  static constexpr const char* kBasicPassword = "s3cret-pass";

  // False with failure() set when nginx could not be started.
  bool Start(const std::string& nginx, const std::string& certFile, const std::string& keyFile);
  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  std::string HttpUrl(const std::string& path) const;
  std::string HttpsUrl(const std::string& path) const;
  // Writes a file below the document root (directories must exist).
  std::string WriteDoc(const std::string& name, const std::string& content) const;
  std::string DocPath(const std::string& name) const { return dir_.File("www/" + name); }
  std::string AccessLog() const { return ReadFile(dir_.File("access.log")); }
  const std::string& failure() const { return failure_; }

 private:
  TempDir dir_;
  PeerProcess process_;
  int httpPort_ = 0;
  int httpsPort_ = 0;
  std::string failure_;
};

}  // namespace crv::test
