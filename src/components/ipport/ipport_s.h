// IPPortS: the general TCP client component (connect anywhere, send bytes,
// lines and files, receive chunks or lines; through a proxy and over TLS).
#pragma once

#include "components/ipport/ipport_client.h"
#include "components/ipport/ipport_sink.h"
#include "frame/component_base.h"
#include "frame/component_table.h"

namespace crv::components {

class IPPortS : public frame::ComponentBase, public IPPortSink {
 public:
  IPPortS();
  ~IPPortS() override;

  net::SocketBase& Core() override { return client_; }
  IPPortClient& client() { return client_; }

  static const frame::ComponentTable<IPPortS> kTable;

  // --- IPPortSink ------------------------------------------------------------
  void FireConnected(int statusCode, std::string_view description) override;
  void FireConnectionStatus(std::string_view connectionEvent, int statusCode, std::string_view description) override;
  void FireDataIn(char* bytes, size_t count, bool eol) override;
  void FireDisconnected(int statusCode, std::string_view description) override;
  void FireError(int errorCode, std::string_view description) override;
  void FireReadyToSend() override;
  void FireSSLServerAuthentication(std::string_view certEncoded, std::string_view certSubject,
                                   std::string_view certIssuer, std::string_view status, bool& accept) override;
  void FireSSLStatus(std::string_view message) override;

 private:
  IPPortClient client_;
};

}  // namespace crv::components
