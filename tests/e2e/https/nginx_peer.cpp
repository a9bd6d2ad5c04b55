/*
 * Runs one nginx for tests, with all of its state in a temporary directory. Start makes the
 * document tree and an htpasswd file hashed by openssl, picks two distinct loopback ports, and
 * writes a route file that both the plain and the TLS server include. It then launches nginx in
 * the foreground and waits until both ports accept. The URL helpers and WriteDoc depend on the
 * ports and the tree that a successful Start set up.
 */
#include "nginx_peer.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace crv::test {

namespace {

// The output of a shell command (the openssl password hash).
std::string CommandOutput(const std::string& command) {
  // The pclose deleter closes the pipe and reaps the shell on every return path.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

bool NginxPeer::Start(const std::string& nginx, const std::string& certFile, const std::string& keyFile) {
  const std::string d = dir_.path();
  // Return values are ignored. The subdirectories match the /gz/, /gzs/, /dav/ and /basic/
  // locations and the temp paths set below.
  for (const char* sub : {"www", "www/gz", "www/gzs", "www/dav", "www/basic", "tmp"}) ::mkdir((d + "/" + sub).c_str(), 0755);
  std::string hash = CommandOutput(std::string("openssl passwd -apr1 ") + kBasicPassword);
  // An empty result, from a failed popen or from no output, ends Start before nginx is launched.
  if (hash.empty()) {
    failure_ = "openssl passwd failed";
    return false;
  }
  dir_.Write("htpasswd", std::string(kBasicUser) + ":" + hash + "\n");
  httpPort_ = FreeLoopbackPort();
  httpsPort_ = FreeLoopbackPort();
  while (httpsPort_ == httpPort_) httpsPort_ = FreeLoopbackPort();

  // Both servers include this one file, so plain and TLS serve identical routes. /r/a and /r/b
  // redirect to each other and form a loop.
  const std::string routes =
      "root " + d + "/www;\n"
      "location = /echo { default_type text/plain; return 200 \"$request_method $request_uri\\n\"; }\n"
      "location = /headers { default_type text/plain; "
      "return 200 \"cookie=$http_cookie\\nauthorization=$http_authorization\\nhost=$http_host\\n\"; }\n"
      "location /gz/ { gzip on; gzip_types *; gzip_min_length 0; }\n"
      "location /gzs/ { gzip off; gzip_static on; }\n"
      "location = /r/one { return 301 /hello.txt; }\n"
      "location = /r/see { return 303 /echo; }\n"
      "location = /r/a { return 302 /r/b; }\n"
      "location = /r/b { return 302 /r/a; }\n"
      "location /basic/ { auth_basic \"nginx-test\"; auth_basic_user_file " + d + "/htpasswd; }\n"
      "location /dav/ { dav_methods PUT DELETE; create_full_put_path on; client_max_body_size 0; }\n"
      "location = /cookies/set { add_header Set-Cookie \"plain=1; Path=/\"; "
      "add_header Set-Cookie \"other=2; Path=/elsewhere\"; default_type text/plain; return 200 \"set\\n\"; }\n";
  dir_.Write("routes.conf", routes);
  const std::string conf =
      "pid " + d + "/nginx.pid;\n"
      "error_log " + d + "/error.log info;\n"
      "events { worker_connections 64; }\n"
      "http {\n"
      "  access_log " + d + "/access.log;\n"
      "  client_body_temp_path " + d + "/tmp/body; proxy_temp_path " + d + "/tmp/proxy;\n"
      "  fastcgi_temp_path " + d + "/tmp/fastcgi; uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
      "  scgi_temp_path " + d + "/tmp/scgi;\n"
      "  default_type application/octet-stream;\n"
      "  keepalive_timeout 1s; keepalive_requests 100000; sendfile on;\n"
      "  server { listen 127.0.0.1:" + std::to_string(httpPort_) + "; include " + d + "/routes.conf; }\n"
      "  server { listen 127.0.0.1:" + std::to_string(httpsPort_) + " ssl; ssl_certificate " + certFile +
      "; ssl_certificate_key " + keyFile + "; include " + d + "/routes.conf; }\n"
      "}\n";
  dir_.Write("nginx.conf", conf);
  // -g turns off the daemon and the master process, so nginx stays in the foreground as a single
  // process that process_ owns.
  if (!process_.Start({nginx, "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log", "-g",
                       "daemon off; master_process off;"},
                      d + "/stdout.log")) {
    failure_ = "nginx did not start";
    return false;
  }
  if (!WaitForPort(httpPort_) || !WaitForPort(httpsPort_)) {
    // Both logs are appended so the failure shows why nginx never listened.
    failure_ = "nginx is not listening: " + ReadFile(d + "/error.log") + ReadFile(d + "/stdout.log");
    return false;
  }
  return true;
}

std::string NginxPeer::HttpUrl(const std::string& path) const {
  return "http://localhost:" + std::to_string(httpPort_) + path;
}

std::string NginxPeer::HttpsUrl(const std::string& path) const {
  return "https://localhost:" + std::to_string(httpsPort_) + path;
}

std::string NginxPeer::WriteDoc(const std::string& name, const std::string& content) const {
  // The name is relative to www, so "gz/a.txt" is served under the /gz/ location with gzip on the
  // fly.
  return dir_.Write("www/" + name, content);
}

}  // namespace crv::test
