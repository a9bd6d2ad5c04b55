/*
 * Implements the general TCP client's protocol object on top of the command client. Most property
 * setters clear the last error and forward to the socket layer. Methods either start an operation
 * and return at once (Timeout 0) or arm a deadline and wait. Delivery of received data is paused
 * while single-line mode waits for lines, and ResumeAfterSend turns it back on after blocking
 * sends. Every received chunk goes through FireDataIn before it reaches the sink. While TLS is
 * enabled but not yet established, AcceptData is kept as a wanted value apart from the live socket
 * setting.
 */
#include "components/ipport/ipport_client.h"

#include <string>

#include "net/file_send.h"
#include "platform/file.h"

namespace crv::components {

namespace {

// The reply line is emptied past this many times the line length, so a
// blocking host that never reads lines does not make it grow without bound.
constexpr size_t kReplyLineLimitFactor = 20;

}  // namespace

IPPortClient::IPPortClient(IPPortSink& sink) : CommandClient(sink), sink_(sink) {}

IPPortClient::~IPPortClient() = default;

// --- properties ----------------------------------------------------------------------

Rc IPPortClient::SetAcceptDataWanted(bool on) {
  ClearError();
  acceptDataWanted_ = on;
  // The live setting changes only when there is no TLS or the session is already up. Otherwise the
  // wish is stored in acceptDataWanted_ and kOk is returned without touching the socket.
  if (!sslEnabled() || sslState() == net::SslState::kEstablished) return SetAcceptData(on);
  return kOk;
}

// With SSL enabled this reports the stored wish, not the socket's current state, so a value set
// before the handshake reads back unchanged.
bool IPPortClient::acceptDataWanted() const { return sslEnabled() ? acceptDataWanted_ : acceptData(); }

int32_t IPPortClient::BytesSent() const { return sendingFile_ ? fileBytesSent_ : lastSendAccepted_; }

Rc IPPortClient::SetConnectedProperty(bool connect) {
  ClearError();
  if (!connect) return SetConnected(false);
  PrepareSslForConnect();
  // Timeout 0 only starts the connect. A positive Timeout waits under the deadline and, on
  // success, switches delivery on.
  if (timeoutMs() == 0) return SetConnected(true);
  StartDeadline();
  Rc rc = ConnectAndWait();
  if (rc == kOk) SetDelivery(true);
  return rc;
}

Rc IPPortClient::SetEolProperty(std::string_view eol) { return SetEOL(eol); }

std::string IPPortClient::EolProperty() const { return std::string(GetEOL()); }

Rc IPPortClient::SetRemoteHostProperty(std::string_view host) {
  // The copy is kept even if SetRemoteHost then rejects the host.
  remoteHostCopy_.assign(host);
  return SetRemoteHost(host);
}

Rc IPPortClient::SetSingleLineMode(bool on) {
  ClearError();
  if (Rc rc = SetSplitCRLF(on); rc != kOk) return rc;
  // Turning the mode on pauses delivery. Turning it off leaves delivery as it is until the next
  // blocking send resumes it.
  if (on) SetDelivery(false);
  singleLineMode_ = on;
  return kOk;
}

Rc IPPortClient::SetSslStartModeProperty(int32_t mode) { return SetSSLStartMode(mode); }

void IPPortClient::PrepareSslForConnect() {
  // The stored integer is cast straight to the enum. Only explicit and no-SSL modes change
  // anything here; any other value leaves SSLEnabled untouched.
  auto mode = static_cast<net::SslStartMode>(sslStartMode());
  if (mode == net::SslStartMode::kExplicit || mode == net::SslStartMode::kNone) SetSSLEnabled(false);
}

// --- methods -------------------------------------------------------------------------

Rc IPPortClient::Connect(std::string_view host, int32_t port) {
  ClearError();
  PrepareSslForConnect();
  remoteHostCopy_.assign(host);
  // The host copy is stored before validation. If the host fails, the port is not set.
  if (Rc rc = SetRemoteHost(host); rc != kOk) return rc;
  if (Rc rc = SetRemotePort(port); rc != kOk) return rc;
  if (timeoutMs() == 0) return SetConnected(true);
  StartDeadline();
  return ConnectAndWait();
}

Rc IPPortClient::Disconnect() {
  ClearError();
  if (timeoutMs() == 0) return SetConnected(false);
  StartDeadline();
  return DisconnectNow();
}

Rc IPPortClient::GetLine(std::string& line) {
  ClearError();
  // A line can only be waited for, so GetLine has no form that merely starts an operation.
  if (timeoutMs() == 0) return error().Fail(kErrWaitEnded, "GetLine requires a positive Timeout value.");
  StartDeadline();
  if (Rc rc = SetSingleLineMode(true); rc != kOk) return rc;
  // Clearing first means an old line is never returned as the new one.
  ClearReplyLine();
  if (IsConnected()) {
    if (Rc rc = WaitReplyLine(); rc != kOk) return rc;
    line = replyLine();
    return kOk;
  }
  // The connection has ended, but decrypted lines may still be waiting.
  std::string_view buffered;
  // Only the TLS line buffer can hold lines past disconnection. Without TLS, a closed connection
  // always fails here.
  if (sslEnabled() && channel().hasLineBuffer() && channel().lineBuffer().NextLine(buffered)) {
    line.assign(buffered);
    return kOk;
  }
  return error().Fail(kErrWaitEnded, text::kTextDisconnected);
}

Rc IPPortClient::Send(std::string_view bytes) {
  ClearError();
  // Reset so that BytesSent reports this call rather than an earlier file.
  sendingFile_ = false;
  if (timeoutMs() == 0) {
    size_t accepted = 0;
    Rc rc = SendData(bytes.data(), bytes.size(), accepted);
    // Without waiting, fewer bytes than given may be accepted, e.g. 3 of 10. That count is what
    // BytesSent shows.
    lastSendAccepted_ = static_cast<int32_t>(accepted);
    return rc;
  }
  Rc rc = SendAll(bytes.data(), bytes.size(), true);
  // On failure, the partial progress from bytesSent() is recorded instead of the full size.
  lastSendAccepted_ = rc == kOk ? static_cast<int32_t>(bytes.size()) : static_cast<int32_t>(bytesSent());
  ResumeAfterSend();
  return rc;
}

Rc IPPortClient::SendLine(std::string_view text) {
  ClearError();
  // Send itself arms no deadline. It is armed here unless the timeout is absolute, so an absolute
  // deadline keeps running across calls.
  if (!absoluteTimeout()) StartDeadline();
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text);
  // CRLF is always appended, whatever the EOL property says. "QUIT" goes out as 6 bytes.
  line.append("\r\n");
  if (singleLineMode_) SetDelivery(false);
  return Send(line);
}

Rc IPPortClient::SendFile(std::string_view fileName) {
  ClearError();
  fileBytesSent_ = 0;
  // Set before the file is opened, so BytesSent reads 0 if the open fails.
  sendingFile_ = true;
  platform::InputFile file;
  if (Rc rc = net::OpenFileToSend(fileName, timeoutMs() > 0, file, error()); rc != kOk) return rc;
  StartDeadline();
  Rc rc = net::SendFileInChunks(file, error(), [this](const char* bytes, size_t count) {
    Rc sent = SendAll(bytes, count, true);
    // The count grows only after a whole chunk is sent, so a failed chunk adds nothing.
    if (sent == kOk) fileBytesSent_ += static_cast<int32_t>(count);
    return sent;
  });
  ResumeAfterSend();
  return rc;
}

Rc IPPortClient::StartSslMethod() {
  ClearError();
  // The handshake reads from the connection, so delivery must be on.
  acceptDataWanted_ = true;
  SetAcceptData(true);
  bool waitForIt = timeoutMs() > 0;
  if (waitForIt) StartDeadline();
  ResetConnectStatus();
  Rc rc = StartSSL();
  if (rc != kOk || !waitForIt) return rc;
  // A blocking host sends right after this returns: the session must be up.
  rc = WaitForTlsSession();
  // Only a timed-out wait aborts the connection. Other failures leave it open.
  if (rc == kErrWaitEnded) AbortConnection();
  return rc;
}

void IPPortClient::ResumeAfterSend() {
  if (!singleLineMode_) SetDelivery(true);
}

// --- notifications ---------------------------------------------------------------------

void IPPortClient::FireDataIn(char* bytes, size_t count, bool eol) {
  // With a maximum line length of 2048, an unread reply line is dropped once it passes 40960
  // bytes.
  if (replyLine().size() > kReplyLineLimitFactor * static_cast<size_t>(GetMaxLineLength())) ClearReplyLine();
  RestartDeadline();
  // Only a blocking call is waiting for a line, so only then is the chunk noted.
  if (timeoutMs() > 0) NoteDataIn(bytes, count, eol);
  sink_.FireDataIn(bytes, count, eol);
}

}  // namespace crv::components
