// IPDaemonS: the TCP server component (listen, accept many connections,
// exchange bytes or lines with each by its ConnectionId, optionally over TLS
// in the server role).
#pragma once

#include "frame/component_base.h"
#include "frame/component_table.h"
#include "net/daemon_server.h"

namespace crv::components {

class IPDaemonS : public frame::ComponentBase, public net::DaemonSink {
 public:
  IPDaemonS();
  ~IPDaemonS() override;

  net::SocketBase& Core() override { return server_; }
  net::IPDaemonServer& server() { return server_; }
  const net::IPDaemonServer& server() const { return server_; }

  static const frame::ComponentTable<IPDaemonS> kTable;

  // --- DaemonSink (each event with its parameters, by the table's numbers) -----
  void FireConnected(int32_t id, int statusCode, std::string_view description) override;
  void FireConnectionRequest(std::string_view address, int port, bool& accept) override;
  void FireDataIn(int32_t id, char* text, size_t length, bool eol) override;
  void FireDisconnected(int32_t id, int statusCode, std::string_view description) override;
  void FireError(int errorCode, std::string_view description) override;
  void FireReadyToSend(int32_t id) override;
  void FireSSLClientAuthentication(int32_t id, std::string_view certEncoded, std::string_view certSubject,
                                   std::string_view certIssuer, std::string_view status, bool& accept) override;
  void FireSSLStatus(int32_t id, std::string_view message) override;

 private:
  net::IPDaemonServer server_;
};

}  // namespace crv::components
