/*
 * Sends one message per call over SMTP, or writes the same command stream to a queue file and
 * replays such files later. Each public action runs its body inside Run with an action code. A
 * send first runs PrepareMessage, which rejects CR, LF or NUL in addresses, composes headerText_
 * and, in charset mode, fills convertedText_; this must happen before Transmit. Command and Output
 * send each line and byte either to the connection or, while Queue has set queue_, to a queue
 * file, so Transmit serves both paths. ProcessQueue replays each file's lines as commands until
 * DATA is accepted, then streams the rest raw.
 */
#include "text/smtp_client.h"

#include <algorithm>

#include "core/ascii.h"
#include "formats/format_codes.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/sock.h"

namespace crv::text {

namespace {

// Used by both PrepareMessage and AddressCommand, always with kErrLineBreakInArgument.
constexpr const char* kTextAddressLineBreak =
    "A sender or recipient address (or its parameters) may not contain CR, LF or NUL characters.";
constexpr const char* kTextHelloLineBreak = "The Hello domain may not contain CR, LF or NUL characters.";
constexpr const char* kTextCredentialLineBreak = "A user name or password may not contain CR, LF or NUL characters.";
// The target code page that PrepareMessage converts non-ASCII message text to in charset mode.
constexpr int kCodePageIso2022Jp = 50220;
constexpr const char* kTextHeaderNul = "A header value may not contain NUL characters.";

// kMail, and any value outside the four enumerators, falls through to "MAIL".
std::string_view VerbText(SmtpVerb verb) {
  switch (verb) {
    case SmtpVerb::kSaml: return "SAML";
    case SmtpVerb::kSoml: return "SOML";
    case SmtpVerb::kSend: return "SEND";
    case SmtpVerb::kMail: break;
  }
  return "MAIL";
}

// Maps each verb to its busy-rule action, e.g. kSoml to kSmtpActionSoml (8); anything else maps to
// kSmtpActionMail.
int ActionOf(SmtpVerb verb) {
  switch (verb) {
    case SmtpVerb::kSaml: return kSmtpActionSaml;
    case SmtpVerb::kSoml: return kSmtpActionSoml;
    case SmtpVerb::kSend: return kSmtpActionSend;
    case SmtpVerb::kMail: break;
  }
  return kSmtpActionMail;
}

// The reply code of a line: its first three characters, or 0.
int ReplyCode(std::string_view line) {
  // Worked cases: "250-OK" gives 250, "25" gives 0 (too short), and "2x0 OK" gives 0 (a
  // non-digit).
  if (line.size() < 3) return 0;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

}  // namespace

// The settings Config can read and write by name. OtherHeaders has no member pointer, so its
// lambdas reach into message_ directly.
const Setting<SmtpClient> SmtpClient::kSettings[] = {
    {.name = "KeepQueue", .kind = SettingKind::Bool, .boolField = &SmtpClient::keepQueue_},
    {.name = "AllowEmptyTo", .kind = SettingKind::Bool, .boolField = &SmtpClient::allowEmptyTo_},
    {.name = "MaxHeaderLength", .kind = SettingKind::Int, .intField = &SmtpClient::maxHeaderLength_},
    {.name = "Hello", .kind = SettingKind::Text, .textField = &SmtpClient::helloDomain_},
    {.name = "ReturnPath", .kind = SettingKind::Text, .textField = &SmtpClient::returnPath_},
    {.name = "OtherHeaders", .kind = SettingKind::Text,
     .read = [](const SmtpClient& c, const ConfigRequest&, ConfigAnswer& a) { a.SetText(c.message_.otherHeaders); },
     .write = [](SmtpClient& c, const ConfigRequest& r) { c.message_.otherHeaders.assign(r.value); }},
    {.name = "CharsetMode", .kind = SettingKind::Int, .intField = &SmtpClient::charsetMode_},
};

// SMTP's well-known port is the default until the host sets another.
SmtpClient::SmtpClient(SmtpSink& sink) : ProtocolClient(sink, Protocol::kSmtp), sink_(sink) {
  SetRemotePort(25);
}

SmtpClient::~SmtpClient() = default;

Rc SmtpClient::Config(const ConfigRequest& request, ConfigAnswer& answer) {
  // A name not in kSettings yields no result here and falls through to the engine's own settings.
  if (auto rc = ApplySetting<SmtpClient>(kSettings, *this, request, answer)) return *rc;
  return ProtocolClient::Config(request, answer);
}

// --- the message ------------------------------------------------------------------------

void SmtpClient::SetRecipientList(int kind, std::string_view text) {
  // Recipients of other kinds are moved over in their existing order. The list parsed from text is
  // then added to them, and the result replaces message_.recipients.
  std::vector<formats::Recipient> kept;
  kept.reserve(message_.recipients.size());
  for (auto& r : message_.recipients) {
    if (r.kind != kind) kept.push_back(std::move(r));
  }
  formats::ParseRecipientList(text, kind, kept);
  message_.recipients = std::move(kept);
}

Rc SmtpClient::ComposeHeaderBlock() {
  formats::ComposeOptions options;
  options.charsetMode = charsetMode_ != 0;
  options.codePage = codePage();
  options.maxLineLength = maxHeaderLength_;
  std::vector<formats::HeaderField> fields;
  std::string text;
  // On a composer failure the previously composed headerFields_ and headerText_ stay as they were,
  // because they are only replaced after both checks pass.
  if (Rc rc = formats::ComposeHeaders(message_, options, fields, text, error()); rc != kOk) return rc;
  // The composed text is checked for NUL as a whole, so a NUL from any field, OtherHeaders
  // included, stops the message before anything is sent.
  if (text.find('\0') != std::string::npos) return error().Fail(formats::kErrHeaderLineBreak, kTextHeaderNul);
  headerFields_ = std::move(fields);
  headerText_ = std::move(text);
  return kOk;
}

// --- connecting ---------------------------------------------------------------------------

Rc SmtpClient::Connect() {
  return Run(kSmtpActionConnect, [this] { return DoConnect(); });
}

Rc SmtpClient::DoConnect() {
  // An open session skips every check below, so a changed Hello domain or changed credentials only
  // take effect on the next connection.
  if (IsConnected()) return kOk;
  if (BreaksCommandLine(helloDomain_)) return error().Fail(kErrLineBreakInArgument, kTextHelloLineBreak);
  if (BreaksCommandLine(user()) || BreaksCommandLine(password()))
    return error().Fail(kErrLineBreakInArgument, kTextCredentialLineBreak);
  if (helloDomain_.empty()) {
    std::string host;
    // The local host name, cut to 99 characters, fills in for an empty Hello domain. If HostName
    // fails, the domain stays empty.
    if (platform::sock::HostName(host) == 0) helloDomain_ = host.substr(0, kMaxHelloLength);
  }
  // Greet is handed to Open both as the greeting and alongside the STARTTLS verb. Authentication
  // runs only after Open succeeds.
  if (Rc rc = Open([this] { return Greet(); }, "STARTTLS", [this] { return Greet(); }); rc != kOk) return rc;
  return Authenticate();
}

Rc SmtpClient::Greet() {
  // With useEhlo_ on, a refused EHLO falls back to HELO. With it off, only HELO is sent.
  if (useEhlo_ && Execute("EHLO", helloDomain_) == kOk) return kOk;
  return Execute("HELO", helloDomain_);
}

Rc SmtpClient::Authenticate() {
  // LOGIN and CRAM-MD5 are skipped, without error, unless both user and password are non-empty.
  // NTLM and Kerberos run regardless, and other method values skip authentication.
  const bool credentials = !user().empty() && !password().empty();
  const SaslLogin login{.user = user(), .password = password()};
  switch (authMethod_) {
    case kSmtpAuthLogin:
      return credentials ? AuthLogin("AUTH LOGIN", login) : kOk;
    case kSmtpAuthCramMd5:
      return credentials ? AuthCramMd5("AUTH CRAM-MD5", login) : kOk;
    case kSmtpAuthNtlm:
      return AuthNtlm("AUTH NTLM", login, InitialResponse::kOnCommandLine);
    case kSmtpAuthKerberos: {
      const std::string target = net::SspiAuth::ServiceTarget(kerberosSPN(), "SMTP", remoteHostText());
      return AuthGssapi("AUTH GSSAPI", target,
                        {.user = user(), .password = password(), .authorizationIdentity = user()},
                        InitialResponse::kOnCommandLine);
    }
    default:
      return kOk;
  }
}

Rc SmtpClient::Disconnect() {
  return Run(kSmtpActionLogOut, [this] { return Close(); });
}

// Disconnecting this way bypasses Run and sends no QUIT, but it still clears the error state
// first.
Rc SmtpClient::SetConnectedProperty(bool connect) {
  if (connect) return Connect();
  ClearError();
  return DisconnectNow();
}

// --- sending ------------------------------------------------------------------------------

Rc SmtpClient::Send(SmtpVerb verb) {
  return Run(ActionOf(verb), [this, verb] { return DoSend(verb); });
}

std::string SmtpClient::SenderAddress() const {
  if (!returnPath_.empty()) return returnPath_;
  std::string_view from = message_.from;
  const size_t open = from.find('<');
  if (open != std::string_view::npos) {
    const size_t close = from.find('>', open + 1);
    return std::string(from.substr(open + 1, close == std::string_view::npos ? close : close - open - 1));
  }
  if (!from.empty() && from.front() == '<') from.remove_prefix(1);
  // With no '<' in the value, the whole From value is used, less a trailing '>'.
  if (!from.empty() && from.back() == '>') from.remove_suffix(1);
  return std::string(from);
}

Rc SmtpClient::PrepareMessage() {
  if (message_.from.empty()) return error().Fail(kErrSmtpNoSender, kTextSmtpNoSender);
  // Only kind 0 counts as a "To" recipient. Other kinds alone pass only when AllowEmptyTo is set.
  const bool hasTo = std::any_of(message_.recipients.begin(), message_.recipients.end(),
                                 [](const formats::Recipient& r) { return r.kind == 0; });
  if (!hasTo && !allowEmptyTo_) return error().Fail(kErrSmtpNoRecipient, kTextSmtpNoRecipient);
  // From, ReturnPath and every recipient's address and parameters are checked before the header
  // block is composed.
  bool lineBreak = BreaksCommandLine(message_.from) || BreaksCommandLine(returnPath_);
  for (const auto& r : message_.recipients) {
    lineBreak = lineBreak || BreaksCommandLine(r.address) || BreaksCommandLine(r.parameters);
  }
  if (lineBreak) return error().Fail(kErrLineBreakInArgument, kTextAddressLineBreak);
  // A date made by the library is made afresh for every message.
  if (!message_.date.empty() && message_.date.front() == '*') message_.date = "*";
  if (Rc rc = ComposeHeaderBlock(); rc != kOk) return rc;
  // Cleared on every preparation, so a conversion left over from an earlier message is never sent.
  convertedText_.clear();
  const auto ascii = [this] {
    return std::all_of(messageText_.begin(), messageText_.end(),
                       [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  };
  // Conversion happens only in charset mode and only when some byte is 0x80 or above. Pure ASCII
  // text goes out unchanged with converted_ false.
  if (charsetMode_ != 0 && !ascii()) {
    if (int rc = platform::ConvertCodePage(codePage(), kCodePageIso2022Jp, messageText_, convertedText_); rc != 0) {
      convertedText_.clear();
      return error().Fail(rc, "The message text could not be converted to ISO-2022-JP.");
    }
    // converted_ tells SendMessageData which of the two texts to send.
    converted_ = true;
  } else {
    converted_ = false;
  }
  return kOk;
}

Rc SmtpClient::DoSend(SmtpVerb verb) {
  ClearError();
  // The message is checked and composed before connecting, so an invalid message opens no
  // connection.
  if (Rc rc = PrepareMessage(); rc != kOk) return rc;
  const bool opened = !IsConnected();
  if (opened) {
    if (Rc rc = DoConnect(); rc != kOk) return rc;
  }
  // RSET clears any envelope left on a session that was already open.
  if (Rc rc = Execute("RSET"); rc != kOk) return rc;
  Rc rc = Transmit(verb);
  // Only a session this call opened is closed, and only after success. After a failure the
  // connection stays open.
  if (rc == kOk && opened) Close();
  return rc;
}

Rc SmtpClient::Command(std::string_view line) {
  // While queueing, the line is written with its CR LF to the file and no reply is read.
  if (queue_ == nullptr) return Execute(line);
  std::string wire;
  wire.reserve(line.size() + 2);
  wire.append(line).append("\r\n");
  return queue_->Write(wire, error());
}

Rc SmtpClient::Output(std::string_view bytes) {
  if (queue_ != nullptr) return queue_->Write(bytes, error());
  return SendAll(bytes.data(), bytes.size(), false);
}

Rc SmtpClient::Transmit(SmtpVerb verb) {
  std::string line(VerbText(verb));
  line.append(" FROM:<").append(SenderAddress()).append(">");
  if (Rc rc = Command(line); rc != kOk) return rc;
  for (const auto& r : message_.recipients) {
    // Recipients with an empty address get no RCPT TO line.
    if (r.address.empty()) continue;
    line.assign("RCPT TO:<").append(r.address).append(">");
    if (!r.parameters.empty()) line.append(" ").append(r.parameters);
    Rc rc = Command(line);
    if (rc == kOk) continue;
    // A refused RCPT for a kind 2 recipient is reported through FireError and skipped. Any other
    // refusal, or any other error, ends the message.
    if (rc == kErrSmtpReply && r.kind == 2) {
      FireError(rc, error().text);
      ClearError();
      continue;
    }
    return rc;
  }
  if (Rc rc = Command("DATA"); rc != kOk) return rc;
  if (Rc rc = SendMessageData(); rc != kOk) return rc;
  // A queue file has no reply to read. On the connection this reads the reply to the text's
  // terminating "." line.
  return queue_ != nullptr ? kOk : ReadReply();
}

// The header block, then the text prepared in pieces: each write carries up
// to kSendPiece bytes, and Transfer reports every kProgressPiece bytes of
// text once the write that carried them is done.
Rc SmtpClient::SendMessageData() {
  if (Rc rc = Output(headerText_); rc != kOk) return rc;
  SmtpDataEncoder encoder;
  std::string_view text = converted_ ? convertedText_ : messageText_;
  const uint64_t total = text.size();
  if (total > 0) {
    sink_.FireStartTransfer(0);
    uint64_t consumed = 0;
    uint64_t reported = 0;
    wire_.clear();
    // The encoder can add bytes (CR LF, doubled dots), so wire_ may pass kSendPiece by one piece's
    // growth before it is flushed.
    wire_.reserve(kSendPiece + kSendPiece / 2);
    while (consumed < total) {
      // Worked case: 20000 bytes are fed as 8192, 8192 and 3616 bytes. wire_ stays under
      // kSendPiece, so there is a single Output at the end, then Transfer fires at 8192 (40%),
      // 16384 (81%) and 20000 (100%).
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kProgressPiece, total - consumed));
      encoder.Feed(text.substr(consumed, n), wire_);
      consumed += n;
      // Finish is appended in the same pass as the last piece, so the terminator goes out in the
      // final write.
      if (consumed == total) encoder.Finish(wire_);
      if (wire_.size() < kSendPiece && consumed < total) continue;
      if (Rc rc = Output(wire_); rc != kOk) return rc;
      wire_.clear();
      while (reported < consumed) {
        reported = std::min(reported + kProgressPiece, consumed);
        sink_.FireTransfer(0, static_cast<std::int64_t>(reported), static_cast<int>(reported * 100 / total));
      }
      // The host may interrupt from a Transfer event; the next send would
      // otherwise clear the request.
      if (interruptRequested_) return error().Fail(kErrWaitEnded, kTextInterrupted);
    }
    sink_.FireEndTransfer(0);
    // A buffer that grew past four pieces is released rather than kept for the next message.
    if (wire_.capacity() > 4 * kSendPiece) std::string().swap(wire_);
    return kOk;
  }
  // Empty text fires no transfer events, but the terminating ".\r\n" is still sent.
  wire_.clear();
  encoder.Finish(wire_);
  return Output(wire_);
}

// --- addresses, raw commands, reset --------------------------------------------------------

Rc SmtpClient::Expand(std::string_view address) {
  return Run(kSmtpActionExpand, [this, address] { return AddressCommand("EXPN", address); });
}

Rc SmtpClient::Verify(std::string_view address) {
  return Run(kSmtpActionVerify, [this, address] { return AddressCommand("VRFY", address); });
}

Rc SmtpClient::AddressCommand(std::string_view verb, std::string_view address) {
  // The "To" recipients are replaced by the parsed address. Other kinds are left alone.
  SetRecipientList(0, {});
  formats::ParseRecipientList(address, 0, message_.recipients);
  const std::string joined = RecipientList(0);
  if (BreaksCommandLine(joined)) return error().Fail(kErrLineBreakInArgument, kTextAddressLineBreak);
  // Unlike DoSend, a session opened here is left open afterwards.
  const bool opened = !IsConnected();
  if (opened) {
    if (Rc rc = DoConnect(); rc != kOk) return rc;
  }
  // While set, OnReplyLine passes EXPN's reply lines to the sink. It is cleared right after, so
  // later replies are not forwarded.
  expanding_ = verb == "EXPN";
  Rc rc = Execute(verb, joined);
  expanding_ = false;
  if (rc == kOk && verb == "VRFY") {
    const int code = ReplyCode(lastReply());
    const std::string_view text = std::string_view(lastReply()).substr(std::min<size_t>(4, lastReply().size()));
    const size_t open = text.find('<');
    const size_t close = open == std::string_view::npos ? open : text.find('>', open + 1);
    if ((code == 250 || code == 251) && close != std::string_view::npos && close > open + 1) {
      formats::Recipient r;
      r.address = std::string(text.substr(open + 1, close - open - 1));
      message_.recipients.push_back(std::move(r));
    }
  }
  return rc;
}

void SmtpClient::OnReplyLine(const ReplyStep& step, std::string_view line) {
  // substr(4) drops the code and its separator, e.g. "250-" in "250-bob@x". Lines shorter than
  // that are ignored, as are failing final lines.
  if (!expanding_ || line.size() < 4) return;
  if (step.role == LineRole::kContinuation ||
      (step.role == LineRole::kFinal && step.status == ReplyStatus::kSuccess)) {
    sink_.FireExpandResult(line.substr(4));
  }
}

Rc SmtpClient::RawCommand(std::string_view line) {
  return Run(kSmtpActionCommand, [this, line] {
    // DoConnect returns kOk at once on an open session, so this only connects when needed.
    if (Rc rc = DoConnect(); rc != kOk) return rc;
    return Execute(line);
  });
}

Rc SmtpClient::ResetMessage() {
  return Run(kSmtpActionReset, [this] {
    // Only the message, its text and its header block are reset. Settings such as ReturnPath and
    // Hello stay.
    message_ = formats::MessageFields{};
    messageText_.clear();
    headerFields_.clear();
    headerText_.clear();
    return kOk;
  });
}

// --- the queue folder ------------------------------------------------------------------------

Rc SmtpClient::Queue(std::string_view folder, std::string& path) {
  // Cleared first, so any failure leaves path empty.
  path.clear();
  return Run(kSmtpActionMail, [&]() -> Rc {
    if (Rc rc = PrepareMessage(); rc != kOk) return rc;
    SmtpQueueWriter writer;
    // The object's address and the clock form the file name's parts. Create moves to the next
    // number when a name is taken.
    const auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(this));
    const auto tick = static_cast<std::uint32_t>(platform::NowMs());
    if (Rc rc = writer.Create(std::string(folder), id, tick, error()); rc != kOk) return rc;
    // queue_ points at a local writer, so it is reset right after Transmit, before any path can
    // return.
    queue_ = &writer;
    Rc rc = Transmit(SmtpVerb::kMail);
    queue_ = nullptr;
    if (rc == kOk) rc = writer.Close(error());
    // A file that failed part way is discarded rather than left in the folder.
    if (rc != kOk) {
      writer.Discard();
      return rc;
    }
    path = writer.path();
    return kOk;
  });
}

Rc SmtpClient::ProcessQueue(std::string_view folder) {
  return Run(kSmtpActionMail, [this, folder]() -> Rc {
    std::vector<std::string> paths;
    if (Rc rc = SmtpQueueFolder::List(std::string(folder), paths, error()); rc != kOk) return rc;
    // An empty folder returns without connecting.
    if (paths.empty()) return kOk;
    if (Rc rc = DoConnect(); rc != kOk) return rc;
    Rc failure = kOk;
    std::string failureText;
    // Every file is tried. The text of a failure is saved because later files overwrite the error
    // state, so the last failure is the one returned.
    for (const std::string& path : paths) {
      FireProtocolTrace(2, "Processing queued message file: " + path);
      Rc rc = ReplayQueueFile(path);
      if (rc != kOk) {
        failure = rc;
        failureText = error().text;
      }
    }
    Close();
    return failure == kOk ? kOk : error().Fail(failure, failureText);
  });
}

Rc SmtpClient::ReplayQueueFile(const std::string& path) {
  const std::string sending = SmtpQueueFolder::WithExtension(path, SmtpQueueFolder::kSending);
  // If the session cannot be reset, the file keeps its queued name.
  Rc rc = Execute("RSET");
  if (rc == kOk) {
    // The file is renamed before reading. If that rename fails, nothing more is done with it.
    if (int err = platform::RenameFile(path, sending); err != 0) {
      return SmtpQueueFolder::FailFile(error(), kErrQueueFolder, err);
    }
    SmtpQueueReader reader;
    rc = reader.Open(sending, error());
    std::string line;
    bool got = false;
    bool dataAccepted = false;
    // Each line runs as a command, with its reply, until an accepted DATA. Reaching the end of the
    // file first is an error.
    while (rc == kOk && !dataAccepted) {
      if (int err = reader.ReadLine(line, got); err != 0) {
        rc = SmtpQueueFolder::FailFile(error(), kErrQueueFolder, err);
      } else if (!got) {
        rc = error().Fail(kErrQueueFolder, "The queue file has no DATA command.");
      } else {
        rc = Execute(line);
        dataAccepted = rc == kOk && EqualsNoCase(line, "DATA");
      }
    }
    if (rc == kOk) {
      // ReadRaw hands over the bytes ReadLine already buffered after the DATA line before it reads
      // the file again, so no text is skipped.
      std::string piece(kSendPiece, '\0');
      for (size_t n = 0; rc == kOk;) {
        if (int err = reader.ReadRaw(piece.data(), piece.size(), n); err != 0) {
          rc = SmtpQueueFolder::FailFile(error(), kErrQueueFolder, err);
        } else if (n == 0) {
          break;
        } else {
          rc = SendAll(piece.data(), n, false);
        }
      }
      // Reads the reply to the terminating "." line that the file carries.
      if (rc == kOk) rc = ReadReply();
    }
  } else {
    // The session could not be reset: the file is left for another run.
    return rc;
  }
  if (rc == kOk) {
    FireProtocolTrace(2, "Queued message succesfully sent.");
    if (keepQueue_) {
      platform::RenameFile(sending, SmtpQueueFolder::WithExtension(path, SmtpQueueFolder::kSent));
      FireProtocolTrace(2, "Queue file extension changed to .sent");
    } else {
      platform::DeleteFile(sending);
      FireProtocolTrace(2, "Queue file deleted.");
    }
    return kOk;
  }
  // The failure text is saved before the rename and the trace, and is reinstated with the code.
  const std::string text = error().text;
  platform::RenameFile(sending, SmtpQueueFolder::WithExtension(path, SmtpQueueFolder::kFailed));
  FireProtocolTrace(2, "Error while sending queued file.");
  return error().Fail(rc, text);
}

}  // namespace crv::text
