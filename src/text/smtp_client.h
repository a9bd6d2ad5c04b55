// SmtpClient: sends mail over SMTP (RFC 5321) on the command/response engine.
//
// It connects (plain, TLS from the start, or TLS started with "STARTTLS"),
// greets with "EHLO" (falling back to "HELO"), authenticates (LOGIN,
// CRAM-MD5, NTLM or Kerberos), and sends one message per call: the envelope
// ("MAIL FROM:<addr>", one "RCPT TO:<addr>" per recipient), "DATA", the header
// block composed from the message fields, and the message text made ready by
// SmtpDataEncoder. Instead of the connection, the same command stream can go
// to a queue file (SmtpQueueWriter), and a queue folder can be replayed.
//
//   SmtpClient smtp(sink);
//   smtp.SetRemoteHost("mail.example.com");
//   smtp.message().from = "Ann <ann@example.com>";
//   formats::ParseRecipientList("bob@example.com", 0, smtp.message().recipients);
//   smtp.messageText() = "Hello\r\n";
//   Rc rc = smtp.Send(SmtpVerb::kMail);   // connects, sends, logs out
//
// Nothing a host set reaches a command or the header block with CR, LF or
// NUL in it: such a message fails (10022, or the header composer's code)
// before anything is sent. Passwords and authentication lines are masked in
// the trace and the traffic recording.
//
// Codes: 161 a refused reply ("SMTP protocol error. " + line + "."), 164 no
// sender, 165 no "To" recipient, 166 busy, 301 a wait ended, 302 the queue
// folder or a queue file could not be opened, 5 and 7 a queue file could not
// be written, 10022 a line break in an address, the header composer's codes,
// and the connection's and the authentication's codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/header_composer.h"
#include "text/protocol_client.h"
#include "text/smtp_data.h"
#include "text/smtp_queue.h"

namespace crv::text {

// The events of a mail sender beyond the connection's and the trace.
class SmtpSink : public TextClientSink {
 public:
  // direction 0: sending.
  virtual void FireStartTransfer(int direction) = 0;
  // Bytes of message text sent so far and the percentage of the whole.
  virtual void FireTransfer(int direction, std::int64_t bytesTransferred, int percentDone) = 0;
  virtual void FireEndTransfer(int direction) = 0;
  // One address line of an "EXPN" reply (the text after the code).
  virtual void FireExpandResult(std::string_view address) = 0;
};

inline constexpr Rc kErrSmtpReply = 161;
inline constexpr Rc kErrSmtpNoSender = 164;
inline constexpr Rc kErrSmtpNoRecipient = 165;
inline constexpr const char* kTextSmtpNoSender = "Please specify a sender (From).";
inline constexpr const char* kTextSmtpNoRecipient = "Please specify a recipient (To).";

// The actions of the busy rule.
enum SmtpAction : int {
  kSmtpActionConnect = 1,
  kSmtpActionLogOut = 2,
  kSmtpActionMail = 3,
  kSmtpActionReset = 4,
  kSmtpActionExpand = 5,
  kSmtpActionVerify = 6,
  kSmtpActionSaml = 7,
  kSmtpActionSoml = 8,
  kSmtpActionSend = 9,
  kSmtpActionCommand = 10,
};

// The command that starts a message: deliver to mailboxes, to terminals, or both.
enum class SmtpVerb { kMail, kSaml, kSoml, kSend };

// AuthMethod values; any other value means no authentication.
enum SmtpAuthMethod : int { kSmtpAuthLogin = 0, kSmtpAuthCramMd5 = 1, kSmtpAuthNtlm = 2, kSmtpAuthKerberos = 6 };

class SmtpClient : public ProtocolClient {
 public:
  // Message text goes out in writes of up to this many bytes; Transfer fires
  // for every kProgressPiece bytes of text.
  static constexpr std::size_t kSendPiece = 512 * 1024;
  static constexpr std::size_t kProgressPiece = 8192;
  static constexpr std::size_t kMaxHelloLength = 99;

  explicit SmtpClient(SmtpSink& sink);
  ~SmtpClient() override;

  // "KeepQueue", "AllowEmptyTo", "MaxHeaderLength", "Hello", "ReturnPath",
  // "OtherHeaders", "CharsetMode", then the engine's settings.
  Rc Config(const ConfigRequest& request, ConfigAnswer& answer) override;

  // --- the message -------------------------------------------------------------
  formats::MessageFields& message() { return message_; }
  const formats::MessageFields& message() const { return message_; }
  std::string& messageText() { return messageText_; }
  // The comma-separated list of the recipients of `kind`; setting it
  // replaces them (others keep their places).
  std::string RecipientList(int kind) const { return formats::JoinRecipients(message_.recipients, kind); }
  void SetRecipientList(int kind, std::string_view text);
  // Composes the header block from the message fields (MessageHeadersText)
  // and keeps it with its pairs.
  Rc ComposeHeaderBlock();
  const std::vector<formats::HeaderField>& headerFields() const { return headerFields_; }
  const std::string& headerText() const { return headerText_; }

  // --- settings and properties ---------------------------------------------------
  bool useEhlo() const { return useEhlo_; }
  void SetUseEhlo(bool on) { useEhlo_ = on; }
  int authMethod() const { return authMethod_; }
  void SetAuthMethod(int method) { authMethod_ = method; }
  const std::string& helloDomain() const { return helloDomain_; }
  const std::string& returnPath() const { return returnPath_; }
  void SetReturnPath(std::string_view path) { returnPath_.assign(path); }
  bool keepQueue() const { return keepQueue_; }
  bool allowEmptyTo() const { return allowEmptyTo_; }
  bool charsetMode() const { return charsetMode_ != 0; }

  // --- methods ---------------------------------------------------------------------
  // Connects and logs in (action 1).
  Rc Connect();
  // Logs out with "QUIT" (action 2).
  Rc Disconnect();
  // `Connected`: true connects and logs in; false closes at once, without "QUIT".
  Rc SetConnectedProperty(bool connect);
  // Sends the message (actions 3, 7, 8, 9). Connects first when needed, and
  // then logs out again after a success.
  Rc Send(SmtpVerb verb);
  // `address` replaces the "To" recipients, then "EXPN" (each address line
  // of the reply goes to FireExpandResult) or "VRFY" (a 250 or 251 reply
  // adds the address in its angle brackets as a "To" recipient).
  Rc Expand(std::string_view address);
  Rc Verify(std::string_view address);
  // The `Command` property: sends `line` as it is, connecting first if needed.
  Rc RawCommand(std::string_view line);
  // Clears the message fields, the text and the recipients (action 4).
  Rc ResetMessage();
  // Writes the message's command stream into a new queue file of `folder`
  // and sets `path` to its full name.
  Rc Queue(std::string_view folder, std::string& path);
  // Sends every queue file of `folder` on one connection: a sent file is
  // deleted (renamed ".sent" with "KeepQueue"), a refused one renamed ".failed".
  // Returns 0 when all went, else the code of the last failure.
  Rc ProcessQueue(std::string_view folder);

 protected:
  void OnReplyLine(const ReplyStep& step, std::string_view line) override;

 private:
  static const Setting<SmtpClient> kSettings[];

  // The bodies of the actions, run inside the busy rule.
  Rc DoConnect();
  Rc Greet();
  Rc Authenticate();
  Rc DoSend(SmtpVerb verb);
  // The checks and the header block that come before anything is sent.
  Rc PrepareMessage();
  // The sender address for "MAIL FROM:<...>".
  std::string SenderAddress() const;
  // The envelope, "DATA", headers and text to the connection or the queue file.
  Rc Transmit(SmtpVerb verb);
  // One envelope command: on the connection with its reply, or a line of the queue file.
  Rc Command(std::string_view line);
  // Raw message bytes to the connection or the queue file.
  Rc Output(std::string_view bytes);
  Rc SendMessageData();
  Rc ReplayQueueFile(const std::string& path);
  Rc AddressCommand(std::string_view verb, std::string_view address);

  SmtpSink& sink_;
  formats::MessageFields message_;
  std::string messageText_;
  std::vector<formats::HeaderField> headerFields_;
  std::string headerText_;

  bool useEhlo_ = true;
  int authMethod_ = kSmtpAuthLogin;
  std::string helloDomain_;
  std::string returnPath_;
  bool keepQueue_ = false;
  bool allowEmptyTo_ = false;
  int32_t maxHeaderLength_ = 72;
  int32_t charsetMode_ = 0;

  SmtpQueueWriter* queue_ = nullptr;  // set while a message is being queued
  bool expanding_ = false;             // the reply being read is EXPN's
  std::string wire_;                   // the prepared text of the piece being sent, reused
  std::string convertedText_;          // the text in ISO-2022-JP in charset mode
  bool converted_ = false;
};

}  // namespace crv::text
