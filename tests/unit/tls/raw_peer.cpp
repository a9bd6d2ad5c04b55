/*
 * An OpenSSL endpoint whose SSL object talks only through two memory BIOs: Feed puts received
 * bytes into the input BIO, Take drains what OpenSSL wrote to the output BIO, and Handshake, Write
 * and Read drive the SSL object between those moves. The SSL object is made lazily by ssl(), which
 * every other method calls first, so the context can still be configured after construction.
 */
#include "raw_peer.h"

#include <stdexcept>
#include <vector>

#include "test_pki.h"

namespace crv::test {

// With an identity, the DER certificate and key are parsed and installed; the context holds its
// own references, so the local ones are freed whether or not installing worked.
RawPeer::RawPeer(const TestIdentity* identity) : server_(identity != nullptr) {
  ctx_ = SSL_CTX_new(server_ ? TLS_server_method() : TLS_client_method());
  if (ctx_ == nullptr) throw std::runtime_error("SSL_CTX_new");
  if (!server_) return;
  const auto* c = reinterpret_cast<const unsigned char*>(identity->certDer.data());
  const auto* k = reinterpret_cast<const unsigned char*>(identity->keyDer.data());
  X509* cert = d2i_X509(nullptr, &c, static_cast<long>(identity->certDer.size()));
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(identity->keyDer.size()));
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx_, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx_, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("raw peer certificate");
}

RawPeer::~RawPeer() {
  SSL_free(ssl_);  // frees both BIOs
  SSL_CTX_free(ctx_);
}

SSL* RawPeer::ssl() {
  if (ssl_ != nullptr) return ssl_;
  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || in_ == nullptr || out_ == nullptr) throw std::runtime_error("raw peer SSL");
  // An empty input BIO then reports "retry" instead of end of file, so handshake and read calls
  // wait for more bytes rather than seeing a closed connection.
  BIO_set_mem_eof_return(in_, -1);
  // From here the SSL object owns in_ and out_.
  SSL_set_bio(ssl_, in_, out_);
  if (server_)
    SSL_set_accept_state(ssl_);
  else
    SSL_set_connect_state(ssl_);
  return ssl_;
}

void RawPeer::Feed(std::string_view bytes) {
  ssl();
  BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
}

std::string RawPeer::Take() {
  ssl();
  // Drains the output BIO until BIO_read returns nothing more.
  std::string bytes;
  char buffer[16384];
  int n;
  while ((n = BIO_read(out_, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  return bytes;
}

int RawPeer::Handshake() { return SSL_do_handshake(ssl()); }

bool RawPeer::Write(std::string_view data) {
  // True only when the whole buffer was accepted in one call.
  return SSL_write(ssl(), data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

std::string RawPeer::Read() {
  std::string data;
  std::vector<char> buffer(16384);
  int n;
  // Stops at the first SSL_read result of 0 or less, such as when the input BIO runs dry; an error
  // ends the loop the same way.
  while ((n = SSL_read(ssl(), buffer.data(), static_cast<int>(buffer.size()))) > 0)
    data.append(buffer.data(), static_cast<std::size_t>(n));
  return data;
}

}  // namespace crv::test
