/*
 * Builds nginx's configuration around a site's routes and starts nginx as a foreground child. The
 * constructor picks the ports and makes the directories. Run writes routes.conf and nginx.conf
 * into the temporary directory, launches nginx and waits until both ports listen.
 */
#include "support/http/nginx_site.h"

#include <sys/stat.h>

namespace crv::test {

NginxSite::NginxSite() : ports_(ServerPorts::Free()) {
  for (const char* sub : {"www", "tmp"}) ::mkdir(dir_.File(sub).c_str(), 0755);
}

bool NginxSite::Run(const std::string& nginx, const std::string& certFile, const std::string& keyFile,
                    const std::string& routes, const std::string& httpDirectives) {
  const std::string d = dir_.path();
  dir_.Write("routes.conf", "root " + d + "/www;\n" + routes);
  const std::string conf =
      "pid " + d + "/nginx.pid;\n"
      "error_log " + d + "/error.log info;\n"
      "events { worker_connections 64; }\n"
      "http {\n"
      "  client_body_temp_path " + d + "/tmp/body; proxy_temp_path " + d + "/tmp/proxy;\n"
      "  fastcgi_temp_path " + d + "/tmp/fastcgi; uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
      "  scgi_temp_path " + d + "/tmp/scgi;\n"
      "  default_type application/octet-stream;\n" +
      httpDirectives +
      "  server { listen 127.0.0.1:" + std::to_string(ports_.http) + "; include " + d + "/routes.conf; }\n"
      "  server { listen 127.0.0.1:" + std::to_string(ports_.https) + " ssl; ssl_certificate " + certFile +
      "; ssl_certificate_key " + keyFile + "; include " + d + "/routes.conf; }\n"
      "}\n";
  dir_.Write("nginx.conf", conf);
  // -p makes the temporary directory nginx's prefix and -e sends startup errors to its error.log;
  // "daemon off; master_process off;" keep nginx one process in the foreground, the child process_
  // started.
  if (!process_.Start({nginx, "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log", "-g",
                       "daemon off; master_process off;"},
                      d + "/stdout.log")) {
    return Fail("nginx did not start");
  }
  // On failure, both the error log and nginx's captured stdout go into the failure text.
  if (!WaitForPort(ports_.http) || !WaitForPort(ports_.https)) {
    return Fail("nginx is not listening: " + ReadFile(d + "/error.log") + ReadFile(d + "/stdout.log"));
  }
  return true;
}

}  // namespace crv::test
