// nginx serving documents on a plain and a TLS loopback port (NginxSite):
// static files, a request echo, gzip on the fly and precompressed, redirects
// (one hop, a loop, 303), Basic authentication, WebDAV PUT/DELETE, a
// Set-Cookie route. Idle kept-alive connections are closed after one second.
#pragma once

#include <string>

#include "support/http/nginx_site.h"

namespace crv::test {

class NginxPeer {
 public:
  static constexpr const char* kBasicUser = "tester";
  static constexpr const char* kBasicPassword = "s3cret-pass";

  // False with failure() set when nginx could not be started.
  bool Start(const std::string& nginx, const std::string& certFile, const std::string& keyFile);
  int httpPort() const { return site_.ports().http; }
  int httpsPort() const { return site_.ports().https; }
  std::string HttpUrl(const std::string& path) const { return site_.ports().HttpUrl(path); }
  std::string HttpsUrl(const std::string& path) const { return site_.ports().HttpsUrl(path); }
  // Writes a file below the document root (directories must exist).
  std::string WriteDoc(const std::string& name, const std::string& content) const {
    return site_.WriteDoc(name, content);
  }
  std::string DocPath(const std::string& name) const { return site_.DocPath(name); }
  std::string AccessLog() const { return ReadFile(site_.dir().File("access.log")); }
  const std::string& failure() const { return failure_.empty() ? site_.failure() : failure_; }

 private:
  NginxSite site_;
  std::string failure_;
};

}  // namespace crv::test
