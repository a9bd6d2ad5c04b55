/*
 * Implements the command/response engine: a command line is built and sent with delivery of
 * received data paused, then WaitReplyLine clears the reply line and resumes delivery, stepping
 * the event loop until NoteDataIn marks a line complete. Connecting and the TLS handshake wait the
 * same way, on connectStatus_ and lastConnectError_, which FireConnected records before the sink
 * hears of the event. OpenControlConnection and CloseControlConnection chain these waits into a
 * protocol's connect, greeting, TLS start and log-out.
 */
#include "text/command_client.h"

#include <new>

namespace crv::text {

namespace {

// Every this many rounds of a reply wait, a read notification is posted in case one was lost.
constexpr uint32_t kDirectReadRounds = 1000;
// Zero-timeout steps run after a log-out to consume notifications still queued for the closed
// connection.
constexpr int kDrainSteps = 100;

}  // namespace

// The view is built with length 3 so the NUL is part of the searched set; the bare literal would
// end at it.
bool BreaksCommandLine(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

const Setting<CommandClient> CommandClient::kSettings[] = {
    {.name = "UseExtendedDST", .kind = SettingKind::Bool, .boolField = &CommandClient::useExtendedDst_},
};

CommandClient::CommandClient(net::ConnectionSink& sink) : SslClient(sink) {}
CommandClient::~CommandClient() = default;

Rc CommandClient::Config(const ConfigRequest& request, ConfigAnswer& answer) {
  // A name in kSettings is answered here; any other goes on to the TLS layer's settings.
  if (auto rc = ApplySetting<CommandClient>(kSettings, *this, request, answer)) return *rc;
  return SslClient::Config(request, answer);
}

// --- delivery and notifications ---------------------------------------------------

void CommandClient::SetDelivery(bool on) {
  if (sslEnabled() && sslState() != net::SslState::kEstablished) return;
  // Switching delivery is not an operation of its own: the text of a
  // failure being reported must survive it.
  std::string text = std::move(error().text);
  SetAcceptData(on);
  error().text = std::move(text);
}

void CommandClient::FireConnected(Rc statusCode, std::string_view description) {
  connectStatus_ = statusCode;
  // The error text is taken now, while it still describes this connect's failure; later events may
  // replace it.
  lastConnectError_ = error().text;
  SslClient::FireConnected(statusCode, description);
}

void CommandClient::FireDisconnected(Rc statusCode, std::string_view description) {
  disconnectStatus_ = statusCode;
  CloseTransferFile();
  SslClient::FireDisconnected(statusCode, description);
}

void CommandClient::ReportConnected(const ProtocolConstants& protocol, Rc code, std::string_view description) {
  if (code == kOk) {
    FireProtocolTrace(2, "Connected.");
  } else if (protocol.connectFailureCode != 0) {
    FireError(protocol.connectFailureCode, ConnectFailedText(description));
  }
}

void CommandClient::ReportDisconnected(const ProtocolConstants& protocol, Rc code, std::string_view description) {
  if (code == kOk) {
    FireProtocolTrace(2, "Disconnected.");
  } else if (protocol.connectFailureCode != 0) {
    FireError(protocol.connectFailureCode, DisconnectedText(protocol.protocol, description));
  }
}

void CommandClient::NoteDataIn(const char* bytes, size_t count, bool lineComplete) {
  try {
    replyLine_.append(bytes, count);
  } catch (const std::bad_alloc&) {
    // What was collected so far stays; the host hears of the loss.
    FireError(kErrNoMemory, "Out of memory in DataIn [IPPMsg].");
  }
  if (!lineComplete) return;
  // This is what the loop in WaitReplyLine polls to end its wait.
  awaitingReply_ = false;
  // Later bytes stay undelivered, so replyLine_ holds only this line until the next wait resumes
  // delivery.
  if (pauseAfterLine_) SetDelivery(false);
}

Rc CommandClient::OnProgress(uint64_t) { return kOk; }
Rc CommandClient::OnWaitRound() { return kOk; }
void CommandClient::FireProtocolTrace(int, std::string_view) {}

// --- primitives --------------------------------------------------------------------

Rc CommandClient::MakeCommandLine(std::string_view command, std::string_view argument, std::string_view terminator,
                                  std::string& line) {
  // Checked before `line` is cleared, so a refused argument such as "a\r\nQUIT" leaves `line` as
  // it was.
  if (BreaksCommandLine(argument)) return error().Fail(kErrLineBreakInArgument, kTextLineBreakInArgument);
  line.clear();
  if (command.empty()) return kOk;
  // One byte for the space: "USER", "bob", "\r\n" give "USER bob\r\n", 10 bytes.
  line.reserve(command.size() + 1 + argument.size() + terminator.size());
  line.append(command);
  if (!argument.empty()) {
    line.push_back(' ');
    line.append(argument);
  }
  line.append(terminator);
  return kOk;
}

Rc CommandClient::SendCommand(std::string_view command, std::string_view argument, std::string_view terminator) {
  std::string line;
  if (Rc rc = MakeCommandLine(command, argument, terminator, line); rc != kOk) return rc;
  // Without a command nothing is sent: only the next line is awaited (a greeting).
  return SendRawAndWait(line);
}

Rc CommandClient::SendRawAndWait(std::string_view bytes) {
  awaitingReply_ = true;
  replyLine_.clear();
  // Paused before sending, so reply bytes are held until WaitReplyLine has cleared replyLine_ and
  // can collect them whole.
  SetDelivery(false);
  if (bytes.empty()) return WaitReplyLine();
  Rc rc = SendAll(bytes.data(), bytes.size(), false);
  if (rc != kOk) {
    // A failed send leaves no wait pending and delivery running again.
    awaitingReply_ = false;
    SetDelivery(true);
    return rc;
  }
  return WaitReplyLine();
}

Rc CommandClient::WaitReplyLine() {
  interruptRequested_ = false;
  replyLine_.clear();
  awaitingReply_ = true;
  SetDelivery(true);
  for (uint32_t round = 1;; ++round) {
    if (!WaitStep(selectWaitMillis())) return kErrWaitEnded;
    // A read notification can be lost to a host's own handling of the
    // thread's messages; asking for one now and then keeps the wait alive.
    if (round % kDirectReadRounds == 0 && socketOpen()) PostReadNotification();
    // Checked right after the step, so a line completed in the same step that closed the
    // connection still returns kOk.
    if (!awaitingReply_) return kOk;
    if (Rc rc = OnWaitRound(); rc != kOk) return rc;
    if (!IsConnected()) return error().Fail(kErrWaitEnded, kTextDisconnected);
  }
}

Rc CommandClient::SendChunked(std::string_view bytes, size_t chunkSize) {
  // Zero sends everything as one piece. Ten bytes with chunkSize 4 go as 4, 4 and 2, reporting 4,
  // 8 and 10; empty input sends nothing and returns kOk.
  if (chunkSize == 0) chunkSize = bytes.size();
  uint64_t total = 0;
  while (!bytes.empty()) {
    size_t n = std::min(chunkSize, bytes.size());
    if (Rc rc = SendAll(bytes.data(), n, false); rc != kOk) return rc;
    total += n;
    bytes.remove_prefix(n);
    if (Rc rc = OnProgress(total); rc != kOk) return rc;
  }
  return kOk;
}

Rc CommandClient::ConnectAndWait() {
  if (IsConnected()) return kOk;
  replyLine_.clear();
  // Reset so the wait below reacts only to what this attempt's FireConnected records.
  connectStatus_ = kOk;
  lastConnectError_.clear();
  SetDelivery(false);
  if (Rc rc = SetConnected(true); rc != kOk) {
    SetDelivery(true);
    return rc;
  }
  // Ends on success, on a recorded failure, or when the socket is gone without either.
  Rc rc = WaitFor([this] { return IsConnected() || connectStatus_ != kOk || !socketOpen(); });
  if (rc != kOk) {
    AbortConnection();
    return rc;
  }
  SetDelivery(true);
  if (connectStatus_ != kOk) {
    // The text captured when the connect failed, not whatever the waits left behind.
    error().text = lastConnectError_;
    return connectStatus_;
  }
  if (!IsConnected()) return error().Fail(kErrWaitEnded, kTextDisconnected);
  return kOk;
}

void CommandClient::AbortConnection() {
  if (!socketOpen()) return;
  // The failure that made us give up is what the caller reports, not the close.
  std::string text = error().text;
  // Close is the fallback when the orderly disconnect reports a failure.
  if (SetConnected(false) != kOk) Close(0);
  error().text = std::move(text);
}

Rc CommandClient::DisconnectNow() {
  if (!socketOpen()) return kOk;
  return SetConnected(false);
}

Rc CommandClient::StartTlsAndWait() {
  // Bytes that followed the server's go-ahead in plain text were never
  // protected: they must not be read as if they had come over the session.
  lineBuffer().Clear();
  replyLine_.clear();
  // The reply that agreed paused delivery; the handshake needs the bytes.
  SetAcceptData(true);
  // Cleared so the wait in WaitForTlsSession reacts only to the handshake's own outcome.
  connectStatus_ = kOk;
  Rc rc = StartSSL();
  if (rc == kOk) rc = WaitForTlsSession();
  if (rc != kOk) {
    AbortConnection();
    return rc;
  }
  SetDelivery(true);
  return kOk;
}

Rc CommandClient::WaitForTlsSession() {
  Rc rc = WaitFor([this] { return IsConnected() || connectStatus_ != kOk || !socketOpen(); });
  if (rc != kOk) return rc;
  if (connectStatus_ != kOk) return error().Fail(connectStatus_, lastConnectError_);
  if (!IsConnected()) return error().Fail(kErrWaitEnded, kTextDisconnected);
  return kOk;
}

// --- control connection ------------------------------------------------------------

Rc CommandClient::OpenControlConnection(const ProtocolConstants& protocol, const Step& readGreeting,
                                        const Step& startCommand) {
  if (IsConnected()) return kOk;
  FireProtocolTrace(2, protocol.connectingText);
  SslStart start = ChooseSslStart(protocol.protocol, sslStartMode(), GetRemotePort());
  // Implicit TLS is on from the connect; explicit TLS starts plain and switches after
  // startCommand.
  SetSSLEnabled(start == SslStart::kImplicit);
  Rc rc = ConnectAndWait();
  if (rc == kOk) rc = readGreeting();
  if (rc == kOk && start == SslStart::kExplicit) {
    rc = startCommand();
    if (rc == kOk) rc = StartTlsAndWait();
  }
  // Any failed step, greeting or TLS included, closes the connection while keeping the failure's
  // text.
  if (rc != kOk) AbortConnection();
  return rc;
}

Rc CommandClient::CloseControlConnection(const ProtocolConstants& protocol, const Step& logOutCommand) {
  if (IsConnected()) {
    Rc rc = logOutCommand();
    // kErrWaitEnded is not traced: the server closing before its reply is normal after a log-out.
    if (rc != kOk && rc != kErrWaitEnded) FireProtocolTrace(2, protocol.forcedDisconnectText);
  }
  AbortConnection();
  for (int i = 0; i < kDrainSteps; ++i) WaitStep(0);
  // Whatever the log-out left in the error is dropped, since this always returns kOk.
  ClearError();
  return kOk;
}

}  // namespace crv::text
