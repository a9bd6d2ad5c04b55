/*
 * Gives the server's connections TLS in the server role. Credentials are built from the selected
 * certificate, either before listening or on first need, and every handshake shares them through
 * credentials_. ConnectionEstablished starts a handshake at once on each new connection unless the
 * start mode leaves new connections plain; StartSSL then starts it later by id. HandshakeComplete
 * checks the client certificate, lets the host accept it, and fires Connected and ReadyToSend. Any
 * sink event may end or release the connection, so each step after an event checks the
 * connection's state again before going on.
 */
#include "net/daemon_server.h"

#include <cstdio>
#include <vector>

#include "platform/certstore/certificate.h"
#include "platform/certstore/secret_bytes.h"

namespace crv::net {
namespace {

namespace tls = platform::tls;

constexpr const char* kTextNoCertificate = "A valid certificate is required before the server can be activated.";

}  // namespace

IPDaemonServer::IPDaemonServer(DaemonSink& sink) : DaemonCore(sink), cert_(error()) {}

IPDaemonServer::~IPDaemonServer() = default;

Rc IPDaemonServer::SetSSLStartMode(int32_t mode) {
  ClearError();
  sslStartMode_ = mode;
  // Only modes 2 and 3 leave new connections plain; any other value, for example 0 or 1, runs the
  // handshake at once.
  sslForNewConnections_ = mode != 2 && mode != 3;
  return kOk;
}

Rc IPDaemonServer::PrepareListening() {
  // Only mode 3 listens without credentials. Mode 2 acquires them now because StartSSL may need
  // them later, so a missing certificate is reported when listening starts.
  if (!sslForNewConnections_ && sslStartMode_ != 2) return kOk;
  return AcquireServerCredentials();
}

Rc IPDaemonServer::AcquireServerCredentials() {
  const platform::certstore::Certificate& cert = cert_.cert();
  // The certificate must carry a private key. On this and every later failure credentials_ keeps
  // its previous value.
  if (!cert || !cert.HasPrivateKey()) return error().Fail(kErrDaemonNoCertificate, kTextNoCertificate);

  tls::CredentialOptions options;
  // Whether clients are asked for a certificate is fixed here, so SSLAuthenticateClients only
  // affects credentials acquired after it changes.
  options.use = sslAuthenticateClients_ ? tls::CredentialUse::kInboundAskClientCertificate : tls::CredentialUse::kInbound;
  options.enabledProtocols = static_cast<uint32_t>(sslEnabledProtocols());
  options.minimumCipherStrength = static_cast<uint32_t>(sslCipherStrength());
  options.certificate = cert.Der();
  std::vector<std::string> chain = cert.ChainDer();
  for (const std::string& der : chain) options.chain.emplace_back(der);
  platform::certstore::SecretBytes key;
  cert.PrivateKeyPkcs8(key);
  options.privateKey = key.view();

  std::shared_ptr<tls::Credentials> fresh;
  std::string detail;
  tls::SecStatus status = tls::AcquireCredentials(options, fresh, detail);
  // A failure status and a null result both count as failure; the status is reported in hex.
  if (tls::IsFailure(status) || fresh == nullptr)
    return error().Fail(kErrSslCredentials, "Could not acquire security credentials: error " + HexCode(status) + ".");
  credentials_ = std::move(fresh);
  return kOk;
}

void IPDaemonServer::Abort(DaemonConnection& c, Rc code, std::string_view text) {
  sink().FireError(code, text);
  // The host may release the connection inside FireError, so Close runs only when it has not.
  if (!c.released()) c.Close(code << 16);
}

void IPDaemonServer::ConnectionEstablished(DaemonConnection& c) {
  if (!sslForNewConnections_) {
    DaemonCore::ConnectionEstablished(c);
    return;
  }
  // The connection is counted before its handshake, so ConnectionCount includes connections still
  // negotiating.
  NoteEstablished();
  // When no credentials exist yet they are acquired here. If that fails, the stored error is
  // reported and the connection closed.
  if (credentials_ == nullptr && AcquireServerCredentials() != kOk) {
    Abort(c, error().code, error().text);
    return;
  }
  const int32_t id = c.id();
  sink().FireSSLStatus(id, "Socket connection established.");
  // Each status event may end the connection in the host, so released is checked after each one.
  if (c.released()) return;
  sink().FireSSLStatus(id, "Waiting for SSL handshake.");
  if (c.released()) return;
  if (Rc rc = c.BeginServerHandshake(credentials_); rc != kOk) {
    Abort(c, rc, kTextNoMemory);
    return;
  }
  // Framing is applied after the handshake begins, so the defaults land on the line buffer that is
  // then in use.
  ApplyFraming(c);
}

Rc IPDaemonServer::StartSSL(int32_t id) {
  ClearError();
  DaemonConnection* c = Find(id);
  if (c == nullptr) return error().Fail(kErrInvalidConnectionId, kTextInvalidConnectionId);
  // A connection with TLS enabled but still in state kNone may be started again.
  if (c->sslEnabled() && c->sslState() != SslState::kNone)
    return error().Fail(kErrSslAlreadyStarted, "SSL already started on this connection.");
  if (credentials_ == nullptr) {
    if (Rc rc = AcquireServerCredentials(); rc != kOk) return rc;
  }
  // Keeps c alive while the handshake begins; if it was released meanwhile, it is freed
  // afterwards.
  Use use(*this, c);
  if (Rc rc = c->BeginServerHandshake(credentials_); rc != kOk) return error().Fail(rc, kTextNoMemory);
  return kOk;
}

void IPDaemonServer::HandshakeComplete(DaemonConnection& c, bool renegotiation) {
  const int32_t id = c.id();
  SslChannel& channel = c.tls();
  // A connection the host ended (or refused) from an event stops its handshake
  // here: without a context the channel takes no further step.
  auto ended = [&] {
    if (!c.released() && !c.closing() && channel.hasContext()) return false;
    if (channel.hasContext() && c.sslState() != SslState::kEstablished) channel.DropContext();
    return true;
  };
  // Only the first handshake checks the client certificate and asks the host; a renegotiation
  // skips both.
  if (!renegotiation) {
    SslChannel::ClientVerdict verdict;
    channel.CheckClientCertificate(sslAuthenticateClients_, static_cast<uint32_t>(sslSecurityFlags()), verdict);
    if (ended()) return;
    if (verdict.checked) {
      // The decision starts from the verdict, so a failed check reaches the host as false, and the
      // host may overturn it either way.
      bool accept = verdict.accept;
      sink().FireSSLClientAuthentication(id, verdict.certEncoded, verdict.subject, verdict.issuer, verdict.status,
                                         accept);
      if (ended()) return;
      if (!accept) {
        // Dropping the context first means the channel takes no further handshake step before the
        // close.
        channel.DropContext();
        c.Close(kErrSslHandshake << 16);
        return;
      }
    }
  }
  if (Rc rc = channel.Establish(); rc != kOk) {
    char text[96];
    // snprintf truncates to the 96-byte buffer, so the text always fits.
    std::snprintf(text, sizeof text, "Out of memory (connection #%d code 0x%x).", id, static_cast<uint32_t>(rc));
    channel.DropContext();
    Abort(c, kErrNoMemory, text);
    return;
  }
  sink().FireSSLStatus(id, c.DescribeConnection());
  // The status event may have ended the connection or its TLS state, so nothing more is fired
  // then.
  if (c.released() || c.closing() || c.sslState() != SslState::kEstablished) return;
  if (renegotiation) {
    // Sends answered 10035 while the handshake ran.
    sink().FireReadyToSend(id);
    return;
  }
  // Data that arrived with the last handshake bytes is delivered from the message loop.
  c.SetAcceptData(c.acceptData());
  sink().FireConnected(id, kOk, "OK");
  // Connected may end the connection, so ReadyToSend is fired only if it is still established.
  if (c.released() || c.closing() || c.sslState() != SslState::kEstablished) return;
  sink().FireReadyToSend(id);
}

}  // namespace crv::net
