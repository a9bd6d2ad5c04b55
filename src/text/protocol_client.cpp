/*
 * Runs one command and its whole reply on the control connection. Execute builds and traces the
 * line, and Exchange sends it and feeds each reply line to reader_ until the reply is complete.
 * Exchange keeps each line in lastReply_, which IsChallenge and Challenge read afterwards. The
 * SASL methods chain Execute and Respond, and each step reads the challenge left by the exchange
 * before it and goes on only after a 0 result. Open, Close and the connection events pass this
 * protocol's constants to the CommandClient helpers.
 */
#include "text/protocol_client.h"

#include <algorithm>

#include "text/sasl.h"

namespace crv::text {

namespace {

constexpr const char* kTextCredentialLineBreak = "A user name or password may not contain CR, LF or NUL characters.";
// A server that keeps asking after the security-layer answer is not served further.
constexpr int kMaxGssapiRounds = 3;

}  // namespace

ProtocolClient::ProtocolClient(TextClientSink& sink, Protocol protocol)
    : CommandClient(sink), sink_(sink), protocol_(ConstantsOf(protocol)), reader_(protocol) {
  SetEOL("\r\n");
}

ProtocolClient::~ProtocolClient() = default;

// --- commands ---------------------------------------------------------------------

Rc ProtocolClient::Execute(std::string_view command, std::string_view argument, const ExecuteOptions& options) {
  std::string line;
  // A failure here returns before anything is sent or traced.
  if (Rc rc = MakeCommandLine(command, argument, "\r\n", line); rc != kOk) return rc;
  // An empty line comes from an empty command. Nothing is sent or traced, but a reply is still
  // read, as for a greeting.
  if (!line.empty()) {
    const std::string_view sent = std::string_view(line).substr(0, line.size() - 2);
    // The trace drops the CR LF and prefers traceAs, then the masked text, then the real line.
    FireProtocolTrace(0, !options.traceAs.empty() ? options.traceAs : options.secret ? kMaskedText : sent);
  }
  return Exchange(line, options);
}

Rc ProtocolClient::ReadReply(const ReplyOptions& options) { return Exchange({}, {.reply = options}); }

Rc ProtocolClient::Exchange(std::string_view wire, const ExecuteOptions& options) {
  // The reader is prepared before sending, so even a reply that arrives at once is read under
  // these options.
  reader_.Begin(options.reply);
  // Masking covers only the send, so received lines are recorded as they are.
  SetMaskSentTraffic(options.secret);
  Rc rc = SendRawAndWait(wire);
  SetMaskSentTraffic(false);
  while (rc == kOk) {
    // Every line, not just the last, is kept, so after a multi-line reply lastReply_ holds its
    // final line.
    lastReply_ = replyLine();
    ReplyStep step = reader_.Feed(lastReply_);
    if (step.trace) FireProtocolTrace(1, lastReply_);
    OnReplyLine(step, lastReply_);
    // A failed reply becomes an error with the reader's code and text; a transport failure from
    // the send or a wait is returned unchanged.
    if (reader_.complete()) return reader_.code() == kOk ? kOk : error().Fail(reader_.code(), reader_.errorText());
    // An interrupt asked for by the host in the events of this line: the
    // next wait would clear it before it could act.
    if (interruptRequested_) return error().Fail(kErrWaitEnded, kTextInterrupted);
    rc = WaitReplyLine();
  }
  return rc;
}

bool ProtocolClient::IsChallenge(std::string_view line) const {
  switch (protocol_.protocol) {
    case Protocol::kSmtp:
      return line.starts_with("334");
    case Protocol::kPop3:
      // Requiring a space or nothing after "+" keeps POP3's "+OK" from counting as a challenge;
      // for IMAP, any line starting with "+" counts.
      return line == "+" || line.starts_with("+ ");
    case Protocol::kImap:
      return line.starts_with("+");
    default:
      return false;
  }
}

std::string_view ProtocolClient::Challenge() const {
  size_t space = lastReply_.find(' ');
  // For example, "334 VXNlcm5hbWU6" gives "VXNlcm5hbWU6", and a bare "+" gives an empty challenge.
  return space == std::string::npos ? std::string_view() : std::string_view(lastReply_).substr(space + 1);
}

void ProtocolClient::OnReplyLine(const ReplyStep&, std::string_view) {}

// --- actions and the connection -----------------------------------------------------

Rc ProtocolClient::InterruptAction() {
  ClearError();
  // For POP3 an idle client has nothing to interrupt, so this returns 0 without calling Interrupt.
  if (protocol_.interruptOnlyWhileBusy && currentAction() == 0) return kOk;
  return Interrupt();
}

Rc ProtocolClient::Open(const Step& afterGreeting, std::string_view startTlsCommand, const Step& afterTls) {
  if (IsConnected()) return kOk;
  bool tlsByCommand = false;
  Rc rc = OpenControlConnection(
      protocol_,
      [&] {
        // afterGreeting runs only once the greeting reply was a success.
        Rc greeting = ReadReply();
        return greeting == kOk && afterGreeting ? afterGreeting() : greeting;
      },
      [&] {
        // This step runs only when TLS is started by command, so the flag shows afterTls must run
        // once the open succeeded.
        tlsByCommand = true;
        return Execute(startTlsCommand);
      });
  if (rc == kOk && tlsByCommand && afterTls) rc = afterTls();
  return rc;
}

Rc ProtocolClient::Close() {
  // Execute sends the log-out command.
  return CloseControlConnection(protocol_, [this] { return Execute(protocol_.logoutCommand); });
}

void ProtocolClient::FireConnected(Rc statusCode, std::string_view description) {
  // The base event goes first, then this protocol's own report.
  CommandClient::FireConnected(statusCode, description);
  ReportConnected(protocol_, statusCode, description);
}

void ProtocolClient::FireDisconnected(Rc statusCode, std::string_view description) {
  CommandClient::FireDisconnected(statusCode, description);
  ReportDisconnected(protocol_, statusCode, description);
}

void ProtocolClient::FireDataIn(char* bytes, size_t count, bool eol) {
  // A server that never ends its line cannot make the client hold it all.
  const size_t room = kMaxReplyLineLength - std::min(kMaxReplyLineLength, replyLine().size());
  NoteDataIn(bytes, std::min(count, room), eol);
}

void ProtocolClient::FireProtocolTrace(int direction, std::string_view text) {
  sink_.FireProtocolTrace(direction, text);
}

// --- SASL -----------------------------------------------------------------------------

Rc ProtocolClient::CheckLogin(const SaslLogin& login) {
  // All three fields are checked before any command is sent.
  if (BreaksCommandLine(login.user) || BreaksCommandLine(login.password) || BreaksCommandLine(login.authorizationIdentity))
    return error().Fail(kErrLineBreakInArgument, kTextCredentialLineBreak);
  return kOk;
}

Rc ProtocolClient::FailAuthentication(Rc code, const std::string& text) { return error().Fail(code, text); }

Rc ProtocolClient::Respond(std::string_view line) {
  // An empty answer is not traced, though its CR LF is still sent.
  if (!line.empty()) FireProtocolTrace(0, kMaskedText);
  std::string wire;
  wire.reserve(line.size() + 2);
  wire.append(line).append("\r\n");
  return Exchange(wire, {.secret = true});
}

Rc ProtocolClient::Introduce(std::string_view command, std::string_view initial, InitialResponse how) {
  // With kOwnLine the command goes out in the clear and the initial response follows as a masked
  // line. Otherwise the response rides on the command line, which is traced as "command ****".
  if (how == InitialResponse::kOwnLine) {
    if (Rc rc = Execute(command); rc != kOk) return rc;
    return Respond(initial);
  }
  std::string shown = std::string(command).append(" ").append(kMaskedText);
  return Execute(command, initial, {.traceAs = shown, .secret = true});
}

Rc ProtocolClient::AuthLogin(std::string_view command, const SaslLogin& login) {
  if (Rc rc = CheckLogin(login); rc != kOk) return rc;
  if (Rc rc = Execute(command); rc != kOk) return rc;
  // The user and the password go as two masked responses, the second only after the first exchange
  // returned 0.
  if (Rc rc = Respond(SaslLoginLine(login.user)); rc != kOk) return rc;
  return Respond(SaslLoginLine(login.password));
}

Rc ProtocolClient::AuthPlain(std::string_view command, const SaslLogin& login, InitialResponse how) {
  if (Rc rc = CheckLogin(login); rc != kOk) return rc;
  return Introduce(command, SaslPlainLine(login.authorizationIdentity, login.user, login.password), how);
}

Rc ProtocolClient::AuthCramMd5(std::string_view command, const SaslLogin& login) {
  if (Rc rc = CheckLogin(login); rc != kOk) return rc;
  if (Rc rc = Execute(command); rc != kOk) return rc;
  std::string line;
  // The challenge is the one in the server's reply to the command.
  if (Rc rc = SaslCramMd5Line(Challenge(), login.user, login.password, line, error()); rc != kOk) return rc;
  return Respond(line);
}

Rc ProtocolClient::AuthDigestMd5(std::string_view command, std::string_view digestUri, const SaslLogin& login) {
  if (Rc rc = CheckLogin(login); rc != kOk) return rc;
  if (Rc rc = Execute(command); rc != kOk) return rc;
  DigestMd5Client digest;
  std::string line;
  Rc rc = digest.Respond(Challenge(),
                         {.user = login.user, .password = login.password,
                          .authorizationIdentity = login.authorizationIdentity, .digestUri = digestUri},
                         line);
  if (rc != kOk) return FailAuthentication(rc, digest.ErrorText());
  if (rc = Respond(line); rc != kOk) return rc;
  // A server that accepts without sending its proof ends the exchange here with success.
  if (!IsChallenge(lastReply_)) return kOk;
  // The server's proof; the exchange ends with an empty answer.
  if (rc = digest.StoreFinalChallenge(Challenge()); rc != kOk) return FailAuthentication(rc, digest.ErrorText());
  return Respond({});
}

Rc ProtocolClient::AuthNtlm(std::string_view command, const SaslLogin& login, InitialResponse how) {
  if (Rc rc = CheckLogin(login); rc != kOk) return rc;
  SaslNtlm ntlm(sspi_);
  std::string token;
  if (Rc rc = ntlm.First(login.user, login.password, remoteHostText(), token); rc != kOk)
    return FailAuthentication(rc, ntlm.ErrorText());
  if (Rc rc = Introduce(command, token, how); rc != kOk) return rc;
  // The server's challenge is read from the reply to the introducing command, and the token is
  // reused for the answer.
  if (Rc rc = ntlm.Answer(Challenge(), token); rc != kOk) return FailAuthentication(rc, ntlm.ErrorText());
  return Respond(token);
}

Rc ProtocolClient::AuthGssapi(std::string_view command, std::string_view servicePrincipal, const SaslLogin& login,
                              InitialResponse how) {
  if (Rc rc = CheckLogin(login); rc != kOk) return rc;
  SaslGssapi gssapi(sspi_);
  std::string token;
  if (Rc rc = gssapi.First(login.user, login.password, servicePrincipal, token); rc != kOk)
    return FailAuthentication(rc, gssapi.ErrorText());
  if (Rc rc = Introduce(command, token, how); rc != kOk) return rc;
  // The server gets at most kMaxGssapiRounds answers while it keeps sending challenges.
  for (int round = 0; round < kMaxGssapiRounds && IsChallenge(lastReply_); ++round) {
    std::string line;
    if (Rc rc = gssapi.Answer(Challenge(), login.authorizationIdentity, line); rc != kOk)
      return FailAuthentication(rc, gssapi.ErrorText());
    if (Rc rc = Respond(line); rc != kOk) return rc;
  }
  // If the server is still challenging after the last round, this fails with the protocol's
  // reply-failure code and text for that line.
  if (IsChallenge(lastReply_))
    return error().Fail(protocol_.replyFailureCode, ReplyFailureText(protocol_.protocol, lastReply_));
  return kOk;
}

}  // namespace crv::text
