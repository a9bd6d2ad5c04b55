/*
 * Starts the nginx origin for the proxy tests. It prepares the document tree with a dav directory
 * and hello.txt, then builds extra location blocks and http-level directives and hands them, with
 * the certificate and key, to Run, whose result Start returns.
 */
#include "origin_peer.h"

#include <sys/stat.h>

namespace crv::test {

bool OriginPeer::Start(const std::string& nginx, const std::string& certFile, const std::string& keyFile) {
  const std::string d = dir().path();
  ::mkdir((d + "/www/dav").c_str(), 0755);
  WriteDoc("hello.txt", "hello through the proxy\n");
  // /headers answers with the peer address, request line and header values it received. /dav/
  // takes PUT and DELETE with no body size limit (0). The redirect target comes from HttpsUrl, so
  // it names the TLS server.
  const std::string routes =
      "location = /headers { default_type text/plain; return 200 "
      "\"remote=$remote_addr\\nrequest=$request\\nhost=$http_host\\nvia=$http_via\\n"
      "authorization=$http_authorization\\nproxy-authorization=$http_proxy_authorization\\ncookie=$http_cookie\\n\"; }\n"
      "location = /cookie { add_header Set-Cookie \"seen=1; Path=/\"; default_type text/plain; return 200 \"set\\n\"; }\n"
      "location /dav/ { dav_methods PUT DELETE; client_max_body_size 0; }\n"
      "location = /to-https { return 302 " + HttpsUrl("/headers?moved") + "; }\n";
  // The log sits in the site directory, where AccessLog reads it, and each header value is quoted
  // in the seen format.
  const std::string http =
      "  log_format seen '$remote_addr \"$request\" pa=\"$http_proxy_authorization\" "
      "a=\"$http_authorization\" via=\"$http_via\"';\n"
      "  access_log " + d + "/access.log seen;\n"
      // Long enough that a kept-alive connection outlives a test's two requests.
      "  keepalive_timeout 30s;\n";
  return Run(nginx, certFile, keyFile, routes, http);
}

}  // namespace crv::test
