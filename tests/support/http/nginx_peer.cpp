/*
 * Prepares the peer's routes and waits on its access log. Start makes the route directories and an
 * htpasswd file, whose hash comes from the openssl command line. It then hands the route text and
 * the http-block text to NginxSite::Run, which writes the configuration and starts nginx.
 * AccessLogHolding polls the log file that this http block names.
 */
#include "support/http/nginx_peer.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace crv::test {

namespace {

// The output of a shell command (the openssl password hash).
std::string CommandOutput(const std::string& command) {
  // pclose is the deleter, so the child is closed on every return; when popen fails the pointer is
  // null, and the empty result makes Start fail.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {};
  // Output is gathered in 256-byte pieces, and trailing CR and LF are then dropped so the hash
  // fits on a single htpasswd line.
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

bool NginxPeer::Start(const std::string& nginx, const std::string& certFile, const std::string& keyFile) {
  const std::string d = dir().path();
  // mkdir's result is ignored; these directories have to exist before a test calls WriteDoc below
  // them, since WriteDoc makes none.
  for (const char* sub : {"www/gz", "www/gzs", "www/dav", "www/basic"}) ::mkdir((d + "/" + sub).c_str(), 0755);
  std::string hash = CommandOutput(std::string("openssl passwd -apr1 ") + kBasicPassword);
  if (hash.empty()) return Fail("openssl passwd failed");
  dir().Write("htpasswd", std::string(kBasicUser) + ":" + hash + "\n");

  const std::string routes =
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
  const std::string http =
      "  access_log " + d + "/access.log;\n"
      "  keepalive_timeout 1s; keepalive_requests 100000; sendfile on;\n";
  return Run(nginx, certFile, keyFile, routes, http);
}

std::string NginxPeer::AccessLogHolding(std::string_view needle) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string log = AccessLog();
  // Re-reads the whole log every 20 ms. After five seconds without the needle, it returns the last
  // read anyway so that the caller's own check shows what is missing.
  while (log.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = AccessLog();
  }
  return log;
}

}  // namespace crv::test
