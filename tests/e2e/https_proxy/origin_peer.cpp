#include "origin_peer.h"

#include <sys/stat.h>

namespace crv::test {

bool OriginPeer::Start(const std::string& nginx, const std::string& certFile, const std::string& keyFile) {
  const std::string d = dir_.path();
  for (const char* sub : {"www", "www/dav", "tmp"}) ::mkdir((d + "/" + sub).c_str(), 0755);
  dir_.Write("www/hello.txt", "hello through the proxy\n");
  httpPort_ = FreeLoopbackPort();
  httpsPort_ = FreeLoopbackPort();
  while (httpsPort_ == httpPort_) httpsPort_ = FreeLoopbackPort();

  const std::string routes =
      "root " + d + "/www;\n"
      "location = /headers { default_type text/plain; return 200 "
      "\"remote=$remote_addr\\nrequest=$request\\nhost=$http_host\\nvia=$http_via\\n"
      "authorization=$http_authorization\\nproxy-authorization=$http_proxy_authorization\\ncookie=$http_cookie\\n\"; }\n"
      "location = /cookie { add_header Set-Cookie \"seen=1; Path=/\"; default_type text/plain; return 200 \"set\\n\"; }\n"
      "location /dav/ { dav_methods PUT DELETE; client_max_body_size 0; }\n"
      "location = /to-https { return 302 https://localhost:" + std::to_string(httpsPort_) + "/headers?moved; }\n";
  dir_.Write("routes.conf", routes);
  const std::string conf =
      "pid " + d + "/nginx.pid;\n"
      "error_log " + d + "/error.log info;\n"
      "events { worker_connections 64; }\n"
      "http {\n"
      "  log_format seen '$remote_addr \"$request\" pa=\"$http_proxy_authorization\" "
      "a=\"$http_authorization\" via=\"$http_via\"';\n"
      "  access_log " + d + "/access.log seen;\n"
      "  client_body_temp_path " + d + "/tmp/body; proxy_temp_path " + d + "/tmp/proxy;\n"
      "  fastcgi_temp_path " + d + "/tmp/fastcgi; uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
      "  scgi_temp_path " + d + "/tmp/scgi;\n"
      "  default_type application/octet-stream;\n"
      // Long enough that a kept-alive connection outlives a test's two requests.
      "  keepalive_timeout 30s;\n"
      "  server { listen 127.0.0.1:" + std::to_string(httpPort_) + "; include " + d + "/routes.conf; }\n"
      "  server { listen 127.0.0.1:" + std::to_string(httpsPort_) + " ssl; ssl_certificate " + certFile +
      "; ssl_certificate_key " + keyFile + "; include " + d + "/routes.conf; }\n"
      "}\n";
  dir_.Write("nginx.conf", conf);
  if (!process_.Start({nginx, "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log", "-g",
                       "daemon off; master_process off;"},
                      d + "/stdout.log")) {
    failure_ = "nginx did not start";
    return false;
  }
  if (!WaitForPort(httpPort_) || !WaitForPort(httpsPort_)) {
    failure_ = "nginx is not listening: " + ReadFile(d + "/error.log") + ReadFile(d + "/stdout.log");
    return false;
  }
  return true;
}

std::string OriginPeer::WriteDoc(const std::string& name, const std::string& content) const {
  return dir_.Write("www/" + name, content);
}

std::string OriginPeer::HttpUrl(const std::string& path) const {
  return "http://localhost:" + std::to_string(httpPort_) + path;
}

std::string OriginPeer::HttpsUrl(const std::string& path) const {
  return "https://localhost:" + std::to_string(httpsPort_) + path;
}

}  // namespace crv::test
