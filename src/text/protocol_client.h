// ProtocolClient: what every mail, news, paging and file-transfer client does
// the same way on its control connection, so that the protocol classes only
// say what differs.
//
// It runs one command and its whole reply by the protocol's rule, tracing the
// line sent and every line read; it connects (implicit TLS, TLS started by a
// command, or none), reads the greeting and logs out; it reports the
// connection's start and end the protocol's way; and it drives the SASL
// mechanisms over the connection, each introduced by the command the protocol
// names:
//
//     class SmtpClient : public ProtocolClient {
//       Rc Hello() { return Execute("EHLO", helloDomain_); }
//       Rc LogIn() { return AuthCramMd5("AUTH CRAM-MD5", {user(), password()}); }
//     };
//
// Secrets never reach the trace or the traffic recording: a line sent with
// `ExecuteOptions::secret` is traced as `traceAs` (or "****") and recorded as
// "****"; every SASL response line is sent that way.
//
// Codes: the protocol's reply-failure code with its text (161 "SMTP protocol
// error. ...", 171 the reply line, ...), 301 when a wait ended, 10022 for a
// command argument or credential holding CR, LF or NUL (nothing is sent), the
// connection's codes, and those of net::SspiAuth for NTLM and Kerberos.
#pragma once

#include <string>
#include <string_view>

#include "net/auth/sspi_auth.h"
#include "net/connection_sink.h"
#include "text/command_client.h"
#include "text/reply_reader.h"

namespace crv::text {

// Where a line protocol's events go: the connection's, and its trace.
class TextClientSink : public net::ConnectionSink {
 public:
  // ProtocolTrace: 0 a line the client sent, 1 a line it received, 2 a
  // message of the client's own ("Connected.", ...).
  virtual void FireProtocolTrace(int direction, std::string_view line) = 0;
};

// What the trace shows in place of a secret.
inline constexpr std::string_view kMaskedText = "****";

struct ExecuteOptions {
  ReplyOptions reply = {};
  // The trace shows this instead of the command line ("PASS ****").
  std::string_view traceAs = {};
  // The line carries a secret: traced as `traceAs` (or "****") and recorded
  // as "****".
  bool secret = false;
};

// How a mechanism's first client response travels: on the command line that
// introduces the mechanism ("AUTH NTLM <token>"), or as a line of its own
// once the server has answered the command with an empty challenge.
enum class InitialResponse { kOnCommandLine, kOwnLine };

// The credentials of one log-in. An empty authorization identity is none.
struct SaslLogin {
  std::string_view user = {};
  std::string_view password = {};
  std::string_view authorizationIdentity = {};
};

class ProtocolClient : public CommandClient {
 public:
  ProtocolClient(TextClientSink& sink, Protocol protocol);
  ~ProtocolClient() override;

  const ProtocolConstants& protocol() const { return protocol_; }

  // --- commands ----------------------------------------------------------------
  // Sends `command` [SP `argument`] CR LF and reads the whole reply. An empty
  // command sends nothing and reads one reply (a greeting). Returns 0 when
  // the protocol's rule counts the reply a success.
  Rc Execute(std::string_view command, std::string_view argument = {}, const ExecuteOptions& options = {});
  // Reads a reply without sending anything first (the reply to data sent
  // with the connection's own send calls).
  Rc ReadReply(const ReplyOptions& options = {});
  // The last line received, kept after the reply ends.
  const std::string& lastReply() const { return lastReply_; }
  // Whether `line` asks the client for the next step of an exchange: "334 "
  // for SMTP, "+ " (or a bare "+") for POP3, "+" for IMAP.
  bool IsChallenge(std::string_view line) const;
  // The server's text in the last reply after its first space (a SASL
  // challenge in base64); empty when there is none.
  std::string_view Challenge() const;

  // --- actions -------------------------------------------------------------------
  // Runs `body` as `action` under the busy rule with this protocol's codes.
  template <class Body>
  Rc Run(int action, Body body) {
    return RunAction(protocol_, action, body);
  }
  bool idle() const { return currentAction() == 0; }
  // The interrupt action: asks the running method to end with "Interrupted."
  // (for POP3 only while one runs).
  Rc InterruptAction();

  // --- the control connection ----------------------------------------------------
  // Connects unless connected: as "SSLStartMode" and the remote port choose,
  // with TLS at once, with TLS started by `startTlsCommand` after
  // `afterGreeting`, or in plain; reads the greeting and runs `afterGreeting`
  // (which may be empty). When TLS was started by command, `afterTls` runs
  // once the session is up. Any failure closes the connection: a session
  // meant to be protected never goes on in plain text.
  Rc Open(const Step& afterGreeting, std::string_view startTlsCommand, const Step& afterTls = {});
  // Logs out: the protocol's log-out command, the forced-disconnect trace
  // when it failed (not when the server closed first), then the connection
  // closed. Never fails.
  Rc Close();

  // --- credentials and SASL ------------------------------------------------------
  const std::string& user() const { return user_; }
  void SetUser(std::string_view user) { user_.assign(user); }
  const std::string& password() const { return password_; }
  void SetPassword(std::string_view password) { password_.assign(password); }
  net::SspiAuth& sspi() { return sspi_; }

  // Each runs the whole exchange introduced by `command` ("AUTH LOGIN",
  // "AUTHENTICATE PLAIN", ...) and returns 0 when the server accepted it.
  // Credentials holding CR, LF or NUL are refused before anything is sent.
  Rc AuthLogin(std::string_view command, const SaslLogin& login);
  Rc AuthPlain(std::string_view command, const SaslLogin& login, InitialResponse how);
  Rc AuthCramMd5(std::string_view command, const SaslLogin& login);
  // `digestUri` is the protocol's prefix and the server ("pop/mail.example.com").
  // The server's closing challenge (its proof) is answered with an empty line.
  Rc AuthDigestMd5(std::string_view command, std::string_view digestUri, const SaslLogin& login);
  // NTLM with the remote host as target; an empty user and password use the
  // current user's credentials.
  Rc AuthNtlm(std::string_view command, const SaslLogin& login, InitialResponse how);
  // Kerberos for `servicePrincipal` ("SMTP/mail.example.com"), then the
  // security-layer answer with the user as authorization identity.
  Rc AuthGssapi(std::string_view command, std::string_view servicePrincipal, const SaslLogin& login,
                InitialResponse how);

 protected:
  // Each line of a reply after it was traced, with what the reader made of
  // it (SMTP's EXPN reports its lines, IMAP parses untagged data).
  virtual void OnReplyLine(const ReplyStep& step, std::string_view line);

  void FireConnected(Rc statusCode, std::string_view description) override;
  void FireDisconnected(Rc statusCode, std::string_view description) override;
  void FireProtocolTrace(int direction, std::string_view text) override;
  // Received data is reply lines unless a protocol takes some of it
  // otherwise (a message being retrieved), then hands the rest here.
  void FireDataIn(char* bytes, size_t count, bool eol) override;

 private:
  // Sends `wire` (a whole line with its CR LF, or nothing) and reads the reply.
  Rc Exchange(std::string_view wire, const ExecuteOptions& options);
  // One SASL response line, masked, and the reply to it.
  Rc Respond(std::string_view line);
  // The mechanism's command, with its first response on it or after it.
  Rc Introduce(std::string_view command, std::string_view initial, InitialResponse how);
  Rc CheckLogin(const SaslLogin& login);
  Rc FailAuthentication(Rc code, const std::string& text);

  TextClientSink& sink_;
  const ProtocolConstants& protocol_;
  ReplyReader reader_;
  std::string lastReply_;
  std::string user_;
  std::string password_;
  net::SspiAuth sspi_;
};

}  // namespace crv::text
