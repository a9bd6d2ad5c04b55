#include "net/ssl_client.h"

#include <new>
#include <vector>

#include "core/winsock_text.h"
#include "net/cert/peer_verify.h"
#include "platform/certstore/secret_bytes.h"
#include "platform/sock.h"

namespace crv::net {
namespace {

namespace tls = platform::tls;
namespace sock = platform::sock;
using platform::certstore::Certificate;
using platform::certstore::SecretBytes;

constexpr const char* kTextAlreadyConnected =
    "Already connected. If you want to reconnect, close the current connection first.";
constexpr const char* kTextLingerBlocked = "Operation would block. (To force disconnection, set Linger FALSE).";
constexpr const char* kTextCertRefused = "Server certificate verification failed. Connection aborted.";
constexpr const char* kTextRecordNoMemory = "Out of memory. Aborting connection...";
constexpr const char* kTextPlainNoRoom = "No room in the receive buffer for the plain bytes that followed the SSL session.";

}  // namespace

const Setting<SslClient> SslClient::kSettings[] = {
    // Both line buffers: the one that frames the host's data is the SSL one while SSL is on.
    {.name = "MaxLineLength",
     .kind = SettingKind::Int,
     .read = [](const SslClient& self, const ConfigRequest&, ConfigAnswer& a) { a.SetInt(self.GetMaxLineLength()); },
     .write = [](SslClient& self, const ConfigRequest& r) { self.settingResult_ = self.SetMaxLineLength(ParseConfigInt(r.value)); }},
    {.name = "SplitCRLF",
     .kind = SettingKind::Bool,
     .read = [](const SslClient& self, const ConfigRequest&, ConfigAnswer& a) { a.SetBool(self.GetSplitCRLF()); },
     .write = [](SslClient& self, const ConfigRequest& r) { self.settingResult_ = self.SetSplitCRLF(ParseConfigBool(r.value)); }},
};

ConnectionSink& SilentConnectionSink() {
  class Silent final : public ConnectionSink {
    void FireConnected(Rc, std::string_view) override {}
    void FireConnectionStatus(std::string_view, Rc, std::string_view) override {}
    void FireDisconnected(Rc, std::string_view) override {}
    void FireError(Rc, std::string_view) override {}
    void FireReadyToSend() override {}
    void FireSSLServerAuthentication(std::string_view, std::string_view, std::string_view, std::string_view,
                                     bool&) override {}
    void FireSSLStatus(std::string_view) override {}
  };
  static Silent silent;
  return silent;
}

SslClient::SslClient(ConnectionSink& sink)
    : sink_(sink), channel_(*this, SslRole::kClient, error()), certSelection_(error()) {}

SslClient::SslClient() : SslClient(SilentConnectionSink()) {}

SslClient::SslClient(ConnectionSink& sink, SslRole role)
    : sink_(sink), channel_(*this, role, error()), certSelection_(error()) {}

SslClient::~SslClient() = default;

Rc SslClient::Config(const ConfigRequest& request, ConfigAnswer& answer) {
  settingResult_ = kOk;
  if (auto rc = ApplySetting<SslClient>(kSettings, *this, request, answer)) return *rc != kOk ? *rc : settingResult_;
  return TcpClient::Config(request, answer);
}

std::string SslClient::Describe(Rc code) const {
  if (code == kOk) return "OK";
  if (!error().text.empty()) return error().text;
  if (const char* text = WinsockErrorText(code)) return text;
  std::string derived;
  AppendDerivedErrorText(code, derived);
  return derived;
}

// --- switching SSL -------------------------------------------------------------------

void SslClient::MoveEolToSsl() {
  LineBuffer& plain = lineBuffer();
  channel_.SetEol(plain.eol());
  channel_.SetSplitAnyLineBreak(plain.splitAnyLineBreak());
  channel_.ClearPendingPartner();
  plain.SetEol({});
  plain.SetSplitAnyLineBreak(false);
  plain.ClearPendingPartner();
}

void SslClient::MoveEolToPlain() {
  LineBuffer& plain = lineBuffer();
  plain.SetEol(channel_.eol());
  plain.SetSplitAnyLineBreak(channel_.splitAnyLineBreak());
  plain.ClearPendingPartner();
  channel_.SetEol({});
  channel_.SetSplitAnyLineBreak(false);
  channel_.ClearPendingPartner();
}

Rc SslClient::SetSSLEnabled(bool on) {
  ClearError();
  EnableSsl(on);
  return kOk;
}

void SslClient::EnableSsl(bool on) {
  if (on == sslEnabled_) return;
  sslEnabled_ = on;
  if (on) {
    MoveEolToSsl();
    channel_.Activate();
    return;
  }
  MoveEolToPlain();
  channel_.SetState(SslState::kNone);
  // Decrypted bytes the host has not seen yet continue the plain stream.
  std::string undelivered = channel_.TakeUndelivered();
  if (!undelivered.empty()) ReturnToPlain(undelivered);
}

void SslClient::ReturnToPlain(std::string_view bytes) {
  if (!lineBuffer().PushBack(bytes)) {
    OnSocketError(sock::kWsaENoBufs, kTextPlainNoRoom);
    return;
  }
  // The running receive routine frames them; otherwise the message loop does.
  if (connected()) PostReadNotification();
}

Rc SslClient::AcquireCredentials(tls::CredentialUse direction) {
  ClearError();
  if (reuseSSLSession() && credentials_ != nullptr) return kOk;

  tls::CredentialOptions options;
  options.use = direction;
  options.enabledProtocols = static_cast<uint32_t>(sslEnabledProtocols());
  options.minimumCipherStrength = static_cast<uint32_t>(sslCipherStrength());
  const Certificate& cert = certSelection_.cert();
  std::vector<std::string> chain;
  SecretBytes key;
  if (cert) {
    options.certificate = cert.Der();
    chain = cert.ChainDer();
    for (const std::string& der : chain) options.chain.emplace_back(der);
    if (cert.HasPrivateKey()) cert.PrivateKeyPkcs8(key);
    options.privateKey = key.view();
  }
  // The old credentials go only after the new ones are made: an unchanged
  // configuration then finds its TLS setup still in use and shares it.
  std::shared_ptr<tls::Credentials> fresh;
  std::string detail;
  tls::SecStatus status = tls::AcquireCredentials(options, fresh, detail);
  credentials_ = std::move(fresh);
  if (tls::IsFailure(status) || credentials_ == nullptr) {
    credentials_.reset();
    return error().Fail(kErrSslCredentials, "Could not acquire security credentials: error " + HexCode(status) + ".");
  }
  return kOk;
}

std::string SslClient::ServerName() const {
  std::string_view host = remoteHostText();
  // A name the SOCKS proxy resolves is marked with a leading "*".
  if (!host.empty() && host.front() == '*') host.remove_prefix(1);
  if (host.empty()) return GetRemoteHost();
  return std::string(host);
}

Rc SslClient::BeginHandshake() {
  if (credentials_ == nullptr) {
    if (Rc rc = AcquireCredentials(tls::CredentialUse::kOutbound); rc != kOk) {
      std::string text = error().text;
      SslError(rc, text);
      SetConnected(false, rc);
      return rc;
    }
  }
  channel_.SetLastError(-1);
  channel_.SetState(SslState::kConnecting);
  return channel_.StartClientHandshake(credentials_, ServerName());
}

Rc SslClient::StartSSL() {
  ClearError();
  EnableSsl(true);
  if (!connected()) return SetConnected(true);
  if (channel_.state() != SslState::kNone) return error().Fail(kErrAlreadyConnected, kTextAlreadyConnected);
  if (Rc rc = AcquireCredentials(tls::CredentialUse::kOutbound); rc != kOk) return rc;
  return BeginHandshake();
}

Rc SslClient::SetConnected(bool connect, Rc code) {
  if (connect) {
    ClearError();
    if (!sslEnabled_) return StartConnect(true);
    if (channel_.state() != SslState::kNone) return error().Fail(kErrAlreadyConnected, kTextAlreadyConnected);
    if (Rc rc = AcquireCredentials(tls::CredentialUse::kOutbound); rc != kOk) return rc;
    channel_.SetLastError(-1);
    channel_.SetState(SslState::kConnecting);
    FireSSLStatus("Attempting to connect to server.");
    Rc rc = StartConnect(true);
    // A connect that did not start leaves no session under way.
    if (rc != kOk) channel_.SetState(SslState::kNone);
    return rc;
  }

  // The text of a failure stays: the notifications below describe it.
  if (code == kOk) ClearError();
  if (!sslEnabled_) return Close(code << 16);

  if (channel_.state() != SslState::kEstablished) {
    // Nothing more of this handshake is looked at, whatever still arrives.
    channel_.Abandon();
    if (code != kOk) {
      std::string description = Describe(code);
      FireConnectionStatus("SSL handshake failed.", code, description);
      FireConnected(code & 0xFFFF, description);
    }
    return Close(0);
  }
  if (code != kOk) {
    // A failed session: what still arrives is not decrypted.
    channel_.Abandon();
    return Close(code << 16);
  }

  if (!channel_.sendQueueEmpty() && linger()) {
    channel_.Flush();
    if (!channel_.sendQueueEmpty()) return error().Fail(sock::kWsaEWouldBlock, kTextLingerBlocked);
  }
  // Our close-notify goes out, but the session stays in place through the
  // close: what the server still sends (its own close-notify, late records)
  // is read as TLS, never handed up as if it were plain data.
  channel_.Shutdown();
  return Close(0);
}

Rc SslClient::StopSSL() {
  ClearError();
  if (!sslEnabled_) return kOk;
  if (gracefullyShutDownSSL()) return ShutdownSSL(false);
  channel_.DropContext();
  EnableSsl(false);
  return kOk;
}

Rc SslClient::ShutdownSSL(bool reset) {
  ClearError();
  // A failing close-notify ends quietly: the connection goes on either way.
  channel_.Shutdown();
  if (reset) {
    channel_.DropContext();
    EnableSsl(false);
  }
  return kOk;
}

Rc SslClient::SendSecure(const char* bytes, size_t length) {
  ClearError();
  return channel_.SendSecure(bytes, length);
}

bool SslClient::IsConnected() const {
  if (sslEnabled_) return channel_.state() == SslState::kEstablished;
  return TcpClient::IsConnected();
}

// --- framing -----------------------------------------------------------------------------

Rc SslClient::SetEOL(std::string_view eol) {
  if (!sslEnabled_) return TcpClient::SetEOL(eol);
  ClearError();
  if (channel_.SetEol(eol) != kOk) return error().Fail(kErrNoMemory, kTextNoMemory);
  // Buffered plaintext is framed again by the new sequence, from the message loop.
  if (connected()) PostReadNotification();
  return kOk;
}

std::string_view SslClient::GetEOL() const {
  return sslEnabled_ ? channel_.eol() : TcpClient::GetEOL();
}

Rc SslClient::SetSplitCRLF(bool on) {
  if (!sslEnabled_) return TcpClient::SetSplitCRLF(on);
  channel_.SetSplitAnyLineBreak(on);
  channel_.ClearPendingPartner();
  return SetEOL(on ? "\r\n" : "");
}

Rc SslClient::SetRawCount(uint64_t count) {
  if (!sslEnabled_) {
    TcpClient::SetRawCount(count);
    return kOk;
  }
  try {
    channel_.lineBuffer().SetRawCount(count);
  } catch (const std::bad_alloc&) {
    return error().Fail(kErrNoMemory, kTextNoMemory);
  }
  return kOk;
}

bool SslClient::GetSplitCRLF() const {
  return sslEnabled_ ? channel_.splitAnyLineBreak() : lineBuffer().splitAnyLineBreak();
}

Rc SslClient::SetMaxLineLength(int32_t length) {
  if (Rc rc = TcpClient::SetMaxLineLength(length); rc != kOk) return rc;
  // The SSL line buffer exists only once TLS has started; before that the
  // channel keeps the length for the buffer it makes then.
  if (channel_.SetCapacity(lineBuffer().capacity()) != kOk) return error().Fail(kErrNoMemory, kTextNoMemory);
  return kOk;
}

// --- properties -------------------------------------------------------------------------------

Rc SslClient::SetSSLStartMode(int32_t mode) {
  ClearError();
  sslStartMode_ = mode;
  return kOk;
}

Rc SslClient::SetSSLCertStoreType(int32_t type) {
  ClearError();
  certSelection_.SetStoreType(type);
  return kOk;
}

Rc SslClient::SetSSLCertStore(std::string_view store) {
  ClearError();
  return certSelection_.SetStore(store);
}

Rc SslClient::SetSSLCertStorePassword(std::string_view password) {
  ClearError();
  certSelection_.SetStorePassword(password);
  return kOk;
}

Rc SslClient::SetSSLCertSubject(std::string_view subject) {
  ClearError();
  return certSelection_.SetSubject(subject);
}

Rc SslClient::SetSSLCertEncoded(std::string_view bytes) {
  ClearError();
  return certSelection_.SetEncoded(bytes);
}

Rc SslClient::SetSSLAcceptServerCert(std::string_view bytes) {
  ClearError();
  Certificate cert;
  if (Rc rc = CertFromBytes(bytes, false, cert, error()); rc != kOk) return rc;
  acceptServerCert_ = cert;
  return kOk;
}

std::string SslClient::GetSSLAcceptServerCert() const {
  return acceptServerCert_ ? acceptServerCert_.Der() : std::string();
}

// --- notifications towards the component layer ---------------------------------------------------

void SslClient::FireConnectionStatus(std::string_view connectionEvent, Rc statusCode, std::string_view description) {
  sink_.FireConnectionStatus(connectionEvent, statusCode, description);
}

void SslClient::FireConnected(Rc statusCode, std::string_view description) {
  sink_.FireConnected(statusCode, description);
}

void SslClient::FireDisconnected(Rc statusCode, std::string_view description) {
  sink_.FireDisconnected(statusCode, description);
}

void SslClient::FireError(Rc errorCode, std::string_view description) { sink_.FireError(errorCode, description); }

void SslClient::FireReadyToSend() { sink_.FireReadyToSend(); }

void SslClient::FireSSLStatus(std::string_view message) { sink_.FireSSLStatus(message); }

void SslClient::FireSSLServerAuthentication(std::string_view certEncoded, std::string_view certSubject,
                                            std::string_view certIssuer, std::string_view status, bool& accept) {
  sink_.FireSSLServerAuthentication(certEncoded, certSubject, certIssuer, status, accept);
}

// --- notifications from the connection ---------------------------------------------------------

void SslClient::OnConnectComplete(Rc code) {
  FireConnectionStatus(code != kOk ? "Remote host connection failed." : "Remote host connection complete.", code,
                       Describe(code));
  if (!sslEnabled_) {
    FireConnected(code, Describe(code));
    return;
  }
  if (code != kOk) {
    // Credentials live on only where the host asked to resume sessions.
    if (!reuseSSLSession()) credentials_.reset();
    channel_.SetState(SslState::kNone);
    FireConnectionStatus("Connection to host failed.", code, Describe(code));
    FireConnected(code, Describe(code));
    return;
  }
  // The recording holds the plaintext of the session, as a plain connection's holds its bytes.
  OpenRecording();
  FireSSLStatus("Socket connection established.");
  // The host may have closed the connection from the status handler.
  if (!connected() || !sslEnabled_) return;
  BeginHandshake();
}

void SslClient::OnRemoteClosed(Rc code) {
  FireConnectionStatus("Remote host disconnected.", code, Describe(code));
  if (!sslEnabled_) {
    FireDisconnected(code, Describe(code));
    return;
  }
  const SslState was = channel_.state();
  forceAccept_ = true;
  channel_.DeliverRemainder();
  forceAccept_ = false;
  if (was != SslState::kConnecting) {
    FireConnectionStatus("SSL connection terminated.", code, Describe(code));
    FireDisconnected(code, Describe(code));
  } else {
    const int32_t last = channel_.lastError();
    error().text = "Server disconnected before handshake completion [" + HexCode(static_cast<uint32_t>(last)) + "].";
    std::string text = error().text;
    FireError(kErrSslHandshake, text);
    FireConnectionStatus("SSL handshake failed.", last, text);
    FireConnected(kErrSslHandshake, text);
  }
  channel_.Reset();
}

void SslClient::OnDataReceived(char* bytes, size_t count, bool lineComplete) {
  if (!sslEnabled_ || !channel_.receivingActive()) {
    FireDataIn(bytes, count, lineComplete);
    return;
  }
  channel_.Feed(std::string_view(bytes, count));
}

void SslClient::OnSocketError(Rc code, std::string_view text) { FireError(code, text); }

void SslClient::OnWritable() {
  if (!sslEnabled_) {
    FireReadyToSend();
    return;
  }
  channel_.Flush();
  if (channel_.state() == SslState::kEstablished) FireReadyToSend();
}

void SslClient::OnConnectionStatus(std::string_view text, Rc code) { FireConnectionStatus(text, code, Describe(code)); }

Rc SslClient::SendData(const char* bytes, size_t count, size_t& accepted) {
  if (!sslEnabled_ || !channel_.sendingActive()) return TcpClient::SendData(bytes, count, accepted);
  Rc rc = SendSecure(bytes, count);
  accepted = channel_.bytesConsumed();
  return rc;
}

Rc SslClient::ReceiveData(ReceiveMode mode) {
  if (mode == ReceiveMode::kReadNotification && sslEnabled_ && connected() && acceptData()) channel_.DeliverHeld();
  return TcpClient::ReceiveData(mode);
}

void SslClient::ResetConnection() {
  // The text of a failure that ended the connection stays for the caller.
  EnableSsl(true);
  channel_.Reset();
  TcpClient::ResetConnection();
}

// --- the channel's view ----------------------------------------------------------------------------

Rc SslClient::SslRawSend(const char* bytes, size_t count, size_t& sent) {
  // A send clears the error state; a failure being reported keeps its text.
  std::string text = std::move(error().text);
  Rc rc = SendBytes(bytes, count, 0, false);
  if (error().text.empty()) error().text = std::move(text);
  sent = rc == kOk ? count : rc == sock::kWsaEWouldBlock ? bytesSent() : 0;
  return rc;
}

void SslClient::SslStatus(std::string_view text) { FireSSLStatus(text); }

void SslClient::SslDataIn(char* bytes, size_t count, bool lineComplete) { FireDataIn(bytes, count, lineComplete); }

bool SslClient::SslAcceptsData() const { return forceAccept_ || acceptData(); }

void SslClient::SslRecordPlaintext(int direction, std::string_view bytes) { RecordTraffic(direction, bytes); }

void SslClient::SslError(Rc code, std::string_view text) { FireError(code, text); }

void SslClient::SslAbort(Rc code) { SetConnected(false, code); }

bool SslClient::AcceptServer() {
  std::string der;
  Certificate cert;
  tls::SecStatus status = channel_.PeerCertificateDer(der);
  // Recorded before the pin is compared, so the property always shows this
  // server's certificate.
  if (status == tls::kSecOk) serverCert_ = der;
  // A pinned certificate is compared as bytes; only a checked one is decoded.
  if (status == tls::kSecOk && acceptServerCert_ && acceptServerCert_.Der() == der) return true;
  if (status == tls::kSecOk) status = channel_.PeerCertificate(cert);
  if (status != tls::kSecOk) {
    FireError(kErrSslNoServerCert, "can't find server certificate (error " + HexCode(status) + ")");
    return false;
  }

  PeerCertInfo info;
  Rc result = VerifyPeerCertificate(cert, ServerName(), kAuthServer, static_cast<uint32_t>(sslSecurityFlags()), info,
                                    error());
  certStatus_ = info.status;
  if (result != kOk)
    FireError(kErrSslPeerVerify, "error verifying server certificate: " + HexCode(static_cast<uint32_t>(result)));
  bool accept = result == kOk;
  FireSSLServerAuthentication(serverCert_, info.subject, info.issuer, info.status, accept);
  return accept;
}

void SslClient::SslHandshakeComplete(bool renegotiation) {
  if (renegotiation) {
    // The session goes on; a server that now shows another certificate is judged again.
    std::string der;
    bool same = channel_.PeerCertificateDer(der) == tls::kSecOk && der == serverCert_;
    if (!same && !AcceptServer()) {
      if (!channel_.hasContext()) return;
      FireSSLStatus("Server certificate verification failed. Aborting connection...");
      error().text = kTextCertRefused;
      SetConnected(false, kErrSslHandshake);
      return;
    }
    if (!channel_.hasContext()) return;
    if (Rc rc = channel_.Establish(); rc != kOk) {
      if (rc == kErrNoMemory) error().text = kTextRecordNoMemory;
      std::string text = error().text;
      FireError(rc, text);
      SetConnected(false, rc);
      return;
    }
    FireSSLStatus(DescribeConnection());
    // Sends answered 10035 while the handshake ran.
    if (channel_.state() == SslState::kEstablished) FireReadyToSend();
    return;
  }

  bool accept = AcceptServer();
  // The host may have closed the connection from its handler.
  if (!channel_.hasContext() || channel_.state() != SslState::kConnecting) return;
  if (!accept) {
    FireSSLStatus("Server certificate verification failed. Aborting connection...");
    error().text = kTextCertRefused;
    SetConnected(false, kErrSslHandshake);
    return;
  }
  if (Rc rc = channel_.Establish(); rc != kOk) {
    if (rc == kErrNoMemory) error().text = kTextRecordNoMemory;
    std::string text = error().text;
    FireError(rc, text);
    SetConnected(false, rc);
    return;
  }
  FireSSLStatus(DescribeConnection());
  if (channel_.state() != SslState::kEstablished) return;
  // Data that waited for the session is delivered from the message loop.
  SetAcceptData(acceptData());
  FireConnectionStatus("SSL handshake complete.", kOk, "OK");
  if (channel_.state() != SslState::kEstablished) return;
  FireConnected(kOk, "OK");
  if (channel_.state() != SslState::kEstablished) return;
  FireReadyToSend();
}

void SslClient::SslPeerEndedSession(std::string_view rest) {
  // Our own close-notify answers the server's (unless ours went first).
  std::string plain(rest);
  channel_.Shutdown();
  channel_.DropContext();
  channel_.SetReceivingActive(false);
  EnableSsl(false);
  // The connection stays open: what followed the close-notify is plain text.
  if (!plain.empty()) ReturnToPlain(plain);
}

}  // namespace crv::net
