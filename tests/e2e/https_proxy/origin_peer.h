// nginx as the origin server behind the proxies, on two free loopback ports
// (plain and TLS). Every answer and the access log show what reached the
// origin: the address the connection came from (the proxies connect from
// kProxyAddress), the request line, and the Via, Authorization,
// Proxy-Authorization and Cookie headers, so a test can tell that a request
// went through a proxy and that proxy credentials stayed with the proxy.
// /to-https redirects to the TLS server's /headers?moved; /cookie sets the
// cookie "seen=1" for every path.
#pragma once

#include <string>

#include "support/http/nginx_site.h"

namespace crv::test {

class OriginPeer : public NginxSite {
 public:
  // False with failure() set when nginx could not be started.
  bool Start(const std::string& nginx, const std::string& certFile, const std::string& keyFile);
  // The file a PUT below /dav/ wrote.
  std::string DavFile(const std::string& name) const { return ReadFile(DocPath("dav/" + name)); }
  // One line per request: remote address, request line, then the
  // proxy-authorization, authorization and via header values in quotes.
  std::string AccessLog() const { return ReadFile(dir().File("access.log")); }
};

}  // namespace crv::test
