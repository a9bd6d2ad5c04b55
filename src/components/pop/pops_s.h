// POPS: the mailbox-reading component (POP3 log-in by seven methods; list,
// retrieve and delete messages; over TLS started at once or by STLS).
#pragma once

#include "components/connection_events.h"
#include "frame/component_base.h"
#include "frame/component_table.h"
#include "text/pop3_client.h"

namespace crv::components {

class POPS : public frame::ComponentBase, public ConnectionEvents<text::Pop3Sink> {
 public:
  POPS();
  ~POPS() override;

  net::SocketBase& Core() override { return client_; }
  text::Pop3Client& client() { return client_; }

  static const frame::ComponentTable<POPS> kTable;

  // --- Pop3Sink (the connection's events are ConnectionEvents') ---------------------
  void FireProtocolTrace(int direction, std::string_view line) override;
  void FireHeader(std::string_view field, std::string_view value) override;
  void FireMessageListEntry(int messageNumber, std::string_view uid, int size) override;
  void FireStartTransfer(int direction) override;
  void FireTransfer(int direction, int64_t bytes, int percent, std::string_view text, bool lineEnded) override;
  void FireEndTransfer(int direction) override;

 private:
  text::Pop3Client client_;
};

}  // namespace crv::components
