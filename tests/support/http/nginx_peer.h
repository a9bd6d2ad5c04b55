// nginx serving documents on a plain and a TLS loopback port (NginxSite):
// static files, a request echo, gzip on the fly and precompressed, redirects
// (one hop, a loop, 303), Basic authentication, WebDAV PUT/DELETE, a
// Set-Cookie route. Idle kept-alive connections are closed after one second.
#pragma once

#include <string>
#include <string_view>

#include "support/http/nginx_site.h"

namespace crv::test {

class NginxPeer : public NginxSite {
 public:
  static constexpr const char* kBasicUser = "tester";
  static constexpr const char* kBasicPassword = "s3cret-pass";

  // False with failure() set when nginx could not be started.
  bool Start(const std::string& nginx, const std::string& certFile, const std::string& keyFile);
  std::string AccessLog() const { return ReadFile(dir().File("access.log")); }
  // nginx writes a request's log line after it has answered, so a client can
  // finish before the line is there: wait (up to five seconds) until the log
  // holds `needle`, and return it as it is then.
  std::string AccessLogHolding(std::string_view needle) const;
};

}  // namespace crv::test
