// SMTPS: the mail-sending component (SMTP with STARTTLS or implicit TLS,
// AUTH LOGIN, CRAM-MD5, NTLM and Kerberos, a queue folder and its replay).
#pragma once

#include "components/connection_events.h"
#include "frame/component_base.h"
#include "frame/component_table.h"
#include "text/smtp_client.h"

namespace crv::components {

class SMTPS : public frame::ComponentBase, public ConnectionEvents<text::SmtpSink> {
 public:
  SMTPS();
  ~SMTPS() override;

  net::SocketBase& Core() override { return client_; }
  text::SmtpClient& client() { return client_; }
  const text::SmtpClient& client() const { return client_; }

  static const frame::ComponentTable<SMTPS> kTable;

  // --- SmtpSink (the connection's events are ConnectionEvents') -----------------
  void FireProtocolTrace(int direction, std::string_view line) override;
  void FireStartTransfer(int direction) override;
  void FireTransfer(int direction, std::int64_t bytesTransferred, int percentDone) override;
  void FireEndTransfer(int direction) override;
  void FireExpandResult(std::string_view address) override;

 private:
  text::SmtpClient client_;
};

}  // namespace crv::components
