// HTTPS: the HTTP/HTTPS client component (GET, POST, HEAD, PUT, DELETE with
// redirects, authentication, cookies, proxies and tunnels, over TLS when the
// URL says so).
#pragma once

#include "components/connection_events.h"
#include "frame/component_base.h"
#include "frame/component_table.h"
#include "http/http_client.h"
#include "http/inet_request.h"

namespace crv::components {

class HTTPS : public frame::ComponentBase, public ConnectionEvents<http::HttpSink> {
 public:
  HTTPS();
  ~HTTPS() override;

  net::SocketBase& Core() override { return client_; }
  http::HttpClient& client() { return client_; }
  // The "UseWinInet" path, which GET, POST, HEAD, PUT, Interrupt and Reset go through.
  http::InetRequest& inet() { return inet_; }
  // The action runs on the path the settings choose.
  Rc Perform(http::HttpAction action);
  bool idle() const { return client_.idle() && !inet_.busy(); }

  static const frame::ComponentTable<HTTPS> kTable;

  // --- HttpSink (the connection's events are ConnectionEvents') -----------------
  void FireEndTransfer(int direction) override;
  void FireHeader(std::string_view field, std::string_view value) override;
  void FireRedirect(std::string_view location, int& accept) override;
  void FireSetCookie(std::string_view name, std::string_view value, std::string_view expires, std::string_view domain,
                     std::string_view path, bool secure) override;
  void FireStartTransfer(int direction) override;
  void FireStatus(std::string_view version, int statusCode, std::string_view reason) override;
  void FireTransfer(int direction, std::int64_t bytes, int percent, std::string_view data) override;

 private:
  http::HttpClient client_;
  http::InetRequest inet_;
};

}  // namespace crv::components
