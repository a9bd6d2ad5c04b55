// CommandClient: the command/response engine shared by the line protocols.
//
// It owns the reply line (the most recently received line, without its
// end-of-line), sends one command line and waits for one reply line, waits
// for further lines, connects and disconnects with a wait, and hands the
// protocol code exactly one received line at a time: with pauseAfterLine,
// delivery of received data pauses as soon as a line is complete, so no
// later line can overwrite it before it is read, and resumes when the next
// line is asked for.
//
//     StartDeadline();
//     Rc rc = SendCommand("NOOP", "");    // sends "NOOP\r\n", waits for a line
//     if (rc == 0) Inspect(replyLine());
//     while (more) rc = WaitReplyLine();  // the next line of a multi-line reply
//
// A protocol class adds its reply reader, its actions and its codes; the
// busy rule, the TLS start on the control connection and the log-out run here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/codes.h"
#include "core/config.h"
#include "net/ssl_client.h"
#include "text/protocol_constants.h"

namespace crv::text {

// An argument for a command line carried CR, LF or NUL: it would have ended
// the command early and smuggled a second one in.
inline constexpr Rc kErrLineBreakInArgument = 10022;
inline constexpr const char* kTextLineBreakInArgument =
    "A command argument may not contain CR, LF or NUL characters.";
// Whether text holds CR, LF or NUL: it would end a command line early.
bool BreaksCommandLine(std::string_view text);
// A wait for a line ended because the connection closed.
inline constexpr const char* kTextDisconnected = "Disconnected.";

class CommandClient : public net::SslClient {
 public:
  // The connection's events go to `sink` (see net::SslClient).
  explicit CommandClient(net::ConnectionSink& sink);
  ~CommandClient() override;

  // "UseExtendedDST", then the TLS layer's settings.
  Rc Config(const ConfigRequest& request, ConfigAnswer& answer) override;

  // --- primitives ------------------------------------------------------------
  // Sends `command` [SP `argument`] `terminator` and waits for the first reply
  // line. An empty command sends nothing and only waits (a greeting). An
  // argument holding CR, LF or NUL is refused before anything is sent.
  Rc SendCommand(std::string_view command, std::string_view argument, std::string_view terminator = "\r\n");
  // The line SendCommand sends: `command` [SP `argument`] `terminator`
  // (nothing for an empty command). 0, or 10022 with the error set when the
  // argument holds CR, LF or NUL.
  Rc MakeCommandLine(std::string_view command, std::string_view argument, std::string_view terminator,
                     std::string& line);
  // Waits for the next complete line: 0 when replyLine() holds it, 301 when
  // the wait ended or the connection closed, or the wait hook's code.
  Rc WaitReplyLine();
  // Sends bytes already formatted as they are, then waits for a line.
  Rc SendRawAndWait(std::string_view bytes);
  // Sends in pieces of at most `chunkSize` bytes, calling the progress hook
  // with the running total after each; stops at the first failure.
  Rc SendChunked(std::string_view bytes, size_t chunkSize);
  // Opens the connection (and the TLS session when it starts implicitly) and
  // waits until it is ready. A failed or ended wait aborts the connection.
  Rc ConnectAndWait();
  // Closes the connection if one is open.
  Rc DisconnectNow();
  // After the server agreed to a start-TLS command: drops whatever plain
  // bytes followed the agreement, runs the handshake on the open connection
  // and waits for it. A failure closes the connection: the session never
  // goes on in plain text once it was meant to be protected.
  Rc StartTlsAndWait();
  // Waits until a handshake under way has established the session: 0, the
  // code it failed with (the connection is closed then), or 301. Call
  // ResetConnectStatus() before starting the handshake.
  Rc WaitForTlsSession();
  void ResetConnectStatus() { connectStatus_ = kOk; }

  // --- control connection of a protocol ---------------------------------------
  using Step = std::function<Rc()>;
  // Connects when the connection is not ready: traces the protocol's
  // connecting text, then, as "SSLStartMode" and the remote port choose,
  // connects with TLS or plain, reads the greeting, and when TLS starts by
  // command runs `startCommand` (the protocol's start-TLS command and its
  // reply) and the handshake. A failure closes the connection.
  Rc OpenControlConnection(const ProtocolConstants& protocol, const Step& readGreeting, const Step& startCommand);
  // Log-out: sends the log-out command while connected; a failure other than
  // 301 (the server closing first) is traced with the protocol's forced
  // disconnect text. The connection is closed whatever happened, and
  // notifications still queued for it are consumed before returning. Never fails.
  Rc CloseControlConnection(const ProtocolConstants& protocol, const Step& logOutCommand);

  // --- state -----------------------------------------------------------------
  const std::string& replyLine() const { return replyLine_; }
  void ClearReplyLine() { replyLine_.clear(); }
  bool awaitingReply() const { return awaitingReply_; }
  bool pauseAfterLine() const { return pauseAfterLine_; }
  void SetPauseAfterLine(bool on) { pauseAfterLine_ = on; }
  Rc connectStatus() const { return connectStatus_; }
  Rc disconnectStatus() const { return disconnectStatus_; }
  const std::string& lastConnectError() const { return lastConnectError_; }
  uint8_t currentAction() const { return currentAction_; }
  bool useExtendedDst() const { return useExtendedDst_; }

  // --- the busy rule -----------------------------------------------------------
  // Runs `body` as `action` of the protocol. While another action runs, an
  // action the protocol does not allow then fails at once with its busy
  // code and "Busy performing current action.", and nothing is sent.
  template <class Body>
  Rc RunAction(const ProtocolConstants& protocol, int action, Body body) {
    ClearError();
    if (currentAction_ != 0 && !AllowedWhileBusy(protocol.protocol, action))
      return error().Fail(protocol.busyCode, kTextBusy);
    StartDeadline();
    uint8_t outer = currentAction_;
    currentAction_ = static_cast<uint8_t>(action);
    Rc rc = body();
    currentAction_ = outer;
    return rc;
  }

 protected:
  // Pauses or resumes delivery of received data. While TLS is switched on but
  // its session is not established yet, delivery is left as it is: the
  // handshake needs the bytes.
  void SetDelivery(bool on);

  // Connected and Disconnected are noted here (connectStatus(),
  // disconnectStatus(), the transfer file closed) before they go on to the
  // sink, so every line protocol's waits see them.
  void FireConnected(Rc statusCode, std::string_view description) override;
  void FireDisconnected(Rc statusCode, std::string_view description) override;
  // What a protocol client tells its host about the connection: a failed
  // connect or a lost connection as its error event with its connect-failure
  // code ("Failed to connect: ...", "Disconnected: ..."), success and a clean
  // end as trace messages ("Connected.", "Disconnected.").
  void ReportConnected(const ProtocolConstants& protocol, Rc code, std::string_view description);
  void ReportDisconnected(const ProtocolConstants& protocol, Rc code, std::string_view description);
  // A received chunk: appended to the reply line; a complete line ends a
  // pending wait and, with pauseAfterLine, pauses delivery.
  void NoteDataIn(const char* bytes, size_t count, bool lineComplete);

  // Called after each piece of a chunked or progress-reporting send with the
  // total so far; a non-zero result stops the send with that code.
  virtual Rc OnProgress(uint64_t totalSent);
  // Called on every round of a reply wait; non-zero ends the wait with it.
  virtual Rc OnWaitRound();
  // The protocol's open transfer file, closed when the connection ends.
  virtual void CloseTransferFile() {}
  // The protocol's trace event: 0 sent, 1 received, 2 a message of its own.
  virtual void FireProtocolTrace(int direction, std::string_view text);

  Rc OnSendProgress(uint64_t totalSent) override { return OnProgress(totalSent); }
  // Closes an open connection after a failure, keeping the failure's text.
  void AbortConnection();

 private:
  static const Setting<CommandClient> kSettings[];

  std::string replyLine_;
  bool awaitingReply_ = false;
  bool pauseAfterLine_ = true;
  Rc connectStatus_ = kOk;
  Rc disconnectStatus_ = kOk;
  std::string lastConnectError_;
  uint8_t currentAction_ = 0;
  bool useExtendedDst_ = true;
};

}  // namespace crv::text
