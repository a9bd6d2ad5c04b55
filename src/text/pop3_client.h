// Pop3Client: the POP3 protocol (RFC 1939) on the command/response engine:
// log-in by seven methods, listing, retrieving and deleting messages by
// number, and the mailbox queries with their caches.
//
//     Pop3Client pop(sink);
//     pop.SetRemoteHost("mail.example.com"); pop.SetUser("ann"); pop.SetPassword("...");
//     pop.Connect();                       // greeting, STLS when asked, log-in
//     pop.SetMessageNumber(1);
//     pop.Retrieve();                      // Header / StartTransfer / Transfer / EndTransfer
//     pop.Disconnect();                    // QUIT
//
// A retrieved message is taken apart by a Pop3MessageReceiver while it
// arrives; the local file is opened only once the server agreed to send the
// message, and is closed on every path. The receiving ends, and later lines
// are replies again, when the message ends, when the connection ends, and
// when a wait ends (timeout, interrupt).
//
// Codes: 171 (the reply line) for a reply that is not "+...", 174 busy,
// 175 "APOP timestamp not found.", 301 a wait ended, 10022 an argument or
// credential holding CR, LF or NUL, a file's error number when the local file
// cannot be written, and the connection's and authentication's codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "text/pop3_message_receiver.h"
#include "text/protocol_client.h"

namespace crv::text {

// The POP3 client's events beyond the connection's and the trace.
class Pop3Sink : public TextClientSink {
 public:
  virtual void FireHeader(std::string_view field, std::string_view value) = 0;
  // `uid` is empty for LIST, `size` 0 for UIDL.
  virtual void FireMessageListEntry(int messageNumber, std::string_view uid, int size) = 0;
  virtual void FireStartTransfer(int direction) = 0;
  virtual void FireTransfer(int direction, int64_t bytes, int percent, std::string_view text, bool lineEnded) = 0;
  virtual void FireEndTransfer(int direction) = 0;
};

enum Pop3Action : int {
  kPop3Connect = 1,
  kPop3Disconnect = 2,
  kPop3Retrieve = 3,
  kPop3Delete = 4,
  kPop3Reset = 5,
  kPop3RawCommand = 6,
  kPop3ListSizes = 7,
  kPop3ListUids = 8,
};

enum Pop3AuthMethod : int {
  kPop3AuthUserPass = 0,
  kPop3AuthCramMd5 = 1,
  kPop3AuthNtlm = 2,
  kPop3AuthApop = 3,
  kPop3AuthPlain = 4,
  kPop3AuthDigestMd5 = 5,
  kPop3AuthKerberos = 6,
};

inline constexpr Rc kErrApopTimestamp = 175;
inline constexpr const char* kTextApopTimestamp = "APOP timestamp not found.";
inline constexpr const char* kTextCannotOpenLocalFile = "Can't open local file for writing.";
inline constexpr int kPop3DefaultPort = 110;

// One recipient of a retrieved message, from its To (kind 0) and Cc (kind 1) headers.
struct Pop3Recipient {
  std::string address;
  std::string name;
  std::string parameters;
  int kind = 0;
};

// The common fields of a retrieved message.
struct Pop3MessageFields {
  std::string cc, date, from, replyTo, to, subject;
};

class Pop3Client : public ProtocolClient, private Pop3MessageSink {
 public:
  explicit Pop3Client(Pop3Sink& sink);
  ~Pop3Client() override;

  // "AutoDecodeSubject", "AuthorizationIdentity", "CollectMessageText", then
  // the engine's and the connection's settings ("MaxLineLength", ...).
  Rc Config(const ConfigRequest& request, ConfigAnswer& answer) override;

  // --- settings the host sets ---------------------------------------------------
  int authMethod() const { return authMethod_; }
  void SetAuthMethod(int method) { authMethod_ = method; }
  bool includeHeaders() const { return includeHeaders_; }
  void SetIncludeHeaders(bool on) { includeHeaders_ = on; }
  const std::string& localFile() const { return localFile_; }
  void SetLocalFile(std::string_view path) { localFile_.assign(path); }
  int maxLines() const { return maxLines_; }
  void SetMaxLines(int lines) { maxLines_ = lines; }
  int messageNumber() const { return messageNumber_; }
  // Also forgets the retrieved message.
  void SetMessageNumber(int number);

  // --- actions (each under the busy rule) ---------------------------------------
  // Connects when not connected, then logs in by the AuthMethod.
  Rc Connect();
  // QUIT (unless an interrupt is pending), then the connection is closed. Never fails on the QUIT.
  Rc Disconnect();
  // The Connected property: true connects and logs in, false closes at once.
  Rc SetConnectedProperty(bool connected);
  Rc Retrieve();
  // Retrieve with MaxLines 1 for this call.
  Rc RetrieveHeaders();
  Rc Delete();
  Rc Reset();
  // Sends `command` as it is and reads one reply line.
  Rc SendRawCommand(std::string_view command);
  Rc ListMessageSizes();
  Rc ListMessageUids();

  // --- queries (a command only when needed and connected) -----------------------
  Rc MessageCount(int& count);
  Rc MailboxSize(int64_t& size);
  Rc MessageSize(int& size);
  Rc MessageUid(std::string& uid);

  // --- the retrieved message ------------------------------------------------------
  const std::vector<formats::HeaderField>& headers() const { return receiver_.headers(); }
  // The header pairs as lines: name, ": ", value, CR LF.
  std::string HeadersText() const;
  const std::string& messageText() const { return receiver_.text(); }
  const Pop3MessageFields& fields() const { return fields_; }
  const std::vector<Pop3Recipient>& recipients() const { return recipients_; }
  const std::string& apopTimestamp() const { return apopTimestamp_; }

 protected:
  void FireDataIn(char* bytes, size_t count, bool eol) override;
  void FireConnected(Rc statusCode, std::string_view description) override;
  void CloseTransferFile() override;

 private:
  static const Setting<Pop3Client> kSettings[];

  // Pop3MessageSink
  void OnHeader(std::string_view field, std::string_view value) override;
  void OnStartTransfer() override;
  void OnTransfer(uint64_t bytesSoFar, std::string_view text, bool lineEnded) override;
  void OnEndTransfer() override;
  void OnReceiveError(Rc code, std::string_view description) override;

  Rc ConnectAndLogIn();
  Rc LogIn();
  Rc EnsureConnected();
  Rc RetrieveMessage(int maxLines);
  Rc ReadMessage();
  Rc List(std::string_view command, bool uids);
  void TakeFields();
  void ClearMessage();
  void ClearCaches();
  void StoreApopTimestamp(std::string_view greeting);

  Pop3Sink& sink_;
  Pop3MessageReceiver receiver_;
  platform::OutputFile file_;
  int authMethod_ = kPop3AuthUserPass;
  bool includeHeaders_ = false;
  bool autoDecodeSubject_ = false;
  bool collectMessageText_ = true;
  std::string authorizationIdentity_;
  std::string localFile_;
  int maxLines_ = 0;
  int messageNumber_ = 0;
  std::string apopTimestamp_;
  // Caches: the STAT answer until a log-in, delete, reset or raw command; the
  // LIST n answer for the number it was read for.
  bool countKnown_ = false;
  int messageCount_ = 0;
  int64_t mailboxSize_ = 0;
  int sizeFor_ = -1;
  int messageSize_ = 0;
  Pop3MessageFields fields_;
  std::vector<Pop3Recipient> recipients_;
};

}  // namespace crv::text
