// IPPortClient: the protocol object of the general TCP client component.
//
// It connects to any host and port (through a proxy and over TLS when asked),
// sends bytes, lines and files, and hands every received chunk or line to the
// component as DataIn. With Timeout 0 it only starts things and reports
// through events; with a positive Timeout its methods wait (pumping the
// thread's messages) until the connection is up, the data is sent or a line
// has arrived.
//
// From the command layer it reuses the connected, disconnected and
// received-line handling and the waits (ConnectAndWait, DisconnectNow,
// WaitReplyLine), but sends no commands: what the host sends goes out as given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "components/ipport/ipport_sink.h"
#include "text/command_client.h"

namespace crv::components {

class IPPortClient : public text::CommandClient {
 public:
  explicit IPPortClient(IPPortSink& sink);
  ~IPPortClient() override;

  // --- properties ----------------------------------------------------------
  Rc SetAcceptDataWanted(bool on);
  bool acceptDataWanted() const;
  // While a file is being sent (until the next Send), the file's bytes so far;
  // otherwise what the last send call accepted.
  int32_t BytesSent() const;
  Rc SetConnectedProperty(bool connect);
  Rc SetEolProperty(std::string_view eol);
  std::string EolProperty() const;
  Rc SetRemoteHostProperty(std::string_view host);
  Rc SetSingleLineMode(bool on);
  bool singleLineMode() const { return singleLineMode_; }
  Rc SetSslStartModeProperty(int32_t mode);

  // --- methods -------------------------------------------------------------
  Rc Connect(std::string_view host, int32_t port);
  Rc Disconnect();
  // The next line, without its end-of-line, into `line`.
  Rc GetLine(std::string& line);
  Rc Send(std::string_view bytes);
  Rc SendFile(std::string_view fileName);
  Rc SendLine(std::string_view text);
  Rc StartSslMethod();

 protected:
  // Received chunks feed a blocking GetLine and restart the deadline before they reach the host.
  void FireDataIn(char* bytes, size_t count, bool eol) override;

 private:
  // Resumes delivery after a blocking send, unless lines are read one by one.
  void ResumeAfterSend();
  // SSL is switched off before a connect in explicit and no-SSL modes.
  void PrepareSslForConnect();

  IPPortSink& sink_;
  std::string remoteHostCopy_;
  bool singleLineMode_ = false;
  bool acceptDataWanted_ = true;
  bool sendingFile_ = false;
  int32_t fileBytesSent_ = 0;
  int32_t lastSendAccepted_ = 0;
};

}  // namespace crv::components
