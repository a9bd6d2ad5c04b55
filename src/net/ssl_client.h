// SslClient: TLS on every client connection.
//
// The third class of the connection chain (SocketBase -> TcpClient ->
// SslClient). It implements TcpClient's six notifications, runs the client
// handshake over the connection TcpClient opened (implicitly when the TCP
// connection completes, or later on a plain connection through StartSSL),
// checks the server's certificate, turns plaintext into records and records
// into plaintext (through its SslChannel), and ends the session with or
// without a close-notify. With SSL switched off it passes everything through,
// so the protocol classes above use one interface either way.
//
// It raises no host events itself: its notifications towards the component
// layer are the protected Fire... operations below, which pass each one on to
// the ConnectionSink given at construction (connection_sink.h states what
// each one means). A protocol class overrides only the notifications it acts
// on and passes them on by calling SslClient's; received data (FireDataIn) is
// the protocol's own. A component sees, for one implicit TLS connection:
//     ConnectionStatus "Remote host connection complete." (0)
//     SSLStatus "Socket connection established." ... handshake progress ...
//     SSLServerAuthentication (only when the certificate is not pinned)
//     SSLStatus "Negotiated SSL parameters: ..."
//     ConnectionStatus "SSL handshake complete." (0), Connected (0), ReadyToSend
//     DataIn ... (decrypted lines or chunks)
//     ConnectionStatus "Remote host disconnected.", "SSL connection terminated.", Disconnected
//
// Codes (besides TcpClient's): 104 connect while a session is under way, 200,
// 271 client certificate store, 273 credentials, 276 handshake / certificate
// refused / server left during the handshake, 280 (certificate bytes that do
// not decode, SSLAcceptServerCert), 283 encryption, 10035 and 10057 from
// sending. The handshake and decryption failures reach the component as
// Error and Connected / Disconnected notifications, not as return codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/codes.h"
#include "core/config.h"
#include "net/cert/cert_selection.h"
#include "net/connection_sink.h"
#include "net/ssl_channel.h"
#include "net/tcp_client.h"
#include "platform/certstore/certificate.h"
#include "platform/tls/tls_context.h"

namespace crv::net {

// SSLStartMode: when a protocol client runs SSL. Each protocol resolves
// "automatic" by its remote port.
enum class SslStartMode : int32_t {
  kAutomatic = 0,
  kImplicit = 1,  // SSL from the first byte
  kExplicit = 2,  // plain first, StartSSL after the server agreed
  kNone = 3,      // no SSL
};

// SSLSecurityFlags bit of our own: no host name is given to the check.
inline constexpr uint32_t kSslFlagNoHostName = 0x80000000u;

class SslClient : public TcpClient, private SslChannelUser {
 public:
  // The connection's events go to `sink`, which must outlive it.
  explicit SslClient(ConnectionSink& sink);
  ~SslClient() override;

  // "MaxLineLength" and "SplitCRLF" apply to the line buffer that frames the
  // connection's data (the SSL one while SSL is on); everything else goes to
  // TcpClient and SocketBase.
  Rc Config(const ConfigRequest& request, ConfigAnswer& answer) override;

  // --- switching SSL ---------------------------------------------------------
  // No effect when the value does not change. On: the end-of-line setting
  // (and split-any-line-break) moves from the plain line buffer to the SSL
  // one, sending and receiving become active. Off: it moves back, the SSL
  // state becomes 0, and decrypted bytes not handed up yet go back to the
  // plain line buffer so nothing is lost.
  Rc SetSSLEnabled(bool on);
  bool sslEnabled() const { return sslEnabled_; }

  // Credentials for `direction` (a client uses kOutbound). With
  // "ReuseSSLSession" existing credentials are kept (so the TLS layer can
  // resume the earlier session). 273 "Could not acquire security
  // credentials: error 0x%x." on failure.
  Rc AcquireCredentials(platform::tls::CredentialUse direction);

  // The explicit start: switches SSL on; on an open connection it acquires
  // credentials and starts the client handshake (276 when the first step
  // fails, 200 when the SSL line buffer cannot be made), otherwise it
  // connects with SSL (SetConnected(true)). 104 while a session is under way
  // already.
  Rc StartSSL();

  // The SSL layer's connect and disconnect.
  // connect: 104 when the SSL state is not 0; credentials, "Attempting to
  //   connect to server.", then TcpClient's connect (its codes).
  // disconnect with `code` 0 on an established session: queued records are
  //   flushed once (10035 "Operation would block. (To force disconnection,
  //   set Linger FALSE)." when some remain and Linger is on), the
  //   close-notify is sent, the connection closed. With a non-zero code (a
  //   failure) the connection closes reporting it; during a handshake that
  //   means "SSL handshake failed." and Connected with the code.
  Rc SetConnected(bool connect, Rc code = kOk);

  // Ends TLS on a connection that stays open. "GracefullyShutDownSSL" true:
  // our close-notify goes out, later sends are plain, received records are
  // still decrypted until the server's close-notify. False: TLS is dropped
  // at once.
  Rc StopSSL();
  // Sends our close-notify (while sending is active); `reset` also drops the
  // context and switches SSL off.
  Rc ShutdownSSL(bool reset);

  // One record of plaintext (see SslChannel::SendSecure); bytesConsumed()
  // tells how much was taken.
  Rc SendSecure(const char* bytes, size_t length);
  size_t bytesConsumed() const { return channel_.bytesConsumed(); }

  // With SSL: the session is established. Otherwise TcpClient's answer.
  bool IsConnected() const override;

  // --- state -------------------------------------------------------------------
  SslState sslState() const { return channel_.state(); }
  bool sslHandshaking() const { return channel_.handshaking(); }
  int32_t lastSslError() const { return channel_.lastError(); }
  bool sslSendingActive() const { return channel_.sendingActive(); }
  bool sslReceivingActive() const { return channel_.receivingActive(); }
  bool sslSessionResumed() const { return channel_.sessionResumed(); }
  // The credentials in use (shared by successive connections with "ReuseSSLSession").
  const platform::tls::Credentials* sslCredentials() const { return credentials_.get(); }

  // --- framing -------------------------------------------------------------------
  // The end-of-line of the line buffer that frames the data the host sees:
  // the SSL one while SSL is on, the plain one otherwise.
  Rc SetEOL(std::string_view eol);
  std::string_view GetEOL() const;
  Rc SetSplitCRLF(bool on);
  bool GetSplitCRLF() const;
  // Counted delivery (TcpClient::SetRawCount) on the buffer that frames what
  // the host sees. Returns 0, or 200 when the TLS buffer cannot be made.
  Rc SetRawCount(uint64_t count);
  // Both line buffers (TcpClient's codes); the SSL one takes the length when
  // TLS starts if it does not exist yet.
  Rc SetMaxLineLength(int32_t length);

  // --- SSL properties --------------------------------------------------------------
  Rc SetSSLStartMode(int32_t mode);
  int32_t sslStartMode() const { return sslStartMode_; }

  // SSLCertStoreType, SSLCertStore, SSLCertStorePassword, SSLCertSubject and
  // SSLCertEncoded: the client certificate (CertSelection's codes and texts).
  Rc SetSSLCertStoreType(int32_t type);
  int32_t GetSSLCertStoreType() const { return certSelection_.storeType(); }
  Rc SetSSLCertStore(std::string_view store);
  const std::string& GetSSLCertStore() const { return certSelection_.store(); }
  Rc SetSSLCertStorePassword(std::string_view password);
  std::string_view GetSSLCertStorePassword() const { return certSelection_.storePassword(); }
  Rc SetSSLCertSubject(std::string_view subject);
  const std::string& GetSSLCertSubject() const { return certSelection_.subject(); }
  Rc SetSSLCertEncoded(std::string_view bytes);
  std::string GetSSLCertEncoded() const { return certSelection_.encoded(); }
  const platform::certstore::Certificate& clientCertificate() const { return certSelection_.cert(); }

  // SSLAcceptServerCert: a server certificate (DER or PEM text) accepted
  // without any check. Empty clears it; 280 "The certificate could not be
  // decoded" for other bytes. Reads back as DER.
  Rc SetSSLAcceptServerCert(std::string_view bytes);
  std::string GetSSLAcceptServerCert() const;
  // SSLServerCert: the certificate the server presented last (DER).
  const std::string& GetSSLServerCert() const { return serverCert_; }
  // For a transport that runs its own handshakes and reports the peer's certificate here.
  void SetSSLServerCert(std::string_view der) { serverCert_.assign(der); }
  // The status text of the last chain check.
  const std::string& sslCertStatus() const { return certStatus_; }

  // "Negotiated SSL parameters: ..." for the current session.
  std::string DescribeConnection() const { return channel_.DescribeConnection(); }

 protected:
  // --- notifications towards the component layer ---------------------------------
  // Each passes the notification on to the sink; an override that acts on
  // one calls SslClient's to pass it on (or does not, to keep it inside).
  virtual void FireConnectionStatus(std::string_view connectionEvent, Rc statusCode, std::string_view description);
  virtual void FireConnected(Rc statusCode, std::string_view description);
  virtual void FireDisconnected(Rc statusCode, std::string_view description);
  virtual void FireError(Rc errorCode, std::string_view description);
  virtual void FireReadyToSend();
  virtual void FireSSLStatus(std::string_view message);
  virtual void FireSSLServerAuthentication(std::string_view certEncoded, std::string_view certSubject,
                                           std::string_view certIssuer, std::string_view status, bool& accept);
  // DataIn: received data: a complete line without its end-of-line (every
  // chunk when no end-of-line is set) with `eol` true, or a partial line with
  // `eol` false. `text` stays valid for the call and text[length] is spare
  // storage the component may use for a terminating 0 (and restore). Each
  // protocol handles its data itself.
  virtual void FireDataIn(char* text, size_t length, bool eol) = 0;

  // A connection whose subclass handles every notification it needs itself
  // (the others go nowhere): tests and benchmarks drive a bare connection so.
  SslClient();
  // A connection whose TLS engine plays `role` (the server's accepted connections).
  SslClient(ConnectionSink& sink, SslRole role);

  // --- TcpClient's notifications ----------------------------------------------------
  void OnConnectComplete(Rc code) override;
  void OnRemoteClosed(Rc code) override;
  void OnDataReceived(char* bytes, size_t count, bool lineComplete) override;
  void OnSocketError(Rc code, std::string_view text) override;
  void OnWritable() override;
  void OnConnectionStatus(std::string_view text, Rc code) override;

  Rc SendData(const char* bytes, size_t count, size_t& accepted) override;
  bool IsPlainConnection() const override { return !sslEnabled_; }
  // Held plaintext goes up before the socket is read again.
  Rc ReceiveData(ReceiveMode mode) override;
  // SSL is switched on again (the default) and the session forgotten.
  void ResetConnection() override;

  // The description of a notification's code.
  std::string Describe(Rc code) const;

  SslChannel& channel() { return channel_; }

 private:
  // --- the channel's view of this connection ----------------------------------------
  Rc SslRawSend(const char* bytes, size_t count, size_t& sent) override;
  void SslStatus(std::string_view text) override;
  void SslDataIn(char* bytes, size_t count, bool lineComplete) override;
  bool SslAcceptsData() const override;
  void SslRecordPlaintext(int direction, std::string_view bytes) override;
  void SslError(Rc code, std::string_view text) override;
  void SslAbort(Rc code) override;
  void SslHandshakeComplete(bool renegotiation) override;
  void SslPeerEndedSession(std::string_view rest) override;

  // Starts the client handshake on the open connection.
  Rc BeginHandshake();
  // The server's certificate: pinned, or checked and offered to the host.
  bool AcceptServer();
  // The name the server's certificate must carry, as the host set it.
  std::string ServerName() const;
  // SetSSLEnabled without touching the error state.
  void EnableSsl(bool on);
  void MoveEolToSsl();
  void MoveEolToPlain();
  // Puts bytes back into the plain line buffer for delivery in plain text.
  void ReturnToPlain(std::string_view bytes);

  static const Setting<SslClient> kSettings[];

  ConnectionSink& sink_;
  SslChannel channel_;
  bool sslEnabled_ = true;
  // Held plaintext is handed up at the close whatever AcceptData says.
  bool forceAccept_ = false;
  int32_t sslStartMode_ = 0;
  std::shared_ptr<platform::tls::Credentials> credentials_;
  CertSelection certSelection_;
  platform::certstore::Certificate acceptServerCert_;
  std::string serverCert_;
  std::string certStatus_;
  Rc settingResult_ = kOk;
};

}  // namespace crv::net
