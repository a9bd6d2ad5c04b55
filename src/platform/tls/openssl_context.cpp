// The TLS context over one OpenSSL connection. OpenSSL reads from a BIO that
// holds exactly one record of the caller's buffer at a time (record.h frames
// them), so every status about "how much was used" is exact, and writes
// straight into the caller's output.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "platform/tls/connection_info.h"
#include "platform/tls/openssl_credentials.h"
#include "platform/tls/openssl_errors.h"
#include "platform/tls/record.h"
#include "platform/tls/record_bio.h"

namespace crv::platform::tls {
namespace {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

bool IsAddressLiteral(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string ToDer(X509* cert) {
  std::string der;
  const int size = i2d_X509(cert, nullptr);
  if (size <= 0) return der;
  der.resize(static_cast<std::size_t>(size));
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

class OpenSslContext final : public Context {
 public:
  OpenSslContext(std::shared_ptr<OpenSslCredentials> credentials, std::string_view target)
      : credentials_(std::move(credentials)), client_(credentials_->client()) {
    home_.credentials = credentials_.get();
    home_.target = target;
  }
  ~OpenSslContext() override {
    // A session that ended without a close-notify but without a failure
    // either stays resumable (OpenSSL would drop it); failures drop it.
    if (ssl_ && established_ && failure_ == kSecOk)
      SSL_set_shutdown(ssl_.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  OpenSslContext(const OpenSslContext&) = delete;
  OpenSslContext& operator=(const OpenSslContext&) = delete;

  // Makes the SSL object; false when OpenSSL could not.
  bool Open();

  SecStatus Handshake(std::string_view input, std::string& output, std::size_t& extra) override;
  SecStatus Sizes(StreamSizes& sizes) const override;
  SecStatus EncryptInPlace(std::span<char> record, std::size_t length, std::size_t& recordLength) override;
  SecStatus Encrypt(std::string_view plaintext, std::span<char> out, std::size_t& recordLength) override;
  SecStatus Decrypt(std::span<char> input, DecryptResult& result, std::string& output) override;
  SecStatus Shutdown(std::string& output) override;
  SecStatus PeerCertificate(std::string& der) const override;
  SecStatus PeerChain(std::vector<std::string>& ders) const override;
  SecStatus Info(ConnectionInfo& info) const override;
  SecStatus RequestRenegotiation(std::string& output) override;
  SecStatus RequestKeyUpdate(bool askPeer, std::string& output) override;

 private:
  static int OnCertificateRequest(SSL* ssl, void* arg);
  SecStatus Failed(SecStatus fallback);
  SecStatus Usable() const;
  SecStatus AnswerKeyUpdate();
  SecStatus EncryptRecord(const char* plaintext, std::size_t length, std::span<char> out, std::size_t& recordLength);
  void Established();

  std::shared_ptr<OpenSslCredentials> credentials_;
  const bool client_;
  OpenSslCredentials::SessionHome home_;  // this connection's target; where its sessions go
  RecordBio bio_;  // declared before ssl_: the SSL object goes first
  std::unique_ptr<SSL, SslFree> ssl_;
  bool started_ = false;        // a client's hello has been written
  bool resumeStep_ = false;     // the handshake was suspended and must be stepped without input
  bool certificateAsked_ = false;
  bool established_ = false;    // the first handshake completed
  SecStatus failure_ = kSecOk;  // the failure that ended this context
  std::string heldOutput_;      // output of a step that reported incomplete credentials
  StreamSizes sizes_;
};

bool OpenSslContext::Open() {
  if (bio_.bio() == nullptr) return false;
  ssl_.reset(SSL_new(credentials_->ctx()));
  if (!ssl_) return false;
  BIO_up_ref(bio_.bio());
  SSL_set_bio(ssl_.get(), bio_.bio(), bio_.bio());
  if (!client_) {
    SSL_set_accept_state(ssl_.get());
    return true;
  }
  SSL_set_connect_state(ssl_.get());
  OpenSslCredentials::WatchSessions(ssl_.get(), &home_);
  SSL_set_cert_cb(ssl_.get(), &OpenSslContext::OnCertificateRequest, this);
  const std::string& target = home_.target;
  if (!target.empty() && !IsAddressLiteral(target) && SSL_set_tlsext_host_name(ssl_.get(), target.c_str()) != 1)
    return false;
  if (!target.empty()) {
    SessionPtr session = credentials_->Session(target);
    if (session) SSL_set_session(ssl_.get(), session.get());
  }
  return true;
}

// Called on a client when the server asks for a certificate.
int OpenSslContext::OnCertificateRequest(SSL* ssl, void* arg) {
  auto* self = static_cast<OpenSslContext*>(arg);
  if (SSL_get_certificate(ssl) != nullptr || self->certificateAsked_) return 1;
  // Suspend once so the caller hears about it; the next step goes on without.
  self->certificateAsked_ = true;
  return -1;
}

SecStatus OpenSslContext::Failed(SecStatus fallback) {
  std::string detail;
  failure_ = DrainErrors(fallback, detail);
  return Fail(failure_, std::move(detail));
}

SecStatus OpenSslContext::Usable() const {
  if (failure_ != kSecOk) return kSecInvalidHandle;
  if (!established_ || SSL_in_init(ssl_.get()) != 0) return kSecInvalidHandle;
  return kSecOk;
}

void OpenSslContext::Established() {
  established_ = true;
  sizes_.header = static_cast<std::uint32_t>(kRecordHeaderSize);
  sizes_.maximumMessage = static_cast<std::uint32_t>(kMaxPlaintext);
  sizes_.trailer = RecordExpansion(ssl_.get());
}

SecStatus OpenSslContext::Handshake(std::string_view input, std::string& output, std::size_t& extra) {
  ClearDetail();
  extra = input.size();
  if (failure_ != kSecOk) return Fail(kSecInvalidHandle, "the handshake failed earlier");
  if (established_ && SSL_in_init(ssl_.get()) == 0) return kSecOk;
  ERR_clear_error();
  const std::size_t outputStart = output.size();
  output += heldOutput_;
  heldOutput_.clear();
  SinkScope sink(bio_, output);

  std::size_t pos = 0;
  bool stepped = false;
  int rc = 0;
  int error = SSL_ERROR_NONE;
  const auto step = [&] {
    rc = SSL_do_handshake(ssl_.get());
    error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
    stepped = true;
  };
  if ((client_ && !started_) || resumeStep_) {
    started_ = true;
    resumeStep_ = false;
    step();
  }
  for (;;) {
    if (stepped && (rc == 1 || error != SSL_ERROR_WANT_READ)) break;
    const RecordFrame frame = FrameRecord(input.substr(pos));
    if (frame.kind == RecordFrame::Kind::kMalformed) {
      extra = input.size() - pos;
      failure_ = kSecInvalidToken;
      return Fail(kSecInvalidToken, "the data received is not a TLS record");
    }
    if (frame.kind == RecordFrame::Kind::kIncomplete) break;
    bio_.SetSource(input.data() + pos, frame.size);
    pos += frame.size;
    step();  // OpenSSL reads a record whole before it acts on it
    bio_.ClearSource();
  }
  extra = input.size() - pos;

  if (stepped && rc == 1) {
    Established();
    return kSecOk;
  }
  if (stepped && error == SSL_ERROR_WANT_X509_LOOKUP) {
    // The caller does not send what comes with this status: hold it for the next step.
    heldOutput_.assign(output, outputStart, std::string::npos);
    output.resize(outputStart);
    resumeStep_ = true;
    return kSecIncompleteCredentials;
  }
  if (stepped && error != SSL_ERROR_WANT_READ) return Failed(kSecInternalError);
  if (!stepped) return kSecIncompleteMessage;
  return kSecContinueNeeded;
}

SecStatus OpenSslContext::Sizes(StreamSizes& sizes) const {
  if (!established_) return kSecInvalidHandle;
  sizes = sizes_;
  return kSecOk;
}

SecStatus OpenSslContext::EncryptInPlace(std::span<char> record, std::size_t length, std::size_t& recordLength) {
  recordLength = 0;
  if (record.size() < kRecordHeaderSize) return Fail(kSecBufferTooSmall);
  return EncryptRecord(record.data() + kRecordHeaderSize, length, record, recordLength);
}

SecStatus OpenSslContext::Encrypt(std::string_view plaintext, std::span<char> out, std::size_t& recordLength) {
  recordLength = 0;
  return EncryptRecord(plaintext.data(), plaintext.size(), out, recordLength);
}

// The plaintext may lie inside `out`: OpenSSL has read all of it into its own
// buffer before the record reaches the BIO.
SecStatus OpenSslContext::EncryptRecord(const char* plaintext, std::size_t length, std::span<char> out,
                                        std::size_t& recordLength) {
  ClearDetail();
  recordLength = 0;
  if (const SecStatus usable = Usable(); usable != kSecOk) return Fail(usable, "no established context");
  if ((SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) != 0) return Fail(kSecContextClosed);
  if (length > sizes_.maximumMessage) return Fail(kSecInvalidParameter, "more plaintext than one record holds");
  if (out.size() < sizes_.header + length + sizes_.trailer) return Fail(kSecBufferTooSmall);
  if (length == 0) return kSecOk;
  ERR_clear_error();
  std::string& spill = bio_.spill();
  spill.clear();
  SinkScope sink(bio_, out.data(), out.size());
  const int written = SSL_write(ssl_.get(), plaintext, static_cast<int>(length));
  if (written != static_cast<int>(length)) return Failed(kSecInternalError);
  if (!spill.empty()) {
    // The record did not fit the size we promised: a fault of ours, not the peer's.
    spill.clear();
    failure_ = kSecInternalError;
    return Fail(kSecInternalError, "the record was larger than the stream sizes allow");
  }
  recordLength = bio_.FixedUsed();
  return kSecOk;
}

SecStatus OpenSslContext::Decrypt(std::span<char> input, DecryptResult& result, std::string& output) {
  ClearDetail();
  result = DecryptResult{};
  result.extra = input.size();
  if (failure_ != kSecOk || !established_) return Fail(kSecInvalidHandle, "no established context");
  const RecordFrame frame = FrameRecord(std::string_view(input.data(), input.size()));
  if (frame.kind == RecordFrame::Kind::kMalformed) {
    failure_ = kSecInvalidToken;
    return Fail(kSecInvalidToken, "the data received is not a TLS record");
  }
  if (frame.kind == RecordFrame::Kind::kIncomplete) return kSecIncompleteMessage;
  result.extra = input.size() - frame.size;

  ERR_clear_error();
  SinkScope sink(bio_, output);
  bio_.SetSource(input.data(), frame.size);
  // The plaintext is never longer than the record, and OpenSSL has read the
  // whole record before it copies plaintext out, so it may land on the record.
  const int n = SSL_read(ssl_.get(), input.data(), static_cast<int>(frame.size));
  const int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), n);
  if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_ZERO_RETURN)
    return Failed(kSecInternalError);
  if (const SecStatus answered = AnswerKeyUpdate(); answered != kSecOk) return answered;
  if (n > 0) {
    result.plaintext = input.first(static_cast<std::size_t>(n));
    return kSecOk;
  }
  if (error == SSL_ERROR_ZERO_RETURN) return kSecContextExpired;
  // A record without application data; a new handshake if it started one.
  return SSL_in_init(ssl_.get()) != 0 ? kSecRenegotiate : kSecOk;
}

// OpenSSL answers a peer's key update request only with its next record; the
// answer goes out now instead, so that it never lands in a record buffer that
// was sized for one record.
SecStatus OpenSslContext::AnswerKeyUpdate() {
  const int pending = SSL_get_key_update_type(ssl_.get());
  if (pending == SSL_KEY_UPDATE_NONE || SSL_in_init(ssl_.get()) != 0) return kSecOk;
  if ((SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) != 0) return kSecOk;
  if (SSL_key_update(ssl_.get(), pending) != 1 || SSL_do_handshake(ssl_.get()) != 1) return Failed(kSecInternalError);
  return kSecOk;
}

SecStatus OpenSslContext::Shutdown(std::string& output) {
  ClearDetail();
  if (const SecStatus usable = Usable(); usable != kSecOk) return Fail(usable, "no established context");
  if ((SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) != 0) return kSecOk;
  ERR_clear_error();
  SinkScope sink(bio_, output);
  const int rc = SSL_shutdown(ssl_.get());
  if (rc < 0 && (SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) == 0) return Failed(kSecInternalError);
  ERR_clear_error();
  return kSecOk;
}

SecStatus OpenSslContext::PeerCertificate(std::string& der) const {
  der.clear();
  X509* cert = ssl_ ? SSL_get0_peer_certificate(ssl_.get()) : nullptr;
  if (cert == nullptr) return kSecNoCredentials;
  der = ToDer(cert);
  return der.empty() ? kSecInternalError : kSecOk;
}

SecStatus OpenSslContext::PeerChain(std::vector<std::string>& ders) const {
  ders.clear();
  X509* leaf = ssl_ ? SSL_get0_peer_certificate(ssl_.get()) : nullptr;
  if (leaf == nullptr) return kSecNoCredentials;
  // A client's list starts with the leaf, a server's does not.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_.get());
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    if (i == 0 && X509_cmp(cert, leaf) == 0) continue;
    ders.push_back(ToDer(cert));
  }
  return kSecOk;
}

SecStatus OpenSslContext::Info(ConnectionInfo& info) const {
  if (!established_) return kSecInvalidHandle;
  DescribeConnection(ssl_.get(), client_, info);
  return kSecOk;
}

SecStatus OpenSslContext::RequestRenegotiation(std::string& output) {
  ClearDetail();
  if (const SecStatus usable = Usable(); usable != kSecOk) return Fail(usable, "no established context");
  if (client_ || SSL_version(ssl_.get()) >= TLS1_3_VERSION)
    return Fail(kSecUnsupportedFunction, "only a TLS 1.2 server asks for a new handshake");
  ERR_clear_error();
  SinkScope sink(bio_, output);
  if (SSL_renegotiate(ssl_.get()) != 1) return Failed(kSecInternalError);
  const int rc = SSL_do_handshake(ssl_.get());
  if (rc != 1 && SSL_get_error(ssl_.get(), rc) != SSL_ERROR_WANT_READ) return Failed(kSecInternalError);
  return kSecOk;
}

SecStatus OpenSslContext::RequestKeyUpdate(bool askPeer, std::string& output) {
  ClearDetail();
  if (const SecStatus usable = Usable(); usable != kSecOk) return Fail(usable, "no established context");
  if (SSL_version(ssl_.get()) < TLS1_3_VERSION) return Fail(kSecUnsupportedFunction, "key updates are TLS 1.3");
  if ((SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) != 0) return Fail(kSecContextClosed);
  ERR_clear_error();
  SinkScope sink(bio_, output);
  if (SSL_key_update(ssl_.get(), askPeer ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) != 1)
    return Failed(kSecInternalError);
  const int rc = SSL_do_handshake(ssl_.get());
  if (rc != 1) return Failed(kSecInternalError);
  return kSecOk;
}

}  // namespace

SecStatus AcquireCredentials(const CredentialOptions& options, std::shared_ptr<Credentials>& out,
                             std::string& detail) {
  return OpenSslCredentials::Create(options, out, detail);
}

std::unique_ptr<Context> NewContext(const std::shared_ptr<Credentials>& credentials, std::string_view target) {
  auto openssl = std::dynamic_pointer_cast<OpenSslCredentials>(credentials);
  if (!openssl) return nullptr;
  auto context = std::make_unique<OpenSslContext>(std::move(openssl), target);
  if (!context->Open()) {
    ERR_clear_error();
    return nullptr;
  }
  return context;
}

}  // namespace crv::platform::tls
