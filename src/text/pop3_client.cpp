/*
 * Runs POP3 on the ProtocolClient command engine. Each public action runs its body through Run
 * with an action code. Most actions connect and log in on demand through EnsureConnected.
 * Retrieval sends RETR or TOP, then hands arriving bytes to a Pop3MessageReceiver through
 * FireDataIn until the receiver reports that the message ended. After that, TakeFields copies the
 * common headers and recipients out. Message count, mailbox size and one message's size are
 * cached, and log-in, DELE, RSET and raw commands drop those caches. The receiver is reset on
 * every connection change, so that later lines are read as replies.
 */
#include "text/pop3_client.h"

#include <charconv>

#include "core/ascii.h"
#include "formats/address_list.h"
#include "formats/header_words.h"
#include "platform/crypto.h"
#include "text/sasl.h"

namespace crv::text {

namespace {

// The leading decimal number of `text` (0 when there is none).
int64_t LeadingNumber(std::string_view text) {
  // Example: "  12 345" gives 12; text that starts with a non-digit gives 0.
  text = TrimBlanks(text);
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// `text` after its first word and the blanks that follow it.
std::string_view AfterWord(std::string_view text) {
  // Example: "+OK 3 120" gives "3 120"; text with no blank gives an empty view.
  size_t space = text.find_first_of(" \t");
  if (space == std::string_view::npos) return {};
  text.remove_prefix(space);
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return text;
}

}  // namespace

// Each entry binds a setting name to one member field, which ApplySetting reads and writes.
const Setting<Pop3Client> Pop3Client::kSettings[] = {
    {.name = "AutoDecodeSubject", .kind = SettingKind::Bool, .boolField = &Pop3Client::autoDecodeSubject_},
    {.name = "AuthorizationIdentity", .kind = SettingKind::Text,
     .textField = &Pop3Client::authorizationIdentity_},
    {.name = "CollectMessageText", .kind = SettingKind::Bool, .boolField = &Pop3Client::collectMessageText_},
};

// The receiver reports headers and transfer progress back to this object through its private
// Pop3MessageSink base.
Pop3Client::Pop3Client(Pop3Sink& sink) : ProtocolClient(sink, Protocol::kPop3), sink_(sink), receiver_(*this) {
  SetRemotePort(kPop3DefaultPort);
}

Pop3Client::~Pop3Client() { receiver_.Reset(); }

Rc Pop3Client::Config(const ConfigRequest& request, ConfigAnswer& answer) {
  // ApplySetting yields an Rc only for names in kSettings; all other names pass to the engine.
  if (auto rc = ApplySetting<Pop3Client>(kSettings, *this, request, answer)) return *rc;
  return ProtocolClient::Config(request, answer);
}

void Pop3Client::SetMessageNumber(int number) {
  messageNumber_ = number;
  ClearMessage();
}

void Pop3Client::ClearMessage() {
  receiver_.ClearMessage();
  // Fields and recipients are emptied together, so they always describe the same message.
  fields_ = {};
  recipients_.clear();
}

void Pop3Client::ClearCaches() {
  countKnown_ = false;
  // Both caches are dropped, so MessageCount and MessageSize ask the server again.
  sizeFor_ = -1;
}

// --- the connection ----------------------------------------------------------------------

void Pop3Client::StoreApopTimestamp(std::string_view greeting) {
  // The timestamp is cleared first, so a greeting without "<...>" leaves it empty and APOP then
  // fails with code 175.
  apopTimestamp_.clear();
  size_t open = greeting.find('<');
  if (open == std::string_view::npos) return;
  size_t close = greeting.find('>', open);
  if (close == std::string_view::npos) return;
  // Example: "+OK ready <123.456@host>" stores "<123.456@host>", brackets included, as the APOP
  // digest input.
  apopTimestamp_.assign(greeting.substr(open, close - open + 1));
}

Rc Pop3Client::ConnectAndLogIn() {
  if (!IsConnected()) {
    apopTimestamp_.clear();
    // The callback runs once the greeting has arrived, while it is still the last reply.
    Rc rc = Open([this] { StoreApopTimestamp(lastReply()); return kOk; }, "STLS");
    if (rc != kOk) return rc;
  }
  ClearCaches();
  Rc rc = LogIn();
  // The receiver is reset after log-in, so no log-in reply line is taken as message text.
  receiver_.Reset();
  return rc;
}

Rc Pop3Client::LogIn() {
  const SaslLogin login{.user = user(), .password = password(), .authorizationIdentity = authorizationIdentity_};
  switch (authMethod_) {
    case kPop3AuthUserPass: {
      if (BreaksCommandLine(password())) return error().Fail(kErrLineBreakInArgument, kTextLineBreakInArgument);
      if (Rc rc = Execute("USER", user()); rc != kOk) return rc;
      // The password command appears in the trace as "PASS ****".
      return Execute("PASS", password(), {.traceAs = "PASS ****", .secret = true});
    }
    case kPop3AuthCramMd5:
      return AuthCramMd5("AUTH CRAM-MD5", login);
    case kPop3AuthNtlm:
      return AuthNtlm("AUTH NTLM", login, InitialResponse::kOwnLine);
    case kPop3AuthApop: {
      if (apopTimestamp_.empty()) return error().Fail(kErrApopTimestamp, kTextApopTimestamp);
      if (BreaksCommandLine(user()) || BreaksCommandLine(password()))
        return error().Fail(kErrLineBreakInArgument, kTextLineBreakInArgument);
      // The digest is the MD5 hex of the timestamp followed by the password; an empty result means
      // MD5 could not be computed.
      std::string digest = platform::Md5Hex(apopTimestamp_ + password());
      if (digest.empty()) return error().Fail(kErrSaslCrypto, "MD5 is not available.");
      return Execute("APOP", user() + " " + digest);
    }
    case kPop3AuthPlain:
      return AuthPlain("AUTH PLAIN", login, InitialResponse::kOwnLine);
    case kPop3AuthDigestMd5:
      return AuthDigestMd5("AUTH DIGEST-MD5", std::string(protocol().digestUriPrefix) + remoteHostText(), login);
    case kPop3AuthKerberos:
      // For this method, the user name is also sent as the authorization identity.
      return AuthGssapi("AUTH GSSAPI", SaslGssapi::Target(kerberosSPN(), protocol().gssapiService, remoteHostText()),
                        {.user = user(), .password = password(), .authorizationIdentity = user()},
                        InitialResponse::kOwnLine);
    default:
      // Any other method number logs in with no commands and succeeds.
      return kOk;  // no log-in commands
  }
}

Rc Pop3Client::EnsureConnected() { return IsConnected() ? kOk : ConnectAndLogIn(); }

Rc Pop3Client::Connect() {
  return Run(kPop3Connect, [this] { return ConnectAndLogIn(); });
}

Rc Pop3Client::Disconnect() {
  return Run(kPop3Disconnect, [this] {
    receiver_.Reset();
    Close();
    return kOk;
  });
}

Rc Pop3Client::SetConnectedProperty(bool connected) {
  if (connected) return Connect();
  ClearError();
  receiver_.Reset();
  // Unlike Disconnect, this path does not run under Run and clears the error itself.
  return DisconnectNow();
}

void Pop3Client::FireConnected(Rc statusCode, std::string_view description) {
  receiver_.Reset();  // nothing of an earlier session is message text
  ProtocolClient::FireConnected(statusCode, description);
}

void Pop3Client::CloseTransferFile() { receiver_.Reset(); }

// --- retrieving --------------------------------------------------------------------------

Rc Pop3Client::Retrieve() {
  // With maxLines_ at 0 this is RETR; otherwise it is TOP with that many body lines.
  return Run(kPop3Retrieve, [this] { return RetrieveMessage(maxLines_); });
}

Rc Pop3Client::RetrieveHeaders() {
  return Run(kPop3Retrieve, [this] { return RetrieveMessage(1); });
}

Rc Pop3Client::RetrieveMessage(int maxLines) {
  ClearMessage();
  if (Rc rc = EnsureConnected(); rc != kOk) return rc;
  const std::string number = std::to_string(messageNumber_);
  // Example: message 3 with maxLines 10 sends "TOP 3 10".
  Rc rc = maxLines == 0 ? Execute("RETR", number) : Execute("TOP", number + " " + std::to_string(maxLines));
  if (rc != kOk) return rc;
  // Only now, with the message on its way, is the local file replaced.
  Rc fileRc = kOk;
  std::string fileText;
  // Only a full RETR writes the local file. A failed open is remembered, and the message is still
  // read so the connection stays in step with the server.
  if (maxLines == 0 && !localFile_.empty()) {
    fileRc = file_.Create(localFile_, platform::OutputFile::kModeShared);
    if (fileRc != kOk) fileText = kTextCannotOpenLocalFile;
  }
  Pop3MessageReceiver::Options options{.includeHeaders = includeHeaders_,
                                       .collectBody = collectMessageText_,
                                       .decodeCharset = charsetMode() != 0,
                                       .codePage = codePage()};
  // The receiver gets the file only when it actually opened.
  receiver_.Begin(options, file_.is_open() ? &file_ : nullptr);
  rc = ReadMessage();
  // When the read fails, fields are not taken and no file error is reported.
  if (rc != kOk) return rc;
  // A write error counts only if the open succeeded, so the open failure's text is the one
  // reported.
  if (fileRc == kOk && receiver_.fileError() != kOk) {
    fileRc = receiver_.fileError();
    fileText = "Error writing to the local file: " + file_.ErrorText();
  }
  // Fields are filled even when the file failed; the file error is returned afterwards.
  TakeFields();
  if (fileRc != kOk) return error().Fail(fileRc, fileText);
  return kOk;
}

Rc Pop3Client::ReadMessage() {
  Rc rc = kOk;
  // Each WaitReplyLine delivers bytes through FireDataIn, which feeds the receiver until it stops
  // receiving.
  while (receiver_.receiving()) {
    rc = WaitReplyLine();
    if (rc != kOk) break;
  }
  if (rc != kOk) receiver_.Reset();  // a late rest of the message is never taken as a reply
  return rc;
}

void Pop3Client::FireDataIn(char* bytes, size_t count, bool eol) {
  // Outside a retrieval, the bytes are an ordinary reply for the engine.
  if (!receiver_.receiving()) return ProtocolClient::FireDataIn(bytes, count, eol);
  receiver_.Feed({bytes, count}, eol);
  // The message ended: the wait returns, and delivery pauses before the next reply.
  if (!receiver_.receiving()) NoteDataIn(bytes, 0, true);
}

void Pop3Client::TakeFields() {
  for (const auto& h : receiver_.headers()) {
    const std::string& v = h.value;
    // Kind 0 is To and kind 1 is Cc. Every To or Cc header adds its addresses, while the matching
    // field keeps only the last header's raw value.
    auto addRecipients = [&](int kind) {
      for (auto& a : formats::ParseAddressList(v))
        recipients_.push_back({std::move(a.address), std::move(a.name), std::move(a.parameters), kind});
    };
    if (EqualsNoCase(h.name, "CC")) {
      addRecipients(1);
      fields_.cc = v;
    } else if (EqualsNoCase(h.name, "TO")) {
      addRecipients(0);
      fields_.to = v;
    } else if (EqualsNoCase(h.name, "FROM")) {
      fields_.from = v;
    } else if (EqualsNoCase(h.name, "DATE")) {
      fields_.date = v;
    } else if (EqualsNoCase(h.name, "REPLY-TO")) {
      fields_.replyTo = v;
    } else if (EqualsNoCase(h.name, "SUBJECT")) {
      fields_.subject = v;
    }
  }
  // When enabled, encoded words are decoded in every stored field except the date, using the
  // client's code page.
  if (!autoDecodeSubject_) return;
  for (std::string* f : {&fields_.cc, &fields_.from, &fields_.replyTo, &fields_.to, &fields_.subject})
    *f = formats::DecodeHeaderValue(*f, codePage());
}

std::string Pop3Client::HeadersText() const {
  std::string text;
  for (const auto& h : receiver_.headers()) text.append(h.name).append(": ").append(h.value).append("\r\n");
  return text;
}

void Pop3Client::OnHeader(std::string_view field, std::string_view value) { sink_.FireHeader(field, value); }
void Pop3Client::OnStartTransfer() { sink_.FireStartTransfer(1); }
// Transfers are reported as direction 1 with percent 0, because the total size is not known.
void Pop3Client::OnTransfer(uint64_t bytesSoFar, std::string_view text, bool lineEnded) {
  sink_.FireTransfer(1, static_cast<int64_t>(bytesSoFar), 0, text, lineEnded);
}
void Pop3Client::OnEndTransfer() { sink_.FireEndTransfer(1); }
void Pop3Client::OnReceiveError(Rc code, std::string_view description) { sink_.FireError(code, description); }

// --- the other actions ---------------------------------------------------------------------

Rc Pop3Client::Delete() {
  return Run(kPop3Delete, [this] {
    if (Rc rc = EnsureConnected(); rc != kOk) return rc;
    // The caches are dropped because deleting changes the count and size the server reports.
    ClearCaches();
    return Execute("DELE", std::to_string(messageNumber_));
  });
}

Rc Pop3Client::Reset() {
  return Run(kPop3Reset, [this] {
    if (Rc rc = EnsureConnected(); rc != kOk) return rc;
    ClearCaches();
    return Execute("RSET");
  });
}

Rc Pop3Client::SendRawCommand(std::string_view command) {
  return Run(kPop3RawCommand, [this, command] {
    if (Rc rc = EnsureConnected(); rc != kOk) return rc;
    ClearCaches();
    return Execute(command);
  });
}

Rc Pop3Client::ListMessageSizes() {
  return Run(kPop3ListSizes, [this] { return List("LIST", false); });
}

Rc Pop3Client::ListMessageUids() {
  return Run(kPop3ListUids, [this] { return List("UIDL", true); });
}

Rc Pop3Client::List(std::string_view command, bool uids) {
  if (Rc rc = EnsureConnected(); rc != kOk) return rc;
  if (Rc rc = Execute(command); rc != kOk) return rc;
  for (;;) {
    // Each list line is traced, and a line starting with "." ends the listing. Example: LIST "2
    // 1405" reports message 2 with size 1405; UIDL "2 abc" reports uid "abc".
    if (Rc rc = WaitReplyLine(); rc != kOk) return rc;
    const std::string& line = replyLine();
    FireProtocolTrace(1, line);
    if (line.starts_with(".")) return kOk;
    const int number = static_cast<int>(LeadingNumber(line));
    std::string_view rest = AfterWord(line);
    if (uids)
      sink_.FireMessageListEntry(number, rest, 0);
    else
      sink_.FireMessageListEntry(number, {}, static_cast<int>(LeadingNumber(rest)));
  }
}

// --- queries --------------------------------------------------------------------------------

Rc Pop3Client::MessageCount(int& count) {
  ClearError();
  // STAT is sent only when nothing is cached and a connection exists; otherwise the count is 0 and
  // the result is success.
  if (!countKnown_ && IsConnected()) {
    Rc rc = Run(kPop3RawCommand, [this] { return Execute("STAT"); });
    if (rc != kOk) return rc;
    std::string_view reply = lastReply();
    // Example: "+OK 5 12000" becomes "5 12000", giving count 5 and size 12000.
    reply.remove_prefix(std::min<size_t>(4, reply.size()));  // "+OK "
    messageCount_ = static_cast<int>(LeadingNumber(reply));
    mailboxSize_ = LeadingNumber(AfterWord(TrimBlanks(reply)));
    countKnown_ = true;
  }
  count = countKnown_ ? messageCount_ : 0;
  return kOk;
}

Rc Pop3Client::MailboxSize(int64_t& size) {
  int count = 0;
  Rc rc = MessageCount(count);
  // The size is 0 unless a STAT answer is cached. MessageCount's code is passed on.
  size = countKnown_ ? mailboxSize_ : 0;
  return rc;
}

Rc Pop3Client::MessageSize(int& size) {
  ClearError();
  // The cached size holds only for the number it was read for; changing messageNumber_ causes a
  // new LIST n.
  if (sizeFor_ != messageNumber_ && IsConnected()) {
    Rc rc = Run(kPop3RawCommand, [this] { return Execute("LIST", std::to_string(messageNumber_)); });
    if (rc != kOk) return rc;
    // "+OK n size": the number after the second word.
    messageSize_ = static_cast<int>(LeadingNumber(AfterWord(AfterWord(lastReply()))));
    sizeFor_ = messageNumber_;
  }
  size = sizeFor_ == messageNumber_ ? messageSize_ : 0;
  return kOk;
}

Rc Pop3Client::MessageUid(std::string& uid) {
  uid.clear();
  ClearError();
  if (!IsConnected()) return kOk;
  // UIDL n is sent on every call; the uid is not cached.
  Rc rc = Run(kPop3RawCommand, [this] { return Execute("UIDL", std::to_string(messageNumber_)); });
  if (rc != kOk) return rc;
  // "+OK n uid": after the number and the blanks that follow it.
  uid.assign(TrimBlanks(AfterWord(AfterWord(lastReply()))));
  return kOk;
}

}  // namespace crv::text
