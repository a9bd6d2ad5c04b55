// IPPortS: the general TCP client component (connect anywhere, send bytes,
// lines and files, receive chunks or lines; through a proxy and over TLS).
#pragma once

#include "components/connection_events.h"
#include "components/ipport/ipport_client.h"
#include "components/ipport/ipport_sink.h"
#include "frame/component_base.h"
#include "frame/component_table.h"

namespace crv::components {

class IPPortS : public frame::ComponentBase, public ConnectionEvents<IPPortSink> {
 public:
  IPPortS();
  ~IPPortS() override;

  net::SocketBase& Core() override { return client_; }
  IPPortClient& client() { return client_; }

  static const frame::ComponentTable<IPPortS> kTable;

  // --- IPPortSink (the connection's events are ConnectionEvents') ---------------
  void FireDataIn(char* bytes, size_t count, bool eol) override;

 private:
  IPPortClient client_;
};

}  // namespace crv::components
